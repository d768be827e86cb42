// A two-way reference to a value some owner keeps (a model setting, a view flag): the controls
// read through `get` and write through `set`, and keep no copy of their own.
#pragma once

#include <functional>

namespace nimbrel::shell {

template <class T>
struct ValueBinding {
  std::function<T()> get;
  std::function<void(T)> set;
};

// The binding of one published value: its owner's getter and setter (a model setting's pair).
template <class Owner, class T>
ValueBinding<T> bindValue(Owner& owner, const T& (Owner::*get)() const, void (Owner::*set)(T)) {
  return {[&owner, get] { return (owner.*get)(); }, [&owner, set](T value) { (owner.*set)(value); }};
}

}  // namespace nimbrel::shell
