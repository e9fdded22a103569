// Fuzzes the parser queries over arbitrary LALR tables: whatever construction accepts must be
// safe to query at any chain the surface lets through, and the viability test, the masks, the
// end-of-input test and the advance must agree with each other.
//
// Framing: the tables of fuzz_lalr_tables.h (either framing; the raw one reaches every kernel
// width); the rest are up to 8 chains: a length byte (1 to 8) and that many state bytes (each
// modulo n_states + 1). Missing bytes read as 0. Construction runs its own checks first (an
// out-of-range shift, goto, reduce or head is refused there); a chain state at or above
// n_states is refused as the surface does. Every query is asked at every terminal below
// n_terminals, and at the first one past it (which no mask may hold).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/errors.h"
#include "fuzz_lalr_tables.h"
#include "verdicts/interning.h"
#include "verdicts/lalr.h"
#include "verdicts/query_checks.h"

namespace {

using namespace tolm;

template <int W>
void query_chains(VerdictTables<W>& t, fuzz::Reader& r, std::uint32_t n_states) {
  // At most 8 chains an input: a chain of a real grammar's states in random order can make
  // each query run to the reduction cap, and hundreds of them made one input take seconds.
  for (int n_chains = 0; n_chains < 8 && r.more(); ++n_chains) {
    std::vector<std::uint32_t> chain(1 + r.next() % 8);
    for (auto& s : chain) s = r.next() % (n_states + 1);
    try {
      check_query_chain(t, chain);
    } catch (const KernelError&) {
      continue;
    }
    t.memos.run([&](Memos<W>& m) {
      const std::uint32_t node = intern_chain(m, t, chain);
      const TermSet<W> allowed = allowed_terminals(m, t, node);
      const bool eos = end_of_input_ok(m, t, node);
      if (allowed_terminals(m, t, node) != allowed) std::abort();  // the memo hit
      for (std::uint32_t x = 0; x < t.n_terminals; ++x) {
        const bool viable = terminal_viable(m, t, node, x);
        if (allowed.has(x) != (viable && x != t.end_id)) std::abort();
        if (x == t.end_id && eos != viable) std::abort();
        const auto adv = lalr_advance(m, t, node, x);
        if (adv.has_value() != viable) std::abort();
        if (adv && adv->pops >= chain.size()) std::abort();
        if (advance_memoized(m, t, node, x) != (adv ? std::int64_t{adv->kidx} : -1)) std::abort();
      }
      for (std::uint64_t x = t.n_terminals; x < 64u * W; ++x)
        if (allowed.has(static_cast<std::uint32_t>(x))) std::abort();
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{data, size};
  fuzz::FuzzTables tables;
  tables.read(r);
  auto k = tables.build_any();
  if (!k) return 0;  // construction refused the tables
  std::visit([&](auto& obj) { query_chains(obj->tables, r, tables.n_states); }, k->objects);
  return 0;
}
