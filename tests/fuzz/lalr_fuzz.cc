// Fuzzes the parser queries over arbitrary LALR tables: whatever construction accepts must be
// safe to query at any chain the surface lets through, and the viability test, the masks, the
// end-of-input test and the advance must agree with each other.
//
// Framing: byte 0 gives n_states (1 to 8), byte 1 n_terminals (1 to 4), byte 2 n_nts (1 to 3),
// byte 3 the production count (0 to 4); then per production two bytes (lhs offset, rhs_len);
// then per action entry two bytes (kind, argument), per goto entry one byte (minus 2, so -2 to
// 253); the rest are chains: a length byte (1 to 8) and that many state bytes. Missing bytes
// read as 0. Construction runs its own checks first (an out-of-range shift, goto, reduce or
// head is refused there); a chain state at or above n_states is refused as the surface does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "sessions/verdicts_object.h"
#include "verdicts/interning.h"
#include "verdicts/lalr.h"
#include "verdicts/query_checks.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n, i = 0;
  std::uint8_t next() { return i < n ? p[i++] : 0; }
  bool more() const { return i < n; }
};

std::string le(const std::vector<std::int32_t>& v) {
  std::string out;
  for (std::int32_t x : v) {
    const auto u = static_cast<std::uint32_t>(x);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(u >> (8 * k)));
  }
  return out;
}

std::span<const unsigned char> view(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolm;
  Reader r{data, size};
  const std::uint32_t n_states = 1 + r.next() % 8, n_terms = 1 + r.next() % 4;
  const std::uint32_t n_nts = 1 + r.next() % 3, n_prods = r.next() % 5;
  VerdictArgs a;
  a.n_states = n_states;
  a.n_terminals = n_terms;
  a.n_nts = n_nts;
  a.end_id = n_terms - 1;
  for (std::uint32_t p = 0; p < n_prods; ++p) {
    const std::uint32_t lhs = n_terms + r.next() % (n_nts + 1);  // one past the heads, at times
    a.prods.push_back({lhs, static_cast<std::uint32_t>(r.next() % 6)});
  }
  std::string kinds;
  std::vector<std::int32_t> args, gotos;
  for (std::uint32_t i = 0; i < n_states * n_terms; ++i) {
    kinds.push_back(static_cast<char>(r.next() % 5));
    args.push_back(static_cast<std::int32_t>(r.next() % 10));
  }
  for (std::uint32_t i = 0; i < n_states * n_nts; ++i) gotos.push_back(std::int32_t{r.next()} - 2);
  const std::string arg_bytes = le(args), goto_bytes = le(gotos);
  a.action_kind = view(kinds);
  a.action_arg = view(arg_bytes);
  a.gotos = view(goto_bytes);

  VerdictKernel k;
  try {
    DecodedVerdicts d = decode_verdict_tables(a);
    k = build_verdicts(std::move(a), std::move(d), std::nullopt);
  } catch (const KernelError&) {
    return 0;  // construction refused the tables
  }
  auto& t = std::get<std::unique_ptr<VerdictsObject<1>>>(k.objects)->tables;

  while (r.more()) {
    std::vector<std::uint32_t> chain(1 + r.next() % 8);
    for (auto& s : chain) s = r.next() % (n_states + 1);
    try {
      check_query_chain(t, chain);
    } catch (const KernelError&) {
      continue;
    }
    t.memos.run([&](Memos<1>& m) {
      const std::uint32_t node = intern_chain(m, t, chain);
      const TermSet<1> allowed = allowed_terminals(m, t, node);
      const bool eos = end_of_input_ok(m, t, node);
      for (std::uint32_t x = 0; x < n_terms; ++x) {
        const bool viable = terminal_viable(m, t, node, x);
        if (allowed.has(x) != (viable && x != t.end_id)) std::abort();
        if (x == t.end_id && eos != viable) std::abort();
        const auto adv = lalr_advance(m, t, node, x);
        if (adv.has_value() != viable) std::abort();
        if (adv && adv->pops >= chain.size()) std::abort();
        if (advance_memoized(m, t, node, x) != (adv ? std::int64_t{adv->kidx} : -1)) std::abort();
      }
    });
  }
  return 0;
}
