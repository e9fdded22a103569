// memos.h: Memos<W>, the interned parser-stack nodes and memo tables of one verdicts object.
//
// A parser configuration, a root-to-top chain of LALR states, is named by one u32, its kidx:
// chains are hash-consed into a tree of StackNodes, one node per (parent, state), so a chain is
// the node of its top state and chains with a common prefix share that prefix's nodes. Every
// per-configuration answer of the kernel is memoized here under a kidx (or a key holding one).
//
// Owner: the verdicts object (VerdictTables::memos); freed with it. reset_interning replaces
// the whole record at once and bumps `gen`; whoever keeps a kidx compares gens before trusting
// it (sessions do, through their kidx_gen).
// Locking: every field is guarded by the memos mutex (VerdictTables::memos). The entry store's
// read lock may be taken inside it, never the other way round (verdict_tables.h). So may the
// session tables' read lock (sessions/verdicts_object.h): a token step interns nodes here while
// it reads the token bytes and the scanner's accept part there, and both are known only once
// with_session has found the session and checked its kidx under this lock. Those tables change
// only in set_token_bytes and set_dfa_accept, which take no other lock while they write.
// Tables with a limit are BoundedMaps (bounded_map.h): emptied whole before an insert once
// they hold that many entries or their bytes would pass their budget, keeping their capacity;
// never pruned entry by entry.
#ifndef TOLM_VERDICTS_MEMOS_H_
#define TOLM_VERDICTS_MEMOS_H_

#include <cstdint>
#include <vector>

#include "base/bounded_map.h"
#include "base/keyed_map.h"
#include "base/term_set.h"
#include "scanner/lexicon.h"
#include "verdicts/config_map.h"

namespace tolm {

// One interned node: the state on top of the chain named by `parent` (-1: a root).
struct StackNode {
  std::int64_t parent;
  std::uint32_t state;
};

// Hash-consing key (parent, state). Explicit padding keeps the object bytes, which the keyed
// hash reads, fully defined.
struct InternKey {
  std::int64_t parent;
  std::uint32_t state;
  std::uint32_t pad = 0;
  friend bool operator==(const InternKey&, const InternKey&) = default;
};

// A memo key of two u32 halves: (kidx, terminal) for `advance`, (handle low 32 bits, kidx) for
// `cd` and `row`.
inline std::uint64_t pair_key(std::uint32_t hi, std::uint32_t lo) {
  return std::uint64_t{hi} << 32 | lo;
}

// Memo limits: an insert into a table holding this many entries or more empties it first.
inline constexpr std::size_t kCdMemoLimit = 1'000'000;
inline constexpr std::size_t kRowMemoLimit = 4'096;
inline constexpr std::size_t kBindingsLimit = 1'000'000;
inline constexpr std::size_t kStatusMemoLimit = 1'000'000;
// The key bytes the store of `bindings`, and that of `status_memo`, may hold (config_map.h):
// an insert that would take a map past it empties the map first. The keys of one growing
// remainder share their bytes, so this is reached only by very many distinct long remainders.
inline constexpr std::size_t kConfigKeyBudget = std::size_t{256} << 20;
// The value bytes `cd` and `row` may hold: a million id lists, or 4,096 rows of a large
// buffer, would otherwise reach many GB. At a 200k vocabulary 4,096 rows take 100 MiB, so
// there the entry limit comes first.
inline constexpr std::size_t kCdMemoBytes = std::size_t{256} << 20;
inline constexpr std::size_t kRowMemoBytes = std::size_t{256} << 20;
inline constexpr MemoLimit kCdMemo{kCdMemoLimit, kCdMemoBytes};
inline constexpr MemoLimit kRowMemo{kRowMemoLimit, kRowMemoBytes};

// `eos` byte values; a byte with its top bit set counts as not yet known.
inline constexpr std::uint8_t kEosUnknown = 255;

template <int W>
struct AllowedCell {
  bool known = false;
  TermSet<W> mask;  // counts only once `known` is set
};

template <int W>
struct Memos {
  std::vector<StackNode> nodes;         // index = kidx
  std::vector<AllowedCell<W>> allowed;  // one per node
  std::vector<std::uint8_t> eos;        // one per node: kEosUnknown, 0 or 1
  // One per node: 1 when the node's chain holds a state at or above the LALR state count.
  // Such nodes may be interned (interning reads no table) but no query runs at them.
  std::vector<std::uint8_t> foreign;
  // One per node: the child most recently interned or found on top of it, as state << 32 | kidx
  // (0: none; no child has kidx 0). A chain that repeats a path costs one compare per state
  // instead of a hash lookup; a miss falls back to `intern`.
  std::vector<std::uint64_t> child_hint;
  KeyedMap<InternKey, std::uint32_t> intern;      // exactly one entry per node
  KeyedMap<std::uint64_t, std::int64_t> advance;  // (kidx, t) -> kidx reached, or -1
  BoundedMemo<std::uint64_t, Bytes> cd{kCdMemo};  // (handle, kidx) -> ids
  BoundedMemo<std::uint64_t, std::vector<std::uint32_t>> row{kRowMemo};  // -> packed row
  // (kidx, remainder) -> handle, and -> SessionStatus; bounded in entries and key bytes.
  ConfigMap<std::uint32_t> bindings{kBindingsLimit, kConfigKeyBudget};
  ConfigMap<std::uint8_t> status_memo{kStatusMemoLimit, kConfigKeyBudget};
  std::uint64_t gen = 0;
};

}  // namespace tolm

#endif  // TOLM_VERDICTS_MEMOS_H_
