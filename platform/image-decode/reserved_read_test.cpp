#include "platform/image-decode/reserved_read.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace imagedecode {
namespace {

// A file in memory whose reads, by the header walk or the whole read, note what the budget held
// when each began.
struct FakeFile final : headread::HeadSource {
  FakeFile(std::string bytes, const DecodeBudget& budget) : content(std::move(bytes)), budget(budget) {}
  std::string content;
  const DecodeBudget& budget;
  std::vector<std::array<std::uint64_t, 3>> reads{};  // offset, count, bytes held as it began

  std::uint64_t fileBytes() const override { return content.size(); }
  std::uint64_t heldBytes() const override { return content.size(); }
  std::size_t read(std::uint64_t offset, std::span<char> out) override {
    reads.push_back({offset, out.size(), budget.held()});
    std::memcpy(out.data(), content.data() + offset, out.size());
    return out.size();
  }
  std::function<void(std::uint64_t, std::span<char>)> reader() {
    return [this](std::uint64_t offset, std::span<char> into) { read(offset, into); };
  }
};

// A header walk that reads a few bytes where the header lies, `headerAt` into the file, and weighs
// the decode at `weight`.
std::function<std::uint64_t(headread::HeadSource&)> walkTo(std::uint64_t headerAt, std::uint64_t weight) {
  return [=](headread::HeadSource& file) {
    std::array<char, 16> header{};
    file.read(headerAt, header);
    return weight;
  };
}

// The header walk reads where the header lies, then the decode's weight is reserved, then the
// file is read once, whole: a header far into the file costs its few bytes, never a prefix up to
// it, and never a second read of the file. A weight below the file's bytes reserves the bytes.
TEST(ReadWithinBudget, ReservesThenReadsTheFileOnce) {
  constexpr std::uint64_t M = 1024 * 1024, size = 20 * M;
  struct Case {
    const char* what;
    std::uint64_t headerAt, weight, reserved;
  };
  const Case cases[] = {
      {"a header at the start", 2, 30 * M, 30 * M},
      {"a header past 17 MiB of metadata", 17 * M, 30 * M, 30 * M},
      {"a weight below the file's bytes", 2, 1000, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DecodeBudget budget(100 * M);
    FakeFile file(std::string(size, 'x'), budget);
    ReservedFile read = readWithinBudget(budget, file, file.reader(), walkTo(c.headerAt, c.weight));
    ASSERT_EQ(read.refusal, DecodeBudget::Refusal::none);
    EXPECT_TRUE(read.bytes == file.content);
    EXPECT_EQ(read.reservation.bytes(), c.reserved);
    const std::vector<std::array<std::uint64_t, 3>> expected{{c.headerAt, 16, 0}, {0, size, c.reserved}};
    EXPECT_EQ(file.reads, expected);
  }
}

// A decode that waits for the budget has read only what its header walk read, and a stopped wait
// reads no more; a weight the budget can never hold is refused before the file is read.
TEST(ReadWithinBudget, AWaitingOrRefusedReadHoldsNoneOfTheFile) {
  DecodeBudget budget(10'000'000);
  {
    // Held by another thread's decode: this thread has no grant.
    DecodeBudget::Reservation other;
    std::thread([&] { other = std::move(budget.reserve(8'000'000).reservation); }).join();
    FakeFile file(std::string(1'000'000, 'x'), budget);
    ReservedFile read = readWithinBudget(budget, file, file.reader(), walkTo(500'000, 5'000'000), [] { return true; });
    EXPECT_EQ(read.refusal, DecodeBudget::Refusal::stopped);
    EXPECT_TRUE(read.bytes.empty());
    const std::vector<std::array<std::uint64_t, 3>> walkOnly{{500'000, 16, 8'000'000}};
    EXPECT_EQ(file.reads, walkOnly);
    EXPECT_EQ(budget.held(), 8'000'000u);
  }
  FakeFile file(std::string(1'000, 'x'), budget);
  ReservedFile read = readWithinBudget(budget, file, file.reader(), walkTo(0, 20'000'000));
  EXPECT_EQ(read.refusal, DecodeBudget::Refusal::neverFits);
  EXPECT_EQ(read.neededBytes, 20'000'000u);
  EXPECT_EQ(file.reads.size(), 1u);
}

}  // namespace
}  // namespace imagedecode
