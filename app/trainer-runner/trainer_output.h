// What a running trainer has reported so far, read from its output lines: the progress records
// sent on the way and the values the end of the run builds its result from. Lines are assembled
// from raw bytes, so a read that splits a character loses nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/base/line_assembly.h"
#include "app/trainer-runner/run_records.h"

namespace nimbrel::trainer {

// Receives the progress records of a run, on the thread that reads the trainer's output. Wrap it
// with tasks::onCallerThread to take them on the UI thread.
using ProgressSink = std::function<void(const SplatConversionProgress&)>;

struct TrainerOutputState {
  std::optional<SplatConversionSummary> jsonSummary;  // of the last valid structured result
  std::optional<std::string> exportedPLYPath;         // of the last "Exported " line
  std::int64_t inputPointCount = 0;
  std::int64_t lastIteration = 0;
  double lastLoss = 0;  // always finite: a loss that is not a number is kept as 0
  bool lastLossWasNotFinite = false;
  std::int64_t lastSplatCount = 0;
  std::optional<std::string> errorMessage;  // of the last structured error
  std::optional<std::string> stderrText;    // standard error, trimmed
};

class TrainerOutput {
 public:
  // `expectedIterations` below 1 counts as 1. Every record sent carries `runId`.
  explicit TrainerOutput(std::int64_t expectedIterations, std::uint64_t runId = 0);

  // One output line without its line break.
  void handleLine(std::string_view line, const ProgressSink& sink);
  // Raw standard-output bytes: complete lines are decoded (invalid bytes replaced) and handled
  // in order; the bytes after the last line feed wait for the next chunk. A line longer than
  // `stdoutLineLimit` is dropped whole, up to its line feed: no line the trainer writes comes
  // near it, and output that never ends a line must not grow without bound.
  void appendStdout(std::string_view bytes, const ProgressSink& sink);
  // Raw standard-error bytes. Only the last `stderrLimit` bytes are kept: with profiling on the
  // trainer writes a lot there, and a failure's message is its last line.
  void appendStderr(std::string_view bytes);

  TrainerOutputState state() const;
  // The standard-output bytes kept while they wait for their line feed.
  std::size_t pendingStdoutBytes() const;
  std::int64_t expectedIterations() const { return expectedIterations_; }

  static constexpr std::size_t stderrLimit = 64 * 1024;
  static constexpr std::size_t stdoutLineLimit = 1024 * 1024;

 private:
  void handleTextLine(std::string_view line, const ProgressSink& sink);
  void send(SplatConversionProgress progress, const ProgressSink& sink) const;

  const std::int64_t expectedIterations_;
  const std::uint64_t runId_;
  mutable std::mutex lock_;
  base::LineAssembler stdoutLines_{stdoutLineLimit, "\n"};
  std::string stderrBytes_;
  TrainerOutputState state_;
};

// A progress record from a structured message's members; the fraction is held to 0...1 (a
// fraction that is not a number gives 0).
SplatConversionProgress progressFromRecord(const nlohmann::json& record);
// A summary from a structured result's "summary" object; none when a required path is missing.
std::optional<SplatConversionSummary> summaryFromRecord(const nlohmann::json& summary,
                                                        const std::string& exportedAt);
// The default message of a phase at an iteration.
std::string defaultPhaseMessage(SplatConversionPhase phase, std::int64_t iteration);
// The path of an "Exported " line: a quoted path decoded as a JSON string, else the text as is.
std::string unquoteExportedPath(std::string_view text);
std::string_view trimmed(std::string_view text);

}  // namespace nimbrel::trainer
