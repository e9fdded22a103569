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
// read lock may be taken inside it, never the other way round (verdict_tables.h).
// Tables with a limit are emptied whole before an insert once they hold that many entries,
// keeping their capacity; they are never pruned entry by entry.
#ifndef TOLM_VERDICTS_MEMOS_H_
#define TOLM_VERDICTS_MEMOS_H_

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/keyed_map.h"
#include "base/siphash.h"
#include "base/term_set.h"
#include "scanner/lexicon.h"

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

// A configuration key, (kidx, pending lexer bytes), for `bindings` and `status_memo`. Looked up
// through ConfigView, so a probe never copies the remainder. Each key may carry the hash of its
// remainder bytes as one map's hasher computed it (`tag` names that hasher, 0: none), so that a
// lookup and the insert after it hash the bytes once, a rehash never hashes them again, and a
// session whose remainder only grows resumes the hash from its last state (RemainderHash).
struct ConfigView {
  std::uint32_t kidx;
  std::string_view remainder;
  std::uint64_t bytes_hash = 0;
  std::uint64_t tag = 0;
};
struct ConfigKey {
  std::uint32_t kidx;
  Bytes remainder;
  std::uint64_t bytes_hash = 0;
  std::uint64_t tag = 0;
  ConfigKey(std::uint32_t k, std::string_view r) : kidx(k), remainder(r) {}
  explicit ConfigKey(ConfigView v)
      : kidx(v.kidx), remainder(v.remainder), bytes_hash(v.bytes_hash), tag(v.tag) {}
  friend bool operator==(const ConfigKey& a, const ConfigKey& b) {
    return a.kidx == b.kidx && a.remainder == b.remainder;
  }
  friend bool operator==(const ConfigKey& a, const ConfigView& b) {
    return a.kidx == b.kidx && a.remainder == b.remainder;
  }
};

// The SipHash state of a remainder that grows at its end, for one map's hasher (`tag`; 0:
// not started). Kept by a session beside its remainder; see siphash.h.
struct RemainderHash {
  SipState state{};
  std::uint64_t tag = 0;
};

// The remainder bytes go through SipHash-2-4 under the map's own key; the kidx is folded in
// after through a bijective mix of a second random word, so equal remainders at different
// nodes stay apart. A hash carried by a key or view is used only when its tag is this
// hasher's (a random word of its own); any other is computed afresh.
template <>
class KeyedHash<ConfigKey> {
 public:
  using is_transparent = void;
  KeyedHash() {
    const auto key = random_hash_key();
    key_ = sip_key_from_bytes(key.data());
    const auto more = random_hash_key();
    std::memcpy(&fold_, more.data(), sizeof fold_);
    std::memcpy(&tag_, more.data() + 8, sizeof tag_);
    tag_ |= 1;  // never 0, the "none" tag
  }
  std::size_t operator()(const ConfigView& k) const {
    return bytes_hash(k.remainder, k.bytes_hash, k.tag) ^ mix(k.kidx);
  }
  std::size_t operator()(const ConfigKey& k) const {
    return bytes_hash(k.remainder, k.bytes_hash, k.tag) ^ mix(k.kidx);
  }
  // `k` with its remainder's hash by this hasher.
  ConfigView hashed(ConfigView k) const {
    if (k.tag != tag_) {
      k.bytes_hash = siphash24(key_, k.remainder);
      k.tag = tag_;
    }
    return k;
  }
  // The view of (kidx, remainder) hashed by resuming `h`, the state kept for a remainder that
  // only grew since `h` last saw it (restarted when `h` belongs to another hasher).
  ConfigView resumed(std::uint32_t kidx, std::string_view remainder, RemainderHash& h) const {
    if (h.tag != tag_) {
      h.state = sip_start(key_);
      h.tag = tag_;
    }
    sip_absorb(h.state, remainder);
    return ConfigView{kidx, remainder, sip_finish(h.state, remainder), tag_};
  }

 private:
  std::uint64_t bytes_hash(std::string_view bytes, std::uint64_t carried, std::uint64_t tag) const {
    return tag == tag_ ? carried : siphash24(key_, bytes);
  }
  std::uint64_t mix(std::uint32_t kidx) const {
    std::uint64_t x = (kidx ^ fold_) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 29);
  }
  SipKey key_;
  std::uint64_t fold_;
  std::uint64_t tag_;
};

// Memo limits: an insert into a table holding this many entries or more empties it first.
inline constexpr std::size_t kCdMemoLimit = 1'000'000;
inline constexpr std::size_t kRowMemoLimit = 4'096;
inline constexpr std::size_t kBindingsLimit = 1'000'000;
inline constexpr std::size_t kStatusMemoLimit = 1'000'000;
// The remainder bytes the keys of `bindings`, and those of `status_memo`, may hold: an insert
// that would take a map past it empties the map first. Without it a million keys inside one
// long string (a key per token, each a little longer) could hold gigabytes.
inline constexpr std::size_t kConfigKeyBudget = std::size_t{256} << 20;
// The value bytes `cd` and `row` may hold (memo_limit.h): a million id lists, or 4,096 rows of
// a large buffer, would otherwise reach many GB. At a 200k vocabulary 4,096 rows take 100 MiB,
// so there the entry limit comes first.
inline constexpr std::size_t kCdMemoBytes = std::size_t{256} << 20;
inline constexpr std::size_t kRowMemoBytes = std::size_t{256} << 20;

// `eos` byte values; a byte with its top bit set counts as not yet known.
inline constexpr std::uint8_t kEosUnknown = 255;

template <int W>
struct AllowedCell {
  bool known = false;
  TermSet<W> mask;  // counts only once `known` is set
};

template <int W>
struct Memos {
  std::vector<StackNode> nodes;             // index = kidx
  std::vector<AllowedCell<W>> allowed;      // one per node
  std::vector<std::uint8_t> eos;            // one per node: kEosUnknown, 0 or 1
  // One per node: 1 when the node's chain holds a state at or above the LALR state count.
  // Such nodes may be interned (interning reads no table) but no query runs at them.
  std::vector<std::uint8_t> foreign;
  // One per node: the child most recently interned or found on top of it, as state << 32 | kidx
  // (0: none; no child has kidx 0). A chain that repeats a path costs one compare per state
  // instead of a hash lookup; a miss falls back to `intern`.
  std::vector<std::uint64_t> child_hint;
  KeyedMap<InternKey, std::uint32_t> intern;          // exactly one entry per node
  KeyedMap<std::uint64_t, std::int64_t> advance;      // (kidx, t) -> kidx reached, or -1
  KeyedMap<std::uint64_t, Bytes> cd;                  // (handle, kidx) -> cd-passing ids
  KeyedMap<std::uint64_t, std::vector<std::uint32_t>> row;  // (handle, kidx) -> packed row
  std::size_t cd_bytes = 0;   // bytes of the values in `cd`
  std::size_t row_bytes = 0;  // bytes of the rows in `row`
  KeyedMap<ConfigKey, std::uint32_t> bindings;        // (kidx, remainder) -> handle
  KeyedMap<ConfigKey, std::uint8_t> status_memo;      // (kidx, remainder) -> SessionStatus
  // The remainder bytes held by the keys of `bindings` and `status_memo`: inside a long open
  // lexeme every token makes a longer key, so both maps are bounded in bytes as well as in
  // entries (kConfigKeyBudget).
  std::size_t bindings_key_bytes = 0;
  std::size_t status_memo_key_bytes = 0;
  std::uint64_t gen = 0;
};

}  // namespace tolm

#endif  // TOLM_VERDICTS_MEMOS_H_
