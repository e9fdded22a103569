// ab_grammar.h: AbGrammar<W>, the hand-made grammar of the session kernel tests, with its
// session tables uploaded.
#ifndef TOLM_TESTS_CPP_SESSIONS_AB_GRAMMAR_H_
#define TOLM_TESTS_CPP_SESSIONS_AB_GRAMMAR_H_

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sessions/session_store.h"
#include "sessions/session_tables.h"
#include "sessions/verdicts_object.h"
#include "verdicts/interning.h"
#include "verdicts/lalr_support.h"

namespace tolm::test_support {

inline std::span<const unsigned char> view(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A verdicts object of width W over hand-made LALR tables and a dense session scanner
// (`trans`: 256 entries per state; `live`, `accept` and `accepts_all` one per state), with
// the token table `blob` / `offsets` uploaded.
template <int W>
std::unique_ptr<VerdictsObject<W>> session_object(
    const HandLalr& h, const std::vector<std::int32_t>& trans,
    const std::vector<std::vector<std::uint64_t>>& live, const std::vector<std::int32_t>& accept,
    const std::vector<std::vector<std::uint64_t>>& accepts_all, const std::string& blob,
    const std::vector<std::int32_t>& offsets) {
  auto obj = build_lalr<W>(h, {trans, live});
  const std::string offset_bytes = le_i32s(offsets), accept_bytes = le_i32s(accept);
  set_token_bytes(*obj, view(blob), view(offset_bytes));
  set_dfa_accept(*obj, view(accept_bytes), accepts_all);
  return obj;
}

// The W words of a terminal set.
template <int W>
std::vector<std::uint64_t> term_words(std::initializer_list<std::uint32_t> ts) {
  std::vector<std::uint64_t> w(W, 0);
  for (auto t : ts) w[t / 64] |= std::uint64_t{1} << (t % 64);
  return w;
}

// Shared by the fixtures below.
template <int W>
struct GrammarBase {
  std::unique_ptr<VerdictsObject<W>> obj;

  Session& session(std::uint64_t sid) {
    return obj->session_store.unguarded().sessions.find(sid)->second;
  }
  Memos<W>& memos() { return obj->tables.memos.unguarded(); }
  std::uint32_t node(std::vector<std::uint32_t> chain) {
    return intern_chain(memos(), obj->tables, chain);
  }
};

// Two terminals a and b (at the top of the width's range, so their bits sit in the last
// word) and end of input (terminal 0), over a scanner that reads "a" and "b" as one-byte
// lexemes. LALR states (symbol X is the one nonterminal):
//   3: a reduces X -> (one symbol), goto X from 0 is 5;  b shifts to 9
//   5: a shifts to 7          7, 9: a and b shift to themselves
// So from [0, 3] a closed "a" moves to [0, 5, 7] (3 popped, 5 and 7 pushed) and a closed "b"
// to [0, 3, 9]. Tokens: 0 "a", 1 "b", 2 "ab".
template <int W>
struct AbGrammar : GrammarBase<W> {
  static constexpr std::uint32_t kA = 64 * W - 2, kB = 64 * W - 1, kEnd = 0;

  AbGrammar() {
    HandLalr h;
    h.n_terminals = 64 * W;
    h.end_id = kEnd;
    h.action.assign(10, std::vector<Act>(h.n_terminals));
    h.gotos.assign(10, {-1});
    h.gotos[0][0] = 5;
    h.prods = {{static_cast<std::uint32_t>(h.n_terminals), 1}};
    h.action[3][kA] = reduce(0);
    h.action[3][kB] = shift(9);
    h.action[5][kA] = shift(7);
    for (int s : {7, 9}) h.action[s][kA] = h.action[s][kB] = shift(s);
    // Scanner: state 0 start, 1 after "a", 2 after "b"; everything else dies.
    std::vector<std::int32_t> trans(3 * 256, -1);
    trans['a'] = 1;
    trans['b'] = 2;
    this->obj = session_object<W>(
        h, trans, {term_words<W>({kA, kB}), term_words<W>({kA}), term_words<W>({kB})},
        {-1, static_cast<std::int32_t>(kA), static_cast<std::int32_t>(kB)},
        {{}, term_words<W>({kA}), term_words<W>({kB})}, "abab", {0, 1, 2, 4});
  }
};

// Documents of one or more strings, each a long open lexeme while it is written: the sessions
// inside it make a new configuration per token, at one node, with a remainder that grows.
// Terminal s (the last of the width's range) and end of input (0); S -> S s | s.
//   LALR: 0: s shifts to 1, goto S is 2;  1: reduces S -> s;  2: s shifts to 3, end accepts;
//         3: reduces S -> S s
//   Scanner: 0 start, '"' -> 1; 1: 'a'-'z' and ' ' loop, '"' -> 2 (accepts s)
// A closed string stays pending until the next token's '"' cannot extend it.
// Tokens: 0 "\"", 1 "ab", 2 " cd", 3 "efgh", 4 "z\"", 5 "\"x", 6 "q\"\"r" (closes and opens),
// 7 "xy" (as long as "ab": after an undo, the same length with other bytes).
template <int W>
struct StringGrammar : GrammarBase<W> {
  static constexpr std::uint32_t kS = 64 * W - 1, kEnd = 0;
  static constexpr std::int64_t kTokens = 8;

  StringGrammar() {
    HandLalr h;
    h.n_terminals = 64 * W;
    h.end_id = kEnd;
    h.action.assign(4, std::vector<Act>(h.n_terminals));
    h.gotos.assign(4, {-1});
    h.gotos[0][0] = 2;
    const auto lhs = static_cast<std::uint32_t>(h.n_terminals);
    h.prods = {{lhs, 1}, {lhs, 2}};
    h.action[0][kS] = shift(1);
    h.action[1][kS] = h.action[1][kEnd] = reduce(0);
    h.action[2][kS] = shift(3);
    h.action[2][kEnd] = accept();
    h.action[3][kS] = h.action[3][kEnd] = reduce(1);
    std::vector<std::int32_t> trans(3 * 256, -1);
    trans['"'] = 1;
    for (int c = 'a'; c <= 'z'; ++c) trans[256 + c] = 1;
    trans[256 + ' '] = 1;
    trans[256 + '"'] = 2;
    const std::vector<std::string> tokens = {"\"",  "ab",  " cd",    "efgh",
                                             "z\"", "\"x", "q\"\"r", "xy"};
    std::string blob;
    std::vector<std::int32_t> offsets{0};
    for (const auto& t : tokens) {
      blob += t;
      offsets.push_back(static_cast<std::int32_t>(blob.size()));
    }
    const auto s = term_words<W>({kS});
    this->obj = session_object<W>(h, trans, {s, s, s}, {-1, -1, static_cast<std::int32_t>(kS)},
                                  {{}, {}, s}, blob, offsets);
  }
};

}  // namespace tolm::test_support

#endif  // TOLM_TESTS_CPP_SESSIONS_AB_GRAMMAR_H_
