#include "platform/image-decode/reserved_read.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace imagedecode {
namespace {

// A file in memory whose reads note what the budget held when each began.
struct FakeFile {
  std::string content;
  const DecodeBudget& budget;
  struct Read {
    std::uint64_t offset;
    std::uint64_t count;
    std::uint64_t held;
  };
  std::vector<Read> reads{};

  std::function<void(std::uint64_t, std::span<char>)> reader() {
    return [this](std::uint64_t offset, std::span<char> into) {
      reads.push_back({offset, into.size(), budget.held()});
      std::memcpy(into.data(), content.data() + offset, into.size());
    };
  }
};

// The weight of a decode as a header in the first bytes tells it: a file of `size` bytes whose
// head answers `headWeight` once it holds `headerEnd` bytes, and whose whole answers `wholeWeight`.
std::function<std::optional<std::uint64_t>(std::string_view, bool)> weights(std::uint64_t headerEnd,
                                                                             std::uint64_t headWeight,
                                                                             std::uint64_t wholeWeight) {
  return [=](std::string_view bytes, bool whole) -> std::optional<std::uint64_t> {
    if (whole) return wholeWeight;
    if (bytes.size() >= headerEnd) return headWeight;
    return std::nullopt;
  };
}

// Past the head, no byte is read before the whole decode's weight is reserved: waiting decodes hold
// their heads at most. A head that answered less than the whole file is given back and the file
// read again under the whole file's weight; a head without an answer reserves the file's bytes.
TEST(ReadWithinBudget, ReservesBeforeItReadsPastTheHead) {
  constexpr std::uint64_t K = 1024, M = 1024 * 1024, size = 20 * M;
  const std::string content(size, 'x');
  struct Case {
    const char* what;
    std::uint64_t headerEnd, headWeight, wholeWeight;
    std::vector<std::array<std::uint64_t, 3>> reads;  // offset, count, bytes held as it began
  };
  const Case cases[] = {
      {"the head answers", 100, 30 * M, 30 * M, {{0, 64 * K, 0}, {64 * K, size - 64 * K, 30 * M}}},
      {"the head answers less than the whole",
       100,
       30 * M,
       50 * M,
       {{0, 64 * K, 0}, {64 * K, size - 64 * K, 30 * M}, {0, size, 50 * M}}},
      {"no answer in the head: its bytes are counted",
       size,
       0,
       40 * M,
       {{0, 64 * K, 0},
        {64 * K, 192 * K, 0},
        {256 * K, 768 * K, 0},
        {M, 3 * M, 0},
        {4 * M, 12 * M, 0},
        {16 * M, 4 * M, size},
        {0, size, 40 * M}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeBudget budget(100 * M);
    FakeFile file{content, budget};
    ReservedFile read =
        readWithinBudget(budget, size, file.reader(), weights(c.headerEnd, c.headWeight, c.wholeWeight));
    ASSERT_EQ(read.refusal, DecodeBudget::Refusal::none);
    EXPECT_TRUE(read.bytes == content);
    EXPECT_EQ(read.reservation.bytes(), c.wholeWeight);
    EXPECT_EQ(budget.held(), c.wholeWeight);
    std::vector<std::array<std::uint64_t, 3>> reads;
    for (const FakeFile::Read& r : file.reads) reads.push_back({r.offset, r.count, r.held});
    EXPECT_EQ(reads, c.reads);
  }
}

// A decode that waits for the budget has read its head only, and a stopped wait reads no more.
TEST(ReadWithinBudget, AWaitingReadHoldsItsHeadOnly) {
  const std::string content(1'000'000, 'x');
  DecodeBudget budget(10'000'000);
  // Held by another thread's decode: this thread has no grant.
  DecodeBudget::Reservation other;
  std::thread([&] { other = std::move(budget.reserve(8'000'000).reservation); }).join();
  FakeFile file{content, budget};
  ReservedFile read = readWithinBudget(budget, content.size(), file.reader(), weights(100, 5'000'000, 5'000'000),
                                       [] { return true; });
  EXPECT_EQ(read.refusal, DecodeBudget::Refusal::stopped);
  EXPECT_TRUE(read.bytes.empty());
  ASSERT_EQ(file.reads.size(), 1u);
  EXPECT_EQ(file.reads[0].count, 64u * 1024);
  EXPECT_EQ(budget.held(), 8'000'000u);
}

}  // namespace
}  // namespace imagedecode
