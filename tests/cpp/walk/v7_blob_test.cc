// v7_blob_test.cc: write_v7_blob / parse_v7_blob round trips, and every reader error with
// its text, in the order the checks are made.
#include "walk/v7_blob.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/errors.h"
#include "walk/walk_result.h"

namespace tolm {
namespace {

std::span<const unsigned char> bytes_of(const Bytes& b) {
  return {reinterpret_cast<const unsigned char*>(b.data()), b.size()};
}

// Builds expected blob bytes by chained little-endian appends.
struct Enc {
  Bytes b;
  Enc& u8(std::uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Enc& u32(std::uint32_t v) {
    for (int k = 0; k < 4; ++k) u8(static_cast<std::uint8_t>(v >> (8 * k)));
    return *this;
  }
  // Writes the low 32 bits first, then the high 32 bits.
  Enc& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(v >> 32); }
  Enc& raw(const Bytes& s) {
    b += s;
    return *this;
  }
};

// The ValueError text of parsing `blob` at `width`, or "" when it parses.
std::string error_of(const Bytes& blob, std::uint64_t width) {
  // The kind is checked only when parsing throws; a blob that parses returns the empty string.
  try {
    parse_v7_blob(bytes_of(blob), width);
  } catch (const KernelError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kValue);
    return e.text;
  }
  return "";
}

// salt picks the shape: an odd salt gives three events instead of two, and event e gets a segment
// of e + salt copies of 'a' + e, so salt 0 gives an empty first segment. Mask words differ by word
// index and by event. The tail holds a NUL and 0xff byte, and the ids include 0xFFFFFFFF and
// 0x80000000.
CdGroup sample_group(std::uint64_t width, int salt) {
  CdGroup g;
  for (int e = 0; e < 2 + salt % 2; ++e) {
    std::vector<std::uint64_t> mask(width);
    for (std::uint64_t k = 0; k < width; ++k) mask[k] = (0x0123456789ABCDEFull << k) ^ (salt + e);
    Bytes seg(static_cast<std::size_t>(e + salt), static_cast<char>('a' + e));
    g.events.push_back(CdEvent{mask, static_cast<std::uint32_t>(seg.size())});
    g.segments.push_back(seg);
  }
  g.tail = Bytes("t\0\xff", 3) + std::to_string(salt);
  g.ids = {static_cast<std::uint32_t>(salt), 0xFFFFFFFFu, 0x80000000u, 7};
  return g;
}

TEST(V7Blob, GroupsRoundTripAtEveryWidth) {
  for (std::uint64_t width : {1, 2, 4, 8}) {
    SCOPED_TRACE(width);
    std::vector<CdGroup> groups{sample_group(width, 0), sample_group(width, 1),
                                sample_group(width, 5)};
    Bytes blob = write_v7_blob(width, groups);
    EXPECT_EQ(parse_v7_blob(bytes_of(blob), width), groups);
  }
}

TEST(V7Blob, NoGroupsIsTheNineByteBlob) {
  Bytes blob = write_v7_blob(1, {});
  // Nine bytes: version byte 1, the u32 width, then a u32 group count of zero.
  EXPECT_EQ(blob, Bytes("\x01\x01\0\0\0\0\0\0\0", 9));
  EXPECT_TRUE(parse_v7_blob(bytes_of(blob), 1).empty());
  EXPECT_EQ(write_v7_blob(8, {}), Bytes("\x01\x08\0\0\0\0\0\0\0", 9));
}

TEST(V7Blob, EmptyPiecesRoundTrip) {
  // Zero-length segments and tail, a group with no events, a group with no ids.
  CdGroup a;
  a.ids = {3};
  CdGroup b;
  b.events.push_back(CdEvent{{5, 6}, 0});
  b.segments.push_back("");
  CdGroup c;
  std::vector<CdGroup> groups{a, b, c};
  Bytes blob = write_v7_blob(2, groups);
  EXPECT_EQ(parse_v7_blob(bytes_of(blob), 2), groups);
}

TEST(V7Blob, LayoutIsLittleEndianAndBackToBack) {
  CdGroup g;
  g.events.push_back(CdEvent{{0x1122334455667788ull}, 2});
  g.segments.push_back("xy");
  g.tail = "z";
  g.ids = {0x01020304u};
  // The layout is version, width and group count, then for each group the event count, each
  // event's mask words followed by the u32 segment length and the segment bytes, then the tail
  // length and bytes, then the id count and the ids. No separate len field is written.
  Bytes want = Enc()
                   .u8(1)
                   .u32(1)
                   .u32(1)  // header
                   .u32(1)  // n_events
                   .u64(0x1122334455667788ull)
                   .u32(2)
                   .raw("xy")  // event
                   .u32(1)
                   .raw("z")  // tail
                   .u32(1)
                   .u32(0x01020304u)  // ids
                   .b;
  EXPECT_EQ(write_v7_blob(1, {g}), want);
}

TEST(V7Blob, ReaderSetsEachLenToItsSegmentLength) {
  CdGroup g;
  // len is not stored in the blob, so reading back gives 3, the length of the segment.
  g.events.push_back(CdEvent{{1}, 99});  // a len that disagrees with the segment
  g.segments.push_back("abc");
  auto back = parse_v7_blob(bytes_of(write_v7_blob(1, {g})), 1);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].events[0].len, 3u);
}

TEST(V7Blob, WriterCompletesShortMasksWithZeros) {
  CdGroup g;
  g.events.push_back(CdEvent{{9}, 0});
  g.segments.push_back("");
  // The one-word mask is written at width 4, so three zero words follow it.
  auto back = parse_v7_blob(bytes_of(write_v7_blob(4, {g})), 4);
  EXPECT_EQ(back[0].events[0].mask, (std::vector<std::uint64_t>{9, 0, 0, 0}));
}

TEST(V7BlobErrors, VersionComesFirst) {
  // The version byte is checked before anything else; an empty blob has no version, which is
  // reported as "none".
  EXPECT_EQ(error_of("", 1), "unknown v7 blob version: none");
  EXPECT_EQ(error_of(Bytes("\0", 1), 1), "unknown v7 blob version: 0");
  EXPECT_EQ(error_of("\x02", 1), "unknown v7 blob version: 2");
  EXPECT_EQ(error_of("\xff\x01\0\0\0", 1), "unknown v7 blob version: 255");
}

TEST(V7BlobErrors, ShortHeaderWidthThenCount) {
  // With 1 to 4 bytes the width field itself is incomplete.
  for (std::size_t n = 1; n <= 4; ++n)
    EXPECT_EQ(error_of(Bytes("\x01\x01\0\0\0", n), 1), "truncated v7 blob") << n;
  // 5 to 8 bytes: a wrong width is reported before the missing count.
  for (std::size_t n = 5; n <= 8; ++n) {
    // A width of 2 against a kernel width of 1 fails as soon as the width is read, even with the
    // group count cut short.
    Bytes b = Enc().u8(1).u32(2).u32(0).b.substr(0, n);
    EXPECT_EQ(error_of(b, 1), "v7 blob width 2 != kernel width 1") << n;
    EXPECT_EQ(error_of(Enc().u8(1).u32(1).u32(0).b.substr(0, n), 1), "truncated v7 blob") << n;
  }
  EXPECT_EQ(error_of(write_v7_blob(2, {sample_group(2, 0)}), 1),
            "v7 blob width 2 != kernel width 1");
  EXPECT_EQ(error_of(Enc().u8(1).u32(0xFFFFFFFFu).u32(0).b, 8),
            "v7 blob width 4294967295 != kernel width 8");
}

TEST(V7BlobErrors, HugeCountsFailBeforeReserving) {
  // 13 bytes claiming 4,294,967,295 groups.
  EXPECT_EQ(error_of(Enc().u8(1).u32(1).u32(0xFFFFFFFFu).u32(0).b, 1), "truncated v7 blob");
  // One group claiming more events than the bytes left could hold (8 * 4 + 4 each at W = 4).
  Bytes events = Enc().u8(1).u32(4).u32(1).u32(2).b + Bytes(2 * 36 - 1, '\0');
  EXPECT_EQ(error_of(events, 4), "truncated v7 blob");
  // Ids: 3 claimed, 11 bytes left.
  Bytes ids = Enc().u8(1).u32(1).u32(1).u32(0).u32(0).u32(3).b + Bytes(11, '\0');
  EXPECT_EQ(error_of(ids, 1), "truncated v7 blob");
  // Counts that would ask for tens of gigabytes if they were reserved before the test.
  EXPECT_EQ(error_of(Enc().u8(1).u32(8).u32(1).u32(0xFFFFFFFFu).b + Bytes(100, '\0'), 8),
            "truncated v7 blob");
  EXPECT_EQ(error_of(Enc().u8(1).u32(1).u32(1).u32(0).u32(0).u32(0xFFFFFFFFu).b, 1),
            "truncated v7 blob");
}

TEST(V7BlobErrors, EveryCutOfAValidBlobIsTruncatedAndOneMoreByteIsTrailing) {
  const Bytes blob = write_v7_blob(2, {sample_group(2, 0), sample_group(2, 3)});
  ASSERT_EQ(error_of(blob, 2), "");
  // Every proper prefix of the blob, from 1 byte up to one byte short, must fail as truncated.
  for (std::size_t n = 1; n < blob.size(); ++n)
    EXPECT_EQ(error_of(blob.substr(0, n), 2), "truncated v7 blob") << n;
  EXPECT_EQ(error_of(blob + Bytes(1, '\0'), 2), "v7 blob trailing bytes");
  // Even the nine-byte empty blob rejects one extra byte.
  EXPECT_EQ(error_of(write_v7_blob(1, {}) + "x", 1), "v7 blob trailing bytes");
}

}  // namespace
}  // namespace tolm
