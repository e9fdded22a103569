// siphash.h: SipHash-2-4 of a byte string that grows at its end, resumable block by block.
//
//   state = sip_start(key); sip_absorb(state, msg); h = sip_finish(state, msg)
//   ... msg grows ...;      sip_absorb(state, msg); h = sip_finish(state, msg)
//
// SipHash compresses a message in whole 8-byte blocks and folds the last partial block in
// with the length, so the state after the whole blocks of a prefix is all that a longer
// message needs: a key that only ever grows (a session's remainder inside a long lexeme) is
// hashed at the cost of its new bytes. sip_finish works on a copy, so the state stays
// resumable. The result equals the one-shot SipHash-2-4 of the whole message (and
// libsodium's crypto_shorthash for the same 16-byte key).
#ifndef TOLM_BASE_SIPHASH_H_
#define TOLM_BASE_SIPHASH_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/little_endian.h"

namespace tolm {

struct SipKey {
  std::uint64_t k0 = 0, k1 = 0;
};

// The state after compressing the first `absorbed` bytes (a multiple of 8) of a message.
struct SipState {
  std::uint64_t v0, v1, v2, v3;
  std::size_t absorbed;
};

namespace sip_internal {

inline void round(SipState& s) {
  s.v0 += s.v1;
  s.v1 = std::rotl(s.v1, 13);
  s.v1 ^= s.v0;
  s.v0 = std::rotl(s.v0, 32);
  s.v2 += s.v3;
  s.v3 = std::rotl(s.v3, 16);
  s.v3 ^= s.v2;
  s.v0 += s.v3;
  s.v3 = std::rotl(s.v3, 21);
  s.v3 ^= s.v0;
  s.v2 += s.v1;
  s.v1 = std::rotl(s.v1, 17);
  s.v1 ^= s.v2;
  s.v2 = std::rotl(s.v2, 32);
}

inline void block(SipState& s, std::uint64_t m) {
  s.v3 ^= m;
  round(s);
  round(s);
  s.v0 ^= m;
}

}  // namespace sip_internal

inline SipState sip_start(const SipKey& k) {
  return SipState{k.k0 ^ 0x736f6d6570736575ull, k.k1 ^ 0x646f72616e646f6dull,
                  k.k0 ^ 0x6c7967656e657261ull, k.k1 ^ 0x7465646279746573ull, 0};
}

// Compresses the whole blocks of `msg` past s.absorbed. `msg` must begin with the bytes the
// state has absorbed (the caller keeps that promise: the state belongs to one growing key).
inline void sip_absorb(SipState& s, std::string_view msg) {
  const std::size_t end = msg.size() & ~std::size_t{7};
  for (std::size_t i = s.absorbed; i < end; i += 8)
    sip_internal::block(s, load_le<std::uint64_t>(msg.data() + i));
  if (end > s.absorbed) s.absorbed = end;
}

// The hash of `msg` from a state that has absorbed a block-aligned prefix of it.
inline std::uint64_t sip_finish(SipState s, std::string_view msg) {
  sip_absorb(s, msg);
  const std::size_t n = msg.size();
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = s.absorbed; i < n; ++i)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(msg[i]))
            << (8 * (i - s.absorbed));
  sip_internal::block(s, last);
  s.v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) sip_internal::round(s);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

inline std::uint64_t siphash24(const SipKey& k, std::string_view msg) {
  return sip_finish(sip_start(k), msg);
}

// The key as libsodium reads its 16 key bytes (two little-endian words).
inline SipKey sip_key_from_bytes(const unsigned char* bytes16) {
  return SipKey{load_le<std::uint64_t>(bytes16), load_le<std::uint64_t>(bytes16 + 8)};
}

}  // namespace tolm

#endif  // TOLM_BASE_SIPHASH_H_
