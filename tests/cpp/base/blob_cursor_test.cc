/*
 * Checks BlobCursor on small hand-built buffers: little-endian u32 and u64 loads, reads that end
 * exactly at the buffer's end, and the single truncation error every short read throws. A failed
 * read must leave pos unchanged, counts whose byte size overflows 64 bits must still fail, and a
 * start offset past the length fails in the constructor.
 */
#include "base/blob_cursor.h"

// GCC inlines the cursor into these short fixed buffers and warns about the load behind the
// length test that the tests expect to fail; the load never runs.
#pragma GCC diagnostic ignored "-Warray-bounds"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tolm {
namespace {

std::span<const unsigned char> span_of(const std::vector<unsigned char>& v) {
  return {v.data(), v.size()};
}

// Takes pos before f runs, so a read that advances and then throws is caught; the error must be
// kValue with exactly this text.
void expect_truncated(auto&& f, BlobCursor& c) {
  const auto pos = c.pos;
  try {
    f();
    FAIL() << "no error";
  } catch (const KernelError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kValue);
    EXPECT_EQ(e.text, "truncated v7 blob");
  }
  EXPECT_EQ(c.pos, pos) << "a failed read must not move the cursor";
}

TEST(BlobCursor, ReadsLittleEndianAndEndsExactly) {
  // Twelve bytes: the first four read as 0x04030201, the last eight as one u64 with 9 in its low
  // byte and 0xF0 in its high byte, which ends exactly at len.
  std::vector<unsigned char> b = {1, 2, 3, 4, 9, 0, 0, 0, 0, 0, 0, 0xF0};
  BlobCursor c(span_of(b), 0);
  EXPECT_EQ(c.read_u32(), 0x04030201u);
  EXPECT_EQ(c.read_u64s(1).at(0), 0xF000000000000009ull);
  EXPECT_EQ(c.pos, c.len);
  EXPECT_TRUE(c.read_bytes(0).empty());
  EXPECT_TRUE(c.read_u64s(0).empty());
  expect_truncated([&] { c.read_bytes(1); }, c);
}

TEST(BlobCursor, ShortReadsFailWithoutMoving) {
  std::vector<unsigned char> b(7, 0);
  BlobCursor c(span_of(b), 4);
  expect_truncated([&] { c.read_u32(); }, c);
  expect_truncated([&] { c.read_u64s(1); }, c);
  expect_truncated([&] { c.read_bytes(4); }, c);
  EXPECT_EQ(c.read_bytes(3).size(), 3u);
}

TEST(BlobCursor, HugeCountsNeitherWrapNorAllocate) {
  std::vector<unsigned char> b(16, 0);
  // Only eight bytes remain from offset 8, and every count below needs more than 2^64 bytes, for
  // example kMax / 2 u32s needs about 2^65.
  BlobCursor c(span_of(b), 8);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  expect_truncated([&] { c.read_bytes(kMax); }, c);
  expect_truncated([&] { c.read_u64s(kMax / 8 + 1); }, c);  // 8 * n would wrap
  expect_truncated([&] { c.read_u64s(kMax); }, c);
  expect_truncated([&] { c.read_u32s(kMax / 2); }, c);
}

TEST(BlobCursor, StartPastTheEndIsAShortRead) {
  std::vector<unsigned char> b(7, 0);
  for (std::uint64_t start : {8ull, 9ull, 11ull, ~0ull}) {
    SCOPED_TRACE(start);
    try {
      BlobCursor c(span_of(b), start);
      FAIL() << "constructed at " << c.pos << " of " << c.len;
    } catch (const KernelError& e) {
      EXPECT_EQ(e.kind, ErrorKind::kValue);
      EXPECT_EQ(e.text, "truncated v7 blob");
    }
  }
  BlobCursor at_end(span_of(b), 7);
  EXPECT_EQ(at_end.remaining(), 0u);
  EXPECT_TRUE(at_end.read_bytes(0).empty());
}

}  // namespace
}  // namespace tolm
