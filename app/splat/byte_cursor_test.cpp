/*
 * Checks the little-endian reads against one constant twelve-byte buffer. Successful reads must
 * give the right value and advance the cursor, failed ones must report their details and leave it
 * in place, and row counts whose byte size overflows must be refused. Each test builds its own
 * cursors, so the tests do not depend on their order.
 */
#include "app/splat/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace nimbrel::splat {
namespace {

// The first eight bytes all differ, so a swapped or skipped byte changes the result; the last four
// are 1.0f, 0x3F800000, low byte first.
const std::vector<std::uint8_t> kBytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                          0x00, 0x00, 0x80, 0x3F};

TEST(ByteCursor, ReadsLittleEndianFieldsInOrder) {
  ByteCursor c{kBytes};
  EXPECT_EQ(readU8(c), 0x01);
  EXPECT_EQ(readU16LE(c), 0x0302);
  EXPECT_EQ(readU8(c), 0x04);
  EXPECT_EQ(readU32LE(c), 0x08070605u);
  EXPECT_EQ(readF32LE(c), 1.0f);
  EXPECT_EQ(remaining(c), 0u);
  c.offset = 0;
  EXPECT_EQ(readU64LE(c), 0x0807060504030201ull);
  EXPECT_EQ(u32LEAt(kBytes, 8), 0x3F800000u);
  EXPECT_EQ(u16LEAt(kBytes, 10), 0x3F80u);
}

// A failed read names where it started and what it wanted, and moves nothing.
TEST(ByteCursor, ReadsPastTheEndThrowAndLeaveTheCursor) {
  struct Case {
    const char* what;
    std::size_t start;
    std::function<void(ByteCursor&)> read;
    std::uint64_t wanted;
  };
  const Case cases[] = {
      {"u32 with three bytes left", 9, [](ByteCursor& c) { readU32LE(c); }, 4},
      {"u64 with four left", 8, [](ByteCursor& c) { readU64LE(c); }, 8},
      {"u8 at the end", 12, [](ByteCursor& c) { readU8(c); }, 1},
      {"rows one byte too many", 0, [](ByteCursor& c) { readRows(c, 13, 1); }, 13},
      {"skip past the end", 2, [](ByteCursor& c) { skipBytes(c, 11); }, 11},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ByteCursor c{kBytes, k.start};
    try {
      k.read(c);
      FAIL() << "read";
    } catch (const CursorError& e) {
      EXPECT_EQ(e.kind(), CursorError::Kind::truncated);
      EXPECT_EQ(e.offset(), k.start);
      EXPECT_EQ(e.wanted(), k.wanted);
    }
    EXPECT_EQ(c.offset, k.start);
  }
  // The end itself is a valid position: seeking to 12 leaves nothing to read, while 13 throws.
  ByteCursor c{kBytes};
  EXPECT_THROW(seekTo(c, 13), CursorError);
  seekTo(c, 12);
  EXPECT_EQ(remaining(c), 0u);
}

// A count from a file times a row size that wraps 64 bits must not look like a small block.
TEST(ByteCursor, RowCountsThatWrapAreRefused) {
  ByteCursor c{kBytes};
  try {
    readRows(c, (std::uint64_t{1} << 62) + 1, 4);  // wraps to 4
    FAIL() << "read";
  } catch (const CursorError& e) {
    EXPECT_EQ(e.kind(), CursorError::Kind::countTooLarge);
  }
  // Three rows of four bytes take the whole buffer, which fits only if the refused read left the
  // cursor at 0.
  const auto rows = readRows(c, 3, 4);
  EXPECT_EQ(rows.size(), 12u);
  EXPECT_EQ(loadU24LE(rows.data() + 1), 0x040302u);
}

}  // namespace
}  // namespace nimbrel::splat
