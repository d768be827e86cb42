/*
 * Keeps a growing copy of a file's first bytes, asking the source only for the part not yet held.
 */
#include "platform/head-read/head_prefix.h"

#include <algorithm>

namespace headread {

bool HeadPrefix::complete() const { return held_.size() >= std::min(bounds_.limit, source_.fileBytes()); }

std::uint64_t HeadPrefix::next(std::uint64_t needed) const {
  return nextHeadBytes(held_.size(), needed, bounds_.firstRead, bounds_.limit, source_.fileBytes());
}

bool HeadPrefix::readThrough(std::uint64_t count) {
  // Capped at what the source holds, so asking beyond a partial source is not reported as a
  // cut-short file.
  const std::uint64_t through = std::min(count, source_.heldBytes());
  if (through <= held_.size()) return true;
  const std::size_t from = held_.size();
  held_.resize(static_cast<std::size_t>(through));
  const std::size_t got = source_.read(from, {reinterpret_cast<char*>(held_.data() + from), held_.size() - from});
  // Drops the zeroed tail the source did not fill. With 100 bytes held, 300 wanted and 50 given,
  // 150 remain and the result is false.
  held_.resize(from + got);
  return held_.size() == through;
}

std::vector<std::uint8_t> readHead(HeadSource& source, std::uint64_t count) {
  std::vector<std::uint8_t> head(static_cast<std::size_t>(std::min(count, source.fileBytes())));
  head.resize(source.read(0, {reinterpret_cast<char*>(head.data()), head.size()}));
  return head;
}

}  // namespace headread
