// A global hotkey layer for tests: registrations are logged in order, any
// combination can be held by "another program", and Press delivers a press
// of a registered hotkey as the desktop would.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/hotkeys/hotkey_platform.h"

class SimHotkeyPlatform final : public HotkeyPlatform {
 public:
  bool Register(int id, uint32_t modifiers, uint32_t virtualKey) override {
    log_.push_back("register " + std::to_string(id));
    if (heldElsewhere_.count(virtualKey) || registered_.count(id)) return false;
    registered_[id] = modifiers;
    return true;
  }
  bool Unregister(int id) override {
    log_.push_back("unregister " + std::to_string(id));
    return registered_.erase(id) != 0;
  }

  // Another program holds the key from now on.
  void HoldElsewhere(uint32_t virtualKey) { heldElsewhere_.insert(virtualKey); }
  // A press of the combination of hotkey `id`; false when it is not registered.
  bool Press(int id) {
    if (!registered_.count(id)) return false;
    DeliverHotkey(id);
    return true;
  }
  bool Registered(int id) const { return registered_.count(id) != 0; }
  uint32_t Modifiers(int id) const { return registered_.at(id); }
  const std::vector<std::string>& log() const { return log_; }

 private:
  std::map<int, uint32_t> registered_;
  std::set<uint32_t> heldElsewhere_;
  std::vector<std::string> log_;
};
