// byte_writer.h: the one little-endian writer of the kernel's byte formats, the mirror of the
// loads in blob_cursor.h.
//
// store_u32 / store_u64 write into bytes the caller has already sized (the walk's group keys,
// the ci buffer: no growth test per value); ByteWriter appends to a byte string (the v7 group
// blob). All values are little-endian and unaligned, whatever the host.
#ifndef TOLM_BASE_BYTE_WRITER_H_
#define TOLM_BASE_BYTE_WRITER_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace tolm {

inline void store_u32(char* p, std::uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 4);
  } else {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<char>(v >> (8 * k));
  }
}

inline void store_u64(char* p, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, 8);
  } else {
    for (int k = 0; k < 8; ++k) p[k] = static_cast<char>(v >> (8 * k));
  }
}

// Stores the words one after another (word 0 first) and returns the end.
inline char* store_u64s(char* p, std::span<const std::uint64_t> words) {
  for (std::uint64_t w : words) {
    store_u64(p, w);
    p += 8;
  }
  return p;
}

// Appends little-endian values to `out`, which it borrows.
class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { store_u32(grow(4), v); }
  void u64(std::uint64_t v) { store_u64(grow(8), v); }
  void bytes(std::string_view b) { out_.append(b); }

 private:
  char* grow(std::size_t n) {
    out_.resize(out_.size() + n);
    return out_.data() + out_.size() - n;
  }

  std::string& out_;
};

}  // namespace tolm

#endif  // TOLM_BASE_BYTE_WRITER_H_
