// walk_sequential.cc: the node loop shared by the sequential and the chunk walk.
//
// The loop visits nodes in pre-order with an explicit frame stack. A frame is the scanner
// position in which a node's children start; descending copies the parent's frame and scans
// one byte, returning pops frames whose subtree has ended, and a dropped node skips its
// subtree by adding its size. The pending bytes of the whole path live in one path buffer,
// each frame's pending lexeme a slice of it, so only a completed lexeme (into the event byte
// buffer) and a new group's bytes are ever copied.
//
// Hot path, one node whose byte the pending lexeme takes: pop check, frame copy, one scanner
// step, one accepting and one live query, one mask test, frame push. Everything else (the
// rescanning byte queue, terminal choice, group keys, alias lookups) is off that path.
#include "walk/walk_sequential.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "base/byte_writer.h"
#include "base/errors.h"
#include "base/keyed_map.h"
#include "scanner/scanner_step.h"
#include "walk/admission.h"
#include "walk/terminal_choice.h"

namespace tolm {
namespace {

constexpr const char* kZeroSubtreeText = "tolm_core: trie node with subtree size 0";
constexpr const char* kNestingText = "tolm_core: trie subtree overruns its parent";
constexpr const char* kRangeText = "tolm_core: walk range past the trie";
constexpr const char* kRemainderDiesText = "remainder dies in the lexer at byte ";

// The state in which a node's children start.
struct WalkFrame {
  std::uint64_t end;          // one past the node's subtree; root: hi + 1, never reached
  std::uint64_t lex_start;    // pending lexeme's offset in the path buffer
  std::uint64_t lex_len;      // pending lexeme's length
  std::uint64_t accept_len;   // its longest accepting prefix, 0 none
  std::uint64_t n_events;     // completed lexemes on the path down to here
  std::int32_t state;         // scanner state after the pending lexeme
  std::int32_t accept_state;  // state at accept_len, -1 none
  // Flags as bool, not u8: a store through a character type may alias anything.
  bool committed;  // a non-ignored terminal was chosen on the path
  bool multi;      // after it, a lexeme that could be parser-visible
};

// One completed lexeme of the current path; its bytes are [lex_off, lex_off + lex_len) of
// the event byte buffer. `admission` only feeds the group key, and only with a lexicon present
// (empty and -1 otherwise).
template <int W>
struct WalkEvent {
  std::uint64_t lex_off;
  std::uint64_t lex_len;
  TermSet<W> cand;
  EventAdmission<W> admission;
};

template <int W>
char* put_set(char* p, const TermSet<W>& s) {
  return store_u64s(p, s.words);
}

char* put_i64(char* p, std::int64_t v) {
  store_u64(p, static_cast<std::uint64_t>(v));
  return p + 8;
}

// The path buffer and the rescan queues: a byte vector that only grows, with its used length
// kept apart, so that the per-node append and truncate are a store and an assignment, and a
// queue refill is a memcpy (a std::string's assign is an out-of-line call that cost the
// rescans of a lazy walk some 2% of their instructions). Its bytes are an enum, not a
// character type: a store through a character type may alias anything, and would make the
// compiler reload every table pointer of the scanner after each appended byte.
class ByteBuffer {
 public:
  void assign(std::string_view bytes, std::size_t extra) {
    buf_.resize(std::max(buf_.size(), bytes.size() + extra));
    std::memcpy(buf_.data(), bytes.data(), bytes.size());
    len_ = bytes.size();
  }
  std::size_t size() const { return len_; }
  std::uint8_t operator[](std::size_t i) const { return static_cast<std::uint8_t>(buf_[i]); }
  std::string_view view(std::size_t at, std::size_t n) const {
    return {reinterpret_cast<const char*>(buf_.data()) + at, n};
  }
  void clear() { len_ = 0; }
  void truncate(std::size_t n) {
    if (n < len_) len_ = n;
  }
  void push_back(std::uint8_t c) {
    if (len_ == buf_.size()) [[unlikely]]
      grow(len_ + 1);
    buf_[len_++] = Byte{c};
  }
  // `bytes` must not lie in this buffer.
  void append(std::string_view bytes) {
    if (buf_.size() - len_ < bytes.size()) [[unlikely]]
      grow(len_ + bytes.size());
    if (!bytes.empty()) std::memcpy(buf_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
  }
  void swap(ByteBuffer& o) noexcept {
    buf_.swap(o.buf_);
    std::swap(len_, o.len_);
  }

 private:
  enum class Byte : std::uint8_t {};
  [[gnu::noinline]] void grow(std::size_t need) {
    buf_.resize(std::max(2 * buf_.size() + 64, need));
  }

  std::vector<Byte> buf_;
  std::size_t len_ = 0;
};

// Alias keys hashed down to 2^16 bits, so that a token without an alias entry (nearly all of
// them) costs one bit test instead of a SipHash lookup.
class AliasFilter {
 public:
  explicit AliasFilter(const KeyedMap<std::uint32_t, std::vector<std::uint32_t>>& aliases) {
    if (aliases.empty()) return;
    bits_.assign(kWords, 0);
    for (const auto& [id, _] : aliases) bits_[(id >> 6) & (kWords - 1)] |= bit(id);
  }
  bool maybe(std::uint32_t id) const {
    return !bits_.empty() && (bits_[(id >> 6) & (kWords - 1)] & bit(id));
  }

 private:
  static constexpr std::size_t kWords = 1024;
  static std::uint64_t bit(std::uint32_t id) { return std::uint64_t{1} << (id & 63); }
  std::vector<std::uint64_t> bits_;
};

// The groups of one walk in the order their keys first appeared, found by key. The one
// grouping rule of the sequential walk, of each chunk and of the chunks' merge: the first
// token (or chunk group) with a key makes the group and keeps its events, segments and tail;
// every later one with the same key only appends its ids, in the order they come.
class GroupIndex {
 public:
  explicit GroupIndex(bool keep_keys) : keep_keys_(keep_keys) {}

  // Adds a member under `key`: join(group) when a group has the key, else the group make()
  // returns, appended last (and its key kept, with keep_keys). Key is any byte string type the
  // map takes (a moved Bytes is not copied).
  template <class Key, class Join, class Make>
  void add(Key&& key, Join&& join, Make&& make) {
    if (auto it = index_.find(std::string_view(key)); it != index_.end()) {
      join(groups_[it->second]);
      return;
    }
    if (keep_keys_) keys_.emplace_back(key);
    index_.emplace(std::forward<Key>(key), groups_.size());
    groups_.push_back(make());
  }

  std::size_t size() const { return groups_.size(); }
  std::vector<CdGroup> take_groups() { return std::move(groups_); }
  // keep_keys: the key of each group of take_groups(), same order.
  std::vector<Bytes> take_keys() { return std::move(keys_); }

 private:
  const bool keep_keys_;
  KeyedMap<Bytes, std::size_t> index_;
  std::vector<CdGroup> groups_;
  std::vector<Bytes> keys_;
};

// One walk over a range of nodes: its context, its working storage and its result.
template <int W, class Step>
class NodeWalk {
 public:
  NodeWalk(const WalkerTables<W>& t, Step step, const TermSet<W>& a_mask,
           const TermSet<W>& admissible, bool keep_keys)
      : t_(t),
        step_(step),
        a_mask_(a_mask),
        admissible_(admissible),
        ignored_(t.ignored_mask),
        lex_(t.lexicon ? &*t.lexicon : nullptr),
        rules_(t.ignored_mask, t.literal_mask, lex_, t.lexicon_terms),
        aliases_(t.aliases),
        groups_(keep_keys) {}

  // Walks nodes [lo, hi) from `r`, the scan of `remainder`. `depth`, when given, holds each
  // node's number of ancestors (see node_depths): the parent's frame is then found by index,
  // without popping finished frames one by one.
  void run(std::span<const TrieNode> nodes, std::uint64_t lo, std::uint64_t hi,
           std::string_view remainder, const ScanResult& r, std::span<const std::uint8_t> depth) {
    if (depth.empty()) {
      loop<false>(nodes, lo, hi, remainder, r, nullptr);
    } else {
      loop<true>(nodes, lo, hi, remainder, r, depth.data());
    }
  }

  std::vector<std::uint32_t> ci;
  GroupIndex& groups() { return groups_; }

 private:
  // Flattened: the per-node helpers (vector pushes among them) are inlined whatever the
  // compiler's size heuristics say; the rare paths below are kept out by noinline.
  template <bool kByDepth>
  [[gnu::flatten]] void loop(std::span<const TrieNode> nodes, std::uint64_t lo, std::uint64_t hi,
                             std::string_view remainder, const ScanResult& r,
                             const std::uint8_t* depth);
  [[gnu::noinline]] bool rescan(WalkFrame& w, std::uint8_t c, std::uint64_t base);
  [[gnu::noinline]] bool complete_lexeme(WalkFrame& w);
  void truncate_events(std::uint64_t n) {
    if (n < events_.size()) {
      event_bytes_.resize(events_[n].lex_off);
      events_.resize(n);
    }
  }
  // The ids a token stands for: its alias entry's, else its own.
  [[gnu::noinline]] const std::vector<std::uint32_t>* alias_entry(std::uint32_t token) const;
  template <class Out>
  void expand_into(Out& out, std::uint32_t token) const {
    const std::vector<std::uint32_t>* a = aliases_.maybe(token) ? alias_entry(token) : nullptr;
    if (a) {
      out.insert(out.end(), a->begin(), a->end());
    } else {
      out.push_back(token);
    }
  }
  [[gnu::noinline]] void record_cd(std::uint32_t token, std::uint64_t lex_start,
                                   std::uint64_t lex_len, const TermSet<W>& live);
  CdGroup make_group(std::uint32_t token, std::string_view pending) const;
  void build_key(std::string_view pending, const TermSet<W>& live);

  const WalkerTables<W>& t_;
  const Step step_;
  const TermSet<W> a_mask_;
  const TermSet<W> admissible_;
  const TermSet<W> ignored_;
  const Lexicon* const lex_;  // null without a lexicon; an empty one is still present
  const AdmissionRules<W> rules_;
  const AliasFilter aliases_;

  std::vector<WalkFrame> frames_;
  std::vector<WalkEvent<W>> events_;
  Bytes event_bytes_;
  ByteBuffer path_;
  ByteBuffer queue_, next_queue_;
  Bytes key_;
  GroupIndex groups_;
};

template <int W, class Step>
template <bool kByDepth>
void NodeWalk<W, Step>::loop(std::span<const TrieNode> nodes, std::uint64_t lo, std::uint64_t hi,
                             std::string_view remainder, const ScanResult& r,
                             const std::uint8_t* depth) {
  path_.assign(remainder, 64);
  const WalkFrame root{hi + 1, 0,    remainder.size(), r.accept_len, 0, r.state, r.accept_state,
                       false,  false};
  if constexpr (kByDepth) {
    // frames_[d] is the frame of the last node pushed at depth d - 1; a depth table holds
    // depths below kMaxNodeDepth, so every index below (at most kMaxNodeDepth) is in range.
    frames_.assign(kMaxNodeDepth + 1, root);
  } else {
    frames_.reserve(64);
    frames_.push_back(root);
  }
  const TrieNode* node_words = nodes.data();
  // The working state: F, the state after the parent of node s, in scalars. A working copy
  // kept as a struct would live in memory, and the frame push would then wait on the stores
  // made to its fields a few instructions earlier.
  std::uint64_t parent_end = 0, lex_start = 0, lex_len = 0, accept_len = 0;
  std::int32_t state = 0, accept_state = -1;
  bool committed = false, multi = false;
  // Set when node s - 1 pushed its frame: s is then its first child, and F is still in the
  // scalars. Reloading it would read the frame just stored, and wait for the store.
  bool parent_in_scalars = false;
  std::uint64_t s = lo;
  while (s < hi) {
    if (!parent_in_scalars) {
      if constexpr (!kByDepth) {
        while (frames_.size() > 1 && s >= frames_.back().end) frames_.pop_back();
      }
      const WalkFrame& f = kByDepth ? frames_[depth[s]] : frames_.back();
      parent_end = f.end;
      lex_start = f.lex_start, lex_len = f.lex_len, accept_len = f.accept_len;
      state = f.state, accept_state = f.accept_state;
      committed = f.committed, multi = f.multi;
      truncate_events(f.n_events);
      path_.truncate(lex_start + lex_len);
    }
    parent_in_scalars = false;
    const std::uint64_t base = lex_start + lex_len;

    const TrieNode node = node_words[s];
    const std::uint64_t size = node_size(node);
    TOLM_CHECK(size != 0, kZeroSubtreeText);
    const std::uint8_t b = node_byte(node);

    if (const std::int32_t next = step_.step(state, b); next != -1) [[likely]] {
      path_.push_back(b);
      ++lex_len;
      if (step_.accepting(next)) {
        accept_len = lex_len;
        accept_state = next;
      }
      state = next;
    } else {
      WalkFrame w{parent_end, lex_start,    lex_len,   accept_len, 0,
                  state,      accept_state, committed, multi};
      if (!rescan(w, b, base)) {
        s += size;  // dropped with its subtree; the next node truncates the event stack
        continue;
      }
      lex_start = w.lex_start, lex_len = w.lex_len, accept_len = w.accept_len;
      state = w.state, accept_state = w.accept_state;
      committed = w.committed, multi = w.multi;
    }

    // Node end. P, the pending lexeme, is never empty: the last byte scanned is in it.
    const TermSet<W>& live = step_.live(state);
    bool is_ci;
    if (!committed) {
      const TermSet<W> c = live & admissible_;
      // Terminals without a lexicon entry pass the prefix test, so only a set made wholly of
      // restricted terminals needs the lexicon.
      const bool viable = !c.empty() && (!(c & ~t_.lexicon_terms).empty() ||
                                         lexeme_viable<W>(path_.view(lex_start, lex_len), live,
                                                          admissible_, ignored_, lex_));
      if (!viable) {
        s += size;
        continue;
      }
      is_ci = true;
    } else {
      is_ci = !multi && live.intersects(ignored_);
    }

    if (const std::uint32_t field = node_token_field(node); field != 0) {
      if (is_ci) {
        expand_into(ci, field - 1);
      } else {
        record_cd(field - 1, lex_start, lex_len, live);
      }
    }

    // A leaf's frame would be popped again by the very next node: skip the push.
    if (size == 1) {
      ++s;
      continue;
    }
    const WalkFrame pushed{s + size, lex_start,    lex_len,   accept_len, events_.size(),
                           state,    accept_state, committed, multi};
    if constexpr (kByDepth) {
      frames_[depth[s] + 1] = pushed;
    } else {
      // A top-level subtree may reach past the slice (the walk then ends at the slice's
      // end); a nested one must stay inside its parent.
      TOLM_CHECK(frames_.size() == 1 || s + size <= parent_end, kNestingText);
      frames_.push_back(pushed);
    }
    parent_end = s + size;
    parent_in_scalars = true;
    ++s;
  }
}

// The pending lexeme cannot take byte c (already known dead from w.state). Completes lexemes
// by maximal munch and rescans what follows each from dfa_start, until every queued byte is
// taken. Returns false when the node is dropped.
template <int W, class Step>
bool NodeWalk<W, Step>::rescan(WalkFrame& w, std::uint8_t c, std::uint64_t base) {
  queue_.clear();
  queue_.push_back(c);
  std::size_t i = 0;
  std::int32_t next = -1;
  for (;;) {
    if (next != -1) {
      path_.push_back(queue_[i]);
      ++w.lex_len;
      if (step_.accepting(next)) {
        w.accept_len = w.lex_len;
        w.accept_state = next;
      }
      w.state = next;
      ++i;
    } else {
      if (!complete_lexeme(w)) return false;
      // Requeue the pending bytes past the accepted prefix, then the byte that killed it,
      // then the rest of the old queue; every lexeme of this node starts at base.
      next_queue_.clear();
      next_queue_.append(path_.view(w.lex_start + w.accept_len, w.lex_len - w.accept_len));
      next_queue_.append(queue_.view(i, queue_.size() - i));
      queue_.swap(next_queue_);
      path_.truncate(base);
      w.lex_start = base;
      w.lex_len = 0;
      w.accept_len = 0;
      w.accept_state = -1;
      w.state = t_.dfa_start;
      i = 0;
    }
    if (i >= queue_.size()) return true;
    next = step_.step(w.state, queue_[i]);
  }
}

// The event: the pending lexeme's accepted prefix becomes a completed lexeme. Returns false
// (drop) when there is none, or when no terminal can be chosen on an uncommitted path.
template <int W, class Step>
bool NodeWalk<W, Step>::complete_lexeme(WalkFrame& w) {
  if (w.accept_state == -1) return false;
  const std::string_view lexeme = path_.view(w.lex_start, w.accept_len);
  const TermSet<W>& cand = step_.cand(w.accept_state);
  if (w.committed) {
    // Only a lexeme that can be nothing but ignored keeps the path single-terminal.
    if (!(cand.intersects(ignored_) && (cand & ~ignored_).empty())) w.multi = true;
  } else {
    const std::int64_t p = pick_terminal<W>(cand, lexeme, a_mask_, ignored_, t_.literal_mask, lex_);
    if (p < 0) return false;
    if (!ignored_.has(static_cast<std::uint32_t>(p))) w.committed = true;
  }
  WalkEvent<W> e{event_bytes_.size(), lexeme.size(), cand, {TermSet<W>{}, -1}};
  if (lex_) e.admission = rules_.event(cand, lexeme);
  event_bytes_.append(lexeme);
  events_.push_back(e);
  return true;
}

template <int W, class Step>
const std::vector<std::uint32_t>* NodeWalk<W, Step>::alias_entry(std::uint32_t token) const {
  auto it = t_.aliases.find(token);
  return it == t_.aliases.end() ? nullptr : &it->second;
}

// The group key of the CD token ending at the current node, X being its scanner state:
//   no lexicon: per event cand (8W) | live(X) (8W)
//   lexicon:    per event admitted (8W), ignored_term (i64) | 0x01 | live(X) (8W) |
//               tail admitted (8W) | tail ignored (1)
// (admission.h: a VGroup built from the group holds the same parts; without a lexicon, cand
// and live(X) decide them all). All words little-endian. Sized once, so writing it never
// regrows the buffer.
template <int W, class Step>
void NodeWalk<W, Step>::build_key(std::string_view pending, const TermSet<W>& live) {
  const std::size_t k = events_.size();
  if (!lex_) {
    key_.resize(8 * W * (k + 1));
    char* p = key_.data();
    for (const WalkEvent<W>& e : events_) p = put_set(p, e.cand);
    put_set(p, live);
    return;
  }
  key_.resize((8 * W + 8) * k + 16 * W + 2);
  char* p = key_.data();
  for (const WalkEvent<W>& e : events_) {
    p = put_set(p, e.admission.admitted);
    p = put_i64(p, e.admission.ignored_term);
  }
  *p++ = 0x01;
  p = put_set(p, live);
  const TailAdmission<W> tail = rules_.tail(live, pending);
  p = put_set(p, tail.admitted);
  *p = tail.ignored ? 1 : 0;
}

template <int W, class Step>
void NodeWalk<W, Step>::record_cd(std::uint32_t token, std::uint64_t lex_start,
                                  std::uint64_t lex_len, const TermSet<W>& live) {
  const std::string_view pending = path_.view(lex_start, lex_len);
  build_key(pending, live);
  groups_.add(
      key_, [&](CdGroup& g) { expand_into(g.ids, token); },
      [&] { return make_group(token, pending); });
}

// A new group from the current path: its events and lexemes, `pending` as its tail.
template <int W, class Step>
CdGroup NodeWalk<W, Step>::make_group(std::uint32_t token, std::string_view pending) const {
  CdGroup g;
  g.events.reserve(events_.size());
  g.segments.reserve(events_.size());
  for (const WalkEvent<W>& e : events_) {
    g.events.push_back(CdEvent{std::vector<std::uint64_t>(e.cand.words.begin(), e.cand.words.end()),
                               static_cast<std::uint32_t>(e.lex_len)});
    g.segments.emplace_back(event_bytes_, e.lex_off, e.lex_len);
  }
  g.tail.assign(pending);
  expand_into(g.ids, token);
  return g;
}

}  // namespace

// Ascending, duplicates kept. An open string literal admits some 10^5 tokens in vocabulary
// order, which is nearly random by id; a comparison sort of 50,000 such ids took longer than
// the walk that found them (2.5 ms against 1.3 ms), so large lists take three stable counting
// passes of 11, 11 and 10 bits instead (0.25 ms), all counted in one read, skipping a pass
// whose digit every id shares.
void sort_ids(std::span<std::uint32_t> ids) {
  constexpr std::size_t kRadixFrom = 1024;
  const std::size_t n = ids.size();
  if (n < kRadixFrom) {
    std::sort(ids.begin(), ids.end());
    return;
  }
  constexpr std::size_t kDigits = 2048;
  std::vector<std::uint32_t> count(3 * kDigits, 0);
  for (std::uint32_t v : ids) {
    ++count[v & 2047];
    ++count[kDigits + ((v >> 11) & 2047)];
    ++count[2 * kDigits + (v >> 22)];
  }
  std::vector<std::uint32_t> buf(n);
  std::uint32_t* src = ids.data();
  std::uint32_t* dst = buf.data();
  for (int pass = 0; pass < 3; ++pass) {
    std::uint32_t* c = count.data() + kDigits * pass;
    const int shift = 11 * pass;
    if (c[(src[0] >> shift) & 2047] == n) continue;  // one digit value: nothing to move
    std::uint32_t at = 0;                            // n < 2^32: a walk lists fewer ids than that
    for (std::size_t d = 0; d < kDigits; ++d) at += std::exchange(c[d], at);
    for (std::size_t i = 0; i < n; ++i) dst[c[(src[i] >> shift) & 2047]++] = src[i];
    std::swap(src, dst);
  }
  if (src != ids.data()) std::memcpy(ids.data(), src, n * sizeof(std::uint32_t));
}

template <int W>
ScanResult scan_remainder(const WalkerTables<W>& t, std::string_view remainder) {
  return with_step(t, [&](auto step) {
    ScanResult r{0, t.dfa_start, -1};
    for (std::size_t i = 0; i < remainder.size(); ++i) {
      r.state = step.step(r.state, static_cast<std::uint8_t>(remainder[i]));
      // The remainder is the caller's pending lexeme: a byte the lexer cannot take is bad
      // input, not a broken table, and the dead state must never be queried or stepped from.
      if (r.state == -1) [[unlikely]]
        throw_value(kRemainderDiesText + std::to_string(i));
      if (step.accepting(r.state)) {
        r.accept_len = i + 1;
        r.accept_state = r.state;
      }
    }
    return r;
  });
}

template <int W>
WalkResult walk_sequential(const WalkerTables<W>& t, std::span<const TrieNode> nodes,
                           std::string_view remainder, const TermSet<W>& a_mask,
                           std::span<const std::uint8_t> depth) {
  return walk_scanned<W>(t, nodes, remainder, scan_remainder(t, remainder), a_mask, depth);
}

template <int W>
WalkResult walk_scanned(const WalkerTables<W>& t, std::span<const TrieNode> nodes,
                        std::string_view remainder, const ScanResult& r, const TermSet<W>& a_mask,
                        std::span<const std::uint8_t> depth) {
  const TermSet<W> admissible = a_mask | t.ignored_mask;
  return with_step(t, [&](auto step) {
    NodeWalk<W, decltype(step)> walk(t, step, a_mask, admissible, false);
    walk.run(nodes, 0, nodes.size(), remainder, r, depth);
    sort_ids(walk.ci);
    return WalkResult{std::move(walk.ci), walk.groups().take_groups()};
  });
}

template <int W>
ChunkResult walk_chunk(const WalkerTables<W>& t, NodeRange range, std::string_view remainder,
                       const TermSet<W>& a_mask, const TermSet<W>& admissible,
                       const ScanResult& scan) {
  TOLM_CHECK(range.lo <= range.hi && range.hi <= t.nodes.size(), kRangeText);
  return with_step(t, [&](auto step) {
    NodeWalk<W, decltype(step)> walk(t, step, a_mask, admissible, true);
    walk.run(t.nodes, range.lo, range.hi, remainder, scan, t.node_depth);
    ChunkResult out;
    out.ci = std::move(walk.ci);
    std::vector<CdGroup> groups = walk.groups().take_groups();
    std::vector<Bytes> keys = walk.groups().take_keys();
    out.groups.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
      out.groups.push_back(KeyedGroup{std::move(keys[i]), std::move(groups[i])});
    return out;
  });
}

std::vector<NodeRange> plan_chunks(std::span<const TrieNode> nodes, std::uint64_t par_min,
                                   std::uint64_t workers) {
  constexpr std::uint64_t kChunksPerThread = 8;
  const std::uint64_t n = nodes.size();
  const std::uint64_t per =
      workers > UINT64_MAX / kChunksPerThread ? UINT64_MAX : kChunksPerThread * workers;
  std::uint64_t target = std::max(par_min >> 3, n / std::max<std::uint64_t>(per, 1));
  if (target == 0) target = 1;
  std::vector<NodeRange> ranges;
  std::uint64_t start = 0, i = 0;
  while (i < n) {
    const std::uint64_t size = node_size(nodes[i]);
    TOLM_CHECK(size != 0, kZeroSubtreeText);
    i += size;  // sizes are below 2^32 and i < n, so this cannot wrap
    if (i - start >= target || i >= n) {
      ranges.push_back(NodeRange{start, std::min(i, n)});
      start = i;
    }
  }
  return ranges;
}

WalkResult merge_chunk_results(std::vector<ChunkResult>&& chunks) {
  WalkResult out;
  std::size_t n_ci = 0;
  for (const ChunkResult& c : chunks) n_ci += c.ci.size();
  out.ci.reserve(n_ci);
  GroupIndex groups(false);
  for (ChunkResult& c : chunks) {
    out.ci.insert(out.ci.end(), c.ci.begin(), c.ci.end());
    for (KeyedGroup& kg : c.groups) {
      groups.add(
          std::move(kg.key),
          [&](CdGroup& g) { g.ids.insert(g.ids.end(), kg.group.ids.begin(), kg.group.ids.end()); },
          [&] { return std::move(kg.group); });
    }
    c = ChunkResult{};  // free as we go
  }
  out.groups = groups.take_groups();
  sort_ids(out.ci);
  return out;
}

TOLM_INSTANTIATE_WIDTHS(TOLM_WALK_SEQUENTIAL_ROUTINES)

}  // namespace tolm
