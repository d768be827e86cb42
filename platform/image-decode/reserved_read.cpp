/*
 * Weighs a file from its header, reserves that much of the budget, and then reads the file whole,
 * handing back bytes and reservation together.
 */
#include "platform/image-decode/reserved_read.h"

#include <algorithm>

namespace imagedecode {

ReservedFile readWithinBudget(DecodeBudget& budget, headread::HeadSource& file,
                              const std::function<void(std::uint64_t, std::span<char>)>& readAt,
                              const std::function<std::uint64_t(headread::HeadSource&)>& weigh,
                              const std::function<bool()>& stopRequested) {
  const std::uint64_t fileBytes = file.fileBytes();
  // A weight below the file's own size is raised to it, so the buffer sized below is covered by
  // the reservation.
  const std::uint64_t counted = std::max(weigh(file), fileBytes);
  DecodeBudget::Reserved reserved = budget.reserve(counted, stopRequested);
  if (reserved.refusal != DecodeBudget::Refusal::none) return {.refusal = reserved.refusal, .neededBytes = counted};
  ReservedFile read{.reservation = std::move(reserved.reservation)};
  read.bytes.resize(static_cast<std::size_t>(fileBytes));
  readAt(0, read.bytes);
  return read;
}

}  // namespace imagedecode
