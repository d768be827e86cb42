#include "app/base/line_assembly.h"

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

}  // namespace nimbrel::base
