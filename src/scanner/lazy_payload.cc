// lazy_payload.cc: the lazy scanner payload's parser: each component blob read front to back
// through a BlobCursor (layout and check order in lazy_payload.h), then the classes renumbered.
#include "scanner/lazy_payload.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/blob_cursor.h"
#include "base/errors.h"

namespace tolm {

namespace {

[[noreturn]] void payload_error(const char* text) {
  throw_value(std::string(kPayloadPrefix) + text);
}
[[noreturn]] void blob_error(const std::string& text) { throw_value(kBlobPrefix + text); }

// True when some word has a bit for a state at or past n_states. Only the last word can:
// n_words is exactly ceil(n_states / 64).
bool has_bits_past(const std::vector<std::uint64_t>& set, std::uint32_t n_states) {
  const std::uint32_t used = n_states % 64;
  if (used == 0 || set.empty()) return false;
  return (set.back() >> used) != 0;
}

// Both kinds continue from the cursor at offset 3, behind kind and n_classes.
Component::Dense parse_dense(BlobCursor& cur, std::uint32_t n_classes) {
  const std::uint32_t n_states = cur.read_u32();
  if (n_states == 0) blob_error("dense component with zero states");
  Component::Dense d;
  d.n_classes = n_classes;
  // At most 2^32 * 256 cells, so the count cannot overflow; the cursor tests it first.
  const std::uint64_t cells = std::uint64_t{n_states} * n_classes;
  std::vector<std::uint32_t> raw = cur.read_u32s(cells);
  d.trans.resize(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto t = static_cast<std::int32_t>(raw[i]);
    // Tested before the flag sections are read, so a bad table wins over a short blob.
    if (t != -1 && (t < 0 || static_cast<std::uint32_t>(t) >= n_states))
      blob_error("dense transition out of range");
    d.trans[i] = t;
  }
  auto flags = [&cur, n_states] {
    std::span<const unsigned char> b = cur.read_bytes(n_states);
    std::vector<std::uint8_t> v(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) v[i] = b[i] != 0;
    return v;
  };
  d.accept = flags();
  d.live = flags();
  if (cur.remaining() != 0) blob_error("trailing bytes");
  return d;
}

ParsedComponent parse_nfa(BlobCursor& cur, std::uint32_t n_classes) {
  const std::uint32_t n_states = cur.read_u32();
  const std::uint32_t final_state = cur.read_u32();
  const std::uint32_t n_words = cur.read_u32();
  const std::uint64_t want_words = (std::uint64_t{n_states} + 63) / 64;
  if (n_states == 0 || final_state >= n_states || n_words != want_words)
    blob_error("nfa header out of range");
  Component::Nfa n;
  n.n_classes = n_classes;
  n.n_words = n_words;
  n.final_state = final_state;
  n.live_set = cur.read_u64s(n_words);
  std::vector<std::uint64_t> start = cur.read_u64s(n_words);
  n.edge_offsets = cur.read_u32s(std::uint64_t{n_states} * n_classes + 1);
  if (n.edge_offsets[0] != 0) blob_error("offsets not monotone");
  for (std::size_t i = 1; i < n.edge_offsets.size(); ++i)
    if (n.edge_offsets[i] < n.edge_offsets[i - 1]) blob_error("offsets not monotone");
  n.dests = cur.read_u32s(n.edge_offsets.back());
  for (std::uint32_t d : n.dests)
    if (d >= n_states) blob_error("dest out of range");
  if (cur.remaining() != 0) blob_error("trailing bytes");
  // Last, so every blob the checks above refuse keeps its text. A start state past n_states
  // has no edge row: its first step would fail under the scanner mutex and poison it.
  if (has_bits_past(n.live_set, n_states) || has_bits_past(start, n_states))
    blob_error("nfa state set has bits past n_states");
  return ParsedComponent{Component{std::move(n)}, std::move(start)};
}

// Renumbers the global classes that gclass_of uses densely, in ascending order, and keeps
// only their cmap entries. A product state carries one row cell per global class: with the
// classes as given, one gclass_of entry of 65535 would make every state's row 256 KiB, while
// 256 bytes can use at most 256 classes. A class no byte maps to is never looked up, so
// dropping it changes no transition.
void renumber_global_classes(LazyPayload& p) {
  std::vector<std::int32_t> dense(p.n_gclasses, -1);
  for (std::uint16_t g : p.gclass_of) dense[g] = 0;
  std::vector<std::uint16_t> used;  // old class of each new class
  for (std::size_t g = 0; g < dense.size(); ++g) {
    if (dense[g] == 0) {
      dense[g] = static_cast<std::int32_t>(used.size());
      used.push_back(static_cast<std::uint16_t>(g));
    }
  }
  if (used.size() == p.n_gclasses) return;  // already dense
  for (std::uint16_t& g : p.gclass_of) g = static_cast<std::uint16_t>(dense[g]);
  for (std::vector<std::uint16_t>& row : p.cmap) {
    std::vector<std::uint16_t> kept(used.size());
    for (std::size_t k = 0; k < used.size(); ++k) kept[k] = row[used[k]];
    row = std::move(kept);
  }
  p.n_gclasses = used.size();
}

}  // namespace

ParsedComponent parse_component_blob(std::span<const unsigned char> blob) {
  BlobCursor cur(blob, 0);
  const unsigned kind = cur.read_u8();
  const std::uint32_t n_classes = cur.read_u16();
  if (n_classes == 0 || n_classes > 256) blob_error("n_classes out of range");
  if (kind == 0) return ParsedComponent{Component{parse_dense(cur, n_classes)}, std::nullopt};
  if (kind == 1) return parse_nfa(cur, n_classes);
  blob_error("unknown component kind " + std::to_string(kind));
}

LazyPayload parse_lazy_payload(const std::vector<std::uint16_t>& gclass_of,
                               const std::vector<Bytes>& blobs,
                               const std::vector<std::vector<std::uint16_t>>& cmap,
                               std::uint64_t n_terminals) {
  if (gclass_of.size() != 256) payload_error("gclass_of must have 256 entries");
  // count - 1 as unsigned: an empty list wraps to the largest value and fails here too.
  const std::uint64_t count = blobs.size();
  if (count - 1 >= n_terminals) payload_error("component count exceeds n_terminals");
  if (cmap.size() != count) payload_error("cmap length must match component count");

  LazyPayload p;
  std::copy(gclass_of.begin(), gclass_of.end(), p.gclass_of.begin());
  p.n_gclasses = std::uint64_t{*std::max_element(gclass_of.begin(), gclass_of.end())} + 1;
  p.components.reserve(count);
  p.start_sets.reserve(count);
  p.cmap.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const Bytes& b = blobs[i];
    ParsedComponent pc =
        parse_component_blob(std::span(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
    const std::vector<std::uint16_t>& row = cmap[i];
    if (row.size() != p.n_gclasses)
      payload_error("cmap row length must equal the global class count");
    const std::uint32_t n_classes = pc.component.n_classes();
    for (std::uint16_t cc : row)
      if (cc >= n_classes) payload_error("cmap entry out of component class range");
    p.components.push_back(std::move(pc.component));
    p.start_sets.push_back(std::move(pc.start_set));
    p.cmap.push_back(row);
  }
  renumber_global_classes(p);
  return p;
}

}  // namespace tolm
