// Fuzzes parse_v7_blob: any input must either parse or throw KernelError (a ValueError), and
// a blob that parses must come back byte for byte from write_v7_blob at the same width.
//
// Framing: the first input byte picks the kernel width (1, 2, 4 or 8, by its low two bits);
// the rest is the blob. So that the fuzzer gets past the header check quickly, a rest whose
// first byte is 1 and whose length is at least 5 has its width field set to the kernel width
// when the framing byte's bit 2 is set.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/errors.h"
#include "walk/v7_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::uint64_t kWidths[4] = {1, 2, 4, 8};
  const std::uint64_t width = kWidths[data[0] & 3];
  std::vector<unsigned char> blob(data + 1, data + size);
  if ((data[0] & 4) && blob.size() >= 5 && blob[0] == 1) {
    blob[1] = static_cast<unsigned char>(width);
    blob[2] = blob[3] = blob[4] = 0;
  }
  std::vector<tolm::CdGroup> groups;
  try {
    groups = tolm::parse_v7_blob(blob, width);
  } catch (const tolm::KernelError& e) {
    if (e.kind != tolm::ErrorKind::kValue) std::abort();
    return 0;
  }
  // Every event's len is its segment's length, every mask has `width` words.
  for (const tolm::CdGroup& g : groups) {
    if (g.events.size() != g.segments.size()) std::abort();
    for (std::size_t i = 0; i < g.events.size(); ++i) {
      if (g.events[i].mask.size() != width) std::abort();
      if (g.events[i].len != g.segments[i].size()) std::abort();
    }
  }
  const tolm::Bytes again = tolm::write_v7_blob(width, groups);
  if (again.size() != blob.size()) std::abort();
  for (std::size_t i = 0; i < blob.size(); ++i)
    if (static_cast<unsigned char>(again[i]) != blob[i]) std::abort();
  return 0;
}
