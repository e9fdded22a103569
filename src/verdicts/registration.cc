// registration.cc: register_entry, build_blob_entry, store_blob_entry and ci_bitpack
// (contracts in registration.h).
#include "verdicts/registration.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/little_endian.h"
#include "verdicts/vgroups.h"
#include "walk/v7_blob.h"

namespace tolm {
namespace {

// Views the stored bytes as unsigned chars without copying. The span is valid only while `b` is
// neither changed nor freed.
std::span<const unsigned char> byte_span(const Bytes& b) {
  return {reinterpret_cast<const unsigned char*>(b.data()), b.size()};
}

// The three appends; the caller holds the write lock. Returns the new handle. A full store is
// refused before anything is appended.
template <int W>
std::uint64_t append_entry(EntryStore<W>& s, std::vector<VGroup<W>>&& vgroups,
                           std::vector<std::uint32_t>&& bits, Bytes&& ci,
                           std::uint64_t entry_limit) {
  // Both bounds are checked before any push, so a full store is left unchanged. The kMaxEntries
  // bound keeps every handle below 2^32, which the u32 in by_id and the memo keys need. The text
  // names kMaxEntries even when the smaller entry_limit was the one reached.
  if (s.groups.size() >= entry_limit || s.groups.size() >= kMaxEntries)
    throw_value("entry store full: " + std::to_string(kMaxEntries) + " entries");
  // groups, ci_bits and ci_bytes are parallel vectors indexed by handle. Pushing to all three
  // together keeps them the same length, so the new handle is the last index of each.
  s.groups.push_back(std::move(vgroups));
  s.ci_bits.push_back(std::move(bits));
  s.ci_bytes.push_back(std::move(ci));
  return s.groups.size() - 1;
}

}  // namespace

std::vector<std::uint32_t> ci_bitpack(std::span<const std::int32_t> ids) {
  // Starting at -1 means an empty `ids` gives no words.
  std::int32_t top = -1;
  for (std::int32_t id : ids) {
    TOLM_CHECK(id >= 0, "tolm_core: a negative ci id reached the bit-pack");
    top = std::max(top, id);
  }
  if (top < 0) return {};
  // The word count comes from the largest id. For ids {3, 40}, top is 40 and 40 >> 5 is 1, giving
  // 2 words: word 0 gets bit 3 and word 1 gets bit 8.
  std::vector<std::uint32_t> words((static_cast<std::uint32_t>(top) >> 5) + 1, 0);
  for (std::int32_t id : ids) words[static_cast<std::uint32_t>(id) >> 5] |= 1u << (id & 31);
  return words;
}

void refuse_negative_ids(std::span<const std::int32_t> ids) {
  for (std::int32_t id : ids)
    if (id < 0) throw_value("ci id " + std::to_string(id) + " is negative");
}

template <int W>
std::uint64_t register_entry(VerdictTables<W>& t, std::vector<CdGroup>&& groups, Bytes&& ci) {
  return register_entry_limited(t, std::move(groups), std::move(ci), kMaxEntries);
}

template <int W>
std::uint64_t register_entry_limited(VerdictTables<W>& t, std::vector<CdGroup>&& groups, Bytes&& ci,
                                     std::uint64_t entry_limit) {
  // The steps run in this order so the refusals come in the order the header promises: the ci
  // length first, then the events/segments mismatch, then negative ids.
  const std::vector<std::int32_t> ids = ci_from_bytes(byte_span(ci));
  std::vector<VGroup<W>> vgroups = build_vgroups(t, std::move(groups));
  refuse_negative_ids(ids);
  // Runs only after refuse_negative_ids, so the bit-pack's own check cannot fire here.
  std::vector<std::uint32_t> bits = ci_bitpack(ids);
  // Everything is built before this point, so the write lock covers only the appends.
  return t.entry_store.run([&](EntryStore<W>& s) {
    return append_entry(s, std::move(vgroups), std::move(bits), std::move(ci), entry_limit);
  });
}

template <int W>
BlobEntry<W> build_blob_entry(const VerdictTables<W>& t, Bytes&& blob, Bytes&& ci, Bytes&& key_repr,
                              std::uint64_t vocab_size) {
  BlobEntry<W> e;
  std::vector<CdGroup> groups = parse_v7_blob(byte_span(blob), W);
  // Swapping with an empty Bytes releases the blob's storage at once; a clear would keep its
  // capacity.
  Bytes().swap(blob);
  e.n_groups = groups.size();
  e.vgroups = build_vgroups(t, std::move(groups));
  const std::vector<std::int32_t> ids = ci_from_bytes(byte_span(ci));
  // This range check runs before ci_bitpack, so a negative id is refused as a ValueError rather
  // than reaching the bit-pack's internal check.
  EncodedMask enc = adaptive_encode(ids, vocab_size);  // range-checks every id first
  e.bits = ci_bitpack(ids);
  e.id = entry_id_digest(byte_span(key_repr), enc.tag, byte_span(enc.payload));
  e.tag = enc.tag;
  // key_repr is not needed after the digest, so its storage is released here.
  Bytes().swap(key_repr);
  e.ci = std::move(ci);
  return e;
}

template <int W>
std::uint64_t store_blob_entry(VerdictTables<W>& t, BlobEntry<W>& e) {
  return store_blob_entry_limited(t, e, kMaxEntries);
}

template <int W>
std::uint64_t store_blob_entry_limited(VerdictTables<W>& t, BlobEntry<W>& e,
                                       std::uint64_t entry_limit) {
  return t.entry_store.run([&](EntryStore<W>& s) -> std::uint64_t {
    // Only store_blob_entry inserts into by_id. A store filled only through register_entry
    // therefore skips the hash lookup.
    if (!s.by_id.empty()) {
      auto it = s.by_id.find(e.id);
      // A known id is answered before append_entry, so it is returned even when the store is full,
      // and `e` keeps its contents.
      if (it != s.by_id.end()) return it->second;
    }
    const std::uint64_t handle =
        append_entry(s, std::move(e.vgroups), std::move(e.bits), std::move(e.ci), entry_limit);
    // The cast is lossless because append_entry refuses any handle at or above 2^32.
    s.by_id.emplace(e.id, static_cast<std::uint32_t>(handle));
    return handle;
  });
}

TOLM_INSTANTIATE_WIDTHS(TOLM_REGISTRATION_ROUTINES)

}  // namespace tolm
