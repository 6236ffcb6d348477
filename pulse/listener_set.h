// Listeners registered for one kind of notification, for reference-counted
// listener objects (AddRef, Release). The set holds a reference to each;
// calls go to a snapshot taken without the set's lock held, so a listener may
// register or unregister from inside its callback.
#pragma once

#include <algorithm>
#include <mutex>
#include <vector>

template <typename Listener>
class ListenerSet {
 public:
  ListenerSet() = default;
  ListenerSet(const ListenerSet&) = delete;
  ListenerSet& operator=(const ListenerSet&) = delete;
  ~ListenerSet() {
    for (Listener* listener : listeners_) listener->Release();
  }

  // False when `listener` is registered already.
  bool Add(Listener* listener) {
    std::lock_guard lock(mutex_);
    if (std::find(listeners_.begin(), listeners_.end(), listener) != listeners_.end()) {
      return false;
    }
    listener->AddRef();
    listeners_.push_back(listener);
    return true;
  }

  // False when `listener` is not registered.
  bool Remove(Listener* listener) {
    {
      std::lock_guard lock(mutex_);
      auto found = std::find(listeners_.begin(), listeners_.end(), listener);
      if (found == listeners_.end()) return false;
      listeners_.erase(found);
    }
    listener->Release();
    return true;
  }

  template <typename Call>
  void ForEach(Call call) {
    std::vector<Listener*> snapshot;
    {
      std::lock_guard lock(mutex_);
      snapshot = listeners_;
      for (Listener* listener : snapshot) listener->AddRef();
    }
    for (Listener* listener : snapshot) {
      call(listener);
      listener->Release();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Listener*> listeners_;
};
