// lalr.cc: terminal viability, allowed terminals, the end-of-input test and lalr_advance.
#include "verdicts/lalr.h"

#include <algorithm>

#include "base/errors.h"
#include "verdicts/interning.h"

namespace tolm {
namespace {

constexpr const char* kBadQueryNodeText = "tolm_core: parser query at an unchecked node";
constexpr const char* kBadQueryTermText = "tolm_core: parser query on an unchecked terminal";

// The routines' preconditions (lalr.h). The surface checks them with query_checks.h before it
// calls; a failure here is a caller bug and poisons the memos lock.
template <int W>
void require_query(const Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx) {
  TOLM_CHECK(kidx < m.nodes.size() && !m.foreign[kidx], kBadQueryNodeText);
}

template <int W>
std::int32_t goto_of(const VerdictTables<W>& t, std::uint32_t state, std::uint32_t lhs) {
  return t.gotos[static_cast<std::size_t>(state) * t.n_nts + (lhs - t.n_terminals)];
}

// terminal_viable with the caller's scratch stack, so allowed_terminals reuses one buffer for
// every terminal of a node. The stack above the chain is `scratch`; reductions pop from it
// first and then walk n down the chain.
template <int W>
bool viable_on(const Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx, std::uint32_t term,
               std::vector<std::uint32_t>& scratch) {
  scratch.clear();
  std::uint32_t n = kidx;
  for (std::uint32_t r = 0;; ++r) {
    if (r >= kMaxReduceSteps) return false;
    const std::uint32_t top = scratch.empty() ? m.nodes[n].state : scratch.back();
    const std::size_t at = t.action_at(top, term);
    switch (static_cast<ActionKind>(t.action_kind[at])) {
      case ActionKind::SHIFT:
      case ActionKind::ACCEPT: return true;
      case ActionKind::REDUCE: break;
      default: return false;
    }
    const Production& p = t.prods[static_cast<std::uint32_t>(t.action_arg[at])];
    std::uint32_t left = p.rhs_len;
    const std::uint32_t off_scratch =
        static_cast<std::uint32_t>(std::min<std::size_t>(left, scratch.size()));
    scratch.resize(scratch.size() - off_scratch);
    for (left -= off_scratch; left > 0; --left) {
      const std::int64_t parent = m.nodes[n].parent;
      if (parent < 0) return false;  // a pop below the root
      n = static_cast<std::uint32_t>(parent);
    }
    const std::uint32_t below = scratch.empty() ? m.nodes[n].state : scratch.back();
    const std::int32_t g = goto_of(t, below, p.lhs);
    if (g < 0) return false;
    scratch.push_back(static_cast<std::uint32_t>(g));
  }
}

// lalr_advance; with kFrames false it keeps neither pops nor frames (for the memo).
template <int W, bool kFrames>
std::optional<AdvanceResult> advance(Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx,
                                     std::uint32_t term) {
  AdvanceResult res;
  std::uint32_t c = kidx;
  for (std::uint32_t r = 0;;) {
    const std::size_t at = t.action_at(m.nodes[c].state, term);
    const auto arg = static_cast<std::uint32_t>(t.action_arg[at]);
    switch (static_cast<ActionKind>(t.action_kind[at])) {
      case ActionKind::REDUCE: {
        ++r;
        const Production p = t.prods[arg];
        for (std::uint32_t k = 0; k < p.rhs_len; ++k) {
          if constexpr (kFrames) {
            // A state pushed by this same advance goes first; only the rest are pops.
            if (!res.frames.empty()) {
              res.frames.pop_back();
            } else {
              ++res.pops;
            }
          }
          const std::int64_t parent = m.nodes[c].parent;
          if (parent < 0) return std::nullopt;  // a pop below the root
          c = static_cast<std::uint32_t>(parent);
        }
        const std::int32_t g = goto_of(t, m.nodes[c].state, p.lhs);
        if (g < 0) return std::nullopt;
        c = intern_node(m, t, c, static_cast<std::uint32_t>(g));
        if constexpr (kFrames) res.frames.push_back({static_cast<std::uint32_t>(g), p.lhs});
        if (r >= kMaxReduceSteps) return std::nullopt;
        break;
      }
      case ActionKind::SHIFT:
        res.kidx = intern_node(m, t, c, arg);
        if constexpr (kFrames) res.frames.push_back({arg, term});
        return res;
      case ActionKind::ACCEPT: res.kidx = c; return res;
      default: return std::nullopt;
    }
  }
}

}  // namespace

template <int W>
bool terminal_viable(const Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx,
                     std::uint32_t term) {
  require_query(m, t, kidx);
  TOLM_CHECK(term < t.n_terminals, kBadQueryTermText);
  std::vector<std::uint32_t> scratch;
  return viable_on(m, t, kidx, term, scratch);
}

template <int W>
TermSet<W> allowed_terminals(Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx) {
  require_query(m, t, kidx);
  if (m.allowed[kidx].known) return m.allowed[kidx].mask;
  TermSet<W> mask;
  std::vector<std::uint32_t> scratch;
  const std::size_t row = t.action_at(m.nodes[kidx].state, 0);
  // n_terminals <= 64 * W (the width rule), so every t fits the mask.
  for (std::uint32_t term = 0; term < t.n_terminals; ++term) {
    if (term == t.end_id) continue;
    switch (static_cast<ActionKind>(t.action_kind[row + term])) {
      case ActionKind::ERROR: continue;  // the common case: one read, no simulation
      case ActionKind::SHIFT:
      case ActionKind::ACCEPT:
        mask.set(term);  // viable before any reduction
        continue;
      default:
        if (viable_on(m, t, kidx, term, scratch)) mask.set(term);
    }
  }
  m.allowed[kidx] = AllowedCell<W>{true, mask};
  return mask;
}

template <int W>
bool end_of_input_ok(Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx) {
  require_query(m, t, kidx);
  const std::uint8_t memo = m.eos[kidx];
  if (!(memo & 0x80)) return memo == 1;
  // With no terminals there is no action column, so no end_id to read.
  std::vector<std::uint32_t> scratch;
  const bool ok = t.n_terminals > 0 && viable_on(m, t, kidx, t.end_id, scratch);
  m.eos[kidx] = ok ? 1 : 0;
  return ok;
}

template <int W>
std::optional<AdvanceResult> lalr_advance(Memos<W>& m, const VerdictTables<W>& t,
                                          std::uint32_t kidx, std::uint32_t term) {
  require_query(m, t, kidx);
  TOLM_CHECK(term < t.n_terminals, kBadQueryTermText);
  return advance<W, true>(m, t, kidx, term);
}

template <int W>
std::int64_t advance_memoized(Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx,
                              std::uint32_t term) {
  const std::uint64_t key = pair_key(kidx, term);
  if (auto it = m.advance.find(key); it != m.advance.end()) return it->second;
  require_query(m, t, kidx);
  TOLM_CHECK(term < t.n_terminals, kBadQueryTermText);
  const std::optional<AdvanceResult> r = advance<W, false>(m, t, kidx, term);
  const std::int64_t v = r ? std::int64_t{r->kidx} : -1;
  m.advance.emplace(key, v);
  return v;
}

TOLM_INSTANTIATE_WIDTHS(TOLM_LALR_ROUTINES)

}  // namespace tolm
