// walk_auto_test.cc: the walk driver: sliced walk and slice proof, proof cache and counters,
// merge_slice_ids, and the parallel branch against the sequential walk.
#include "walk/walk_auto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "scanner/walker_tables.h"
#include "test_support.h"
#include "walk/walk_pool.h"
#include "walk/walk_result.h"
#include "walk/walk_sequential.h"

namespace tolm {
namespace {

using test_support::build_sorted_trie;
using test_support::terms;
using test_support::Widths;

template <int W>
struct Dfa {
  DenseScanner<W> d;
  std::int32_t add(TermSet<W> cand, TermSet<W> live) {
    auto s = static_cast<std::int32_t>(d.accept.size());
    d.accept.push_back(cand.empty() ? -1 : 0);
    d.accepts_all.push_back(cand);
    d.live.push_back(live);
    d.trans.resize(d.trans.size() + 256, -1);
    return s;
  }
  void edges(std::int32_t from, std::string_view bytes, std::int32_t to) {
    for (char c : bytes) d.trans[from * 256 + static_cast<unsigned char>(c)] = to;
  }
};

// STR ('"' (letters | ' ')* '"'), ID (letters), WS (spaces, ignored). Slice class: letters.
// Terminal numbers at the top of the width, so every word takes part.
template <int W>
struct StringLexer {
  static constexpr std::uint32_t kStr = 64 * W - 1, kId = 64 * W - 2, kWs = W == 1 ? 0 : 64;
  static constexpr const char* kLetters = "abcdefghijklmnopqrstuvwxyz";
  Dfa<W> dfa;
  std::int32_t s0, sin, send, sid, sws;
  std::map<Bytes, std::uint32_t> tokens = {
      {"ab", 0}, {"c", 1},   {"ba", 2}, {"abc", 3},                          // letters only
      {"\"", 4}, {"a\"", 5}, {" ", 6},  {"\"x", 7}, {"b c", 8}, {" a", 9}};  // the rest

  StringLexer() {
    s0 = dfa.add({}, terms<W>({kStr, kId, kWs}));
    sin = dfa.add({}, terms<W>({kStr}));
    send = dfa.add(terms<W>({kStr}), terms<W>({kStr}));
    sid = dfa.add(terms<W>({kId}), terms<W>({kId}));
    sws = dfa.add(terms<W>({kWs}), terms<W>({kWs}));
    dfa.edges(s0, "\"", sin);
    dfa.edges(sin, kLetters, sin);
    dfa.edges(sin, " ", sin);
    dfa.edges(sin, "\"", send);
    dfa.edges(s0, kLetters, sid);
    dfa.edges(sid, kLetters, sid);
    dfa.edges(s0, " ", sws);
    dfa.edges(sws, " ", sws);
  }

  std::unique_ptr<WalkerTables<W>> tables(bool with_slices) const {
    auto t = std::make_unique<WalkerTables<W>>();
    t->dense = dfa.d;
    t->dfa_start = s0;
    t->ignored_mask = terms<W>({kWs});
    t->nodes = build_sorted_trie(tokens);
    if (with_slices) {
      SliceTables sl;
      for (const char* p = kLetters; *p; ++p)
        sl.class_bytes.push_back(static_cast<std::uint8_t>(*p));
      std::map<Bytes, std::uint32_t> rest;
      for (const auto& [bytes, id] : tokens) {
        if (bytes.find_first_not_of(kLetters) == Bytes::npos) {
          sl.ids.push_back(id);
        } else {
          rest.emplace(bytes, id);
        }
      }
      std::sort(sl.ids.begin(), sl.ids.end());
      sl.rest_nodes = build_sorted_trie(rest);
      t->slices = std::move(sl);
    }
    return t;
  }
};

template <class T>
class WalkAutoTest : public ::testing::Test {};
TYPED_TEST_SUITE(WalkAutoTest, Widths);

TYPED_TEST(WalkAutoTest, SlicedWalkEqualsTheFullWalkAndCountsOnce) {
  constexpr int W = TypeParam::value;
  using L = StringLexer<W>;
  L lx;
  auto t = lx.tables(true);
  auto plain = lx.tables(false);
  const auto a_mask = terms<W>({L::kStr});
  const WalkResult want = walk_sequential<W>(*plain, plain->nodes, "\"ab", a_mask);
  ASSERT_FALSE(want.groups.empty());

  EXPECT_EQ(walk_auto<W>(*t, "\"ab", a_mask), want);
  EXPECT_EQ(t->sliced_walks.load(), 1u);
  EXPECT_EQ(t->fallback_walks.load(), 0u);
  EXPECT_EQ(t->proof_cache.map.size(), 1u);
  // The second walk is served from the cache and counts again.
  EXPECT_EQ(walk_auto<W>(*t, "\"ab", a_mask), want);
  EXPECT_EQ(t->sliced_walks.load(), 2u);
  EXPECT_EQ(t->proof_cache.map.size(), 1u);
  const ProofKey<W> key{lx.sin, 0, a_mask.words};
  ASSERT_NE(t->proof_cache.map.find(key), nullptr);
  EXPECT_TRUE(*t->proof_cache.map.find(key));
}

TYPED_TEST(WalkAutoTest, FailedProofFallsBackToTheFullWalk) {
  constexpr int W = TypeParam::value;
  using L = StringLexer<W>;
  L lx;
  auto t = lx.tables(true);
  auto plain = lx.tables(false);
  // From the start state a letter reaches ID, which {STR} | {WS} does not admit.
  const auto a_mask = terms<W>({L::kStr});
  EXPECT_EQ(walk_auto<W>(*t, "", a_mask), walk_sequential<W>(*plain, plain->nodes, "", a_mask));
  EXPECT_EQ(t->sliced_walks.load(), 0u);
  EXPECT_EQ(t->fallback_walks.load(), 1u);
  const ProofKey<W> key{lx.s0, 0, a_mask.words};
  ASSERT_NE(t->proof_cache.map.find(key), nullptr);
  EXPECT_FALSE(*t->proof_cache.map.find(key));
}

TEST(WalkAuto, WithoutSlicesNoCacheNoCounters) {
  StringLexer<1> lx;
  auto t = lx.tables(false);
  const auto a_mask = terms<1>({StringLexer<1>::kStr});
  EXPECT_EQ(walk_auto<1>(*t, "\"ab", a_mask), walk_sequential<1>(*t, t->nodes, "\"ab", a_mask));
  EXPECT_EQ(t->sliced_walks.load(), 0u);
  EXPECT_EQ(t->fallback_walks.load(), 0u);
  EXPECT_TRUE(t->proof_cache.map.empty());
}

TEST(WalkAuto, DeadRemainderIsBadInputAndCountsNothing) {
  StringLexer<1> lx;
  auto t = lx.tables(true);
  // '"' '"' 'a' kills the scanner on the third byte.
  try {
    walk_auto<1>(*t, "\"\"a", terms<1>({0}));
    ADD_FAILURE() << "no error";
  } catch (const KernelError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kValue);
    EXPECT_EQ(e.text, "remainder dies in the lexer at byte 2");
  }
  EXPECT_EQ(t->sliced_walks.load() + t->fallback_walks.load(), 0u);
  EXPECT_TRUE(t->proof_cache.map.empty());
  // Still usable: the next walk is counted once and gives the full walk's result.
  const auto a_mask = terms<1>({StringLexer<1>::kStr});
  EXPECT_EQ(walk_auto<1>(*t, "\"ab", a_mask), walk_sequential<1>(*t, t->nodes, "\"ab", a_mask));
  EXPECT_EQ(t->sliced_walks.load() + t->fallback_walks.load(), 1u);
}

TEST(SliceProof, EmptyClassTestsTheStartStateAlone) {
  StringLexer<1> lx;
  auto t = lx.tables(true);
  t->slices->class_bytes.clear();
  using L = StringLexer<1>;
  EXPECT_TRUE(slice_proof<1>(*t, lx.s0, terms<1>({L::kId})));
  EXPECT_FALSE(slice_proof<1>(*t, lx.sin, terms<1>({L::kId})));
  EXPECT_TRUE(slice_proof<1>(*t, lx.sin, terms<1>({L::kStr})));
}

TEST(SliceProof, DeadStepFailsIt) {
  StringLexer<1> lx;
  auto t = lx.tables(true);
  t->slices->class_bytes.push_back('0');  // no state takes a digit
  EXPECT_FALSE(slice_proof<1>(*t, lx.sin, terms<1>({StringLexer<1>::kStr})));
}

TEST(SliceProof, LiveLexiconTerminalFailsItEvenWhenNotAllowed) {
  StringLexer<1> lx;
  auto t = lx.tables(true);
  using L = StringLexer<1>;
  ASSERT_TRUE(slice_proof<1>(*t, lx.sin, terms<1>({L::kStr})));
  t->lexicon.emplace();
  t->lexicon->insert(L::kId, {"x"});
  t->lexicon_terms = terms<1>({L::kId});
  EXPECT_TRUE(slice_proof<1>(*t, lx.sin, terms<1>({L::kStr})));  // ID is not live in a string
  t->lexicon->insert(L::kStr, {"\"a\""});
  t->lexicon_terms = terms<1>({L::kId, L::kStr});
  EXPECT_FALSE(slice_proof<1>(*t, lx.sin, terms<1>({L::kStr})));
}

// A chain s0 -a-> s1 -a-> ... -a-> s(k-1) -a-> s(k-1): k distinct states from s0.
std::unique_ptr<WalkerTables<1>> chain(int k) {
  Dfa<1> dfa;
  for (int i = 0; i < k; ++i) dfa.add({}, terms<1>({0}));
  for (int i = 0; i < k; ++i) dfa.edges(i, "a", i + 1 < k ? i + 1 : i);
  auto t = std::make_unique<WalkerTables<1>>();
  t->dense = dfa.d;
  t->slices.emplace();
  t->slices->class_bytes = {'a'};
  return t;
}

TEST(SliceProof, SixtyFourStatesHoldSixtyFiveFail) {
  EXPECT_TRUE(slice_proof<1>(*chain(63), 0, terms<1>({0})));
  EXPECT_TRUE(slice_proof<1>(*chain(64), 0, terms<1>({0})));
  EXPECT_FALSE(slice_proof<1>(*chain(65), 0, terms<1>({0})));
  // Started one state in, the 65-chain reaches only 64.
  EXPECT_TRUE(slice_proof<1>(*chain(65), 1, terms<1>({0})));
}

TEST(ProofCache, FullCacheIsEmptiedBeforeTheNextInsert) {
  StringLexer<1> lx;
  auto t = lx.tables(true);
  const auto a_mask = terms<1>({StringLexer<1>::kStr});
  auto fill = [&](std::size_t n) {
    t->proof_cache.map.clear();
    for (std::size_t i = 0; i < n; ++i)
      t->proof_cache.map.put(ProofKey<1>{static_cast<std::int32_t>(1000 + i), 0, {0}}, false);
  };
  fill(kProofCacheClearAt - 1);
  walk_auto<1>(*t, "\"ab", a_mask);
  EXPECT_EQ(t->proof_cache.map.size(), kProofCacheClearAt);
  // 8192 entries: a new key (the state after a closed string) empties the cache first and
  // leaves it with that one entry.
  walk_auto<1>(*t, "\"ab\"", a_mask);
  EXPECT_EQ(t->proof_cache.map.size(), 1u);
  EXPECT_EQ(t->fallback_walks.load(), 1u);
  // A hit in a full cache inserts nothing and clears nothing.
  fill(kProofCacheClearAt - 1);
  t->proof_cache.map.put(ProofKey<1>{lx.sin, 0, a_mask.words}, true);
  walk_auto<1>(*t, "\"ab", a_mask);
  EXPECT_EQ(t->proof_cache.map.size(), kProofCacheClearAt);
  EXPECT_EQ(t->sliced_walks.load(), 2u);
}

TEST(ProofCache, KeyHoldsTheMaskNotTheAdmissibleSet) {
  StringLexer<1> lx;
  auto t = lx.tables(true);
  using L = StringLexer<1>;
  // {STR} and {STR, WS} have the same admissible set but are two keys.
  walk_auto<1>(*t, "\"ab", terms<1>({L::kStr}));
  walk_auto<1>(*t, "\"ab", terms<1>({L::kStr, L::kWs}));
  EXPECT_EQ(t->proof_cache.map.size(), 2u);
  EXPECT_EQ(t->sliced_walks.load(), 2u);
}

TEST(MergeSliceIds, AscendingMergeKeepsDuplicates) {
  using V = std::vector<std::uint32_t>;
  EXPECT_EQ(merge_slice_ids({}, {}), V{});
  EXPECT_EQ(merge_slice_ids({1, 5}, {}), (V{1, 5}));
  EXPECT_EQ(merge_slice_ids({}, {2, 3}), (V{2, 3}));
  EXPECT_EQ(merge_slice_ids({1, 4, 4, 9}, {0, 4, 5, 10, 11}), (V{0, 1, 4, 4, 4, 5, 9, 10, 11}));
  EXPECT_EQ(merge_slice_ids({7}, {0xFFFFFFFFu}), (V{7, 0xFFFFFFFFu}));
}

// ---------------------------------------------------------------------------------------------
// The parallel branch

// A trie of many top-level subtrees over the string lexer's bytes.
std::unique_ptr<WalkerTables<1>> wide_walker(std::size_t n_tokens) {
  StringLexer<1> lx;
  lx.tokens.clear();
  const Bytes alphabet = "ab\" x";
  std::uint32_t id = 0;
  for (std::size_t i = 0; lx.tokens.size() < n_tokens; ++i) {
    Bytes s;
    for (std::size_t v = i + 1; v; v /= alphabet.size()) s.push_back(alphabet[v % alphabet.size()]);
    lx.tokens.emplace(s, id++ * 7 % 1009);
  }
  return lx.tables(false);
}

TEST(WalkAutoParallel, PoolWalkEqualsSequential) {
  auto t = wide_walker(3000);
  ASSERT_GT(t->nodes.size(), 2000u);
  const auto before = walk_pool_cache_info_for_testing().pools_built;
  for (std::uint64_t par_min : {0, 1, 64, 512}) {
    const WalkSettings settings{.threads = 3, .par_min = par_min};
    for (const char* rem : {"", "\"a", " "}) {
      SCOPED_TRACE(std::to_string(par_min) + " / " + rem);
      for (auto a_mask : {terms<1>({StringLexer<1>::kStr}), terms<1>({0, 62, 63}), TermSet<1>{}})
        EXPECT_EQ(walk_auto<1>(*t, rem, a_mask, settings),
                  walk_sequential<1>(*t, t->nodes, rem, a_mask));
    }
  }
  const PoolCacheInfo info = walk_pool_cache_info_for_testing();
  if (std::thread::hardware_concurrency() >= 2) {
    EXPECT_TRUE(info.has_pool);
    EXPECT_GE(info.pools_built, before + 1);
  }
}

TEST(WalkAutoParallel, SettingsThatKeepTheWalkSequentialBuildNoPool) {
  auto t = wide_walker(200);
  const auto before = walk_pool_cache_info_for_testing().pools_built;
  const auto a_mask = terms<1>({StringLexer<1>::kStr});
  const WalkResult want = walk_sequential<1>(*t, t->nodes, "\"a", a_mask);
  for (std::uint64_t threads : {0, 1}) {
    EXPECT_EQ(walk_auto<1>(*t, "\"a", a_mask, WalkSettings{.threads = threads, .par_min = 1}), want)
        << threads;
  }
  EXPECT_EQ(walk_auto<1>(*t, "\"a", a_mask), want) << "the defaults";
  // 7: a count no pool of this test has.
  EXPECT_EQ(
      walk_auto<1>(*t, "\"a", a_mask, WalkSettings{.threads = 7, .par_min = t->nodes.size() + 1}),
      want);
  EXPECT_EQ(walk_pool_cache_info_for_testing().pools_built, before);
}

TEST(WalkAutoParallel, ChunkFailureReachesTheCaller) {
  // Two top-level subtrees; the first holds a nested node of subtree size 0.
  StringLexer<1> lx;
  auto t = lx.tables(false);
  t->nodes = {TrieNode{'a'} | (TrieNode{1} << 8) | (TrieNode{2} << 32), TrieNode{'b'},
              TrieNode{'c'} | (TrieNode{3} << 8) | (TrieNode{1} << 32)};
  const WalkSettings settings{.threads = 3, .par_min = 1};
  EXPECT_THROW(walk_auto<1>(*t, "", terms<1>({StringLexer<1>::kId}), settings), InternalFailure);
  // The pool stays usable.
  auto ok = wide_walker(500);
  const auto a_mask = terms<1>({StringLexer<1>::kId});
  EXPECT_EQ(walk_auto<1>(*ok, "", a_mask, settings),
            walk_sequential<1>(*ok, ok->nodes, "", a_mask));
}

// Many callers walk one walker in parallel mode at once while the requested worker count
// changes under them, so pools are replaced while other walks still hold the old ones.
// This is the case ThreadSanitizer is here for.
TEST(WalkAutoParallel, ConcurrentCallersWhilePoolsAreReplaced) {
  auto t = wide_walker(2000);
  const auto a_mask = terms<1>({StringLexer<1>::kStr, StringLexer<1>::kId});
  const WalkResult want = walk_sequential<1>(*t, t->nodes, "", a_mask);
  const WalkSettings settings{.threads = 3, .par_min = 16};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < 6; ++k) {
    callers.emplace_back([&] {
      for (int i = 0; i < 40; ++i)
        if (!(walk_auto<1>(*t, "", a_mask, settings) == want)) mismatches.fetch_add(1);
    });
  }
  // The count also changes through the pool cache directly: each request for 2 or 4
  // replaces the callers' pool of 3, and their next walk replaces it back.
  for (int i = 0; i < 40; ++i) walk_pool(i % 2 ? 2 : 4);
  for (auto& c : callers) c.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace tolm
