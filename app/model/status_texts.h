// The small texts the workspace window shows around its steps: durations, remaining times and
// the live RAM suffix of a running step.
#pragma once

#include <optional>
#include <string>

namespace nimbrel::model {

// The separator of every combined status line: a space, a middle dot, a space.
inline constexpr const char* statusSeparator = " \u00b7 ";

// Whole seconds (at least 1) as "42s", "1m 5s", "2h" or "1h 3m" (seconds are dropped once a
// duration reaches an hour).
std::string formatDuration(double seconds);
// Seconds rounded up, as "42s" below a minute and whole minutes (rounded up) after: "2m", "1h 5m".
std::string formatRemainingTime(double seconds);
// The status text, followed by the RAM text while the step runs and a RAM text is known.
std::string appendRuntimeMemoryText(const std::optional<std::string>& memoryText,
                                    const std::string& status, bool isRunning);

}  // namespace nimbrel::model
