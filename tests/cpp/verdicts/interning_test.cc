/*
 * Exercises the store that gives each (parent, state) pair exactly one node index, handed out in
 * order of first sight, with per-node memo slots grown alongside and left unknown. The tests check
 * the index trace, the foreign flag, refusal at a node limit, generation reset, and agreement
 * between threads interning under the memos mutex. expect_consistent is the shared check that the
 * vectors, intern map and child hints all describe the same nodes.
 */
#include "verdicts/interning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

#include "verdicts/lalr_support.h"

namespace tolm {
namespace {

using test_support::build_lalr;
using test_support::HandLalr;
using test_support::shift;

// Two states, so states 2 and up are beyond the tables.
HandLalr two_states() {
  // State 0 shifts terminal 0 into state 1; every other action is the default, and each goto is
  // -1.
  HandLalr s;
  s.action = {{shift(1), {}}, {{}, {}}};
  s.gotos = {{-1}, {-1}};
  return s;
}

// Follows parent links until the root's parent of -1, then reverses, so the node of {5, 7, 3}
// yields 5, 7, 3 root first.
std::vector<std::uint32_t> chain_of(const Memos<1>& m, std::uint32_t kidx) {
  std::vector<std::uint32_t> out;
  for (std::int64_t n = kidx; n >= 0; n = m.nodes[n].parent) out.push_back(m.nodes[n].state);
  std::reverse(out.begin(), out.end());
  return out;
}

// Each per-node vector and the intern map hold one entry per node, and the map takes every node's
// own (parent, state) back to its index, so no pair is stored twice.
void expect_consistent(const Memos<1>& m) {
  EXPECT_EQ(m.allowed.size(), m.nodes.size());
  EXPECT_EQ(m.eos.size(), m.nodes.size());
  EXPECT_EQ(m.foreign.size(), m.nodes.size());
  EXPECT_EQ(m.child_hint.size(), m.nodes.size());
  EXPECT_EQ(m.intern.size(), m.nodes.size());
  for (std::size_t k = 0; k < m.nodes.size(); ++k) {
    auto it = m.intern.find(InternKey{m.nodes[k].parent, m.nodes[k].state});
    ASSERT_NE(it, m.intern.end());
    EXPECT_EQ(it->second, k);
    // A hint names a real child of the node, with its state.
    if (const std::uint64_t h = m.child_hint[k]; h != 0) {
      // A hint packs the child's index in its low 32 bits and the child's state in its high 32
      // bits; a zero hint is skipped as absent.
      const auto child = static_cast<std::uint32_t>(h);
      ASSERT_LT(child, m.nodes.size());
      EXPECT_EQ(m.nodes[child].parent, static_cast<std::int64_t>(k));
      EXPECT_EQ(m.nodes[child].state, h >> 32);
    }
  }
}

TEST(Interning, HashConsesChainsAndChildren) {
  auto obj = build_lalr<1>(two_states());
  auto& t = obj->tables;
  Memos<1>& m = t.memos.unguarded();
  struct Step {
    const char* name;
    std::vector<std::uint32_t> chain;  // empty: intern_node(parent, state) instead
    std::int64_t parent;
    std::uint32_t state;
    std::uint32_t kidx;
    std::size_t count;
  };
  // Indices follow first sight: 5 is node 0, 7 on it node 1, 3 and 4 on that nodes 2 and 3, the
  // out-of-table root node 4, 0 under node 0 node 5, 0 under node 4 node 6; repeats only look up,
  // so the count stays.
  const Step steps[] = {
      {"new root", {5}, 0, 0, 0, 1},
      {"same root", {5}, 0, 0, 0, 1},
      {"child of it", {5, 7}, 0, 0, 1, 2},
      {"the same child by node", {}, 0, 7, 1, 2},
      {"the root by node", {}, -1, 5, 0, 2},
      {"shared prefix", {5, 7, 3}, 0, 0, 2, 3},
      {"another top on it", {5, 7, 4}, 0, 0, 3, 4},
      {"a state past every table", {0xFFFFFFFFu}, 0, 0, 4, 5},
      // Siblings in turn: each move of a node's child hint must still find the right child.
      {"back to the first top", {5, 7, 3}, 0, 0, 2, 5},
      {"the second top again", {5, 7, 4}, 0, 0, 3, 5},
      {"state 0 under a hint for state 0's sibling", {5, 0}, 0, 0, 5, 6},
      {"state 0 again", {5, 0}, 0, 0, 5, 6},
      {"and its sibling", {5, 7}, 0, 0, 1, 6},
      {"a child by node", {}, 4, 0, 6, 7},
      {"the same by chain", {0xFFFFFFFFu, 0}, 0, 0, 6, 7},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const std::uint32_t k =
        s.chain.empty() ? intern_node(m, t, s.parent, s.state) : intern_chain(m, t, s.chain);
    EXPECT_EQ(k, s.kidx);
    EXPECT_EQ(m.nodes.size(), s.count);
    if (!s.chain.empty()) {
      EXPECT_EQ(chain_of(m, k), s.chain);
    }
  }
  // Interning only allocates memo slots: no node gets an end-of-input answer or an allowed mask.
  for (std::uint8_t e : m.eos) EXPECT_EQ(e, kEosUnknown);
  for (const auto& cell : m.allowed) EXPECT_FALSE(cell.known);
  expect_consistent(m);
}

TEST(Interning, ForeignFlagFollowsTheChain) {
  auto obj = build_lalr<1>(two_states());
  auto& t = obj->tables;
  Memos<1>& m = t.memos.unguarded();
  struct Case {
    const char* name;
    std::vector<std::uint32_t> chain;
    bool foreign;
  };
  // A node is foreign when any state from its root to it is 2 or more; the flag follows each
  // node's own chain, so the prefix {0, 1} of {0, 1, 2} stays clear.
  const Case cases[] = {
      {"in range", {0, 1, 0}, false},
      {"foreign top", {0, 1, 2}, true},
      {"foreign root, in-range top", {9, 0, 1}, true},
      {"foreign middle", {0, 2, 1}, true},
      {"the in-range prefix of a foreign chain", {0, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.foreign[intern_chain(m, t, c.chain)], c.foreign ? 1 : 0);
  }
}

TEST(Interning, NodeLimitRefusesAndLeavesTheMemosConsistent) {
  auto obj = build_lalr<1>(two_states());
  auto& t = obj->tables;
  Memos<1>& m = t.memos.unguarded();
  // With a limit of 2, the root (-1, 0) and its child (0, 1) fit, so a third new pair must throw.
  ASSERT_EQ(intern_node_limited(m, t, -1, 0, 2), 0u);
  ASSERT_EQ(intern_node_limited(m, t, 0, 1, 2), 1u);
  try {
    intern_node_limited(m, t, 1, 0, 2);
    FAIL() << "a third node was interned past the limit";
  } catch (const KernelError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kValue);
    EXPECT_EQ(e.text, kNodeLimitText);
  }
  EXPECT_EQ(m.nodes.size(), 2u);
  expect_consistent(m);
  // Known pairs are still found at the limit; nothing new is.
  EXPECT_EQ(intern_node_limited(m, t, 0, 1, 2), 1u);
  EXPECT_THROW(intern_node_limited(m, t, -1, 1, 2), KernelError);
  EXPECT_EQ(intern_node(m, t, 1, 0), 2u);  // the real limit is far away
  expect_consistent(m);
}

TEST(Interning, ResetStartsANewGenerationAndKeepsTheEntries) {
  auto obj = build_lalr<1>(two_states());
  auto& t = obj->tables;
  t.entry_store.unguarded().ci_bytes.push_back(Bytes("\x01\x00\x00\x00", 4));
  // Each round sees the generation equal to the resets so far and empty memos, and interns {1, 0}
  // as root 0 and child 1; the reset clears the memos but must leave the entry store's one entry.
  for (std::uint64_t gen = 0; gen < 3; ++gen) {
    t.memos.run([&](Memos<1>& m) {
      EXPECT_EQ(m.gen, gen);
      EXPECT_TRUE(m.nodes.empty() && m.intern.empty() && m.advance.empty() && m.foreign.empty());
      EXPECT_EQ(intern_chain(m, t, std::vector<std::uint32_t>{1, 0}), 1u);
      m.advance.emplace(pair_key(1, 0), 1);
    });
    reset_interning(t.memos);
  }
  EXPECT_EQ(t.entry_store.unguarded().ci_bytes.size(), 1u);
}

// Interning from several threads under the memos mutex gives every chain one node, the same
// chain a sequential run gives it.
TEST(Interning, ThreadsShareOneNodePerChain) {
  auto obj = build_lalr<1>(two_states());
  auto& t = obj->tables;
  // The fixed seed gives the same 300 chains each run, of length 1 to 6 over states 0 to 2, so
  // foreign nodes are mixed in.
  std::mt19937 rng(7);
  std::vector<std::vector<std::uint32_t>> chains(300);
  for (auto& c : chains) {
    c.resize(1 + rng() % 6);
    for (auto& s : c) s = rng() % 3;
  }
  constexpr int kThreads = 4;
  std::vector<std::vector<std::uint32_t>> got(kThreads, std::vector<std::uint32_t>(chains.size()));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      std::vector<std::size_t> order(chains.size());
      for (std::size_t j = 0; j < order.size(); ++j) order[j] = j;
      std::shuffle(order.begin(), order.end(), std::mt19937(i));  // a different order each
      for (std::size_t c : order)
        got[i][c] = t.memos.run([&](Memos<1>& m) { return intern_chain(m, t, chains[c]); });
    });
  for (auto& th : threads) th.join();

  Memos<1>& m = t.memos.unguarded();
  expect_consistent(m);
  for (std::size_t c = 0; c < chains.size(); ++c) {
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(got[i][c], got[0][c]);
    EXPECT_EQ(chain_of(m, got[0][c]), chains[c]);
  }
  // The node count depends only on the set of distinct prefixes, so a fresh Memos filled in one
  // order must reach the same size.
  Memos<1> sequential;
  for (const auto& c : chains) intern_chain(sequential, t, c);
  EXPECT_EQ(m.nodes.size(), sequential.nodes.size());
}

}  // namespace
}  // namespace tolm
