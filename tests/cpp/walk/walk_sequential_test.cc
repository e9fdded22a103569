// walk_sequential_test.cc: scan_remainder and walk_sequential on hand-made dense scanners, and
// against a per-token model of the same rule on random scanners and tries.
#include "walk/walk_sequential.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "scanner/lexicon.h"
#include "scanner/walker_tables.h"
#include "test_support.h"
#include "walk/terminal_choice.h"
#include "walk/walk_result.h"

namespace tolm {
namespace {

using test_support::terms;
using test_support::Widths;

// ---------------------------------------------------------------------------------------------
// Building walker inputs by hand

template <int W>
std::vector<std::uint64_t> words(const TermSet<W>& s) {
  // Copies a set's words into a plain vector so that it compares directly with a CdEvent mask; the
  // result has W words.
  return {s.words.begin(), s.words.end()};
}

// A dense DFA under construction: states with their accept/cand/live, edges added by byte.
template <int W>
struct Dfa {
  DenseScanner<W> d;
  // Appends one state and returns its index. accept holds 0 for accepting and -1 otherwise, and
  // all 256 transitions start at -1 (dead). A state must be added before edge() names it as
  // `from`, because its 256-entry row is only allocated here.
  std::int32_t add(bool accepting, TermSet<W> cand, TermSet<W> live) {
    auto s = static_cast<std::int32_t>(d.accept.size());
    d.accept.push_back(accepting ? 0 : -1);
    d.accepts_all.push_back(cand);
    d.live.push_back(live);
    d.trans.resize(d.trans.size() + 256, -1);
    return s;
  }
  // Transitions are row-major, 256 per state. A later edge on the same byte overwrites an earlier
  // one.
  void edge(std::int32_t from, std::uint8_t b, std::int32_t to) { d.trans[from * 256 + b] = to; }
  void edges(std::int32_t from, std::string_view bytes, std::int32_t to) {
    for (char c : bytes) edge(from, static_cast<std::uint8_t>(c), to);
  }
};

// Pre-order node words of the tokens; a node's children in the order they were first seen.
std::vector<TrieNode> build_trie(const std::vector<std::pair<Bytes, std::uint32_t>>& tokens) {
  // Build-time node: children as (byte, index into t) pairs in first-seen order, and the token id,
  // or -1 when no token ends here.
  struct T {
    std::vector<std::pair<std::uint8_t, std::size_t>> kids;
    std::int64_t tok = -1;
  };
  std::vector<T> t(1);
  // Tokens that share a prefix share nodes. A token repeating an earlier byte string overwrites
  // that node's id.
  for (const auto& [bytes, id] : tokens) {
    std::size_t at = 0;
    for (char ch : bytes) {
      auto b = static_cast<std::uint8_t>(ch);
      auto it = std::find_if(t[at].kids.begin(), t[at].kids.end(),
                             [&](const auto& k) { return k.first == b; });
      if (it == t[at].kids.end()) {
        t.push_back({});
        t[at].kids.emplace_back(b, t.size() - 1);
        at = t.size() - 1;
      } else {
        at = it->second;
      }
    }
    // An empty token would land on the root, which emit never writes out, so it disappears from
    // the result.
    t[at].tok = id;
  }
  std::vector<TrieNode> out;
  // Emits a subtree in pre-order. A slot is reserved first because the word needs the subtree
  // size, known only after the children are written. Packing: byte in bits 0–7, token id plus one
  // in bits 8–31 (0 meaning no token), and the subtree size counting the node itself from bit 32.
  // For tokens "3"→0 and "34"→1, '3' gets tok field 1 and size 2, and '4' gets tok field 2 and
  // size 1.
  auto emit = [&](auto& self, std::size_t at, std::uint8_t b) -> void {
    std::size_t pos = out.size();
    out.push_back(0);
    for (auto [kb, k] : t[at].kids) self(self, k, kb);
    TrieNode size = out.size() - pos;
    out[pos] = b | (TrieNode(t[at].tok + 1) << 8) | (size << 32);
  };
  // The root is not emitted, so the slice is the concatenation of the top-level subtrees.
  for (auto [kb, k] : t[0].kids) emit(emit, k, kb);
  return out;
}

// Copies the scanner into fresh tables. nodes, aliases and the lexicon stay default until the
// caller sets them.
template <int W>
std::unique_ptr<WalkerTables<W>> make_tables(const Dfa<W>& dfa, std::int32_t start,
                                             TermSet<W> ignored, TermSet<W> literal) {
  auto t = std::make_unique<WalkerTables<W>>();
  t->dense = dfa.d;
  t->dfa_start = start;
  t->ignored_mask = ignored;
  t->literal_mask = literal;
  return t;
}

// emplace makes the lexicon present even when entries is empty, which is what separates an empty
// lexicon from an absent one. A term with an empty lexeme list is still inserted and marked in
// lexicon_terms.
template <int W>
void set_lexicon(WalkerTables<W>& t, const std::map<std::uint32_t, std::vector<Bytes>>& entries) {
  t.lexicon.emplace();
  t.lexicon_terms = {};
  for (const auto& [term, lexemes] : entries) {
    t.lexicon->insert(term, lexemes);
    t.lexicon_terms.set(term);
  }
}

// Builds an expected group from (mask, segment) pairs. Each event's length is its segment's byte
// count, so masks and segments stay parallel.
CdGroup group(std::vector<std::pair<std::vector<std::uint64_t>, Bytes>> events, Bytes tail,
              std::vector<std::uint32_t> ids) {
  CdGroup g;
  for (auto& [mask, seg] : events) {
    g.events.push_back(CdEvent{mask, static_cast<std::uint32_t>(seg.size())});
    g.segments.push_back(seg);
  }
  g.tail = std::move(tail);
  g.ids = std::move(ids);
  return g;
}

// ---------------------------------------------------------------------------------------------
// The worked example: NUM (digits), PLUS ('+'), WS (spaces, ignored); PLUS is literal.
// Terminal numbers sit at word edges for every width.

template <int W>
struct Example {
  // For W == 1, NUM is 63, PLUS 0 and WS 1. For wider sets, PLUS (63) and WS (64) straddle the
  // first word boundary and NUM is the very last bit, so each word-crossing path is exercised.
  static constexpr std::uint32_t kNum = 64 * W - 1;
  static constexpr std::uint32_t kPlus = W == 1 ? 0 : 63;
  static constexpr std::uint32_t kWs = W == 1 ? 1 : 64;
  std::int32_t s0, sn, sp, sw;
  Dfa<W> dfa;

  Example() {
    // The start state accepts nothing but can still reach all three terminals. Each other state
    // accepts exactly one terminal and can only stay on it.
    s0 = dfa.add(false, {}, terms<W>({kNum, kPlus, kWs}));
    sn = dfa.add(true, terms<W>({kNum}), terms<W>({kNum}));
    sp = dfa.add(true, terms<W>({kPlus}), terms<W>({kPlus}));
    sw = dfa.add(true, terms<W>({kWs}), terms<W>({kWs}));
    dfa.edges(s0, "0123456789", sn);
    dfa.edges(sn, "0123456789", sn);
    dfa.edge(s0, '+', sp);
    dfa.edge(s0, ' ', sw);
    dfa.edge(sw, ' ', sw);
  }
  // WS is the ignored terminal and PLUS the literal one. The start state is s0.
  std::unique_ptr<WalkerTables<W>> tables(std::vector<TrieNode> nodes) const {
    auto t = make_tables<W>(dfa, s0, terms<W>({kWs}), terms<W>({kPlus}));
    t->nodes = std::move(nodes);
    return t;
  }
  // Expected event mask for a lone terminal at this width.
  static std::vector<std::uint64_t> m(std::uint32_t term) { return words(terms<W>({term})); }
};

// '3' '+' '+3' ' ' ' +' 'a' in this pre-order, ids 0 to 5.
const std::vector<std::pair<Bytes, std::uint32_t>> kExampleTokens = {{"3", 0}, {"+", 1},  {"+3", 2},
                                                                     {" ", 3}, {" +", 4}, {"a", 5}};

// Fixture parameterised over the widths in Widths, so every typed test below runs once per TermSet
// width.
template <class T>
class WalkSequentialTest : public ::testing::Test {};
TYPED_TEST_SUITE(WalkSequentialTest, Widths);

TYPED_TEST(WalkSequentialTest, WorkedExampleGivesCiAndThreeGroups) {
  constexpr int W = TypeParam::value;
  using E = Example<W>;
  E ex;
  auto t = ex.tables(build_trie(kExampleTokens));
  // The three values are compared positionally. The FloatLexer test below, where they differ,
  // shows them as the length of the longest accepted prefix, the state after all bytes, and the
  // last accepting state.
  EXPECT_EQ(scan_remainder<W>(*t, "12"), (ScanResult{2, ex.sn, ex.sn}));

  // Under {NUM}: "123" stays NUM-pending, so it is ci. "12 " lexes NUM then WS pending, which can
  // still be ignored, so it is ci. "12a" dies on 'a' with no accepted prefix and is dropped. '+',
  // '+3' and ' +' each commit NUM "12" and then differ in their later events or pending lexeme,
  // giving three groups.
  WalkResult r = walk_sequential<W>(*t, t->nodes, "12", terms<W>({E::kNum}));
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{0, 3}));
  ASSERT_EQ(r.groups.size(), 3u);
  EXPECT_EQ(r.groups[0], group({{E::m(E::kNum), "12"}}, "+", {1}));
  EXPECT_EQ(r.groups[1], group({{E::m(E::kNum), "12"}, {E::m(E::kPlus), "+"}}, "3", {2}));
  EXPECT_EQ(r.groups[2], group({{E::m(E::kNum), "12"}, {E::m(E::kWs), " "}}, "+", {4}));
  // Every event mask must be exactly W words long, whatever the width.
  for (const CdGroup& g : r.groups)
    for (const CdEvent& e : g.events) EXPECT_EQ(e.mask.size(), std::size_t{W});
}

TYPED_TEST(WalkSequentialTest, WorkedExampleUnderPlusDropsEverything) {
  constexpr int W = TypeParam::value;
  using E = Example<W>;
  auto t = E().tables(build_trie(kExampleTokens));
  // The first lexeme "12" is NUM only; NUM is neither allowed here nor ignored, so no terminal can
  // be picked. That drops every token that extends past it, and "123", which stays NUM-pending, is
  // not admissible either.
  WalkResult r = walk_sequential<W>(*t, t->nodes, "12", terms<W>({E::kPlus}));
  EXPECT_TRUE(r.ci.empty());
  EXPECT_TRUE(r.groups.empty());
}

TYPED_TEST(WalkSequentialTest, LaterIgnoredLexemesKeepThePathSingleTerminal) {
  constexpr int W = TypeParam::value;
  using E = Example<W>;
  // '12  ' lexes NUM then WS pending: ci. '12 3': NUM, WS (multi stays 0), then NUM pending,
  // which no ignored terminal can become: CD.
  auto t = E().tables(build_trie({{"  ", 0}, {" 3", 1}}));
  WalkResult r = walk_sequential<W>(*t, t->nodes, "12", terms<W>({E::kNum}));
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{0}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0], group({{E::m(E::kNum), "12"}, {E::m(E::kWs), " "}}, "3", {1}));
}

TYPED_TEST(WalkSequentialTest, EmptyMaskCommitsNothingSoEverySurvivorIsCi) {
  constexpr int W = TypeParam::value;
  using E = Example<W>;
  // With no allowed terminal only WS can be picked; '3' stays NUM-pending, not admissible.
  auto t = E().tables(build_trie({{" ", 0}, {"  ", 1}, {"3", 2}, {" 3", 3}}));
  // " " and "  " are WS-pending, and uncommitted pending text is checked against the allowed
  // terminals plus the ignored ones, so both are ci. " 3" picks WS, stays uncommitted, and then
  // has NUM pending, so it is dropped.
  WalkResult r = walk_sequential<W>(*t, t->nodes, "", TermSet<W>{});
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_TRUE(r.groups.empty());
}

TYPED_TEST(WalkSequentialTest, AllowedAndIgnoredTerminalLeavesThePathUncommitted) {
  constexpr int W = TypeParam::value;
  using E = Example<W>;
  // WS is allowed and ignored: ' ' then '3' picks WS from the allowed tiers, stays
  // uncommitted, and '3' pending is NUM, admissible: ci.
  auto t = E().tables(build_trie({{" 3", 0}}));
  WalkResult r = walk_sequential<W>(*t, t->nodes, "", terms<W>({E::kWs, E::kNum}));
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(r.groups.empty());
}

TYPED_TEST(WalkSequentialTest, GroupIdsFollowPreOrderNotValue) {
  constexpr int W = TypeParam::value;
  using E = Example<W>;
  // Every '<digits>+' token has the key [NUM][PLUS]; ids are given descending.
  auto t = E().tables(build_trie({{"1+", 9}, {"2+", 7}, {"34+", 8}, {"5+", 1}}));
  // All four tokens produce the same key, so a single group holds them, with ids in trie pre-order
  // as given. Only ci is sorted.
  WalkResult r = walk_sequential<W>(*t, t->nodes, "", terms<W>({E::kNum}));
  EXPECT_TRUE(r.ci.empty());
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0], group({{E::m(E::kNum), "1"}}, "+", {9, 7, 8, 1}));
}

TYPED_TEST(WalkSequentialTest, AliasesExpandInOrderVanishWhenEmptyAndKeepDuplicates) {
  constexpr int W = TypeParam::value;
  using E = Example<W>;
  // Under remainder "1": '3', '4' and '5' each stay NUM-pending (ci), while '+', "1+" and "2+" all
  // commit NUM and leave '+' pending under one key.
  auto t = E().tables(build_trie({{"3", 0}, {"4", 1}, {"5", 2}, {"+", 3}, {"1+", 4}, {"2+", 5}}));
  t->aliases[0] = {7, 2, 7};  // ci gets 7, 2, 7 and token 2 itself
  t->aliases[1] = {};         // vanishes
  t->aliases[3] = {};         // founds its group with no ids
  t->aliases[5] = {11, 10};
  WalkResult r = walk_sequential<W>(*t, t->nodes, "1", terms<W>({E::kNum}));
  // ci is sorted after the aliases are expanded, so duplicates survive side by side.
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{2, 2, 7, 7}));
  ASSERT_EQ(r.groups.size(), 1u);
  // The group's segment is "1", from the founding token '+' ("1+"), even though "1+" contributes
  // "11". Later members add only their ids, and token 3 contributes none.
  EXPECT_EQ(r.groups[0], group({{E::m(E::kNum), "1"}}, "+", {4, 11, 10}));
}

TYPED_TEST(WalkSequentialTest, EmptyTrieStillScansTheRemainder) {
  constexpr int W = TypeParam::value;
  auto t = Example<W>().tables({});
  // With no nodes there is nothing to walk, and a scannable remainder gives an empty result.
  EXPECT_EQ(walk_sequential<W>(*t, t->nodes, "12", TermSet<W>{}), WalkResult{});
  // A remainder the scanner dies on is refused as bad input before any node is visited.
  for (const auto& [remainder, text] :
       {std::pair{"1a", "remainder dies in the lexer at byte 1"},
        std::pair{"a", "remainder dies in the lexer at byte 0"},
        std::pair{"12 +a", "remainder dies in the lexer at byte 2"}}) {
    SCOPED_TRACE(remainder);
    try {
      walk_sequential<W>(*t, t->nodes, remainder, TermSet<W>{});
      ADD_FAILURE() << "no error";
    } catch (const KernelError& e) {
      // The messages are matched exactly, so changing the error text means updating these strings.
      EXPECT_EQ(e.kind, ErrorKind::kValue);
      EXPECT_EQ(e.text, text);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Edge cases at width 1

using E1 = Example<1>;

TEST(WalkSequential, EmptyRemainderDropsWhatTheStartStateCannotTake) {
  E1 ex;
  auto t = ex.tables(build_trie({{"a", 0}, {"ab", 1}, {"3", 2}}));
  // "a" dies at the start state with no accepted prefix, so it and "ab" below it go. "3" is
  // NUM-pending and admitted.
  WalkResult r = walk_sequential<1>(*t, t->nodes, "", terms<1>({E1::kNum}));
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{2}));
  EXPECT_TRUE(r.groups.empty());
}

TEST(WalkSequential, KilledLexemeWithoutAcceptedPrefixDropsOnlyItsSubtree) {
  E1 ex;
  // '+' then 'a': PLUS completes, 'a' dies in s0 with no prefix. Its sibling '+3' is walked.
  auto t = ex.tables(build_trie({{"+", 0}, {"+a", 1}, {"+ab", 2}, {"+3", 3}}));
  // "+" alone leaves PLUS pending with nothing committed, so it is ci. "+3" commits PLUS and then
  // leaves NUM pending; NUM's live set has no ignored terminal, so it forms a group.
  WalkResult r = walk_sequential<1>(*t, t->nodes, "", terms<1>({E1::kPlus}));
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{0}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0], group({{E1::m(E1::kPlus), "+"}}, "3", {3}));
}

TEST(WalkSequential, NodeWithoutTokenStillPrunesItsSubtree) {
  E1 ex;
  // '3' alone is NUM-pending, which {PLUS} does not admit; '3+' below it is dropped unseen.
  auto t = ex.tables(build_trie({{"3+", 0}, {"+", 1}}));
  WalkResult r = walk_sequential<1>(*t, t->nodes, "", terms<1>({E1::kPlus}));
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(r.groups.empty());
}

// NUM (digits), FLOAT (digits '.' digits), DOT ('.'), ID (letters), nothing ignored.
struct FloatLexer {
  // Nothing is ignored and nothing is literal in this lexer (both masks are empty in tables()).
  static constexpr std::uint32_t kNum = 0, kFloat = 1, kDot = 2, kId = 3;
  Dfa<1> dfa;
  std::int32_t s0, sn, sdot, sf, sd, si;
  FloatLexer() {
    s0 = dfa.add(false, {}, terms<1>({kNum, kFloat, kDot, kId}));
    sn = dfa.add(true, terms<1>({kNum}), terms<1>({kNum, kFloat}));
    // sdot does not accept, so "1." alone yields only the NUM prefix. The longest match backs up
    // to "1" unless a digit follows.
    sdot = dfa.add(false, {}, terms<1>({kFloat}));  // digits then '.'
    sf = dfa.add(true, terms<1>({kFloat}), terms<1>({kFloat}));
    sd = dfa.add(true, terms<1>({kDot}), terms<1>({kDot}));
    si = dfa.add(true, terms<1>({kId}), terms<1>({kId}));
    dfa.edges(s0, "0123456789", sn);
    dfa.edges(sn, "0123456789", sn);
    dfa.edge(sn, '.', sdot);
    dfa.edges(sdot, "0123456789", sf);
    dfa.edges(sf, "0123456789", sf);
    dfa.edge(s0, '.', sd);
    dfa.edges(s0, "xyz", si);
    dfa.edges(si, "xyz", si);
  }
  std::unique_ptr<WalkerTables<1>> tables(std::vector<TrieNode> nodes) const {
    auto t = make_tables<1>(dfa, s0, {}, {});
    t->nodes = std::move(nodes);
    return t;
  }
};

TEST(WalkSequential, RemainderBytesPastTheAcceptedPrefixAreRescanned) {
  FloatLexer fl;
  auto t = fl.tables(build_trie({{"5", 0}, {"x", 1}, {"5x", 2}, {".", 3}}));
  // The accepted prefix is "1" (sn), but the scan ends in sdot. The walk must therefore be able to
  // rescan '.' when a token's bytes do not continue the float.
  EXPECT_EQ(scan_remainder<1>(*t, "1."), (ScanResult{1, fl.sdot, fl.sn}));
  WalkResult r =
      walk_sequential<1>(*t, t->nodes, "1.", terms<1>({FloatLexer::kNum, FloatLexer::kFloat}));
  // '1.5' stays FLOAT-pending: ci.
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{0}));
  // Expected mask for a lone FloatLexer terminal.
  auto m = [](std::uint32_t term) { return words(terms<1>({term})); };
  // Pre-order is '5', '5x', 'x', '.'.
  ASSERT_EQ(r.groups.size(), 3u);
  // '1.5x': FLOAT '1.5' (remainder and token bytes), then 'x' pending.
  EXPECT_EQ(r.groups[0], group({{m(FloatLexer::kFloat), "1.5"}}, "x", {2}));
  // '1.x': NUM '1' (remainder bytes only), DOT '.' (a rescanned remainder byte), ID 'x'.
  EXPECT_EQ(r.groups[1], group({{m(FloatLexer::kNum), "1"}, {m(FloatLexer::kDot), "."}}, "x", {1}));
  // '1..': NUM '1', DOT '.', then '.' (token bytes only) pending.
  EXPECT_EQ(r.groups[2], group({{m(FloatLexer::kNum), "1"}, {m(FloatLexer::kDot), "."}}, ".", {3}));
}

TEST(WalkSequential, ViabilityLooksOnlyAtThePendingLexeme) {
  FloatLexer fl;
  // '1' + '.' is FLOAT-pending, not admissible under {NUM, DOT}: the node is dropped, and
  // '.x' below it with it, although '1' '.' 'x' would lex on as NUM DOT ID.
  auto t = fl.tables(build_trie({{".x", 0}, {"x", 1}}));
  // Only 'x' is reached: the remainder "1" is committed as NUM and 'x' is left pending as ID.
  WalkResult r =
      walk_sequential<1>(*t, t->nodes, "1", terms<1>({FloatLexer::kNum, FloatLexer::kDot}));
  EXPECT_TRUE(r.ci.empty());
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].ids, (std::vector<std::uint32_t>{1}));
}

// ID (letters) and KW (same bytes; the lexicon narrows it to "if"), PLUS literal.
struct KeywordLexer {
  // sl accepts both ID and KW, so only a lexicon can tell them apart.
  static constexpr std::uint32_t kId = 0, kKw = 1, kPlus = 2;
  Dfa<1> dfa;
  std::int32_t s0, sl, sp;
  KeywordLexer() {
    s0 = dfa.add(false, {}, terms<1>({kId, kKw, kPlus}));
    sl = dfa.add(true, terms<1>({kId, kKw}), terms<1>({kId, kKw}));
    sp = dfa.add(true, terms<1>({kPlus}), terms<1>({kPlus}));
    dfa.edges(s0, "abfi", sl);
    dfa.edges(sl, "abfi", sl);
    dfa.edge(s0, '+', sp);
  }
  std::unique_ptr<WalkerTables<1>> tables() const {
    auto t = make_tables<1>(dfa, s0, {}, terms<1>({kPlus}));
    // The tokens are fixed: two that commit a word and then leave '+' pending, and two single
    // letters that stay pending.
    t->nodes = build_trie({{"if+", 0}, {"ab+", 1}, {"i", 2}, {"a", 3}});
    return t;
  }
};

TEST(WalkSequential, AbsentAndEmptyLexiconGroupAlike) {
  KeywordLexer kl;
  auto absent = kl.tables();
  auto empty = kl.tables();
  set_lexicon(*empty, {});
  const auto mask = terms<1>({KeywordLexer::kId, KeywordLexer::kKw});
  // Without a lexicon the key uses the raw candidate and live words, so "if+" and "ab+" share one.
  WalkResult a = walk_sequential<1>(*absent, absent->nodes, "", mask);
  WalkResult e = walk_sequential<1>(*empty, empty->nodes, "", mask);
  EXPECT_EQ(a, e);
  EXPECT_EQ(a.ci, (std::vector<std::uint32_t>{2, 3}));
  ASSERT_EQ(a.groups.size(), 1u);
  EXPECT_EQ(a.groups[0].ids, (std::vector<std::uint32_t>{0, 1}));
}

TEST(WalkSequential, LexiconSplitsGroupsByAdmittedTerminals) {
  KeywordLexer kl;
  auto t = kl.tables();
  // Only KW has an entry, so ID admits any text and KW admits only "if".
  set_lexicon(*t, {{KeywordLexer::kKw, {"if"}}});
  const auto mask = terms<1>({KeywordLexer::kId, KeywordLexer::kKw});
  WalkResult r = walk_sequential<1>(*t, t->nodes, "", mask);
  // 'i' is ID-pending (no entry) and a KW prefix; 'a' is ID-pending: both ci.
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{2, 3}));
  ASSERT_EQ(r.groups.size(), 2u);
  // Both keep the unfiltered candidate set in their events; only the key differs.
  const auto both = words(terms<1>({KeywordLexer::kId, KeywordLexer::kKw}));
  EXPECT_EQ(r.groups[0], group({{both, "if"}}, "+", {0}));
  EXPECT_EQ(r.groups[1], group({{both, "ab"}}, "+", {1}));
}

TEST(WalkSequential, LexiconRestrictsPickAndPendingText) {
  KeywordLexer kl;
  auto t = kl.tables();
  // KW admits only "if"; ID admits nothing: 'a' pending is neither a KW prefix nor an ID one.
  set_lexicon(*t, {{KeywordLexer::kKw, {"if"}}, {KeywordLexer::kId, {}}});
  WalkResult r =
      walk_sequential<1>(*t, t->nodes, "", terms<1>({KeywordLexer::kId, KeywordLexer::kKw}));
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{2}));
  ASSERT_EQ(r.groups.size(), 1u);
  EXPECT_EQ(r.groups[0].ids, (std::vector<std::uint32_t>{0}));
}

TEST(WalkSequential, ZeroSubtreeSizeIsAnInternalFailureNotAHang) {
  E1 ex;
  // The tok field of 1 means token 0, and bits 32 and up are zero, claiming a subtree of no nodes.
  // A zero step would never advance the cursor, so the walker must throw instead.
  auto t = ex.tables({TrieNode{'a'} | (TrieNode{1} << 8)});  // size 0
  EXPECT_THROW(walk_sequential<1>(*t, t->nodes, "", terms<1>({E1::kNum})), InternalFailure);
}

TEST(WalkSequential, TopLevelSubtreePastTheSliceEndsTheWalk) {
  E1 ex;
  std::vector<TrieNode> nodes = build_trie({{"3", 0}, {"34", 1}});
  // Keeps the byte and token bits and replaces only the size. The walk must stop at the end of the
  // slice and still report both real nodes.
  nodes[0] = (nodes[0] & 0xFFFFFFFF) | (TrieNode{5} << 32);  // claims 5 nodes, 2 exist
  auto t = ex.tables(nodes);
  WalkResult r = walk_sequential<1>(*t, t->nodes, "", terms<1>({E1::kNum}));
  EXPECT_EQ(r.ci, (std::vector<std::uint32_t>{0, 1}));
}

// The argument order is candidates, lexeme text, allowed mask, ignored mask, literal mask,
// lexicon. Allowed and admitted terminals are tried first, literal before non-literal; ignored
// ones follow.
TEST(TerminalChoice, PickTerminalTiers) {
  const TermSet<1> ign = terms<1>({10, 11}), lit = terms<1>({5, 11});
  Lexicon lex;
  lex.insert(2, {"x"});
  lex.insert(12, {});
  // A literal beats a lower non-literal.
  EXPECT_EQ(pick_terminal<1>(terms<1>({3, 5}), "y", terms<1>({3, 5}), ign, lit, nullptr), 5);
  // Lexicon rejects 2 for "y"; 4 has no entry.
  EXPECT_EQ(pick_terminal<1>(terms<1>({2, 4}), "y", terms<1>({2, 4}), ign, lit, &lex), 4);
  EXPECT_EQ(pick_terminal<1>(terms<1>({2, 4}), "x", terms<1>({2, 4}), ign, lit, &lex), 2);
  // Nothing allowed and admitted, nothing ignored: none.
  EXPECT_EQ(pick_terminal<1>(terms<1>({2, 12}), "y", terms<1>({2, 12}), ign, lit, &lex), -1);
  EXPECT_EQ(pick_terminal<1>({}, "y", terms<1>({2}), ign, lit, &lex), -1);
  // Ignored tiers: literal first, a_mask and lexicon not consulted.
  EXPECT_EQ(pick_terminal<1>(terms<1>({2, 10, 11}), "y", terms<1>({2}), ign, lit, &lex), 11);
  EXPECT_EQ(pick_terminal<1>(terms<1>({2, 10}), "y", {}, ign, lit, &lex), 10);
  // Width 8, across words.
  const TermSet<8> ign8 = terms<8>({500});
  // 200 is allowed and beats the ignored 500 across words. In the next call 200 is not a
  // candidate, so the pick falls back to the ignored tier.
  EXPECT_EQ(pick_terminal<8>(terms<8>({64, 200, 500}), "z", terms<8>({200}), ign8, {}, nullptr),
            200);
  EXPECT_EQ(pick_terminal<8>(terms<8>({64, 500}), "z", terms<8>({200}), ign8, {}, nullptr), 500);
}

// The argument order is pending text, live set, mask, ignored mask, lexicon. Viable means some
// live terminal in the mask still has this text as a prefix of an admitted lexeme, or has no
// lexicon entry.
TEST(TerminalChoice, LexemeViable) {
  const TermSet<1> ign = terms<1>({9});
  Lexicon lex;
  lex.insert(1, {"abc"});
  lex.insert(2, {});
  EXPECT_FALSE(lexeme_viable<1>("ab", terms<1>({1}), terms<1>({3}), ign, &lex));
  EXPECT_TRUE(lexeme_viable<1>("ab", terms<1>({1}), terms<1>({1}), ign, &lex));
  // 1 admits only "abc", which "ax" does not begin, and 2's empty entry admits nothing, so no live
  // terminal remains.
  EXPECT_FALSE(lexeme_viable<1>("ax", terms<1>({1, 2}), terms<1>({1, 2}), ign, &lex));
  EXPECT_TRUE(lexeme_viable<1>("ax", terms<1>({1, 2, 3}), terms<1>({1, 2, 3}), ign, &lex));
  EXPECT_TRUE(lexeme_viable<1>("ax", terms<1>({1, 9}), terms<1>({1, 9}), ign, &lex));
  Lexicon empty;
  // With an empty or absent lexicon, entries constrain nothing.
  EXPECT_TRUE(lexeme_viable<1>("ax", terms<1>({2}), terms<1>({2}), ign, &empty));
  EXPECT_TRUE(lexeme_viable<1>("ax", terms<1>({2}), terms<1>({2}), ign, nullptr));
}

// ---------------------------------------------------------------------------------------------
// Against a per-token model: each token's whole text is lexed afresh, and the token is
// dropped when any of its prefixes (each a trie node) is.

struct Model {
  // Borrowed tables, the allowed mask and the remainder text. Every token is judged with the
  // remainder prepended.
  const WalkerTables<1>& t;
  TermSet<1> a_mask;
  std::string remainder;

  // Outcome for one full text: whether it is ci, each completed lexeme with its candidate set, the
  // unfinished tail, and the scanner state after it.
  struct Judgement {
    bool ci;
    std::vector<std::pair<Bytes, TermSet<1>>> events;
    Bytes pending;
    std::int32_t state;
  };

  std::int32_t step(std::int32_t s, unsigned char b) const { return t.dense.trans[s * 256 + b]; }
  const Lexicon* lex() const { return t.lexicon ? &*t.lexicon : nullptr; }

  // Lexes by longest match, restarting at the start state after each lexeme. When the scan reaches
  // the end of the text without dying, everything since the last restart is pending, even if it
  // was accepted. Dying with no accepted prefix rejects the text. For "12+" under {NUM}, '+' kills
  // sn, so "12" becomes a NUM lexeme, NUM is picked and committed, and '+' is pending.
  std::optional<Judgement> judge(const Bytes& text) const {
    const TermSet<1> ign = t.ignored_mask;
    Judgement j{};
    bool committed = false, multi = false;
    std::size_t pos = 0;
    std::int32_t state;
    for (;;) {
      state = t.dfa_start;
      std::size_t i = pos;
      std::optional<std::pair<std::size_t, std::int32_t>> last;
      while (i < text.size()) {
        std::int32_t nx = step(state, static_cast<unsigned char>(text[i]));
        if (nx < 0) break;
        state = nx;
        ++i;
        if (t.dense.accept[state] != -1) last = {i, state};
      }
      // Reaching the end alive leaves the current lexeme pending rather than completed.
      if (i == text.size()) break;
      if (!last) return std::nullopt;
      Bytes lexeme = text.substr(pos, last->first - pos);
      TermSet<1> cand = t.dense.accepts_all[last->second];
      if (committed) {
        // After committing, a lexeme is not picked again. Any lexeme whose candidates are not
        // purely ignored marks the path as carrying more than one real terminal.
        if (!(cand.intersects(ign) && (cand & ~ign).empty())) multi = true;
      } else {
        std::int64_t p = pick_terminal<1>(cand, lexeme, a_mask, ign, t.literal_mask, lex());
        // Until a non-ignored terminal is picked, each lexeme must admit a pick, or the whole text
        // is rejected. Picking an ignored terminal keeps the path uncommitted.
        if (p < 0) return std::nullopt;
        committed = !ign.has(static_cast<std::uint32_t>(p));
      }
      j.events.emplace_back(lexeme, cand);
      pos = last->first;
    }
    j.pending = text.substr(pos);
    j.state = state;
    const TermSet<1>& live = t.dense.live[state];
    if (!committed) {
      // Uncommitted pending text only needs to be viable under the allowed terminals plus the
      // ignored ones.
      if (!lexeme_viable<1>(j.pending, live, a_mask | ign, ign, lex())) return std::nullopt;
      j.ci = true;
    } else {
      // A committed path is ci only when no later lexeme carried a real terminal and the pending
      // text could still turn out ignored.
      j.ci = !multi && live.intersects(ign);
    }
    return j;
  }

  std::vector<std::uint64_t> key(const Judgement& j) const {
    std::vector<std::uint64_t> k;
    const TermSet<1> ign = t.ignored_mask, lit = t.literal_mask;
    const TermSet<1>& live = t.dense.live[j.state];
    if (!lex()) {
      // Without a lexicon the key is each event's candidate word followed by the final live word.
      for (auto& [_, c] : j.events) k.push_back(c.words[0]);
      k.push_back(live.words[0]);
      return k;
    }
    for (auto& [lexeme, c] : j.events) {
      TermSet<1> adm;
      c.find_ascending([&](std::uint32_t x) {
        if (lex()->admits(x, lexeme)) adm.set(x);
        return false;
      });
      // The ignored terminal that would be picked, literal first, or -1 (stored as all ones) when
      // the candidates hold none.
      std::int64_t pick = (c & ign & lit).lowest();
      if (pick < 0) pick = (c & ign & ~lit).lowest();
      k.push_back(adm.words[0]);
      k.push_back(static_cast<std::uint64_t>(pick));
    }
    TermSet<1> tail;
    live.find_ascending([&](std::uint32_t x) {
      // The live terminals whose lexicon entries still accept the pending text as a prefix.
      if (lex()->prefix_ok(x, j.pending)) tail.set(x);
      return false;
    });
    k.push_back(live.words[0]);
    k.push_back(tail.words[0]);
    k.push_back(live.intersects(ign));
    return k;
  }

  // tokens in trie pre-order
  WalkResult walk(const std::vector<std::pair<Bytes, std::uint32_t>>& tokens) const {
    // where maps a key to the index of the group it founded, so groups stay in first-seen order.
    WalkResult r;
    std::map<std::vector<std::uint64_t>, std::size_t> where;
    for (const auto& [bytes, id] : tokens) {
      bool dropped = false;
      // Every prefix of a token is a trie node, so the token is dropped when any prefix is
      // rejected, matching the walker's pruning of whole subtrees.
      for (std::size_t k = 1; k <= bytes.size() && !dropped; ++k)
        dropped = !judge(remainder + bytes.substr(0, k));
      if (dropped) continue;
      Judgement j = *judge(remainder + bytes);
      std::vector<std::uint32_t> ids{id};
      // An alias list replaces the id entirely. An empty list contributes nothing, yet the token
      // can still found a group.
      if (auto it = t.aliases.find(id); it != t.aliases.end()) ids = it->second;
      if (j.ci) {
        r.ci.insert(r.ci.end(), ids.begin(), ids.end());
        continue;
      }
      auto k = key(j);
      if (auto it = where.find(k); it != where.end()) {
        auto& g = r.groups[it->second].ids;
        g.insert(g.end(), ids.begin(), ids.end());
        continue;
      }
      where[k] = r.groups.size();
      // A new group takes its events and tail from the token that founds it; later members only
      // append ids.
      CdGroup g;
      for (auto& [lexeme, c] : j.events) {
        g.events.push_back(CdEvent{words(c), static_cast<std::uint32_t>(lexeme.size())});
        g.segments.push_back(lexeme);
      }
      g.tail = j.pending;
      g.ids = ids;
      r.groups.push_back(std::move(g));
    }
    // Only ci is sorted; group ids keep pre-order.
    std::sort(r.ci.begin(), r.ci.end());
    return r;
  }
};

// A random DFA over the bytes 'a' to 'e' with up to 8 terminals, 3 of them ignored and 2
// literal; live sets are the candidates reachable from each state, as a real scanner's are.
struct RandomLexer {
  Dfa<1> dfa;
  TermSet<1> ignored, literal;

  explicit RandomLexer(std::mt19937& rng) {
    // Between 2 and 8 states.
    const int n = 2 + static_cast<int>(rng() % 7);
    for (int s = 0; s < n; ++s) {
      TermSet<1> cand;
      // State 0 never gets candidates and is never accepting, so the start state cannot accept on
      // its own. Other states may accept with an empty candidate set (the 1-in-8 case).
      if (s > 0 && rng() % 2) {
        for (int k = 0; k < 3; ++k)
          if (rng() % 2) cand.set(rng() % 8);
      }
      dfa.add(!cand.empty() || (s > 0 && rng() % 8 == 0), cand, {});
    }
    for (int s = 0; s < n; ++s)
      for (unsigned char b = 'a'; b <= 'e'; ++b)
        if (rng() % 3) dfa.edge(s, b, static_cast<std::int32_t>(rng() % n));
    // live = union of the cand sets reachable (fixpoint)
    for (int s = 0; s < n; ++s) dfa.d.live[s] = dfa.d.accepts_all[s];
    // Repeats until no state's live set grows. Each set only gains bits among 8, so the loop ends.
    for (bool changed = true; changed;) {
      changed = false;
      for (int s = 0; s < n; ++s)
        for (int b = 0; b < 256; ++b)
          if (std::int32_t to = dfa.d.trans[s * 256 + b]; to >= 0) {
            TermSet<1> u = dfa.d.live[s] | dfa.d.live[to];
            if (!(u == dfa.d.live[s])) dfa.d.live[s] = u, changed = true;
          }
    }
    // Draws may repeat, so there are at most 3 ignored and 2 literal terminals.
    for (int k = 0; k < 3; ++k) ignored.set(rng() % 8);
    for (int k = 0; k < 2; ++k) literal.set(rng() % 8);
  }

  // A remainder the scanner does not die on.
  Bytes remainder(std::mt19937& rng) const {
    Bytes r;
    std::int32_t s = 0;
    const std::size_t len = rng() % 4;
    while (r.size() < len) {
      std::vector<unsigned char> ok;
      for (unsigned char b = 'a'; b <= 'e'; ++b)
        if (dfa.d.trans[s * 256 + b] >= 0) ok.push_back(b);
      if (ok.empty()) break;
      unsigned char b = ok[rng() % ok.size()];
      r.push_back(static_cast<char>(b));
      s = dfa.d.trans[s * 256 + b];
    }
    return r;
  }
};

// The map keeps byte strings distinct and sorted. Inserting them in sorted order makes
// build_trie's pre-order match this order, which Model::walk relies on.
std::vector<std::pair<Bytes, std::uint32_t>> random_tokens(std::mt19937& rng, std::size_t n) {
  std::map<Bytes, std::uint32_t> by_bytes;
  while (by_bytes.size() < n) {
    Bytes s(1 + rng() % 5, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 5);
    // ids are multiples of 3 below 360, distinct for up to 120 tokens and unrelated to byte order.
    by_bytes.emplace(s, static_cast<std::uint32_t>(by_bytes.size() * 3 % 1000));
  }
  return {by_bytes.begin(), by_bytes.end()};  // byte order is the trie's pre-order
}

TEST(WalkSequential, MatchesPerTokenModelOnRandomLexers) {
  // A fixed seed makes every round reproducible.
  std::mt19937 rng(20240611);
  int with_groups = 0, with_ci = 0;
  for (int round = 0; round < 1000; ++round) {
    SCOPED_TRACE(round);
    RandomLexer lx(rng);
    auto tokens = random_tokens(rng, 1 + rng() % 120);
    auto t = make_tables<1>(lx.dfa, 0, lx.ignored, lx.literal);
    t->nodes = build_trie(tokens);
    // Round 0 has no lexicon, 1 an empty one, 2 three entries whose terms may coincide, and 3
    // aliases on two random tokens, possibly the same token, in which case the empty list wins.
    switch (round % 4) {
      case 1: set_lexicon(*t, {}); break;
      case 2:
        set_lexicon(*t, {{static_cast<std::uint32_t>(rng() % 8), {"ab", "a", "abc", "b"}},
                         {static_cast<std::uint32_t>(rng() % 8), {}},
                         {static_cast<std::uint32_t>(rng() % 8), {"c", "dd", "e"}}});
        break;
      case 3:
        t->aliases[tokens[rng() % tokens.size()].second] = {1, 2, 1};
        t->aliases[tokens[rng() % tokens.size()].second] = {};
        break;
    }
    TermSet<1> a_mask;
    // Random allowed mask over the 8 terminals, possibly empty.
    a_mask.words[0] = rng() & 0xFF;
    Model model{*t, a_mask, lx.remainder(rng)};
    WalkResult want = model.walk(tokens);
    WalkResult got = walk_sequential<1>(*t, t->nodes, model.remainder, a_mask);
    // Stops at the first mismatch. The round number comes from SCOPED_TRACE and the remainder from
    // this message.
    ASSERT_EQ(got, want) << "remainder '" << model.remainder << "'";
    with_groups += !want.groups.empty();
    with_ci += !want.ci.empty();
  }
  // The generator must exercise both outcomes often.
  EXPECT_GT(with_groups, 150);
  // Thresholds out of 1000 rounds guard against the generator drifting into always-empty outcomes.
  EXPECT_GT(with_ci, 150);
}

}  // namespace
}  // namespace tolm
