// walker_tables.h: WalkerTables<W>, everything one walker's walks read.
//
// Owner: the RustWalker object (through its WalkerKernel variant); freed with it.
// Immutable after construction except: the lazy scanner's arenas and row cells (guarded by
// its own mutex, read lock-free), `proof_cache` (its mutex), and the two atomic counters.
// Locks of one walker, never nested: proof_cache.mu, the lazy scanner's mutex.
//
// Construction refuses tables a walk could not run on safely (see build_walker.h), so the
// bounds checks kept in the scanner step below are a last line, not the contract.
#ifndef TOLM_SCANNER_WALKER_TABLES_H_
#define TOLM_SCANNER_WALKER_TABLES_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bounded_map.h"
#include "base/errors.h"
#include "base/keyed_map.h"
#include "base/locks.h"
#include "base/term_set.h"
#include "scanner/dense_step.h"
#include "scanner/lexicon.h"

namespace tolm {

// Trie node word, one per node in pre-order, root not stored:
//   bits 0-7 edge byte | bits 8-31 token id + 1 (0: none) | bits 32-63 subtree size (self incl.)
using TrieNode = std::uint64_t;
inline std::uint8_t node_byte(TrieNode w) { return static_cast<std::uint8_t>(w); }
inline std::uint32_t node_token_field(TrieNode w) {
  return static_cast<std::uint32_t>(w >> 8) & 0xFFFFFF;
}
inline std::uint64_t node_size(TrieNode w) { return w >> 32; }

// Dense DFA tables, indexed by state s: trans[s * 256 + b] (-1 dead), accept[s] (-1 not
// accepting), accepts_all[s] (candidates of a lexeme ending in s), live[s].
template <int W>
struct DenseScanner {
  std::vector<std::int32_t> trans;
  std::vector<std::int32_t> accept;
  std::vector<TermSet<W>> accepts_all;
  std::vector<TermSet<W>> live;
};

template <int W>
class LazyScanner;  // scanner/lazy_scanner.h

// Node depths (number of ancestors) let a walk find a node's parent frame by index instead
// of popping finished frames one by one, a loop whose trip count the branch predictor cannot
// guess. A depth table holds depths 0 to kMaxNodeDepth - 1, one byte each; a trie with a node
// at depth kMaxNodeDepth or more (a token of more than kMaxNodeDepth bytes) gets none and
// walks by popping. Construction checks nesting at every depth either way.
inline constexpr std::size_t kMaxNodeDepth = 255;

struct SliceTables {
  std::vector<std::uint8_t> class_bytes;  // ascending
  std::vector<std::uint32_t> ids;         // strictly ascending
  std::vector<TrieNode> rest_nodes;
  std::vector<std::uint8_t> rest_depth;  // node depths of rest_nodes, or empty
};

// Key of the slice proof cache: (scanner state, a_mask words). Explicit padding keeps the
// object bytes, which the hash reads, fully defined.
template <int W>
struct ProofKey {
  std::int32_t state;
  std::uint32_t pad = 0;
  std::array<std::uint64_t, W> mask;
  friend bool operator==(const ProofKey&, const ProofKey&) = default;
};

// Slice proof outcomes. Cleared whole at kProofCacheClearAt entries, never pruned.
inline constexpr std::size_t kProofCacheClearAt = 8192;
template <int W>
struct ProofCache {
  PoisonMutex mu;
  BoundedMemo<ProofKey<W>, bool> map{MemoLimit{kProofCacheClearAt, ~std::size_t{0}}};  // mu
};

template <int W>
struct WalkerTables {
  static constexpr int kWidth = W;
  std::vector<TrieNode> nodes;
  std::vector<std::uint8_t> node_depth;  // node depths of `nodes`, or empty
  DenseScanner<W> dense;                 // empty when `lazy` is set
  std::unique_ptr<LazyScanner<W>> lazy;  // set: the lazily built product scanner
  std::optional<SliceTables> slices;
  KeyedMap<std::uint32_t, std::vector<std::uint32_t>> aliases;
  TermSet<W> ignored_mask;
  TermSet<W> literal_mask;
  std::optional<Lexicon> lexicon;  // absent when built without one
  TermSet<W> lexicon_terms;        // terminals with a lexicon entry
  ProofCache<W> proof_cache;
  std::atomic<std::uint64_t> sliced_walks{0};
  std::atomic<std::uint64_t> fallback_walks{0};
  std::int32_t dfa_start = 0;

  WalkerTables();
  ~WalkerTables();  // defined where LazyScanner is complete
  WalkerTables(const WalkerTables&) = delete;
  WalkerTables& operator=(const WalkerTables&) = delete;
};

// The dense scanner step and state queries, bounds-checked (dense_step.h: -1 can never be
// stepped from or queried by accident).
template <int W>
struct DenseStep {
  const DenseScanner<W>* d;

  std::int32_t step(std::int32_t s, std::uint8_t b) const { return dense_step(d->trans, s, b); }
  bool accepting(std::int32_t s) const { return d->accept[dense_row(s, d->accept.size())] != -1; }
  const TermSet<W>& cand(std::int32_t s) const {
    return d->accepts_all[dense_row(s, d->accepts_all.size())];
  }
  const TermSet<W>& live(std::int32_t s) const { return d->live[dense_row(s, d->live.size())]; }
};

extern template struct WalkerTables<1>;
extern template struct WalkerTables<2>;
extern template struct WalkerTables<4>;
extern template struct WalkerTables<8>;

}  // namespace tolm

#endif  // TOLM_SCANNER_WALKER_TABLES_H_
