// Lines of another process's output, assembled from the bytes its pipe delivers: a read may end
// anywhere, inside a line or inside a character, so lines are cut from bytes and decoded only
// when complete. Only the new bytes are searched for a line end, and a line longer than the limit
// is dropped whole, up to its end: output that never ends a line neither grows without bound nor
// is searched again from its start at every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace nimbrel::base {

class LineAssembler {
 public:
  // `lineEnds`: the bytes that end a line; each ends one line ("\r\n" is two ends).
  LineAssembler(std::size_t lineLimit, std::string_view lineEnds);

  // Calls `onLine` with the bytes of each line that `bytes` completes, without its end, in order;
  // a line of more than `lineLimit` bytes is skipped. The bytes after the last end wait.
  void append(std::string_view bytes, const std::function<void(std::string_view)>& onLine);
  // The waiting bytes of the unfinished last line (none while a line past the limit is being
  // skipped), which the assembler forgets: for the end of the output.
  std::string takeRest();
  std::size_t pendingBytes() const { return rest_.size(); }

 private:
  std::size_t lineLimit_;
  std::string lineEnds_;
  std::string rest_;          // never holds a line end
  bool skippingLine_ = false;  // the current line passed the limit: skip to its end
};

// The bytes of another process's output passed on as they come, each line bounded: the first
// `lineLimit` bytes of a line pass, the rest up to its end is left out and a note saying how much
// went stands where it was cut. The cut never splits a UTF-8 character: it moves back to the
// character's start (characterCutBefore), and the bytes it moved over are counted as left out.
// For a copy of the output kept whole (a log file), which a process that never ends a line would
// otherwise fill without bound.
class LineLimiter {
 public:
  // `lineEnds` as for LineAssembler; `cutNote` makes the note from the number of bytes left out.
  LineLimiter(std::size_t lineLimit, std::string_view lineEnds,
              std::function<std::string(std::uint64_t leftOut)> cutNote);

  // Calls `write` with the pieces of `bytes` to keep, in order: `bytes` whole while no line passes
  // the limit.
  void append(std::string_view bytes, const std::function<void(std::string_view)>& write);
  // For the end of the output: the note of a last line that was cut and never ended.
  void finish(const std::function<void(std::string_view)>& write);

 private:
  std::size_t lineLimit_;
  std::string lineEnds_;
  std::function<std::string(std::uint64_t)> cutNote_;
  // The longest tail of a UTF-8 character: the bytes before the limit a cut may take back.
  static constexpr std::size_t kCharacterTailBytes = 3;
  std::uint64_t lineBytes_ = 0;  // of the current line, kept or not
  std::uint64_t leftOut_ = 0;    // of the current line
  std::string held_;             // kept bytes just before the limit, not yet written
};

}  // namespace nimbrel::base
