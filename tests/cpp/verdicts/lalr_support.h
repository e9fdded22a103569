// lalr_support.h: hand-made LALR tables (and a session scanner) for the verdict and session
// kernel tests, packed as the constructor takes them and built through its own path (decode,
// shape and limit checks, tables of the chosen width).
#ifndef TOLM_TESTS_CPP_VERDICTS_LALR_SUPPORT_H_
#define TOLM_TESTS_CPP_VERDICTS_LALR_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "sessions/verdicts_object.h"
#include "verdicts/verdict_tables.h"

namespace tolm::test_support {

struct Act {
  ActionKind kind = ActionKind::ERROR;
  std::int32_t arg = 0;
};
inline Act shift(std::int32_t s) { return {ActionKind::SHIFT, s}; }
inline Act reduce(std::int32_t p) { return {ActionKind::REDUCE, p}; }
inline Act accept() { return {ActionKind::ACCEPT, 0}; }

struct HandLalr {
  std::uint64_t n_terminals = 2;
  std::uint32_t end_id = 1;
  std::vector<std::vector<Act>> action;          // per state, n_terminals entries
  std::vector<std::vector<std::int32_t>> gotos;  // per state, n_nts entries
  std::vector<Production> prods;
  std::uint64_t n_nts = 1;
};

inline std::string le_i32s(const std::vector<std::int32_t>& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto u = static_cast<std::uint32_t>(v[i]);
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<char>(u >> (8 * k));
  }
  return out;
}

// A dense session scanner: 256 `trans` entries per state, one `live` row per state. The
// default has no states.
struct HandScanner {
  std::vector<std::int32_t> trans;
  std::vector<std::vector<std::uint64_t>> live;
};

// The verdicts object of `hand` over `scanner` at width W (W must be the width of
// hand.n_terminals). The one place the action and goto tables are packed into bytes.
template <int W>
std::unique_ptr<VerdictsObject<W>> build_lalr(const HandLalr& hand,
                                              const HandScanner& scanner = {}) {
  std::string kinds;
  std::vector<std::int32_t> args, goto_words;
  for (const auto& row : hand.action)
    for (const Act& a : row) {
      kinds.push_back(static_cast<char>(a.kind));
      args.push_back(a.arg);
    }
  for (const auto& row : hand.gotos) goto_words.insert(goto_words.end(), row.begin(), row.end());
  const std::string arg_bytes = le_i32s(args), goto_bytes = le_i32s(goto_words),
                    trans_bytes = le_i32s(scanner.trans);
  auto view = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                          s.size());
  };
  VerdictArgs a;
  a.action_kind = view(kinds);
  a.action_arg = view(arg_bytes);
  a.gotos = view(goto_bytes);
  a.trans = view(trans_bytes);
  a.n_states = hand.action.size();
  a.n_terminals = hand.n_terminals;
  a.n_nts = hand.n_nts;
  a.prods = hand.prods;
  a.end_id = hand.end_id;
  a.live = scanner.live;
  DecodedVerdicts d = decode_verdict_tables(a);
  VerdictKernel k = build_verdicts(std::move(a), std::move(d), std::nullopt);
  return std::move(std::get<std::unique_ptr<VerdictsObject<W>>>(k.objects));
}

}  // namespace tolm::test_support

#endif  // TOLM_TESTS_CPP_VERDICTS_LALR_SUPPORT_H_
