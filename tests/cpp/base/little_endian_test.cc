// little_endian_test.cc: the codec against a byte-by-byte model (byte k of a word is its bits
// 8k to 8k + 7), at every alignment and for every word type of the formats.
#include "base/little_endian.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tolm {
namespace {

// Each typed test below runs once for every signed and unsigned 16-, 32- and 64-bit word type.
template <class T>
class LittleEndianTest : public ::testing::Test {};
using WordTypes = ::testing::Types<std::uint16_t, std::int16_t, std::uint32_t, std::int32_t,
                                   std::uint64_t, std::int64_t>;
TYPED_TEST_SUITE(LittleEndianTest, WordTypes);

template <class T>
std::vector<unsigned char> model_bytes(T v) {
  // Shifting the unsigned form keeps negative values defined; for example int16 -2 is 0xFFFE,
  // giving bytes FE FF.
  const auto u = static_cast<std::make_unsigned_t<T>>(v);
  std::vector<unsigned char> b(sizeof(T));
  for (std::size_t k = 0; k < sizeof(T); ++k) b[k] = static_cast<unsigned char>(u >> (8 * k));
  return b;
}

// Values whose bytes all differ, and the edges of the type.
template <class T>
std::vector<T> samples() {
  using U = std::make_unsigned_t<T>;
  U distinct = 0;
  // Byte k holds k + 1, so for uint32 distinct is 0x04030201 and any swapped or shifted byte order
  // shows up.
  for (std::size_t k = 0; k < sizeof(T); ++k) distinct |= static_cast<U>(U{1} + k) << (8 * k);
  return {T{0},
          T{1},
          static_cast<T>(distinct),
          static_cast<T>(~distinct),
          std::numeric_limits<T>::min(),
          std::numeric_limits<T>::max(),
          static_cast<T>(-1)};
}

TYPED_TEST(LittleEndianTest, StoreWritesTheModelBytesAtEveryOffsetAndNothingElse) {
  using T = TypeParam;
  for (T v : samples<T>()) {
    for (std::size_t at = 0; at < 8; ++at) {
      SCOPED_TRACE(testing::Message() << "value " << +v << " at offset " << at);
      std::array<unsigned char, 24> buf;
      // 0xA5 marks every byte the store must leave alone; offsets 0 to 7 cover every alignment of
      // a 64-bit word.
      buf.fill(0xA5);
      store_le(buf.data() + at, v);
      const std::vector<unsigned char> want = model_bytes(v);
      for (std::size_t i = 0; i < buf.size(); ++i) {
        const bool inside = i >= at && i < at + sizeof(T);
        EXPECT_EQ(buf[i], inside ? want[i - at] : 0xA5) << "byte " << i;
      }
      EXPECT_EQ(load_le<T>(buf.data() + at), v);
    }
  }
}

TYPED_TEST(LittleEndianTest, LoadReadsTheModelBytesAtEveryOffset) {
  using T = TypeParam;
  for (T v : samples<T>()) {
    const std::vector<unsigned char> b = model_bytes(v);
    for (std::size_t at = 0; at < 8; ++at) {
      // The 0xFF prefix puts the word at offset at, so loads from unaligned addresses are
      // exercised.
      std::string buf(at, '\xFF');
      buf.append(b.begin(), b.end());
      EXPECT_EQ(load_le<T>(buf.data() + at), v) << "offset " << at;
    }
  }
}

TYPED_TEST(LittleEndianTest, RunsOfWordsRoundTripUnaligned) {
  using T = TypeParam;
  const std::vector<T> words = samples<T>();
  for (std::size_t at = 0; at < 8; ++at) {
    SCOPED_TRACE(at);
    // Three guard bytes of 0x5A follow the run; the first of them must be unchanged after the
    // store.
    std::vector<unsigned char> buf(at + sizeof(T) * words.size() + 3, 0x5A);
    store_le_words(buf.data() + at, words.data(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i)
      EXPECT_EQ(load_le<T>(buf.data() + at + sizeof(T) * i), words[i]) << "word " << i;
    EXPECT_EQ(buf[at + sizeof(T) * words.size()], 0x5A) << "wrote past the run";
    std::vector<T> back(words.size());
    load_le_words(back.data(), buf.data() + at, back.size());
    EXPECT_EQ(back, words);
  }
  // A count of zero must be accepted even with null pointers.
  store_le_words(static_cast<unsigned char*>(nullptr), static_cast<const T*>(nullptr), 0);
  load_le_words(static_cast<T*>(nullptr), nullptr, 0);
}

std::span<const unsigned char> span_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(LittleEndianDecode, WholeWordsOnlyAndSignedIds) {
  // Thirteen bytes: one whole u64 with five bytes left over, and three whole i32 ids where
  // 0xFFFFFFFF reads as -1.
  const std::string b("\x01\x02\x03\x04\x05\x06\x07\x08\xFF\xFF\xFF\xFF\x7F", 13);
  EXPECT_EQ(decode_u64s(span_of(b)), std::vector<std::uint64_t>{0x0807060504030201ull});
  EXPECT_EQ(decode_i32s(span_of(b)),
            (std::vector<std::int32_t>{0x04030201, 0x08070605, -1}));  // the 13th byte is dropped
  // Fewer bytes than one id give an empty vector, not an error.
  EXPECT_TRUE(decode_i32s(span_of(std::string("\x01\x02\x03", 3))).empty());
}

TEST(LittleEndianDecode, CiBufferMustHoldWholeIds) {
  // FE FF FF FF reads as -2 and 00 00 00 80 as the int32 minimum, so ids keep their sign.
  EXPECT_EQ(ci_from_bytes(span_of(std::string("\xFE\xFF\xFF\xFF\x00\x00\x00\x80", 8))),
            (std::vector<std::int32_t>{-2, std::numeric_limits<std::int32_t>::min()}));
  EXPECT_TRUE(ci_from_bytes({}).empty());
  // Unlike decode_i32s, which drops a partial tail, ci_from_bytes refuses any length that is not a
  // multiple of 4 with a kValue error.
  for (std::size_t n : {1, 2, 3, 5, 7}) {
    try {
      ci_from_bytes(span_of(std::string(n, '\0')));
      ADD_FAILURE() << n << " bytes accepted";
    } catch (const KernelError& e) {
      EXPECT_EQ(e.kind, ErrorKind::kValue);
      EXPECT_EQ(e.text, "ci byte buffer length must be a multiple of 4 (i32-le ids)");
    }
  }
}

// The swap a big-endian host goes through: the one step a little-endian host never runs.
TEST(LittleEndianSwap, ReversesTheBytes) {
  EXPECT_EQ(le_internal::swap(std::uint16_t{0x0102}), 0x0201);
  EXPECT_EQ(le_internal::swap(std::uint32_t{0x01020304}), 0x04030201u);
  EXPECT_EQ(le_internal::swap(std::uint64_t{0x0102030405060708}), 0x0807060504030201ull);
  // -2 is 0xFFFFFFFE; reversed it becomes 0xFEFFFFFF, compared through the signed type.
  EXPECT_EQ(le_internal::swap(std::int32_t{-2}), static_cast<std::int32_t>(0xFEFFFFFF));
}

}  // namespace
}  // namespace tolm
