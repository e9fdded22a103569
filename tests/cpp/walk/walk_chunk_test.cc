// walk_chunk_test.cc: plan_chunks, and walk_chunk + merge_chunk_results against walk_sequential
// over every way of cutting random tries into ranges of top-level subtrees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "scanner/walker_tables.h"
#include "test_support.h"
#include "walk/walk_result.h"
#include "walk/walk_sequential.h"

#include "scanner/build_walker.h"

namespace tolm {
namespace {

using test_support::build_sorted_trie;
using test_support::Widths;

// A trie of one node per top-level subtree size given: the first node of each subtree carries
// the size, the rest are leaves below it (only sizes matter to plan_chunks).
std::vector<TrieNode> subtrees(const std::vector<std::uint64_t>& sizes) {
  // Each subtree becomes one head node followed by size − 1 leaves. The head's low byte is 'a' and
  // bits 32 and up hold the subtree size; each leaf claims size 1. For example, {3, 1} gives the
  // nodes a(3), b(1), b(1), a(1).
  std::vector<TrieNode> nodes;
  for (std::uint64_t size : sizes) {
    nodes.push_back(TrieNode{'a'} | (size << 32));
    for (std::uint64_t k = 1; k < size; ++k) nodes.push_back(TrieNode{'b'} | (TrieNode{1} << 32));
  }
  return nodes;
}

// A range can only close at a top-level boundary, so a single 50-node subtree stays one range even
// though the target is 1.
TEST(PlanChunks, OneSubtreeCoveringEverythingIsOneRange) {
  auto nodes = subtrees({50});
  EXPECT_EQ(plan_chunks(nodes, 1, 4), (std::vector<NodeRange>{{0, 50}}));
}

// An empty node vector gives an empty plan, whatever the thresholds.
TEST(PlanChunks, EmptyTrieHasNoRanges) { EXPECT_TRUE(plan_chunks({}, 4096, 4).empty()); }

TEST(PlanChunks, RangesCloseAtTheFirstBoundaryPastTheTarget) {
  // n = 100,000, P = 4096, 4 workers: target max(512, 100,000 / 32) = 3,125.
  std::vector<std::uint64_t> sizes;
  // A fixed seed makes the subtree sizes, and so the expected ranges, the same on every run.
  std::mt19937 rng(7);
  std::uint64_t n = 0;
  while (n < 100000) {
    // The last size is clamped so the sizes add up to exactly 100,000 nodes.
    std::uint64_t s = std::min<std::uint64_t>(1 + rng() % 900, 100000 - n);
    sizes.push_back(s);
    n += s;
  }
  auto nodes = subtrees(sizes);
  ASSERT_EQ(nodes.size(), 100000u);
  auto ranges = plan_chunks(nodes, 4096, 4);
  std::uint64_t at = 0;
  std::size_t next = 0;
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(ranges[r].lo, at);
    // Walk whole subtrees until the range holds 3,125 nodes or more.
    std::uint64_t i = at;
    while (i < 100000 && i - at < 3125) i += sizes[next++];
    // The range ends at the first subtree boundary at or past the target, not at the target
    // itself.
    EXPECT_EQ(ranges[r].hi, i);
    at = ranges[r].hi;
  }
  // The ranges are contiguous and together cover every node.
  EXPECT_EQ(at, 100000u);
  // 100,000 nodes against a target of 3,125 must give more than one range.
  EXPECT_GE(ranges.size(), 2u);
}

TEST(PlanChunks, TargetZeroCountsAsOneSoEverySubtreeIsARange) {
  // P = 1 (TOLM_WALK_PAR_MIN 0 is passed as 1), n = 10, 2 workers: max(0, 10 / 16) = 0 -> 1.
  auto nodes = subtrees({3, 1, 4, 2});
  const std::vector<NodeRange> want{{0, 3}, {3, 4}, {4, 8}, {8, 10}};
  EXPECT_EQ(plan_chunks(nodes, 1, 2), want);
  // A par_min of 0 is read as 1 and gives the same plan.
  EXPECT_EQ(plan_chunks(nodes, 0, 2), want);
  EXPECT_EQ(plan_chunks(nodes, 1, 0), (std::vector<NodeRange>{{0, 10}}));  // 10 / max(0, 1)
}

TEST(PlanChunks, LastRangeMayBeShortAndEndsAtTheSliceEnd) {
  // target max(16 / 8, 12 / 8) = 2
  auto nodes = subtrees({2, 1, 1, 1, 1});
  // Five subtrees of sizes 2,1,1,1,1: the first range is the 2-node subtree, each later range
  // takes two 1-node subtrees, so the ranges are [0,2), [2,4), [4,6).
  EXPECT_EQ(plan_chunks(nodes, 16, 1), (std::vector<NodeRange>{{0, 2}, {2, 4}, {4, 6}}));
  auto short_last = subtrees({2, 1, 1, 1});
  // With one 1-node subtree fewer, the last range holds a single node and is not padded.
  EXPECT_EQ(plan_chunks(short_last, 16, 1), (std::vector<NodeRange>{{0, 2}, {2, 4}, {4, 5}}));
  // A top-level subtree claiming more nodes than exist ends the last range at n.
  auto overrun = subtrees({2, 3});
  // Keeps the low 32 bits of node 2, the second subtree's head, and sets its claimed size to 9.
  // That would reach node 11 of a 5-node trie, so the range is cut at 5.
  overrun[2] = (overrun[2] & 0xFFFFFFFF) | (TrieNode{9} << 32);
  EXPECT_EQ(plan_chunks(overrun, 1, 1), (std::vector<NodeRange>{{0, 2}, {2, 5}}));
}

// A size of 0 would never advance the boundary walk; plan_chunks throws InternalFailure instead.
TEST(PlanChunks, ZeroSubtreeSizeIsAnInternalFailure) {
  std::vector<TrieNode> nodes{TrieNode{'a'}};
  EXPECT_THROW(plan_chunks(nodes, 1, 1), InternalFailure);
}

// ---------------------------------------------------------------------------------------------
// Random walker inputs

template <int W>
struct RandomWalker {
  // The walker tables are owned here. Tests read them through a const reference but can still set
  // fields through this pointer.
  std::unique_ptr<WalkerTables<W>> t = std::make_unique<WalkerTables<W>>();
  Bytes remainder;
  TermSet<W> a_mask;

  explicit RandomWalker(std::mt19937& rng) {
    // Terminals at word edges of this width.
    std::vector<std::uint32_t> pool;
    // Keeps only terminal numbers that fit this width: at width 1 the pool is 0, 1, 2, 3 and 63.
    for (std::uint32_t x : {0u, 1u, 2u, 3u, 63u, 64u, 65u, 127u, 128u, 255u, 256u, 511u})
      if (x < 64 * W) pool.push_back(x);
    auto term = [&] { return pool[rng() % pool.size()]; };
    DenseScanner<W>& d = t->dense;
    // Each walker has 2 to 8 states.
    const int n = 2 + static_cast<int>(rng() % 7);
    for (int s = 0; s < n; ++s) {
      TermSet<W> cand;
      // State 0 never gets accepting terminals. Every other state gets up to three of them, with
      // probability one half.
      if (s > 0 && rng() % 2)
        for (int k = 0; k < 3; ++k)
          if (rng() % 2) cand.set(term());
      d.accept.push_back(cand.empty() ? -1 : 0);
      d.accepts_all.push_back(cand);
      // Live starts as the state's own accepts; the fixed-point loop below widens it.
      d.live.push_back(cand);
    }
    // Every byte starts out dead (-1). Only bytes 'a' to 'e' get transitions, each with chance
    // 2/3, to a random state, self-loops included.
    d.trans.assign(256 * n, -1);
    for (int s = 0; s < n; ++s)
      for (int b = 'a'; b <= 'e'; ++b)
        if (rng() % 3) d.trans[s * 256 + b] = static_cast<std::int32_t>(rng() % n);
    // Repeats until nothing changes: each state's live set takes in the live sets of all its
    // successors. At the end, live holds every terminal that state can reach.
    for (bool changed = true; changed;) {
      changed = false;
      for (int s = 0; s < n; ++s)
        for (int b = 'a'; b <= 'e'; ++b)
          if (std::int32_t to = d.trans[s * 256 + b];
              to >= 0 && !((d.live[s] | d.live[to]) == d.live[s]))
            d.live[s] = d.live[s] | d.live[to], changed = true;
    }
    for (int k = 0; k < 3; ++k) t->ignored_mask.set(term());
    for (int k = 0; k < 2; ++k) t->literal_mask.set(term());
    for (int k = 0; k < 5; ++k)
      if (rng() % 4) a_mask.set(term());
    // One walker in three gets a lexicon for one random terminal, and that terminal is marked in
    // lexicon_terms.
    if (rng() % 3 == 0) {
      t->lexicon.emplace();
      std::uint32_t x = term();
      t->lexicon->insert(x, {"ab", "a", "ba", "cc"});
      t->lexicon_terms.set(x);
    }
    std::map<Bytes, std::uint32_t> tokens;
    const std::size_t count = 1 + rng() % 150;
    // Tokens are distinct byte strings because they are map keys. Their ids are drawn from 0 to
    // 399, so two tokens can share an id.
    while (tokens.size() < count) {
      Bytes s(1 + rng() % 5, 'a');
      for (char& c : s) c = static_cast<char>('a' + rng() % 5);
      tokens.emplace(s, static_cast<std::uint32_t>(rng() % 400));
    }
    // Half the time the first token's id gets the aliases {7, 7, 3}, with the duplicate kept.
    if (rng() % 2) t->aliases[tokens.begin()->second] = {7, 7, 3};
    t->nodes = build_sorted_trie(tokens);
    // Builds a remainder of 0 to 3 bytes, taking only transitions that exist from the current
    // state, starting at state 0. The scanner therefore never dies on it; the loop stops early at
    // a state with no outgoing edge in 'a' to 'e'.
    for (std::int32_t s = 0, len = rng() % 4; len > 0; --len) {
      std::vector<char> ok;
      for (char b = 'a'; b <= 'e'; ++b)
        if (d.trans[s * 256 + static_cast<unsigned char>(b)] >= 0) ok.push_back(b);
      if (ok.empty()) break;
      char b = ok[rng() % ok.size()];
      remainder.push_back(b);
      s = d.trans[s * 256 + static_cast<unsigned char>(b)];
    }
  }
};

// Every top-level boundary of the trie.
std::vector<std::uint64_t> top_level_cuts(const std::vector<TrieNode>& nodes) {
  std::vector<std::uint64_t> cuts;
  // node_size steps over whole top-level subtrees. The cuts start at 0 and end with nodes.size().
  for (std::uint64_t i = 0; i < nodes.size(); i += node_size(nodes[i])) cuts.push_back(i);
  cuts.push_back(nodes.size());
  return cuts;
}

template <int W>
WalkResult chunked(const WalkerTables<W>& t, const std::vector<NodeRange>& ranges,
                   std::string_view remainder, const TermSet<W>& a_mask) {
  // The remainder is scanned once and the same ScanResult is passed to every chunk.
  const ScanResult scan = scan_remainder<W>(t, remainder);
  std::vector<ChunkResult> parts;
  for (const NodeRange& r : ranges)
    parts.push_back(walk_chunk<W>(t, r, remainder, a_mask, a_mask | t.ignored_mask, scan));
  return merge_chunk_results(std::move(parts));
}

template <class T>
class WalkChunkTest : public ::testing::Test {};
TYPED_TEST_SUITE(WalkChunkTest, Widths);

TYPED_TEST(WalkChunkTest, EveryChunkingMergesToTheSequentialResult) {
  constexpr int W = TypeParam::value;
  // Each width gets its own seed.
  std::mt19937 rng(1000 + W);
  int nontrivial = 0;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    RandomWalker<W> rw(rng);
    const WalkerTables<W>& t = *rw.t;
    const WalkResult want = walk_sequential<W>(t, t.nodes, rw.remainder, rw.a_mask);
    // Counts the rounds that produce several groups, so that the check after the loop can catch a
    // generator that only makes trivial cases.
    nontrivial += want.groups.size() > 1;
    // Plans of plan_chunks itself.
    for (std::uint64_t par_min : {0u, 1u, 8u, 64u, 4096u})
      for (std::uint64_t workers : {1u, 2u, 3u, 16u}) {
        auto ranges = plan_chunks(t.nodes, par_min, workers);
        ASSERT_EQ(chunked<W>(t, ranges, rw.remainder, rw.a_mask), want)
            << "par_min " << par_min << " workers " << workers;
      }
    // Random cuts at top-level boundaries.
    const auto cuts = top_level_cuts(t.nodes);
    for (int k = 0; k < 8; ++k) {
      std::vector<NodeRange> ranges;
      std::uint64_t lo = 0;
      // Each inner boundary closes a range with chance 1/3. The last boundary always closes one,
      // so the ranges cover the whole trie.
      for (std::size_t c = 1; c < cuts.size(); ++c)
        if (c + 1 == cuts.size() || rng() % 3 == 0) {
          ranges.push_back({lo, cuts[c]});
          lo = cuts[c];
        }
      ASSERT_EQ(chunked<W>(t, ranges, rw.remainder, rw.a_mask), want) << "cut " << k;
    }
    // The depth-indexed walk (what a built walker uses) against the frame-popping one.
    const std::vector<std::uint8_t> depth = node_depths(t.nodes, "trie");
    ASSERT_EQ(depth.size(), t.nodes.size());
    ASSERT_EQ(walk_sequential<W>(t, t.nodes, rw.remainder, rw.a_mask, depth), want);
    // Stored through rw.t because t is a const reference. From here on, the chunked walk uses the
    // depth-indexed path.
    rw.t->node_depth = depth;
    ASSERT_EQ(chunked<W>(t, plan_chunks(t.nodes, 0, 3), rw.remainder, rw.a_mask), want);
  }
  EXPECT_GT(nontrivial, 50) << "the generator must often give several groups";
}

TEST(WalkChunk, LaterChunksAppendToTheFirstChunksGroup) {
  // Two top-level subtrees whose CD tokens share a key: the merged group keeps the first
  // chunk's events and lists its ids first.
  auto t = std::make_unique<WalkerTables<1>>();
  DenseScanner<1>& d = t->dense;
  // s0 -x-> s1 (accepts term 0), s0 -y-> s2 (accepts term 0), s0 -+-> s3 (term 1)
  d.trans.assign(256 * 4, -1);
  // Row 0 of the table is state 0, so the byte alone is the index.
  d.trans['x'] = 1;
  d.trans['y'] = 2;
  d.trans['+'] = 3;
  // Four states. Only the first gets accept -1 and an empty accepts_all; states 1 and 2 accept
  // term 0, and state 3 accepts term 1.
  for (std::uint32_t term : {0u, 0u, 0u, 1u}) {
    TermSet<1> c;
    c.set(term);
    d.accept.push_back(d.accept.empty() ? -1 : 0);
    d.accepts_all.push_back(d.accept.size() == 1 ? TermSet<1>{} : c);
    d.live.push_back(c);
  }
  // State 0's live set, {0} from the loop, gains term 1, which is reachable through '+'.
  d.live[0].set(1);
  // "x+" and "y+" are two top-level subtrees of two nodes each, which is why the chunks below are
  // [0,2) and [2,4).
  t->nodes = build_sorted_trie({{"x+", 4}, {"y+", 2}});
  TermSet<1> a_mask;
  a_mask.set(0);
  WalkResult want = walk_sequential<1>(*t, t->nodes, "", a_mask);
  ASSERT_EQ(want.groups.size(), 1u);
  EXPECT_EQ(want.groups[0].segments, std::vector<Bytes>{"x"});
  EXPECT_EQ(want.groups[0].ids, (std::vector<std::uint32_t>{4, 2}));
  // Each chunk sees only one of the two tokens, yet merging must give the single group with ids in
  // the order 4, 2.
  EXPECT_EQ(chunked<1>(*t, {{0, 2}, {2, 4}}, "", a_mask), want);
}

TEST(WalkChunk, RangePastTheTrieIsAnInternalFailure) {
  auto t = std::make_unique<WalkerTables<1>>();
  t->dense.trans.assign(256, -1);
  t->dense.accept = {-1};
  t->dense.accepts_all = {TermSet<1>{}};
  t->dense.live = {TermSet<1>{}};
  t->nodes = build_sorted_trie({{"a", 0}});
  // hi is 2 on a one-node trie.
  EXPECT_THROW(walk_chunk<1>(*t, {0, 2}, "", {}, {}, ScanResult{}), InternalFailure);
  // lo is greater than hi.
  EXPECT_THROW(walk_chunk<1>(*t, {1, 0}, "", {}, {}, ScanResult{}), InternalFailure);
}

}  // namespace
}  // namespace tolm
