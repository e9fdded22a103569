// Fuzzes the CD pass and the row builder over arbitrary LALR tables and arbitrary VGroups
// (including what registration never builds: fallbacks outside the ignored set or past the
// terminals, any tail kind byte, negative ids): whatever construction accepts must be safe to
// pass at any node the surface lets through. The pass must equal a plain re-statement of the
// group test over unmemoized advances, a memo hit must equal the miss, and a row must equal
// the word-by-word model of its ids.
//
// Framing: the tables of fuzz_lalr_tables.h; then one byte each for the ignored and literal
// masks; then a group count (0 to 5) and per group: an event count (0 to 3), per event a mask
// byte and a fallback byte (minus 2: -2 to 253), a tail kind byte, a tail mask byte, a
// tail-ignored byte, an id count (0 to 4) and per id one byte (minus 8); then a ci id count
// (0 to 4) and per id one byte; the rest are chains: a length byte (1 to 8) and that many
// state bytes, then a row length byte (0 to 7 words) and an eos byte (minus 8). Missing bytes
// read as 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "fuzz_lalr_tables.h"
#include "verdicts/cd_pass.h"
#include "verdicts/interning.h"
#include "verdicts/lalr.h"
#include "verdicts/query_checks.h"
#include "verdicts/rows.h"

namespace {

using namespace tolm;

using fuzz::le;

std::vector<std::int32_t> ids_of(std::string_view b) {
  std::vector<std::int32_t> out;
  for (std::size_t i = 0; i + 4 <= b.size(); i += 4) {
    std::uint32_t u = 0;
    for (int k = 0; k < 4; ++k) u |= std::uint32_t{static_cast<unsigned char>(b[i + k])} << (8 * k);
    out.push_back(static_cast<std::int32_t>(u));
  }
  return out;
}

// The group test as written, with lalr_advance in place of the advance memo.
bool reference_passes(Memos<1>& m, const VerdictTables<1>& t, const VGroup<1>& g, std::uint32_t k) {
  for (const VEvent<1>& e : g.events) {
    const TermSet<1> a = allowed_terminals(m, t, k);
    std::int64_t term = (e.mask & a & t.literal_mask).lowest();
    if (term < 0) term = (e.mask & a & ~t.literal_mask).lowest();
    if (term < 0) term = e.ignored_term;
    if (term < 0) return false;
    if (term < 64 && t.ignored_mask.has(static_cast<std::uint32_t>(term))) continue;
    if (static_cast<std::uint64_t>(term) >= t.n_terminals) return false;
    const auto r = lalr_advance(m, t, k, static_cast<std::uint32_t>(term));
    if (!r) return false;
    k = r->kidx;
  }
  if (g.tail_kind == TAIL_NONE) return true;
  if (g.tail_kind == TAIL_DEAD) return false;
  return g.tail_ignored || allowed_terminals(m, t, k).intersects(g.tail_mask);
}

struct VectorSink {
  std::vector<std::uint32_t> buf;
  static void write(void* ctx, const std::uint32_t* row, std::size_t words, std::int64_t eos) {
    auto* s = static_cast<VectorSink*>(ctx);
    if (words != s->buf.size()) std::abort();
    for (std::size_t i = 0; i < words; ++i) s->buf[i] = row[i];
    if (eos >= 0 && (static_cast<std::uint64_t>(eos) >> 5) < words)
      s->buf[static_cast<std::uint64_t>(eos) >> 5] |= std::uint32_t{1} << (eos & 31);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{data, size};
  fuzz::FuzzTables tables;
  tables.read(r);
  const std::uint32_t n_states = tables.n_states;
  tables.args.ignored_mask = {r.next()};
  tables.args.literal_mask = {r.next()};
  const auto obj = tables.build();
  if (!obj) return 0;  // construction refused the tables
  auto& t = obj->tables;

  std::vector<VGroup<1>> groups(r.next() % 6);
  for (VGroup<1>& g : groups) {
    g.events.resize(r.next() % 4);
    for (VEvent<1>& e : g.events) {
      e.mask.words[0] = r.next();
      e.ignored_term = std::int64_t{r.next()} - 2;
    }
    g.tail_kind = r.next();
    g.tail_mask.words[0] = r.next();
    g.tail_ignored = r.next() & 1;
    std::vector<std::int32_t> ids(r.next() % 5);
    for (auto& id : ids) id = std::int32_t{r.next()} - 8;
    g.ids = le(ids);
  }
  std::vector<std::int32_t> ci(r.next() % 5);
  std::vector<std::uint32_t> bits;
  for (auto& id : ci) {
    id = r.next();
    if (bits.size() <= static_cast<std::size_t>(id >> 5)) bits.resize((id >> 5) + 1);
    bits[id >> 5] |= std::uint32_t{1} << (id & 31);
  }
  {
    EntryStore<1>& s = t.entry_store.unguarded();
    s.groups.push_back(groups);
    s.ci_bytes.push_back(le(ci));
    s.ci_bits.push_back(bits);
  }

  while (r.more()) {
    std::vector<std::uint32_t> chain(1 + r.next() % 8);
    for (auto& s : chain) s = r.next() % (n_states + 1);
    const std::size_t w = r.next() % 8;
    const std::int64_t eos = std::int64_t{r.next()} - 8;
    try {
      check_query_chain(t, chain);
    } catch (const KernelError&) {
      continue;
    }
    t.memos.run([&](Memos<1>& m) {
      const std::uint32_t node = intern_chain(m, t, chain);
      std::vector<std::int32_t> want;
      for (const VGroup<1>& g : groups)
        if (reference_passes(m, t, g, node)) {
          const auto ids = ids_of(g.ids);
          want.insert(want.end(), ids.begin(), ids.end());
        }
      const std::string cold(cd_passing_view(m, t, 0, node));
      if (ids_of(cold) != want) std::abort();
      if (cd_passing_view(m, t, 0, node) != cold) std::abort();  // the memo hit
      const std::string eos_bytes = eos >= 0 ? le({static_cast<std::int32_t>(eos)}) : "";
      if (hit_pass_bytes(m, t, 0, node, eos) != le(ci) + cold + eos_bytes) std::abort();
      std::vector<std::uint32_t> model(w, 0);
      std::vector<std::int32_t> all = ci;
      all.insert(all.end(), want.begin(), want.end());
      if (eos >= 0) all.push_back(static_cast<std::int32_t>(eos));
      for (std::int32_t id : all)
        if (id >= 0 && static_cast<std::size_t>(id >> 5) < w) model[id >> 5] |= 1u << (id & 31);
      for (int pass = 0; pass < 2; ++pass) {  // a miss, then a hit
        VectorSink out{std::vector<std::uint32_t>(w, 0xdeadbeef)};
        fill_row(m, t, 0, node, eos, RowSink{w, VectorSink::write, &out});
        if (out.buf != model) std::abort();
      }
    });
  }
  return 0;
}
