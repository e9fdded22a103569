// siphash_test.cc: the resumable SipHash-2-4 against libsodium's one-shot crypto_shorthash.
#include "base/siphash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tolm {
namespace {

std::uint64_t sodium_hash(const unsigned char* key, const std::string& msg) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key);
  std::uint64_t h;
  std::memcpy(&h, out, 8);
  return h;  // little-endian host: the bytes read as the hash word
}

TEST(SipHash, ReferenceVectorOfThePaper) {
  // Key 00 01 .. 0f, message 00 01 .. 0e: 0xa129ca6149be45e5.
  unsigned char key[16];
  std::string msg;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  for (int i = 0; i < 15; ++i) msg.push_back(static_cast<char>(i));
  EXPECT_EQ(siphash24(sip_key_from_bytes(key), msg), 0xa129ca6149be45e5ull);
}

TEST(SipHash, EqualsSodiumAtEveryLengthAroundTheBlocks) {
  ASSERT_GE(sodium_init(), 0);
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 20; ++trial) {
    unsigned char key[16];
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    std::string msg;
    for (std::size_t n = 0; n <= 70; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(siphash24(sip_key_from_bytes(key), msg), sodium_hash(key, msg));
      msg.push_back(static_cast<char>(rng()));
    }
  }
}

// A key that grows the way a remainder does: by token-sized pieces, hashed after each one,
// resumed from the state the last finish left; also finishing twice from one state.
TEST(SipHash, ResumedStateEqualsAFreshHash) {
  std::mt19937_64 rng(11);
  unsigned char kb[16];
  for (auto& b : kb) b = static_cast<unsigned char>(rng());
  const SipKey key = sip_key_from_bytes(kb);
  const std::vector<std::size_t> pieces = {1, 3, 4, 8, 0, 1, 7, 9, 16, 2, 5, 64, 1, 1, 1};
  SipState s = sip_start(key);
  std::string msg;
  for (std::size_t piece : pieces) {
    for (std::size_t i = 0; i < piece; ++i) msg.push_back(static_cast<char>(rng()));
    SCOPED_TRACE(msg.size());
    sip_absorb(s, msg);
    EXPECT_EQ(s.absorbed, msg.size() & ~std::size_t{7});
    EXPECT_EQ(sip_finish(s, msg), siphash24(key, msg));
    EXPECT_EQ(sip_finish(s, msg), siphash24(key, msg));
  }
  // A state that absorbed nothing yet finishes any message.
  EXPECT_EQ(sip_finish(sip_start(key), msg), siphash24(key, msg));
}

}  // namespace
}  // namespace tolm
