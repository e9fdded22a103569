// blob_cursor.h: BlobCursor, the one bounds-checked little-endian reader of outside bytes.
//
// Both of the kernel's own byte formats (lazy component blobs, the v7 group blob) are read
// through it. Every read either returns its value and advances, or throws ValueError
// "truncated v7 blob" and leaves `pos` alone. The length test never overflows, and read_u64s
// allocates only after the bytes are known to be present, so a count taken from the data
// cannot reserve more than the input holds.
#ifndef TOLM_BASE_BLOB_CURSOR_H_
#define TOLM_BASE_BLOB_CURSOR_H_

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/errors.h"

namespace tolm {

inline constexpr const char* kTruncatedBlobText = "truncated v7 blob";

inline std::uint16_t load_u16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_u32(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
inline std::uint64_t load_u64(const unsigned char* p) {
  return std::uint64_t{load_u32(p)} | std::uint64_t{load_u32(p + 4)} << 32;
}

struct BlobCursor {
  const unsigned char* data;
  std::uint64_t len;
  std::uint64_t pos;

  // A cursor at `start`. A start past the end is a short read of the fixed header before it
  // ("truncated v7 blob"), so pos <= len holds from the first byte on and remaining() never
  // wraps.
  BlobCursor(std::span<const unsigned char> bytes, std::uint64_t start)
      : data(bytes.data()), len(bytes.size()), pos(start) {
    if (start > len) throw_value(kTruncatedBlobText);
  }

  std::uint64_t remaining() const { return len - pos; }
  bool has(std::uint64_t n) const { return n <= len - pos; }

  std::uint32_t read_u32() {
    need(4);
    std::uint32_t v = load_u32(data + pos);
    pos += 4;
    return v;
  }
  // A view of the next n bytes; no copy.
  std::span<const unsigned char> read_bytes(std::uint64_t n) {
    need(n);
    std::span<const unsigned char> v(data + pos, n);
    pos += n;
    return v;
  }
  std::vector<std::uint64_t> read_u64s(std::uint64_t n) {
    if (n > remaining() / 8) throw_value(kTruncatedBlobText);
    std::vector<std::uint64_t> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = load_u64(data + pos + 8 * i);
    pos += 8 * n;
    return v;
  }
  std::vector<std::uint32_t> read_u32s(std::uint64_t n) {
    if (n > remaining() / 4) throw_value(kTruncatedBlobText);
    std::vector<std::uint32_t> v(n);
    for (std::uint64_t i = 0; i < n; ++i) v[i] = load_u32(data + pos + 4 * i);
    pos += 4 * n;
    return v;
  }

 private:
  void need(std::uint64_t n) const {
    if (!has(n)) throw_value(kTruncatedBlobText);
  }
};

}  // namespace tolm

#endif  // TOLM_BASE_BLOB_CURSOR_H_
