#include "platform/image-decode/reserved_read.h"

#include <algorithm>

namespace imagedecode {

ReservedFile readWithinBudget(DecodeBudget& budget, std::uint64_t fileBytes,
                              const std::function<void(std::uint64_t, std::span<char>)>& readAt,
                              const std::function<std::optional<std::uint64_t>(std::string_view, bool)>& weigh,
                              const std::function<bool()>& stopRequested) {
  // The weight a whole read found, which the next read reserves from the start.
  std::uint64_t weighed = 0;
  for (int read = 0; read < 3; ++read) {
    ReservedFile file;
    std::uint64_t counted = weighed;
    if (counted == 0) {
      // The head grows until its header answers; without an answer within the head the file's
      // bytes are counted alone, and the whole file then says what it holds.
      const std::uint64_t headLimit = std::min(fileBytes, kUnreservedHeadBytes);
      counted = fileBytes;
      for (std::uint64_t wanted = 64 * 1024;; wanted *= 4) {
        const std::uint64_t have = file.bytes.size();
        const std::uint64_t count = std::min(wanted, headLimit);
        file.bytes.resize(static_cast<std::size_t>(count));
        readAt(have, std::span(file.bytes).subspan(static_cast<std::size_t>(have)));
        if (const std::optional<std::uint64_t> weight = weigh(file.bytes, count == fileBytes)) {
          counted = std::max(*weight, fileBytes);
          break;
        }
        if (count == headLimit) break;
      }
    }
    DecodeBudget::Reserved reserved = budget.reserve(counted, stopRequested);
    if (reserved.refusal != DecodeBudget::Refusal::none) {
      return {.refusal = reserved.refusal, .neededBytes = counted};
    }
    const std::uint64_t have = file.bytes.size();
    file.bytes.resize(static_cast<std::size_t>(fileBytes));
    readAt(have, std::span(file.bytes).subspan(static_cast<std::size_t>(have)));
    const std::optional<std::uint64_t> whole = weigh(file.bytes, true);
    weighed = std::max(whole.value_or(fileBytes), fileBytes);
    if (weighed <= counted) {
      file.reservation = std::move(reserved.reservation);
      return file;
    }
    // Given back before the larger count is waited for, the bytes first.
    file.bytes.clear();
    file.bytes.shrink_to_fit();
  }
  return {.refusal = DecodeBudget::Refusal::neverFits, .neededBytes = weighed};
}

}  // namespace imagedecode
