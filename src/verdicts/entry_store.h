// entry_store.h: EntryStore<W>, the registered cache entries of one verdicts object, and the
// VGroup records their context-dependent groups are turned into at registration.
//
// An entry is the kernel's copy of one walk result: its ci ids (tokens that fit whatever the
// parser does next) and its CD groups, each worked out in advance with the object's own
// lexicon, masks and session scanner, so that the per-step CD pass is left with set
// intersections and parser advances.
//
// Owner: the verdicts object (VerdictTables::entry_store); freed with it. Entries are only
// appended, never changed or removed, so a handle once returned stays valid for the object's
// lifetime and a reader may check a handle, drop the lock and take it again later.
// Locking: the entry store's reader-writer lock. Writers (registration) hold it only for their
// appends and the by_id lookup and insert, never together with the memos mutex; readers take it
// inside the memos mutex where both are held.
#ifndef TOLM_VERDICTS_ENTRY_STORE_H_
#define TOLM_VERDICTS_ENTRY_STORE_H_

#include <array>
#include <cstdint>
#include <vector>

#include "base/keyed_map.h"
#include "base/term_set.h"
#include "scanner/lexicon.h"

namespace tolm {

// How a group's pending tail fares on the session scanner. Any stored value other than
// TAIL_NONE and TAIL_DEAD is read as TAIL_LIVE.
enum TailKind : std::uint8_t {
  TAIL_NONE = 0,  // the group has no pending tail
  TAIL_DEAD = 1,  // the scanner dies on the tail
  TAIL_LIVE = 2,  // the scanner is alive after the tail
};

// V for verdict: VEvent and VGroup are a walk's CdEvent and CdGroup (walk/walk_result.h) in
// the form the verdict kernel judges them in, with everything the parser does not decide
// worked out once, at registration (vgroups.h).

// One lexer event of a group.
template <int W>
struct VEvent {
  TermSet<W> mask;            // candidates the lexicon admits for the event's lexeme
  std::int64_t ignored_term;  // the ignored fallback terminal from the unfiltered candidates, -1
};

// One CD group of an entry.
template <int W>
struct VGroup {
  std::vector<VEvent<W>> events;
  Bytes ids;  // the group's ids, i32 little-endian, in source order
  std::uint8_t tail_kind = TAIL_NONE;
  bool tail_ignored = false;  // TAIL_LIVE: a terminal live after the tail is ignored
  TermSet<W> tail_mask;       // TAIL_LIVE: live terminals the prefixes admit for the tail
};

// The 16-byte unkeyed BLAKE2b digest of key_repr, the encoding tag and the encoded ci ids.
using EntryId = std::array<unsigned char, 16>;

template <int W>
struct EntryStore {
  // Indexed by handle; the three always have the same length N, handles 0 .. N-1.
  std::vector<std::vector<VGroup<W>>> groups;
  std::vector<Bytes> ci_bytes;                      // each entry's ci buffer as registered
  std::vector<std::vector<std::uint32_t>> ci_bits;  // each entry's ci ids packed as a row
  KeyedMap<EntryId, std::uint32_t> by_id;           // register_blob's dedup index
};

}  // namespace tolm

#endif  // TOLM_VERDICTS_ENTRY_STORE_H_
