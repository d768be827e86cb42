// Single owner of one OpenCL object: releases it exactly once, moves but never copies, so every
// wrapper in this layer gets correct ownership without writing its own destructor.
#pragma once

#include <utility>

#include "platform/compute/opencl.h"

namespace compute {

template <typename T, cl_int (*Release)(T)>
class Handle {
 public:
  Handle() = default;
  explicit Handle(T raw) : raw_(raw) {}
  Handle(Handle&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      raw_ = std::exchange(other.raw_, nullptr);
    }
    return *this;
  }
  Handle(Handle const&) = delete;
  Handle& operator=(Handle const&) = delete;
  ~Handle() { reset(); }

  T get() const { return raw_; }
  explicit operator bool() const { return raw_ != nullptr; }

  void reset() {
    if (raw_ != nullptr) {
      Release(raw_);  // A release can only fail for an invalid object; nothing to do about it.
      raw_ = nullptr;
    }
  }

 private:
  T raw_ = nullptr;
};

}  // namespace compute
