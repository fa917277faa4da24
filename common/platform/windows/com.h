#pragma once
// COM for the Windows back ends: the apartment a thread joins, interface
// pointers released when their owner goes, and memory COM handed over.
#include <objbase.h>
#include <unknwn.h>

#include <memory>
#include <utility>

namespace omb::win32 {

// COM on this thread (multithreaded) while the object lives. Undone only when
// this object started it, and only on the thread that did.
class ComApartment {
 public:
  ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)), thread_(::GetCurrentThreadId()) {}
  ~ComApartment() {
    if (SUCCEEDED(hr_) && ::GetCurrentThreadId() == thread_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  HRESULT result() const { return hr_; }
  // A thread already in another apartment can still make the calls.
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }

 private:
  HRESULT hr_;
  DWORD thread_;
};

// Memory that COM allocated for the caller (CoTaskMemAlloc).
struct CoTaskFree {
  void operator()(void* p) const { ::CoTaskMemFree(p); }
};
template <class T>
using CoTaskPtr = std::unique_ptr<T, CoTaskFree>;

// Owner of one COM interface pointer: Release on reset and destruction.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // The address to receive a new pointer into, after letting go of the old.
  T** put() {
    reset();
    return &p_;
  }
  void** putVoid() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace omb::win32
