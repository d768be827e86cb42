// A two-way reference to a value some owner keeps (a model setting, a view flag): the controls
// read through `get` and write through `set`, and keep no copy of their own. A workspace
// setting's binding is made by `bindSetting` (setting_binding.h).
#pragma once

#include <functional>

namespace nimbrel::shell {

template <class T>
struct ValueBinding {
  std::function<T()> get;
  std::function<void(T)> set;
};

}  // namespace nimbrel::shell
