// Reference counting for the platform back ends' single-interface objects.
#pragma once

#include <atomic>
#include <cstdint>

#include "capture/audio_platform.h"

// Implements IUnknown for a class with one interface `Base`: QueryInterface
// answers IUnknown only (the interfaces without an id are reached through
// their creators), and the last Release deletes the object.
template <typename Base>
class ComObject : public Base {
 public:
  HRESULT QueryInterface(InterfaceId iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != InterfaceId::IUnknown) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
  }
  uint32_t AddRef() override { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t Release() override {
    const uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  ~ComObject() override = default;

 private:
  std::atomic<uint32_t> refs_{1};
};
