// interning.cc: intern_node and chain interning.
#include "verdicts/interning.h"

#include <utility>

#include "base/errors.h"

namespace tolm {

// Returns the kidx of the node (parent, state), creating it when absent. Each parent keeps a
// one-entry child hint packed as state << 32 | child kidx. A child's kidx is always above its
// parent's, which is at least 0, so a low half of 0 marks an empty hint.
template <int W>
std::uint32_t intern_node_limited(Memos<W>& m, const VerdictTables<W>& t, std::int64_t parent,
                                  std::uint32_t state, std::uint64_t node_limit) {
  TOLM_CHECK(parent >= -1 && parent < static_cast<std::int64_t>(m.nodes.size()),
             "tolm_core: intern_node parent is not an interned node");
  std::uint64_t* hint = parent >= 0 ? &m.child_hint[static_cast<std::size_t>(parent)] : nullptr;
  // Example: parent 5's hint (7 << 32) | 12 answers state 7 with node 12 without a map lookup.
  if (hint && (*hint >> 32) == state && static_cast<std::uint32_t>(*hint) != 0)
    return static_cast<std::uint32_t>(*hint);
  const InternKey key{parent, state};
  if (auto it = m.intern.find(key); it != m.intern.end()) {
    // Refresh the hint so that repeating the same state under this parent skips the map.
    if (hint) *hint = std::uint64_t{state} << 32 | it->second;
    return it->second;
  }

  // Refuse before touching anything, so the Memos keep their invariants for later calls.
  const std::uint64_t kidx = m.nodes.size();
  // Every vector below is indexed by kidx and must stay the same length, so the limit is checked
  // before any of them grows.
  if (kidx >= node_limit || kidx >= kNodeLimit) throw_value(kNodeLimitText);

  // The foreign mark is inherited from the parent, so it reaches every node below a state at or
  // past n_states.
  const bool foreign =
      state >= t.n_states || (parent >= 0 && m.foreign[static_cast<std::size_t>(parent)] != 0);
  m.nodes.push_back(StackNode{parent, state});
  m.allowed.emplace_back();
  m.eos.push_back(kEosUnknown);
  m.foreign.push_back(foreign ? 1 : 0);
  m.child_hint.push_back(0);
  m.intern.emplace(key, static_cast<std::uint32_t>(kidx));
  // push_back may have moved child_hint: index it again rather than through `hint`.
  if (parent >= 0)
    m.child_hint[static_cast<std::size_t>(parent)] = std::uint64_t{state} << 32 | kidx;
  return static_cast<std::uint32_t>(kidx);
}

template <int W>
std::uint32_t intern_node(Memos<W>& m, const VerdictTables<W>& t, std::int64_t parent,
                          std::uint32_t state) {
  return intern_node_limited(m, t, parent, state, kNodeLimit);
}

// Interns the chain from its first state, the root, down to its last and returns the last node's
// kidx. Example: {0, 4, 9} interns (-1, 0) -> a, (a, 4) -> b, (b, 9) -> c and returns c.
template <int W>
std::uint32_t intern_chain(Memos<W>& m, const VerdictTables<W>& t,
                           std::span<const std::uint32_t> chain) {
  TOLM_CHECK(!chain.empty(), "tolm_core: interning an empty chain");
  std::int64_t parent = -1;
  for (std::uint32_t s : chain) parent = intern_node(m, t, parent, s);
  return static_cast<std::uint32_t>(parent);
}

template <int W>
void reset_interning(Guarded<Memos<W>, PoisonMutex>& memos) {
  Memos<W> fresh;
  // The fresh Memos is built before the lock is taken, so only the swap runs under it. Raising gen
  // by one, say from 3 to 4, lets a reader tell the two generations apart.
  memos.run([&](Memos<W>& m) {
    fresh.gen = m.gen + 1;
    std::swap(m, fresh);
  });
  // `fresh` now holds the old generation and is freed here, after the release.
}

TOLM_INSTANTIATE_WIDTHS(TOLM_INTERNING_ROUTINES)

}  // namespace tolm
