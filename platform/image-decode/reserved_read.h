// An image file read for its decode with its bytes counted before they are read: a decode's
// reservation (decode_budget.h) holds the file's bytes as well as what the decoder makes of them,
// so decodes waiting for the budget never hold their files outside it. The reservation is weighed
// on the header the header reader finds in the file itself, reading only the bytes its walk asks
// for wherever the header lies (image_header.h), so the file is then read once, whole, under it.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/head-read/head_source.h"
#include "platform/image-decode/decode_budget.h"

namespace imagedecode {

struct ReservedFile {
  std::string bytes{};
  DecodeBudget::Reservation reservation{};
  DecodeBudget::Refusal refusal = DecodeBudget::Refusal::none;
  // What was asked of the budget when it was refused.
  std::uint64_t neededBytes = 0;
};

// weigh(file) is what the decode holds at its peak, the file's bytes included, from the header the
// reader finds in `file` (never less than the file's bytes are counted); it throws the caller's
// refusal. The file's fileBytes() are then reserved and read once through readAt(offset, into),
// which fills `into` from `offset` or throws. A decode waiting for the budget holds no byte of the
// file: only what the header walk read. The caller's decode checks the bytes it was handed against
// the reservation (a file changed between the walk and the read is not the picture that was
// weighed).
ReservedFile readWithinBudget(DecodeBudget& budget, headread::HeadSource& file,
                              const std::function<void(std::uint64_t, std::span<char>)>& readAt,
                              const std::function<std::uint64_t(headread::HeadSource&)>& weigh,
                              const std::function<bool()>& stopRequested = {});

}  // namespace imagedecode
