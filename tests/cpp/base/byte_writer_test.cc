// byte_writer_test.cc: the little-endian writer against fixed bytes and the cursor's loads.
#include "base/byte_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/blob_cursor.h"

namespace tolm {
namespace {

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The writer appends after what out already holds, so "x" stays first; 1 + 4 + 8 bytes follow,
// then the two-byte string whose NUL must survive, 16 bytes in all.
TEST(ByteWriter, WritesLittleEndianWhateverTheHost) {
  std::string out = "x";
  ByteWriter w(out);
  w.u8(0xAB);
  w.u32(0x04030201u);
  w.u64(0x0807060504030201ull);
  w.bytes(std::string("\0z", 2));
  EXPECT_EQ(out, std::string("x\xAB\x01\x02\x03\x04\x01\x02\x03\x04\x05\x06\x07\x08\0z", 16));
}

TEST(ByteWriter, StoresReadBackThroughTheCursor) {
  const std::vector<std::uint64_t> words = {0, 1, 0x8000000000000000ull, ~0ull,
                                            0x0123456789ABCDEFull};
  // Room for the five u64 words followed by three u32 values; store_u64s must return the address
  // just past the words, where the u32s are stored, and remaining() of 0 shows the sizes match.
  std::string buf(8 * words.size() + 4 * 3, '\0');
  char* end = store_u64s(buf.data(), words);
  EXPECT_EQ(end, buf.data() + 8 * words.size());
  for (std::uint32_t k = 0; k < 3; ++k) store_u32(end + 4 * k, 0xFFFFFFF0u + k);
  BlobCursor c(bytes_of(buf), 0);
  EXPECT_EQ(c.read_u64s(words.size()), words);
  for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(c.read_u32(), 0xFFFFFFF0u + k);
  EXPECT_EQ(c.remaining(), 0u);
}

}  // namespace
}  // namespace tolm
