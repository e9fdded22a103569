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
#include <vector>

#include "base/errors.h"
#include "fuzz_lalr_tables.h"
#include "verdicts/interning.h"
#include "verdicts/lalr.h"
#include "verdicts/query_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolm;
  fuzz::Reader r{data, size};
  fuzz::FuzzTables tables;
  tables.read(r);
  const std::uint32_t n_states = tables.n_states, n_terms = tables.n_terms;
  const auto obj = tables.build();
  if (!obj) return 0;  // construction refused the tables
  auto& t = obj->tables;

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
