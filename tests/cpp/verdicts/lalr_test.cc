#include "verdicts/lalr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "test_support.h"
#include "verdicts/interning.h"
#include "verdicts/lalr_support.h"

namespace tolm {
namespace {

using test_support::accept;
using test_support::Act;
using test_support::build_lalr;
using test_support::HandLalr;
using test_support::reduce;
using test_support::shift;
using test_support::terms;

template <class WidthT>
class LalrWidthTest : public ::testing::Test {};
TYPED_TEST_SUITE(LalrWidthTest, test_support::Widths);

// One state over 64 * W terminals that shifts (or accepts) the terminals at the word edges;
// end_id, the last terminal, shifts too and still stays out of the mask.
TYPED_TEST(LalrWidthTest, AllowedTerminalsAtWordEdges) {
  constexpr int W = TypeParam::value;
  HandLalr hand;
  hand.n_terminals = 64 * W;
  hand.end_id = 64 * W - 1;
  hand.action.assign(1, std::vector<Act>(hand.n_terminals));
  hand.gotos = {{-1}};
  std::vector<std::uint32_t> edges;
  for (std::uint32_t e : {0u, 1u, 63u, 64u, 127u, 128u, 255u, 256u, 510u, 511u})
    if (e < hand.n_terminals) {
      hand.action[0][e] = e == 1 ? accept() : shift(0);
      if (e != hand.end_id) edges.push_back(e);
    }
  auto obj = build_lalr<W>(hand);
  auto& t = obj->tables;
  Memos<W>& m = t.memos.unguarded();
  const std::uint32_t k = intern_chain(m, t, std::vector<std::uint32_t>{0});
  TermSet<W> want;
  for (std::uint32_t e : edges) want.set(e);
  EXPECT_EQ(allowed_terminals(m, t, k), want);
  EXPECT_TRUE(m.allowed[k].known);
  EXPECT_TRUE(end_of_input_ok(m, t, k));
  for (std::uint32_t e : edges) EXPECT_TRUE(lalr_advance(m, t, k, e).has_value()) << e;
}

// At [0, 1]: terminal 0 reduces A -> x (pop 1), goto A from 0 is 1 again: a unit cycle.
// Terminal 1 (end_id) is accepted at state 1.
HandLalr cycle() {
  HandLalr s;
  s.action = {{shift(1), {}}, {reduce(0), accept()}};
  s.gotos = {{1}, {-1}};
  s.prods = {{2, 1}};
  return s;
}

TEST(Lalr, MemosAreTrustedOnceKnownAndTheTopBitMeansUnknown) {
  auto obj = build_lalr<1>(cycle());
  auto& t = obj->tables;
  Memos<1>& m = t.memos.unguarded();
  const std::uint32_t k = intern_chain(m, t, std::vector<std::uint32_t>{0, 1});
  struct Case {
    const char* name;
    std::uint8_t stored;
    bool answer;
    std::uint8_t after;
  };
  const Case cases[] = {
      {"unknown", kEosUnknown, true, 1},
      {"top bit set", 0x80, true, 1},
      {"another top-bit value", 0xFE, true, 1},
      {"known false", 0, false, 0},
      {"known true", 1, true, 1},
      {"a low value other than 1", 2, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m.eos[k] = c.stored;
    EXPECT_EQ(end_of_input_ok(m, t, k), c.answer);
    EXPECT_EQ(m.eos[k], c.after);
  }
  EXPECT_TRUE(allowed_terminals(m, t, k).empty());  // the cycle hits the reduction cap
  m.allowed[k].mask = terms<1>({5});
  EXPECT_EQ(allowed_terminals(m, t, k), terms<1>({5}));
  m.allowed[k].known = false;
  EXPECT_TRUE(allowed_terminals(m, t, k).empty());
  EXPECT_EQ(m.nodes.size(), 2u);  // viability interns nothing
}

TEST(Lalr, AdvanceMemoHoldsTheNodeReachedOrMinusOne) {
  auto obj = build_lalr<1>(cycle());
  auto& t = obj->tables;
  Memos<1>& m = t.memos.unguarded();
  const std::uint32_t root = intern_chain(m, t, std::vector<std::uint32_t>{0});
  const std::uint32_t top = intern_chain(m, t, std::vector<std::uint32_t>{0, 1});
  EXPECT_EQ(advance_memoized(m, t, root, 0), std::int64_t{top});
  EXPECT_EQ(advance_memoized(m, t, root, 1), -1);
  EXPECT_EQ(advance_memoized(m, t, top, 0), -1);                 // the cycle
  EXPECT_EQ(advance_memoized(m, t, top, 1), std::int64_t{top});  // ACCEPT: the node itself
  EXPECT_EQ(m.advance.size(), 4u);
  EXPECT_EQ(m.advance.at(pair_key(root, 0)), std::int64_t{top});
  m.advance[pair_key(root, 0)] = 77;  // a hit is returned as stored, without advancing
  EXPECT_EQ(advance_memoized(m, t, root, 0), 77);
}

// Random tables, every chain of up to three states: the viability test and the advance are two
// implementations of one loop, so they must agree everywhere, cycles and caps included, and the
// advance's pops and frames must describe the chain of the node it reaches.
TEST(Lalr, ViabilityAgreesWithAdvanceOnRandomTables) {
  constexpr std::uint32_t kStates = 5, kTerms = 3, kNts = 2;
  std::mt19937 rng(2024);
  for (int table = 0; table < 25; ++table) {
    SCOPED_TRACE(table);
    HandLalr hand;
    hand.n_terminals = kTerms;
    hand.end_id = 2;
    hand.n_nts = kNts;
    for (int p = 0; p < 4; ++p)
      hand.prods.push_back({kTerms + static_cast<std::uint32_t>(rng() % kNts),
                            static_cast<std::uint32_t>(rng() % 4)});
    hand.action.resize(kStates);
    hand.gotos.resize(kStates);
    for (std::uint32_t s = 0; s < kStates; ++s) {
      for (std::uint32_t x = 0; x < kTerms; ++x) {
        switch (rng() % 5) {
          case 0: hand.action[s].push_back({}); break;
          case 1: hand.action[s].push_back(shift(rng() % kStates)); break;
          case 2: hand.action[s].push_back(accept()); break;
          case 3: hand.action[s].push_back({static_cast<ActionKind>(9), 0}); break;
          default: hand.action[s].push_back(reduce(rng() % 4)); break;
        }
      }
      for (std::uint32_t a = 0; a < kNts; ++a)
        hand.gotos[s].push_back(static_cast<std::int32_t>(rng() % (kStates + 2)) - 2);
    }
    auto obj = build_lalr<1>(hand);
    auto& t = obj->tables;
    Memos<1>& m = t.memos.unguarded();

    std::vector<std::vector<std::uint32_t>> chains;
    for (std::uint32_t a = 0; a < kStates; ++a) {
      chains.push_back({a});
      for (std::uint32_t b = 0; b < kStates; ++b) {
        chains.push_back({a, b});
        for (std::uint32_t c = 0; c < kStates; ++c) chains.push_back({a, b, c});
      }
    }
    for (const auto& chain : chains) {
      const std::uint32_t k = intern_chain(m, t, chain);
      const TermSet<1> allowed = allowed_terminals(m, t, k);
      const bool eos = end_of_input_ok(m, t, k);
      for (std::uint32_t x = 0; x < kTerms; ++x) {
        const bool viable = terminal_viable(m, t, k, x);
        EXPECT_EQ(allowed.has(x), viable && x != hand.end_id);
        if (x == hand.end_id) {
          EXPECT_EQ(eos, viable);
        }
        const auto r = lalr_advance(m, t, k, x);
        ASSERT_EQ(r.has_value(), viable);
        EXPECT_EQ(advance_memoized(m, t, k, x), r ? std::int64_t{r->kidx} : -1);
        if (!r) continue;
        ASSERT_LT(r->pops, chain.size());
        std::vector<std::uint32_t> expect(chain.begin(), chain.end() - r->pops);
        for (const AdvanceFrame& f : r->frames) expect.push_back(f.state);
        std::vector<std::uint32_t> reached;
        for (std::int64_t n = r->kidx; n >= 0; n = m.nodes[n].parent)
          reached.push_back(m.nodes[n].state);
        std::reverse(reached.begin(), reached.end());
        EXPECT_EQ(reached, expect);
        // Gotos carry their lhs; only the last frame may be the shift's, carrying t.
        for (std::size_t i = 0; i < r->frames.size(); ++i) {
          const bool last = i + 1 == r->frames.size();
          EXPECT_TRUE(r->frames[i].sym >= kTerms || (last && r->frames[i].sym == x));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolm
