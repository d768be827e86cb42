#include "app/base/line_assembly.h"

#include <algorithm>
#include <utility>

#include "app/base/utf8.h"

namespace nimbrel::base {

LineAssembler::LineAssembler(std::size_t lineLimit, std::string_view lineEnds)
    : lineLimit_(lineLimit), lineEnds_(lineEnds) {}

void LineAssembler::append(std::string_view bytes,
                           const std::function<void(std::string_view)>& onLine) {
  for (auto end = bytes.find_first_of(lineEnds_); end != std::string_view::npos;
       end = bytes.find_first_of(lineEnds_)) {
    const auto tail = bytes.substr(0, end);
    if (!skippingLine_ && rest_.size() + tail.size() <= lineLimit_) {
      if (rest_.empty()) {
        onLine(tail);
      } else {
        rest_.append(tail);
        onLine(rest_);
      }
    }
    rest_.clear();
    skippingLine_ = false;
    bytes.remove_prefix(end + 1);
  }
  if (!skippingLine_ && rest_.size() + bytes.size() > lineLimit_) {
    skippingLine_ = true;
    std::string().swap(rest_);
  }
  if (!skippingLine_) rest_.append(bytes);
}

std::string LineAssembler::takeRest() {
  std::string rest;
  rest.swap(rest_);
  skippingLine_ = false;
  return rest;
}

LineLimiter::LineLimiter(std::size_t lineLimit, std::string_view lineEnds,
                         std::function<std::string(std::uint64_t)> cutNote)
    : lineLimit_(lineLimit), lineEnds_(lineEnds), cutNote_(std::move(cutNote)) {}

void LineLimiter::append(std::string_view bytes, const std::function<void(std::string_view)>& write) {
  if (bytes.empty()) return;
  // Kept bytes this far from the limit are written at once; the last few before it wait until the
  // line ends or passes the limit, since a cut there may have to take them with it.
  const std::uint64_t sure = lineLimit_ - std::min<std::size_t>(lineLimit_, kCharacterTailBytes);
  // Lines far shorter than the limit are all a log normally holds: one search from the end.
  if (leftOut_ == 0 && held_.empty() && lineBytes_ + bytes.size() <= sure) {
    const auto last = bytes.find_last_of(lineEnds_);
    lineBytes_ = last == std::string_view::npos ? lineBytes_ + bytes.size() : bytes.size() - last - 1;
    write(bytes);
    return;
  }
  std::size_t keptFrom = 0;  // the kept bytes not yet written start here
  for (std::size_t at = 0; at < bytes.size();) {
    const auto end = bytes.find_first_of(lineEnds_, at);
    const auto stop = end == std::string_view::npos ? bytes.size() : end;
    if (leftOut_ > 0) {
      leftOut_ += stop - at;
      keptFrom = stop;
    } else {
      // This piece of the line: bytes written, bytes held, then bytes past the limit.
      const std::size_t length = stop - at;
      const std::size_t written = static_cast<std::size_t>(std::min<std::uint64_t>(
          length, lineBytes_ < sure ? sure - lineBytes_ : 0));
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(
          length - written, lineLimit_ - std::min<std::uint64_t>(lineLimit_, lineBytes_ + written)));
      if (room > 0 || written < length) {
        if (at + written > keptFrom) write(bytes.substr(keptFrom, at + written - keptFrom));
        held_.append(bytes.substr(at + written, room));
        keptFrom = at + written + room;
      }
      if (written + room < length) {
        // Past the limit: the cut moves back to the start of the character it falls in.
        std::string around = held_;
        around += bytes[at + written + room];
        const std::size_t kept = characterCutBefore(around, held_.size());
        if (kept > 0) write(std::string_view(held_).substr(0, kept));
        leftOut_ = held_.size() - kept + (length - written - room);
        held_.clear();
        keptFrom = stop;
      }
    }
    lineBytes_ += stop - at;
    if (end == std::string_view::npos) break;
    if (leftOut_ > 0) {
      // The line's kept part is written; its end follows the note.
      write(cutNote_(leftOut_));
      leftOut_ = 0;
    } else if (!held_.empty()) {
      write(held_);
      held_.clear();
    }
    lineBytes_ = 0;
    at = end + 1;
  }
  if (bytes.size() > keptFrom) write(bytes.substr(keptFrom));
}

void LineLimiter::finish(const std::function<void(std::string_view)>& write) {
  if (leftOut_ > 0) write(cutNote_(leftOut_));
  if (leftOut_ == 0 && !held_.empty()) write(held_);
  held_.clear();
  lineBytes_ = 0;
  leftOut_ = 0;
}

}  // namespace nimbrel::base
