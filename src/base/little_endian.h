// little_endian.h: load_le and store_le, the kernel's one little-endian codec.
//
//   std::uint32_t n = load_le<std::uint32_t>(p);   store_le(q, std::int32_t{-1});
//
// Every byte format the kernel reads or writes (the ci buffer, the dense and LR tables, lazy
// component blobs, the v7 group blob, the walk's group keys, SipHash blocks) holds unaligned
// little-endian words of 2, 4 or 8 bytes. This header is the only code that knows the host's
// byte order: on a little-endian host a load or a store is one unaligned move and a run of
// words one memcpy; elsewhere the same bytes pass through a byte swap. The bounds of what is
// read are the caller's: BlobCursor (blob_cursor.h) checks them for outside bytes.
//
// Here too: the whole-word decoders of the tables (decode_u64s, decode_i32s) and of the ci
// buffer (ci_from_bytes), which construction, registration and the sessions share.
#ifndef TOLM_BASE_LITTLE_ENDIAN_H_
#define TOLM_BASE_LITTLE_ENDIAN_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "base/errors.h"

namespace tolm {

// The word types of the formats: integers of 2, 4 or 8 bytes, signed or not.
template <class T>
inline constexpr bool kLeWordSize = sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8;
template <class T>
concept LeWord = std::is_integral_v<T> && kLeWordSize<T>;

namespace le_internal {

inline constexpr bool kNative = std::endian::native == std::endian::little;
static_assert(kNative || std::endian::native == std::endian::big, "mixed-endian host");

// v with its bytes reversed.
template <LeWord T>
constexpr T swap(T v) {
  using U = std::make_unsigned_t<T>;
  auto u = static_cast<U>(v);
  if constexpr (sizeof(T) == 2) u = __builtin_bswap16(u);
  if constexpr (sizeof(T) == 4) u = __builtin_bswap32(u);
  if constexpr (sizeof(T) == 8) u = __builtin_bswap64(u);
  return static_cast<T>(u);
}

}  // namespace le_internal

// The word of sizeof(T) bytes at p, any alignment.
template <LeWord T>
inline T load_le(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (!le_internal::kNative) v = le_internal::swap(v);
  return v;
}

// Writes v as sizeof(T) bytes at p, any alignment.
template <LeWord T>
inline void store_le(void* p, T v) {
  if constexpr (!le_internal::kNative) v = le_internal::swap(v);
  std::memcpy(p, &v, sizeof v);
}

// The n words at src into out[0..n), word 0 first.
template <LeWord T>
inline void load_le_words(T* out, const void* src, std::size_t n) {
  if constexpr (le_internal::kNative) {
    if (n != 0) std::memcpy(out, src, n * sizeof(T));
  } else {
    const auto* b = static_cast<const unsigned char*>(src);
    for (std::size_t i = 0; i < n; ++i) out[i] = load_le<T>(b + i * sizeof(T));
  }
}

// Writes words[0..n) at dst, word 0 first.
template <LeWord T>
inline void store_le_words(void* dst, const T* words, std::size_t n) {
  if constexpr (le_internal::kNative) {
    if (n != 0) std::memcpy(dst, words, n * sizeof(T));
  } else {
    auto* b = static_cast<unsigned char*>(dst);
    for (std::size_t i = 0; i < n; ++i) store_le(b + i * sizeof(T), words[i]);
  }
}

namespace le_internal {
template <LeWord T>
std::vector<T> decode_words(std::span<const unsigned char> bytes) {
  std::vector<T> v(bytes.size() / sizeof(T));
  load_le_words(v.data(), bytes.data(), v.size());
  return v;
}
}  // namespace le_internal

// The whole words of `bytes`, at memory speed; a trailing partial word is ignored.
inline std::vector<std::uint64_t> decode_u64s(std::span<const unsigned char> bytes) {
  return le_internal::decode_words<std::uint64_t>(bytes);
}
inline std::vector<std::int32_t> decode_i32s(std::span<const unsigned char> bytes) {
  return le_internal::decode_words<std::int32_t>(bytes);
}

inline constexpr const char* kCiLengthText =
    "ci byte buffer length must be a multiple of 4 (i32-le ids)";

// The ci buffer's ids; a length that is not a multiple of 4 is a ValueError.
inline std::vector<std::int32_t> ci_from_bytes(std::span<const unsigned char> bytes) {
  if (bytes.size() % 4 != 0) throw_value(kCiLengthText);
  return decode_i32s(bytes);
}

}  // namespace tolm

#endif  // TOLM_BASE_LITTLE_ENDIAN_H_
