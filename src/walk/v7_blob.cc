// v7_blob.cc: writer and reader of the v7 group blob (layout in v7_blob.h).
#include "walk/v7_blob.h"

#include <limits>
#include <string>

#include "base/blob_cursor.h"
#include "base/byte_writer.h"
#include "base/errors.h"

namespace tolm {
namespace {

constexpr std::uint64_t kMinGroupBytes = 12;  // its three counts
constexpr std::uint64_t kMinIdBytes = 4;

// A count or length field: u32 in the format, so a larger one cannot be written.
void put_count(ByteWriter& w, std::uint64_t v) {
  TOLM_CHECK(v <= std::numeric_limits<std::uint32_t>::max(), "tolm_core: v7 blob count past u32");
  w.u32(static_cast<std::uint32_t>(v));
}

void put_bytes(ByteWriter& w, const Bytes& b) {
  put_count(w, b.size());
  w.bytes(b);
}

// Refuses a count read from the blob before anything is reserved for it: the bytes left must
// be able to hold `count` items of at least `item_bytes` each.
void check_count(const BlobCursor& c, std::uint64_t count, std::uint64_t item_bytes) {
  if (count > c.remaining() / item_bytes) throw_value(kTruncatedBlobText);
}

Bytes copy_bytes(std::span<const unsigned char> v) {
  return Bytes(reinterpret_cast<const char*>(v.data()), v.size());
}

}  // namespace

Bytes write_v7_blob(std::uint64_t width, const std::vector<CdGroup>& groups) {
  Bytes out;
  out.reserve((16 * width + 32) * groups.size() + 64);
  ByteWriter w(out);
  w.u8(kV7BlobVersion);
  put_count(w, width);
  put_count(w, groups.size());
  static const Bytes kNoSegment;
  for (const CdGroup& g : groups) {
    put_count(w, g.events.size());
    for (std::size_t i = 0; i < g.events.size(); ++i) {
      const std::vector<std::uint64_t>& mask = g.events[i].mask;
      // A walk's masks hold exactly `width` words; a shorter one is completed with zeros so
      // that the blob stays well-formed whatever the producer.
      for (std::uint64_t k = 0; k < width; ++k) w.u64(k < mask.size() ? mask[k] : 0);
      put_bytes(w, i < g.segments.size() ? g.segments[i] : kNoSegment);
    }
    put_bytes(w, g.tail);
    put_count(w, g.ids.size());
    for (std::uint32_t id : g.ids) w.u32(id);
  }
  return out;
}

std::vector<CdGroup> parse_v7_blob(std::span<const unsigned char> blob, std::uint64_t width) {
  // The version byte is the one field whose absence is not a short read.
  if (blob.empty()) throw_value("unknown v7 blob version: none");
  BlobCursor c(blob, 0);
  const std::uint8_t version = c.read_u8();
  if (version != kV7BlobVersion)
    throw_value("unknown v7 blob version: " + std::to_string(static_cast<unsigned>(version)));
  const std::uint32_t blob_width = c.read_u32();
  if (blob_width != width) {
    throw_value("v7 blob width " + std::to_string(blob_width) + " != kernel width " +
                std::to_string(width));
  }
  const std::uint32_t n_groups = c.read_u32();
  const std::uint64_t event_bytes = 8 * width + 4;  // width < 2^32 here, so no overflow
  check_count(c, n_groups, kMinGroupBytes);
  std::vector<CdGroup> groups;
  groups.reserve(n_groups);
  for (std::uint32_t gi = 0; gi < n_groups; ++gi) {
    CdGroup g;
    const std::uint32_t n_events = c.read_u32();
    check_count(c, n_events, event_bytes);
    g.events.reserve(n_events);
    g.segments.reserve(n_events);
    for (std::uint32_t e = 0; e < n_events; ++e) {
      CdEvent ev;
      ev.mask = c.read_u64s(width);
      const std::uint32_t seg_len = c.read_u32();
      g.segments.push_back(copy_bytes(c.read_bytes(seg_len)));
      ev.len = seg_len;
      g.events.push_back(std::move(ev));
    }
    const std::uint32_t tail_len = c.read_u32();
    g.tail = copy_bytes(c.read_bytes(tail_len));
    const std::uint32_t n_ids = c.read_u32();
    check_count(c, n_ids, kMinIdBytes);
    g.ids = c.read_u32s(n_ids);
    groups.push_back(std::move(g));
  }
  if (c.remaining() != 0) throw_value("v7 blob trailing bytes");
  return groups;
}

}  // namespace tolm
