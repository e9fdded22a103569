// Fuzzes parse_lazy_payload, then steps whatever parses through a LazyScanner.
//
// Every input must parse or throw KernelError; and a payload that parses must never make the
// scanner fail (only the intern cap may, which these inputs are far too short to reach).
//
// Framing of the input, read front to back; a missing byte reads as 0:
//   byte     n_terminals (0 to 255)
//   byte     gclass_of length: 254 + (b % 4), so 254 to 257 entries
//   byte     class spread: entries are taken modulo 1 + (b % 8)
//   N bytes  the gclass_of entries
//   byte     blob count, modulo 8
//   per blob: u16 length (little-endian), then that many bytes (fewer if the input ends)
//   byte     cmap row count, modulo 9
//   per row:  byte r (row length, modulo 16), then r bytes, each one u16 entry
//   rest     bytes to step through the scanner from state 0
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "scanner/lazy_payload.h"
#include "scanner/lazy_scanner.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  tolm::Bytes take(std::size_t k) {
    if (k > n) k = n;
    tolm::Bytes b(reinterpret_cast<const char*>(p), k);
    p += k;
    n -= k;
    return b;
  }
};

void step_through(tolm::LazyPayload payload, Reader& r) {
  tolm::LazyScanner<1> ls(std::move(payload));
  std::int32_t s = 0;
  while (r.n > 0) {
    const std::uint8_t b = r.byte();
    (void)ls.accepting(s);
    (void)ls.live(s);
    s = ls.step(s, b);
    if (s < 0) s = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, size};
  const std::uint64_t n_terminals = r.byte();
  std::vector<std::uint16_t> gclass_of(254 + r.byte() % 4);
  const unsigned spread = 1 + r.byte() % 8;
  for (auto& g : gclass_of) g = static_cast<std::uint16_t>(r.byte() % spread);
  std::vector<tolm::Bytes> blobs(r.byte() % 8);
  for (auto& b : blobs) {
    const std::size_t len = r.byte() | std::size_t{r.byte()} << 8;
    b = r.take(len);
  }
  std::vector<std::vector<std::uint16_t>> cmap(r.byte() % 9);
  for (auto& row : cmap) {
    row.resize(r.byte() % 16);
    for (auto& cc : row) cc = r.byte();
  }

  tolm::LazyPayload payload;
  try {
    payload = tolm::parse_lazy_payload(gclass_of, blobs, cmap, n_terminals);
  } catch (const tolm::KernelError&) {
    return 0;  // refused with a ValueError: fine
  }
  // At most 7 components, so one word of terminals holds them. Anything thrown from here on
  // (an InternalFailure above all) escapes and is reported as a crash.
  step_through(std::move(payload), r);
  return 0;
}
