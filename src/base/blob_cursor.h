// blob_cursor.h: BlobCursor, the one bounds-checked little-endian reader of outside bytes.
//
// Both of the kernel's own byte formats (lazy component blobs, the v7 group blob) are read
// through it, fixed headers included; little_endian.h decodes the words. Every read either
// returns its value and advances, or throws ValueError "truncated v7 blob" and leaves `pos`
// alone. The length test never overflows, and read_u64s allocates only after the bytes are
// known to be present, so a count taken from the data cannot reserve more than the input
// holds.
#ifndef TOLM_BASE_BLOB_CURSOR_H_
#define TOLM_BASE_BLOB_CURSOR_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/errors.h"
#include "base/little_endian.h"

namespace tolm {

inline constexpr const char* kTruncatedBlobText = "truncated v7 blob";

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

  // Fixed header fields are read with these too, so a blob too short for its header fails
  // like any other short read.
  std::uint8_t read_u8() { return read_word<std::uint8_t>(); }
  std::uint16_t read_u16() { return read_word<std::uint16_t>(); }
  std::uint32_t read_u32() { return read_word<std::uint32_t>(); }
  // A view of the next n bytes; no copy.
  std::span<const unsigned char> read_bytes(std::uint64_t n) {
    need(n);
    std::span<const unsigned char> v(data + pos, n);
    pos += n;
    return v;
  }
  std::vector<std::uint64_t> read_u64s(std::uint64_t n) { return read_words<std::uint64_t>(n); }
  std::vector<std::uint32_t> read_u32s(std::uint64_t n) { return read_words<std::uint32_t>(n); }

 private:
  void need(std::uint64_t n) const {
    if (!has(n)) throw_value(kTruncatedBlobText);
  }
  template <class T>
  T read_word() {
    need(sizeof(T));
    T v;
    if constexpr (sizeof(T) == 1) {
      v = data[pos];
    } else {
      v = load_le<T>(data + pos);
    }
    pos += sizeof(T);
    return v;
  }
  // Tests the count before the size, so that sizeof(T) * n cannot wrap.
  template <class T>
  std::vector<T> read_words(std::uint64_t n) {
    if (n > remaining() / sizeof(T)) throw_value(kTruncatedBlobText);
    std::vector<T> v(n);
    load_le_words(v.data(), data + pos, n);
    pos += sizeof(T) * n;
    return v;
  }
};

}  // namespace tolm

#endif  // TOLM_BASE_BLOB_CURSOR_H_
