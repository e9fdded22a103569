// byte_writer.h: the one little-endian writer of the kernel's byte formats, the mirror of
// blob_cursor.h; the words are encoded by little_endian.h.
//
// store_u32 / store_u64 / store_u64s write into bytes the caller has already sized (the walk's
// group keys, the ci buffer: no growth test per value); ByteWriter appends to a byte string
// (the v7 group blob). All values are little-endian and unaligned, whatever the host.
#ifndef TOLM_BASE_BYTE_WRITER_H_
#define TOLM_BASE_BYTE_WRITER_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/little_endian.h"

namespace tolm {

inline void store_u32(char* p, std::uint32_t v) { store_le(p, v); }
inline void store_u64(char* p, std::uint64_t v) { store_le(p, v); }

// Stores the words one after another (word 0 first) and returns the end.
inline char* store_u64s(char* p, std::span<const std::uint64_t> words) {
  store_le_words(p, words.data(), words.size());
  return p + 8 * words.size();
}

// Appends little-endian values to `out`, which it borrows.
class ByteWriter {
 public:
  explicit ByteWriter(std::string& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) { store_le(grow(4), v); }
  void u64(std::uint64_t v) { store_le(grow(8), v); }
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
