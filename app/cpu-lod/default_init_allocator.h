// An allocator whose value-less construction leaves trivial values uninitialised, so a vector can
// be sized ahead of a parallel fill without first being zeroed on one thread.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace nimbrel {

template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* at) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// A vector whose resize leaves new trivial elements unset: every element must be written before
// it is read.
template <typename T>
using FillLaterVector = std::vector<T, DefaultInitAllocator<T>>;

// Hands a vector's memory back. `v = {}` does not: it assigns an empty list and keeps the
// capacity, so an array "released" that way stays held to the end of its scope.
template <typename Vector>
void releaseStorage(Vector& v) {
  Vector().swap(v);
}

}  // namespace nimbrel
