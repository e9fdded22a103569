// registration.h: adding entries to the entry store, the three ways in.
//
//   register_entry     groups and a ci buffer from Python (register, register_bytes); every
//                      call adds an entry
//   build_blob_entry   a v7 blob, a ci buffer and a key to a finished entry with its entry id,
//                      lock-free (register_blob runs it with the interpreter lock released)
//   store_blob_entry   adds a built entry, unless its entry id is already known: then the
//                      known handle (the first writer of an id wins)
// Everything is built before the entry store's write lock is taken; the lock covers only the
// by_id lookup, the three appends and the by_id insert, and is never held with another lock.
// So a failure before the lock leaves the store as it was.
#ifndef TOLM_VERDICTS_REGISTRATION_H_
#define TOLM_VERDICTS_REGISTRATION_H_

#include <cstdint>
#include <span>
#include <vector>

#include "scanner/lexicon.h"
#include "verdicts/entry_store.h"
#include "verdicts/mask_encoding.h"
#include "verdicts/verdict_tables.h"
#include "walk/walk_result.h"

namespace tolm {

// Handles enter by_id and the memo keys as u32, so a store holds at most 2^32 entries: one
// more would alias handle - 2^32. A full store refuses a new entry with a ValueError, leaving
// the store as it was.
inline constexpr std::uint64_t kMaxEntries = std::uint64_t{1} << 32;

// ci_bitpack: id i sets bit i & 31 of word i >> 5; max(i >> 5) + 1 words, none for no ids.
// Every id must be non-negative (InternalFailure otherwise: callers refuse them first). An
// id near 2^31 makes a 256 MiB bitmap: the data model's own limit, not bounded further.
std::vector<std::uint32_t> ci_bitpack(std::span<const std::int32_t> ids);

// ValueError "ci id {} is negative" for the first negative id in buffer order.
void refuse_negative_ids(std::span<const std::int32_t> ids);

// register_entry: the common core of register and register_bytes. ValueError, in order:
//   "ci byte buffer length must be a multiple of 4 (i32-le ids)"
//   "events/segments length mismatch"
//   "ci id {} is negative"
//   the full-store refusal (under the write lock)
// Returns the new handle. `ci` is stored exactly as received. Takes the entry store's write
// lock for the appends only.
template <int W>
std::uint64_t register_entry(VerdictTables<W>& t, std::vector<CdGroup>&& groups, Bytes&& ci);

// register_entry with another entry limit (at most kMaxEntries), so tests can reach the
// full-store refusal; its text names kMaxEntries whatever the limit.
template <int W>
std::uint64_t register_entry_limited(VerdictTables<W>& t, std::vector<CdGroup>&& groups, Bytes&& ci,
                                     std::uint64_t entry_limit);

// An entry built from a blob, ready to be stored.
template <int W>
struct BlobEntry {
  std::vector<VGroup<W>> vgroups;
  std::vector<std::uint32_t> bits;
  Bytes ci;  // the ci buffer, stored as received
  EntryId id{};
  MaskTag tag = TAG_LIST;
  std::uint64_t n_groups = 0;  // groups in the blob
};

// build_blob_entry: parse_v7_blob at W, build_vgroups, the ci ids, adaptive_encode over
// vocab_size, ci_bitpack, entry_id_digest of (key_repr, tag, payload). Errors, in order: the
// blob reader's, "events/segments length mismatch", the ci length text, then
// adaptive_encode's. Frees the blob and key copies as soon as they are read.
// Takes no lock and touches no Python object.
template <int W>
BlobEntry<W> build_blob_entry(const VerdictTables<W>& t, Bytes&& blob, Bytes&& ci, Bytes&& key_repr,
                              std::uint64_t vocab_size);

// store_blob_entry: the handle of e.id in by_id (looked up only when by_id is not empty), e
// left untouched for the caller to drop after the lock; otherwise e is appended, its id
// inserted, and the new handle returned. Takes the entry store's write lock.
template <int W>
std::uint64_t store_blob_entry(VerdictTables<W>& t, BlobEntry<W>& e);

// store_blob_entry with another entry limit, as register_entry_limited. A known entry id is
// still answered with its handle when the store is full: the refusal is only for a new entry.
template <int W>
std::uint64_t store_blob_entry_limited(VerdictTables<W>& t, BlobEntry<W>& e,
                                       std::uint64_t entry_limit);

#define TOLM_REGISTRATION_ROUTINES(P, W)                                                        \
  P std::uint64_t register_entry<W>(VerdictTables<W>&, std::vector<CdGroup>&&, Bytes &&);       \
  P std::uint64_t register_entry_limited<W>(VerdictTables<W>&, std::vector<CdGroup>&&, Bytes&&, \
                                            std::uint64_t);                                     \
  P BlobEntry<W> build_blob_entry<W>(const VerdictTables<W>&, Bytes&&, Bytes&&, Bytes&&,        \
                                     std::uint64_t);                                            \
  P std::uint64_t store_blob_entry<W>(VerdictTables<W>&, BlobEntry<W>&);                        \
  P std::uint64_t store_blob_entry_limited<W>(VerdictTables<W>&, BlobEntry<W>&, std::uint64_t);
TOLM_DECLARE_WIDTHS(TOLM_REGISTRATION_ROUTINES)

}  // namespace tolm

#endif  // TOLM_VERDICTS_REGISTRATION_H_
