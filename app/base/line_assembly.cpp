#include "app/base/line_assembly.h"

#include <utility>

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
  // Lines far shorter than the limit are all a log normally holds: one search from the end.
  if (leftOut_ == 0 && lineBytes_ + bytes.size() <= lineLimit_) {
    const auto last = bytes.find_last_of(lineEnds_);
    lineBytes_ = last == std::string_view::npos ? lineBytes_ + bytes.size() : bytes.size() - last - 1;
    write(bytes);
    return;
  }
  std::size_t keptFrom = 0;  // the kept bytes not yet written start here
  for (std::size_t at = 0; at < bytes.size();) {
    const auto end = bytes.find_first_of(lineEnds_, at);
    const auto stop = end == std::string_view::npos ? bytes.size() : end;
    const std::uint64_t length = stop - at;
    const std::uint64_t room = lineBytes_ < lineLimit_ ? lineLimit_ - lineBytes_ : 0;
    if (length > room) {
      const auto cut = at + static_cast<std::size_t>(room);
      if (cut > keptFrom) write(bytes.substr(keptFrom, cut - keptFrom));
      leftOut_ += length - room;
      keptFrom = stop;
    }
    lineBytes_ += length;
    if (end == std::string_view::npos) break;
    if (leftOut_ > 0) {
      // The line's kept part is written; its end follows the note.
      write(cutNote_(leftOut_));
      keptFrom = end;
      leftOut_ = 0;
    }
    lineBytes_ = 0;
    at = end + 1;
  }
  if (bytes.size() > keptFrom) write(bytes.substr(keptFrom));
}

void LineLimiter::finish(const std::function<void(std::string_view)>& write) {
  if (leftOut_ > 0) write(cutNote_(leftOut_));
  lineBytes_ = 0;
  leftOut_ = 0;
}

}  // namespace nimbrel::base
