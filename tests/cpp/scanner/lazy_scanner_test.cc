#include "scanner/lazy_scanner.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/locks.h"
#include "scanner/lazy_payload.h"
#include "test_support.h"

namespace tolm {
namespace {

using test_support::Enc;

// ---------------------------------------------------------------------------------------------
// A model of the payload, its blobs, and a brute-force per-component simulation

struct DenseModel {
  std::uint32_t n_classes, n_states;
  std::vector<std::int32_t> trans;  // n_states * n_classes
  std::vector<std::uint8_t> accept, live;
};

struct NfaModel {
  std::uint32_t n_classes, n_states, final_state;
  std::vector<std::vector<std::uint32_t>> edges;  // per q * n_classes + c
  std::set<std::uint32_t> start, live;
  std::uint32_t n_words() const { return (n_states + 63) / 64; }
};

struct ComponentModel {
  bool nfa;
  DenseModel d;
  NfaModel n;
  std::uint32_t n_classes() const { return nfa ? n.n_classes : d.n_classes; }
};

struct Model {
  std::vector<std::uint16_t> gclass_of = std::vector<std::uint16_t>(256, 0);
  std::vector<ComponentModel> comps;
  std::vector<std::vector<std::uint16_t>> cmap;
};

std::vector<std::uint64_t> words_of(const std::set<std::uint32_t>& s, std::uint32_t n_words) {
  std::vector<std::uint64_t> w(n_words, 0);
  for (std::uint32_t q : s) w[q / 64] |= std::uint64_t{1} << (q % 64);
  return w;
}

Bytes blob_of(const ComponentModel& c) {
  Enc e;
  if (!c.nfa) {
    e.u8(0).u16(static_cast<std::uint16_t>(c.d.n_classes)).u32(c.d.n_states);
    for (auto t : c.d.trans) e.u32(static_cast<std::uint32_t>(t));
    for (auto a : c.d.accept) e.u8(a);
    for (auto l : c.d.live) e.u8(l);
    return e.b;
  }
  const NfaModel& n = c.n;
  e.u8(1)
      .u16(static_cast<std::uint16_t>(n.n_classes))
      .u32(n.n_states)
      .u32(n.final_state)
      .u32(n.n_words());
  for (auto w : words_of(n.live, n.n_words())) e.u64(w);
  for (auto w : words_of(n.start, n.n_words())) e.u64(w);
  std::uint32_t off = 0;
  e.u32(0);
  for (const auto& row : n.edges) e.u32(off += static_cast<std::uint32_t>(row.size()));
  for (const auto& row : n.edges)
    for (auto d : row) e.u32(d);
  return e.b;
}

LazyPayload payload_of(const Model& m) {
  std::vector<Bytes> blobs;
  for (const auto& c : m.comps) blobs.push_back(blob_of(c));
  return parse_lazy_payload(m.gclass_of, blobs, m.cmap, m.comps.size());
}

// Per component: nullopt once dead; else the dense state, or the NFA state set.
using CompSim = std::optional<std::set<std::uint32_t>>;
using Sim = std::vector<CompSim>;

Sim sim_start(const Model& m) {
  Sim s;
  for (const auto& c : m.comps) s.push_back(c.nfa ? c.n.start : std::set<std::uint32_t>{0});
  return s;
}

Sim sim_step(const Model& m, const Sim& s, std::uint8_t byte) {
  Sim out(s.size());
  const std::uint16_t g = m.gclass_of[byte];
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!s[i]) continue;
    const ComponentModel& c = m.comps[i];
    const std::uint32_t cc = m.cmap[i][g];
    std::set<std::uint32_t> next;
    if (!c.nfa) {
      const std::int32_t t = c.d.trans[*s[i]->begin() * c.d.n_classes + cc];
      if (t != -1) next.insert(static_cast<std::uint32_t>(t));
    } else {
      for (std::uint32_t q : *s[i])
        for (std::uint32_t d : c.n.edges[q * c.n.n_classes + cc]) next.insert(d);
    }
    if (!next.empty()) out[i] = std::move(next);
  }
  return out;
}

bool sim_dead(const Sim& s) {
  return std::none_of(s.begin(), s.end(), [](const CompSim& c) { return c.has_value(); });
}

template <int W>
void sim_flags(const Model& m, const Sim& s, TermSet<W>* cand, TermSet<W>* live) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!s[i]) continue;
    const ComponentModel& c = m.comps[i];
    bool acc, liv;
    if (!c.nfa) {
      acc = c.d.accept[*s[i]->begin()];
      liv = c.d.live[*s[i]->begin()];
    } else {
      acc = s[i]->count(c.n.final_state) != 0;
      liv = std::any_of(s[i]->begin(), s[i]->end(),
                        [&](std::uint32_t q) { return c.n.live.count(q) != 0; });
    }
    if (acc) cand->set(static_cast<std::uint32_t>(i));
    if (liv) live->set(static_cast<std::uint32_t>(i));
  }
}

// Random small automata. NFA state counts cross the 64-state word edge.
ComponentModel random_component(std::mt19937_64& rng, bool nfa) {
  auto pick = [&](std::uint64_t lo, std::uint64_t hi) {
    return static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng));
  };
  ComponentModel c;
  c.nfa = nfa;
  if (!nfa) {
    DenseModel& d = c.d;
    d.n_classes = pick(1, 4);
    d.n_states = pick(1, 6);
    for (std::uint32_t i = 0; i < d.n_states * d.n_classes; ++i)
      d.trans.push_back(pick(0, 3) == 0 ? -1 : static_cast<std::int32_t>(pick(0, d.n_states - 1)));
    for (std::uint32_t i = 0; i < d.n_states; ++i) {
      d.accept.push_back(pick(0, 2) == 0);
      d.live.push_back(pick(0, 3) != 0);
    }
    return c;
  }
  NfaModel& n = c.n;
  n.n_classes = pick(1, 4);
  n.n_states = pick(0, 2) == 0 ? pick(60, 70) : pick(1, 12);
  n.final_state = pick(0, n.n_states - 1);
  n.edges.resize(std::size_t{n.n_states} * n.n_classes);
  for (auto& row : n.edges) {
    const std::uint32_t k = pick(0, 3) == 0 ? 0 : pick(1, 2);
    for (std::uint32_t j = 0; j < k; ++j) row.push_back(pick(0, n.n_states - 1));
  }
  const std::uint32_t n_start = pick(0, 3);
  for (std::uint32_t j = 0; j < n_start; ++j) n.start.insert(pick(0, n.n_states - 1));
  for (std::uint32_t q = 0; q < n.n_states; ++q)
    if (pick(0, 2) != 0) n.live.insert(q);
  return c;
}

Model random_model(std::mt19937_64& rng, std::uint32_t n_comps, std::uint32_t max_gclasses,
                   int nfa_percent) {
  Model m;
  const auto n_g = static_cast<std::uint16_t>(
      std::uniform_int_distribution<std::uint32_t>(1, max_gclasses)(rng));
  for (auto& g : m.gclass_of)
    g = static_cast<std::uint16_t>(std::uniform_int_distribution<std::uint32_t>(0, n_g - 1)(rng));
  m.gclass_of[rng() % 256] = n_g - 1;
  for (std::uint32_t i = 0; i < n_comps; ++i) {
    const bool nfa = static_cast<int>(rng() % 100) < nfa_percent;
    m.comps.push_back(random_component(rng, nfa));
    std::vector<std::uint16_t> row(n_g);
    for (auto& cc : row) cc = static_cast<std::uint16_t>(rng() % m.comps.back().n_classes());
    m.cmap.push_back(std::move(row));
  }
  return m;
}

// Bytes drawn from the classes' representatives, so short strings reach many classes.
std::string random_string(std::mt19937_64& rng, std::size_t max_len) {
  std::string s(rng() % (max_len + 1), '\0');
  for (auto& ch : s) ch = static_cast<char>(rng() % 256);
  return s;
}

// Checks that scanner state `id` is exactly the simulated state `s`, and that ids and
// simulated states correspond one to one across the calls sharing `seen`/`by_id`.
template <int W>
void expect_same_state(const Model& m, const LazyScanner<W>& ls, std::int32_t id, const Sim& s,
                       std::map<Sim, std::int32_t>* seen, std::map<std::int32_t, Sim>* by_id) {
  ASSERT_GE(id, 0);
  const ProductState<W>& p = ls.product_state(id);
  std::size_t k = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!s[i]) continue;
    ASSERT_LT(k, p.pairs().size());
    const StatePair sp = p.pairs()[k++];
    ASSERT_EQ(sp.comp, i) << "pairs hold exactly the surviving components, ascending";
    if (!m.comps[i].nfa) {
      EXPECT_EQ(sp.state, *s[i]->begin());
    } else {
      std::span<const std::uint64_t> got = ls.comp_set_for_testing(sp.comp, sp.state);
      const auto want = words_of(*s[i], m.comps[i].n.n_words());
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin(), want.end()));
    }
  }
  EXPECT_EQ(k, p.pairs().size());
  TermSet<W> cand, live;
  sim_flags<W>(m, s, &cand, &live);
  EXPECT_EQ(ls.cand(id), cand);
  EXPECT_EQ(ls.live(id), live);
  EXPECT_EQ(ls.accepting(id), !cand.empty());
  auto [it, fresh] = seen->emplace(s, id);
  EXPECT_EQ(it->second, id) << "one simulated state, two ids";
  auto [jt, fresh_id] = by_id->emplace(id, s);
  EXPECT_TRUE(jt->second == s) << "one id, two simulated states";
}

// Steps the string through both and compares after every byte.
template <int W>
void run_differential(const Model& m, LazyScanner<W>& ls, const std::string& str,
                      std::map<Sim, std::int32_t>* seen, std::map<std::int32_t, Sim>* by_id) {
  Sim s = sim_start(m);
  std::int32_t id = 0;
  expect_same_state<W>(m, ls, id, s, seen, by_id);
  for (unsigned char b : str) {
    s = sim_step(m, s, b);
    id = ls.step(id, b);
    if (sim_dead(s)) {
      EXPECT_EQ(id, -1);
      return;
    }
    expect_same_state<W>(m, ls, id, s, seen, by_id);
    if (::testing::Test::HasFailure()) return;
  }
}

// Counter components: component i counts bytes modulo mods[i]; accepts at 0.
Model counters(const std::vector<std::uint32_t>& mods) {
  Model m;
  for (std::uint32_t p : mods) {
    ComponentModel c;
    c.nfa = false;
    c.d.n_classes = 1;
    c.d.n_states = p;
    for (std::uint32_t s = 0; s < p; ++s) {
      c.d.trans.push_back(static_cast<std::int32_t>((s + 1) % p));
      c.d.accept.push_back(s == 0);
      c.d.live.push_back(1);
    }
    m.comps.push_back(c);
    m.cmap.push_back({0});
  }
  return m;
}

std::string expect_internal(auto&& f) {
  try {
    f();
  } catch (const InternalFailure& e) {
    return e.text;
  }
  ADD_FAILURE() << "no InternalFailure";
  return "";
}

// ---------------------------------------------------------------------------------------------
// Set-up and the read path

// Global classes: 0 other bytes, 1 'a', 2 'b', 3 'z'. Every component dies on 'z'.
//   component 0: dense "a+"
//   component 1: NFA for "a*b"; its final state 1 is not in live_set and has no edges
//   component 2: dense; 0 -> 1 -> 1 on every byte but 'z'; state 1 neither accepts nor is live
Model abz_model() {
  Model m;
  m.gclass_of['a'] = 1;
  m.gclass_of['b'] = 2;
  m.gclass_of['z'] = 3;
  ComponentModel a_plus{false, {2, 2, {-1, 1, -1, 1}, {0, 1}, {1, 1}}, {}};
  NfaModel n{3, 2, 1, {}, {0}, {0}};
  n.edges.resize(6);
  n.edges[0 * 3 + 1] = {0};  // 0 -a-> 0
  n.edges[0 * 3 + 2] = {1};  // 0 -b-> 1
  ComponentModel a_star_b{true, {}, n};
  ComponentModel sink{false, {2, 2, {1, -1, 1, -1}, {0, 0}, {1, 0}}, {}};
  m.comps = {a_plus, a_star_b, sink};
  m.cmap = {{0, 1, 0, 0}, {0, 1, 2, 0}, {0, 0, 0, 1}};
  return m;
}

TEST(LazyScanner, StartStateIsPublishedAtConstruction) {
  const Model m = abz_model();
  LazyScanner<1> ls(payload_of(m));
  EXPECT_EQ(ls.product_state_count(), 1u);
  EXPECT_EQ(ls.comp_state_count(0), 0u) << "a dense component's arena stays empty";
  EXPECT_EQ(ls.comp_state_count(1), 1u) << "the NFA's start set is CompState 0";
  EXPECT_EQ(ls.comp_state_count(2), 0u);
  EXPECT_EQ(ls.transitions_computed(), 0u);
  const auto pairs = ls.product_state(0).pairs();
  ASSERT_EQ(pairs.size(), 3u);
  for (std::uint32_t c = 0; c < 3; ++c) EXPECT_EQ(pairs[c], (StatePair{c, 0}));
  EXPECT_FALSE(ls.accepting(0));
  EXPECT_TRUE(ls.cand(0).empty());
  EXPECT_EQ(ls.live(0).words[0], 0b111u);
  // The first step from state 0 needs nothing before it.
  const std::int32_t s = ls.step(0, 'a');
  EXPECT_EQ(s, 1);
  EXPECT_TRUE(ls.accepting(s));
  EXPECT_EQ(ls.cand(s).words[0], 0b001u);
}

TEST(LazyScanner, AllDenseComponentsLeaveComponentArenasEmpty) {
  LazyScanner<1> ls(payload_of(counters({2, 3})));
  std::int32_t s = 0;
  for (int i = 0; i < 10; ++i) s = ls.step(s, 'q');
  EXPECT_EQ(ls.product_state_count(), 6u);
  EXPECT_EQ(ls.comp_state_count(0), 0u);
  EXPECT_EQ(ls.comp_state_count(1), 0u);
}

TEST(LazyScanner, DeadClassStoresMinusOne) {
  const Model m = abz_model();
  LazyScanner<1> ls(payload_of(m));
  EXPECT_EQ(ls.step(0, 'z'), -1);
  EXPECT_EQ(ls.product_state(0).row()[3].load(), kDeadCell);
  EXPECT_EQ(ls.product_state_count(), 1u) << "no state for the empty pair list";
  EXPECT_EQ(ls.transitions_computed(), 1u);
  EXPECT_EQ(ls.step(0, 'z'), -1);
  EXPECT_EQ(ls.transitions_computed(), 1u) << "the stored -1 is served without lazy_step";
}

TEST(LazyScanner, ComponentWithoutEdgeDropsOutAndNotLiveStays) {
  const Model m = abz_model();
  LazyScanner<1> ls(payload_of(m));
  // 'b': the dense "a+" dies, the NFA reaches its final state, the sink goes to its not-live 1.
  const std::int32_t s = ls.step(0, 'b');
  ASSERT_GE(s, 0);
  const auto pairs = ls.product_state(s).pairs();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].comp, 1u);
  EXPECT_EQ(pairs[1], (StatePair{2, 1})) << "a component that is not live stays in pairs";
  EXPECT_EQ(ls.cand(s).words[0], 0b010u);
  EXPECT_EQ(ls.live(s).words[0], 0b000u) << "the NFA's final state is not in live_set here";
  // From there the NFA has no edge on 'b': its row cell becomes dead and it drops out.
  const std::int32_t t = ls.step(s, 'b');
  ASSERT_GE(t, 0);
  ASSERT_EQ(ls.product_state(t).pairs().size(), 1u);
  EXPECT_EQ(ls.product_state(t).pairs()[0].comp, 2u);
  EXPECT_FALSE(ls.accepting(t));
}

TEST(LazyScanner, BytesOfOneClassShareTheirCell) {
  LazyScanner<1> ls(payload_of(abz_model()));
  const std::int32_t s = ls.step(0, 'x');
  EXPECT_EQ(ls.transitions_computed(), 1u);
  EXPECT_EQ(ls.step(0, 'y'), s);
  EXPECT_EQ(ls.step(0, '\0'), s);
  EXPECT_EQ(ls.transitions_computed(), 1u);
}

TEST(LazyScanner, UnpublishedIdsAreInternalFailures) {
  LazyScanner<1> ls(payload_of(abz_model()));
  for (std::int32_t bad : {-1, -5, 1, 1023, 1024, 262143, 262144, 0x7FFFFFFF}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(expect_internal([&] { ls.step(bad, 'a'); }), kUnpublishedProductText);
    EXPECT_EQ(expect_internal([&] { ls.accepting(bad); }), kUnpublishedProductText);
    EXPECT_EQ(expect_internal([&] { ls.cand(bad); }), kUnpublishedProductText);
    EXPECT_EQ(expect_internal([&] { ls.live(bad); }), kUnpublishedProductText);
  }
  EXPECT_EQ(expect_internal([&] { ls.comp_set_for_testing(1, 1); }), kUnpublishedCompText);
  EXPECT_EQ(expect_internal([&] { ls.comp_set_for_testing(0, 0); }), kUnpublishedCompText);
  EXPECT_FALSE(ls.poisoned()) << "the read path holds no lock to poison";
  EXPECT_EQ(ls.step(0, 'a'), 1);
}

TEST(LazyScanner, SamePairsByTwoPathsHaveOneId) {
  // Component 0 counts 'a' modulo 2, component 1 counts 'b' modulo 3 (both dense), and
  // component 2 is an NFA that, on 'a' or 'b', moves {0} to {1, 2} by two different edges.
  Model m;
  m.gclass_of['a'] = 1;
  m.gclass_of['b'] = 2;
  ComponentModel ca{false, {3, 2, {0, 1, 0, 1, 0, 1}, {1, 0}, {1, 1}}, {}};
  ComponentModel cb{false, {3, 3, {0, 0, 1, 1, 1, 2, 2, 2, 0}, {1, 0, 0}, {1, 1, 1}}, {}};
  NfaModel n{2, 3, 2, {}, {0}, {0, 1, 2}};
  n.edges.resize(6);
  n.edges[0 * 2 + 1] = {1, 2};
  n.edges[1 * 2 + 1] = {1, 2};
  n.edges[2 * 2 + 1] = {2, 1};
  ComponentModel cn{true, {}, n};
  m.comps = {ca, cb, cn};
  m.cmap = {{0, 1, 2}, {0, 1, 2}, {0, 1, 1}};
  LazyScanner<1> ls(payload_of(m));
  auto run = [&](const std::string& s) {
    std::int32_t id = 0;
    for (unsigned char b : s) id = ls.step(id, b);
    return id;
  };
  const std::int32_t ab = run("ab"), ba = run("ba");
  EXPECT_GE(ab, 0);
  EXPECT_EQ(ab, ba);
  EXPECT_EQ(run("aabbbab"), run("babbbaa"));
  EXPECT_EQ(run("aa"), run("aaaa"));
  EXPECT_NE(run("a"), run("aa"));
  EXPECT_EQ(ls.comp_state_count(2), 2u) << "{0} and {1, 2}, whichever edge led there";
}

TEST(LazyScanner, NfaDeterminisationMatchesSubsetSimulation) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    // One NFA, sometimes beside a dense component, over up to 5 global classes.
    Model mm = random_model(rng, 1 + seed % 2, 5, 100);
    if (mm.comps.size() == 2) {
      mm.comps[1] = random_component(rng, false);
      for (auto& cc : mm.cmap[1]) cc = static_cast<std::uint16_t>(rng() % mm.comps[1].n_classes());
    }
    LazyScanner<1> ls(payload_of(mm));
    std::map<Sim, std::int32_t> seen;
    std::map<std::int32_t, Sim> by_id;
    for (int i = 0; i < 200 && !HasFailure(); ++i)
      run_differential<1>(mm, ls, random_string(rng, 30), &seen, &by_id);
    EXPECT_EQ(ls.product_state_count(), by_id.size()) << "every interned state was reached";
  }
}

template <class T>
class LazyScannerWidth : public ::testing::Test {};
template <int W>
struct Width {
  static constexpr int kW = W;
};
using Widths = ::testing::Types<Width<1>, Width<2>, Width<4>, Width<8>>;
TYPED_TEST_SUITE(LazyScannerWidth, Widths);

TYPED_TEST(LazyScannerWidth, ProductMatchesPerComponentSimulation) {
  constexpr int W = TypeParam::kW;
  // Component counts at the word edges of the width: 64 * W - 1 and 64 * W terminals.
  for (std::uint32_t n_comps :
       {std::uint32_t{3}, std::uint32_t{64 * W - 1}, std::uint32_t{64 * W}}) {
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(testing::Message() << "components " << n_comps << " seed " << seed);
      std::mt19937_64 rng(seed * 1000 + n_comps);
      const Model m = random_model(rng, n_comps, 12, 40);
      LazyScanner<W> ls(payload_of(m));
      std::map<Sim, std::int32_t> seen;
      std::map<std::int32_t, Sim> by_id;
      for (int i = 0; i < 60 && !this->HasFailure(); ++i)
        run_differential<W>(m, ls, random_string(rng, 24), &seen, &by_id);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The intern cap

// Worst case on purpose for the product arena: seven dense components count bytes modulo the
// primes 2 to 17 over a single class. After k bytes the state is (k mod 2, k mod 3, ..., k mod
// 17); by the Chinese remainder theorem these are all distinct for k below 2*3*5*7*11*13*17 =
// 510,510, so every byte of one long run interns a new product state: k bytes reach id k, and
// byte 262,144 needs id 262,144, one past the cap.
TEST(LazyScannerCap, ProductCapFailsAndStoredCellsStillServe) {
  LazyScanner<1> ls(payload_of(counters({2, 3, 5, 7, 11, 13, 17})));
  std::int32_t s = 0;
  for (std::int32_t k = 0; k + 1 < static_cast<std::int32_t>(kStateInternCap); ++k) {
    s = ls.step(s, 'x');
    ASSERT_EQ(s, k + 1);
  }
  EXPECT_EQ(ls.product_state_count(), kStateInternCap) << "the 262,144th state is interned";
  EXPECT_EQ(expect_internal([&] { ls.step(s, 'x'); }), kInternCapText);
  EXPECT_TRUE(ls.poisoned());
  EXPECT_EQ(ls.product_state_count(), kStateInternCap);
  EXPECT_EQ(ls.product_state(s).row()[0].load(), kUncomputed) << "the failed cell stays open";

  // Every stored cell still serves: this walk would fail at its first lock if it took one.
  std::int32_t t = 0;
  for (std::int32_t k = 0; k + 1 < static_cast<std::int32_t>(kStateInternCap); ++k) {
    t = ls.step(t, 'y');
    ASSERT_EQ(t, k + 1);
  }
  EXPECT_TRUE(ls.cand(t).has(0) == (t % 2 == 0));
  // A new transition now fails on the poisoned mutex, before reading anything.
  EXPECT_EQ(expect_internal([&] { ls.step(t, 'x'); }), kPoisonedLockText);
}

// Worst case on purpose for an NFA component's arena: the NFA for "the byte 19 positions back
// was 'a'" (state 0 loops on every byte and also moves to 1 on 'a'; state i moves to i + 1 on
// every byte; 19 is final). After any input its set is {0} plus one state per 'a' among the
// last 19 bytes, so it has 2^19 = 524,288 determinised states. Feeding the 19 bits of k = 0,
// 1, 2, ... as 'a'/'b' ends each k on a set of its own, so the arena fills up long before k
// runs out. Classes past the first two have no edges; they only widen each CompState's row.
Model lookback_model(std::uint32_t n_classes = 2) {
  Model m;
  m.gclass_of['a'] = 1;
  NfaModel n{n_classes, 20, 19, {}, {0}, {}};
  for (std::uint32_t q = 0; q < 20; ++q) n.live.insert(q);
  n.edges.resize(20 * n_classes);
  n.edges[0 * n_classes + 0] = {0};
  n.edges[0 * n_classes + 1] = {0, 1};
  for (std::uint32_t q = 1; q < 19; ++q)
    n.edges[q * n_classes + 0] = n.edges[q * n_classes + 1] = {q + 1};
  m.comps = {ComponentModel{true, {}, n}};
  m.cmap = {{0, 1}};
  return m;
}

// Feeds k = 0, 1, 2, ... as 19 bits each ('a' for 1) until a step fails or `steps` bytes are
// in; returns the failure text ("" if none), the bytes stepped and the state reached.
template <int W>
std::string feed_lookback(LazyScanner<W>& ls, std::uint64_t steps, std::string* fed = nullptr,
                          std::int32_t* state = nullptr) {
  std::int32_t s = 0;
  std::uint64_t n = 0;
  for (std::uint32_t k = 0; k < (1u << 19); ++k) {
    for (int bit = 18; bit >= 0; --bit) {
      if (n++ == steps) return "";
      const char b = ((k >> bit) & 1) ? 'a' : 'b';
      try {
        s = ls.step(s, static_cast<std::uint8_t>(b));
      } catch (const InternalFailure& e) {
        return e.text;
      }
      if (fed) *fed += b;
      if (state) *state = s;
    }
  }
  return "";
}

TEST(LazyScannerCap, ComponentCapFails) {
  LazyScanner<1> ls(payload_of(lookback_model()));
  EXPECT_EQ(feed_lookback(ls, ~std::uint64_t{0}), kInternCapText);
  EXPECT_TRUE(ls.poisoned());
  EXPECT_EQ(ls.comp_state_count(0), kStateInternCap);
  // Every product state here pairs the one component with a distinct set.
  EXPECT_EQ(ls.product_state_count(), kStateInternCap);
}

// ---------------------------------------------------------------------------------------------
// The byte budget

// A budget of 1 MiB holds a few thousand lookback sets of 64 classes (about 350 bytes each with
// their product state), far below the cap: the walk fails on the budget exactly as on the cap.
TEST(LazyScannerBudget, PastTheBudgetFailsLikeTheCapAndStoredCellsStillServe) {
  constexpr std::uint64_t kBudget = std::uint64_t{1} << 20;
  LazyScanner<1> ls(payload_of(lookback_model(64)), kBudget);
  EXPECT_EQ(ls.byte_budget(), kBudget);
  EXPECT_GT(ls.held_bytes(), 0u) << "the start states are counted";
  std::string fed;
  std::int32_t s = 0;
  EXPECT_EQ(feed_lookback(ls, ~std::uint64_t{0}, &fed, &s), kByteBudgetText);
  EXPECT_TRUE(ls.poisoned());
  EXPECT_LE(ls.held_bytes(), kBudget);
  // It failed near the budget, not early: what is left is less than the largest single charge
  // (a record and an intern table doubling, a few tens of KiB here).
  EXPECT_GT(ls.held_bytes(), kBudget - kBudget / 8);
  EXPECT_GT(ls.comp_state_count(0), 2000u);
  EXPECT_LT(ls.comp_state_count(0), 4000u);
  const std::uint64_t held = ls.held_bytes();
  const std::uint32_t n_products = ls.product_state_count(), n_comps = ls.comp_state_count(0);

  // The bytes before the failure replay from the start over stored cells alone; a lock would
  // fail now. Nothing is added by that, nor by the new steps that fail.
  std::int32_t t = 0;
  for (char b : fed) t = ls.step(t, static_cast<std::uint8_t>(b));
  EXPECT_EQ(t, s);
  EXPECT_EQ(expect_internal([&] { ls.step(s, 'a'); }), kPoisonedLockText);
  EXPECT_EQ(expect_internal([&] { ls.step(s, 'b'); }), kPoisonedLockText);
  EXPECT_EQ(ls.held_bytes(), held);
  EXPECT_EQ(ls.product_state_count(), n_products);
  EXPECT_EQ(ls.comp_state_count(0), n_comps);
}

TEST(LazyScannerBudget, BudgetBelowTheStartStatesFailsConstruction) {
  EXPECT_EQ(expect_internal([] { LazyScanner<1> ls(payload_of(lookback_model()), 1000); }),
            kByteBudgetText);
}

// The count is of what the allocator really hands out. glibc's own figures (bytes in use in
// heap chunks and in mapped blocks) must grow by the count, give or take the scanner's few
// fixed allocations, for small records, wide rows, large sets and sets past the mapping size.
std::uint64_t allocator_bytes_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#else
  return 0;
#endif
}

// One NFA of n_states over one class, with cycles of the primes 2 to 23 on its first 100
// states, all started at once: every step reaches a new set until the primes' product.
Model prime_cycles_model(std::uint32_t n_states) {
  Model m;
  NfaModel n{1, n_states, 0, {}, {}, {}};
  n.edges.resize(n_states);
  std::uint32_t base = 0;
  for (std::uint32_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23}) {
    n.start.insert(base);
    for (std::uint32_t i = 0; i < p; ++i) n.edges[base + i] = {base + (i + 1) % p};
    base += p;
  }
  for (std::uint32_t q = 0; q < base; ++q) n.live.insert(q);
  m.comps = {ComponentModel{true, {}, n}};
  m.cmap = {{0}};
  return m;
}

TEST(LazyScannerBudget, HeldBytesAreWhatTheAllocatorHolds) {
  {
    // The probe: a known block must show in the figures, else they are not glibc's (the
    // sanitizers bring allocators of their own).
    const std::uint64_t before = allocator_bytes_in_use();
    auto probe = std::make_unique<std::byte[]>(1 << 16);
    const std::uint64_t grown = allocator_bytes_in_use() - before;
    if (grown < (1 << 16) || grown > (1 << 16) + 64) GTEST_SKIP() << "no glibc allocator figures";
  }
  // Blocks of 128 KiB and more are counted as mapped pages of their own, which they are until
  // glibc raises its mapping threshold (once such a block is freed, as building a payload of
  // a million states does); from the heap they take up to 3% less.
  struct Case {
    const char* name;
    Model model;
    std::uint64_t steps;
    double over;  // counted / allocated may be up to 1 + over
  };
  const Case cases[] = {
      {"2^20 states: 128 KiB sets", prime_cycles_model(1 << 20), 120, 0.035},
      {"counters: 90-byte products", counters({2, 3, 5, 7, 11, 13, 17}), 60000, 0.01},
      {"lookback, 256 classes: 1 KiB rows", lookback_model(256), 20000, 0.01},
      {"2^17 states: 16 KiB sets", prime_cycles_model(1 << 17), 600, 0.01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LazyPayload payload = payload_of(c.model);
    const std::uint64_t before = allocator_bytes_in_use();
    auto ls = std::make_unique<LazyScanner<1>>(std::move(payload));
    ASSERT_EQ(feed_lookback(*ls, c.steps), "");
    const double real = static_cast<double>(allocator_bytes_in_use() - before);
    const double counted = static_cast<double>(ls->held_bytes());
    EXPECT_GT(counted, 1e6);
    EXPECT_GT(counted / real, 0.99) << "counted " << counted << ", allocated " << real;
    EXPECT_LT(counted / real, 1 + c.over) << "counted " << counted << ", allocated " << real;
  }
}

// ---------------------------------------------------------------------------------------------
// Threads

struct Canon {
  std::vector<StatePair> pairs;  // NFA states as 0: their ids differ per run, sets do not
  std::vector<std::vector<std::uint64_t>> sets;
  std::vector<std::uint64_t> cand, live;
  friend bool operator==(const Canon&, const Canon&) = default;
};

// A state by content, so runs that numbered their states differently compare equal.
template <int W>
Canon canon(const LazyScanner<W>& ls, std::int32_t id) {
  Canon c{};
  if (id < 0) return c;
  for (const StatePair& sp : ls.product_state(id).pairs()) {
    const bool nfa = ls.comp_state_count(sp.comp) != 0;
    c.pairs.push_back(StatePair{sp.comp, nfa ? 0 : sp.state});
    if (nfa) {
      auto set = ls.comp_set_for_testing(sp.comp, sp.state);
      c.sets.emplace_back(set.begin(), set.end());
    }
  }
  c.cand.assign(ls.cand(id).words.begin(), ls.cand(id).words.end());
  c.live.assign(ls.live(id).words.begin(), ls.live(id).words.end());
  return c;
}

template <int W>
std::vector<std::vector<Canon>> walk_all(LazyScanner<W>& ls, const std::vector<std::string>& strs,
                                         const std::vector<std::size_t>& order) {
  std::vector<std::vector<Canon>> out(strs.size());
  for (std::size_t i : order) {
    std::int32_t id = 0;
    out[i].push_back(canon(ls, id));
    for (unsigned char b : strs[i]) {
      id = ls.step(id, b);
      out[i].push_back(canon(ls, id));
      if (id < 0) break;
    }
  }
  return out;
}

TEST(LazyScannerThreads, FreshTransitionsAreComputedOnce) {
  constexpr int W = 2;
  constexpr int kThreads = 8;
  std::mt19937_64 rng(77);
  const Model m = random_model(rng, 70, 10, 50);
  std::vector<std::string> strs;
  for (int i = 0; i < 300; ++i) strs.push_back(random_string(rng, 24));
  std::vector<std::size_t> in_order(strs.size());
  for (std::size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;

  LazyScanner<W> single(payload_of(m));
  const auto want = walk_all(single, strs, in_order);

  LazyScanner<W> shared(payload_of(m));
  std::vector<std::vector<std::vector<Canon>>> got(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Half the threads race down the same order; the others each take their own.
    std::vector<std::size_t> order = in_order;
    if (t % 2) std::shuffle(order.begin(), order.end(), std::mt19937_64(t));
    threads.emplace_back([&, t, order] {
      start.arrive_and_wait();
      got[t] = walk_all(shared, strs, order);
    });
  }
  for (auto& th : threads) th.join();

  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(got[t] == want) << "thread " << t;
  EXPECT_FALSE(shared.poisoned());
  EXPECT_EQ(shared.product_state_count(), single.product_state_count());
  for (std::uint32_t c = 0; c < shared.component_count(); ++c)
    EXPECT_EQ(shared.comp_state_count(c), single.comp_state_count(c));
  EXPECT_EQ(shared.transitions_computed(), single.transitions_computed());
  // Each filled cell was computed once, and each pair list has one id.
  std::uint64_t filled = 0;
  std::set<std::vector<std::uint64_t>> lists;
  for (std::uint32_t id = 0; id < shared.product_state_count(); ++id) {
    const ProductState<W>& p = shared.product_state(static_cast<std::int32_t>(id));
    for (std::uint64_t g = 0; g < shared.n_gclasses(); ++g)
      filled += p.row()[g].load() != kUncomputed;
    std::vector<std::uint64_t> key;
    for (const StatePair& sp : p.pairs()) key.push_back(std::uint64_t{sp.comp} << 32 | sp.state);
    EXPECT_TRUE(lists.insert(key).second) << "pair list interned twice";
  }
  EXPECT_EQ(filled, shared.transitions_computed());
  EXPECT_GT(shared.product_state_count(), 1000u) << "the race covers a real number of states";
}

}  // namespace
}  // namespace tolm
