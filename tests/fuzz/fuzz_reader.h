// fuzz_reader.h: what every fuzzer's framing reads its input with, and the little-endian
// writers that turn read values back into the byte tables the kernel takes.
//
// A missing byte reads as 0 and a length past the end takes what is left, so every input,
// however short, frames to something.
#ifndef TOLM_TESTS_FUZZ_FUZZ_READER_H_
#define TOLM_TESTS_FUZZ_FUZZ_READER_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace tolm::fuzz {

struct Reader {
  const std::uint8_t* p;
  std::size_t n, i = 0;
  std::uint8_t next() { return i < n ? p[i++] : 0; }
  bool more() const { return i < n; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(next() | next() << 8); }
  std::uint32_t u32() { return u16() | std::uint32_t{u16()} << 16; }
  std::uint64_t u64() { return u32() | std::uint64_t{u32()} << 32; }
  // Up to k bytes (fewer where the input ends).
  std::string take(std::size_t k) {
    if (k > n - i) k = n - i;
    std::string out(reinterpret_cast<const char*>(p + i), k);
    i += k;
    return out;
  }
  // A byte string of a u32 length, then its bytes.
  std::string bytes32() { return take(u32()); }
  // A row of u64 words: a count byte (modulo `max_words + 1`), then the words.
  std::vector<std::uint64_t> words(unsigned max_words) {
    std::vector<std::uint64_t> w(next() % (max_words + 1));
    for (auto& x : w) x = u64();
    return w;
  }
};

inline std::string le(const std::vector<std::int32_t>& v) {
  std::string out(4 * v.size(), '\0');
  if constexpr (std::endian::native == std::endian::little) {
    // One copy: the fuzzers' own loops are instrumented too, and these tables are large.
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  } else {
    for (std::size_t i = 0; i < v.size(); ++i)
      for (int k = 0; k < 4; ++k)
        out[4 * i + k] = static_cast<char>(static_cast<std::uint32_t>(v[i]) >> (8 * k));
  }
  return out;
}

inline std::span<const unsigned char> view(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace tolm::fuzz

#endif  // TOLM_TESTS_FUZZ_FUZZ_READER_H_
