// COLMAP's raw output turned into what a running command needs: readable text for the operation
// log, and the latest meaningful line with the progress it states for the heartbeat.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/line_assembly.h"

namespace nimbrel::colmap {

struct ColmapOutputDetail {
  std::string message;            // one cleaned output line
  std::optional<double> fraction;  // 0...1, the progress the line states
  friend bool operator==(const ColmapOutputDetail&, const ColmapOutputDetail&) = default;
};

// The text sent to the operation log for one output chunk: carriage returns become line feeds,
// terminal escape sequences are removed; nothing else changes.
std::string colmapLogText(std::string_view text);

// One output line without its escape sequences, its logging prefix and outer white space; none
// when nothing is left or it is one of COLMAP's banner and help lines. Longer than 96
// characters: the first 93 and "...".
std::optional<std::string> cleanColmapOutputLine(std::string_view line);

// The progress a line states: its first count "done/total" (total above 0), else its first
// percentage; clamped to 0...1.
std::optional<double> colmapProgressFraction(std::string_view text);

// "59s", "2m 05s", "1h 05m".
std::string colmapElapsedText(double seconds);

// The longest output line read, in bytes. No line COLMAP writes comes near it, and a COLMAP that
// never ends a line must not make the app keep its output without bound (the trainer's rule).
inline constexpr std::size_t colmapOutputLineLimit = 1024 * 1024;

// What the log file holds where a line of COLMAP's output was cut at colmapOutputLineLimit: the
// file keeps the line's first bytes, then this note of how many more went.
std::string colmapLineCutNote(std::uint64_t leftOutBytes);

// Shared by the output readers and the heartbeat of one command.
class ColmapOutputTracker {
 public:
  // Takes raw output bytes as they arrive; carriage returns and line feeds end lines. Each
  // complete line is decoded (invalid bytes replaced) and cleaned, and the latest surviving one
  // becomes the latest detail; an unfinished last line waits for the rest; a line longer than
  // colmapOutputLineLimit is dropped whole. True when a line of the chunk stated a count.
  bool append(std::string_view chunk);
  std::optional<ColmapOutputDetail> latestDetail() const;
  // The latest line that stated a count. COLMAP follows each counted line with lines of its own
  // (an image's name, size and features, each with the logging prefix), so the latest line is
  // seldom the counted one when a heartbeat looks.
  std::optional<ColmapOutputDetail> latestCount() const;
  // The bytes of the unfinished last line.
  std::size_t pendingBytes() const;

 private:
  mutable std::mutex lock_;
  base::LineAssembler lines_{colmapOutputLineLimit, "\r\n"};
  std::optional<ColmapOutputDetail> latestDetail_;
  std::optional<ColmapOutputDetail> latestCount_;
};

}  // namespace nimbrel::colmap
