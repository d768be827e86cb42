// How long-running steps report to their caller: plain callbacks, called on the step's threads
// unless wrapped with `onCallerThread` (caller_thread.h).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nimbrel::tasks {

using ProgressHandler = std::function<void(const std::string& text, double fraction)>;
using LogHandler = std::function<void(const std::string& text)>;
// A child process's identifier when it starts, none when it has ended.
using ProcessIdentifierHandler = std::function<void(std::optional<std::int64_t> processIdentifier)>;

}  // namespace nimbrel::tasks
