// An image file read for its decode with its bytes counted before they are read: a decode's
// reservation (decode_budget.h) holds the file's bytes as well as what the decoder makes of them,
// so decodes waiting for the budget never hold their files outside it. The reservation is weighed
// on a header found in the file's first bytes (at most kUnreservedHeadBytes, read before it) and
// checked against the whole file once it is read: a whole file that weighs more than its head said
// is given back and read again under the larger reservation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/image-decode/decode_budget.h"

namespace imagedecode {

// The most bytes read for a header before anything is reserved.
inline constexpr std::uint64_t kUnreservedHeadBytes = std::uint64_t{16} << 20;

struct ReservedFile {
  std::string bytes{};
  DecodeBudget::Reservation reservation{};
  DecodeBudget::Refusal refusal = DecodeBudget::Refusal::none;
  // What was asked of the budget when it was refused.
  std::uint64_t neededBytes = 0;
};

// Reads `fileBytes` bytes through readAt(offset, into), which fills `into` from `offset` or throws.
// weigh(bytes, whole) is what the decode holds at its peak, the file's bytes included, from the
// header in `bytes`: none when a head (whole false) holds no answer yet; for the whole file it
// answers or throws the caller's refusal. A file that weighs more at each of three reads is no
// longer the file that was weighed: its last weight stands as refused (neverFits).
ReservedFile readWithinBudget(DecodeBudget& budget, std::uint64_t fileBytes,
                              const std::function<void(std::uint64_t, std::span<char>)>& readAt,
                              const std::function<std::optional<std::uint64_t>(std::string_view, bool)>& weigh,
                              const std::function<bool()>& stopRequested = {});

}  // namespace imagedecode
