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

// Two terminals a and b (at the top of the width's range, so their bits sit in the last
// word) and end of input (terminal 0), over a scanner that reads "a" and "b" as one-byte
// lexemes. LALR states (symbol X is the one nonterminal):
//   3: a reduces X -> (one symbol), goto X from 0 is 5;  b shifts to 9
//   5: a shifts to 7          7, 9: a and b shift to themselves
// So from [0, 3] a closed "a" moves to [0, 5, 7] (3 popped, 5 and 7 pushed) and a closed "b"
// to [0, 3, 9]. Tokens: 0 "a", 1 "b", 2 "ab".
template <int W>
struct AbGrammar {
  static constexpr std::uint32_t kA = 64 * W - 2, kB = 64 * W - 1, kEnd = 0;
  std::unique_ptr<VerdictsObject<W>> obj;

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

    std::string kinds;
    std::vector<std::int32_t> args, gotos;
    for (const auto& row : h.action)
      for (const Act& a : row) {
        kinds.push_back(static_cast<char>(a.kind));
        args.push_back(a.arg);
      }
    for (const auto& row : h.gotos) gotos.insert(gotos.end(), row.begin(), row.end());
    // Scanner: state 0 start, 1 after "a", 2 after "b"; everything else dies.
    std::vector<std::int32_t> trans(3 * 256, -1);
    trans['a'] = 1;
    trans['b'] = 2;
    const std::string arg_bytes = le_i32s(args), goto_bytes = le_i32s(gotos),
                      trans_bytes = le_i32s(trans);
    auto words = [](std::initializer_list<std::uint32_t> ts) {
      std::vector<std::uint64_t> w(W, 0);
      for (auto t : ts) w[t / 64] |= std::uint64_t{1} << (t % 64);
      return w;
    };
    VerdictArgs a;
    a.action_kind = view(kinds);
    a.action_arg = view(arg_bytes);
    a.gotos = view(goto_bytes);
    a.trans = view(trans_bytes);
    a.n_states = 10;
    a.n_terminals = h.n_terminals;
    a.n_nts = 1;
    a.prods = h.prods;
    a.end_id = kEnd;
    a.live = {words({kA, kB}), words({kA}), words({kB})};
    DecodedVerdicts d = decode_verdict_tables(a);
    VerdictKernel k = build_verdicts(std::move(a), std::move(d), std::nullopt);
    obj = std::move(std::get<std::unique_ptr<VerdictsObject<W>>>(k.objects));

    const std::string blob = "abab", offsets = le_i32s({0, 1, 2, 4});
    set_token_bytes(*obj, view(blob), view(offsets));
    const std::string accept = le_i32s({-1, static_cast<std::int32_t>(kA),
                                        static_cast<std::int32_t>(kB)});
    set_dfa_accept(*obj, view(accept), {{}, words({kA}), words({kB})});
  }

  Session& session(std::uint64_t sid) {
    return obj->session_store.unguarded().sessions.find(sid)->second;
  }
  Memos<W>& memos() { return obj->tables.memos.unguarded(); }
  std::uint32_t node(std::vector<std::uint32_t> chain) {
    return intern_chain(memos(), obj->tables, chain);
  }
};

}  // namespace tolm::test_support

#endif  // TOLM_TESTS_CPP_SESSIONS_AB_GRAMMAR_H_
