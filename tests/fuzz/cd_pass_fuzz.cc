// Fuzzes the CD pass and the row builder over arbitrary LALR tables and arbitrary VGroups
// (including what registration never builds: fallbacks outside the ignored set or past the
// terminals, any tail kind byte, negative ids): whatever construction accepts must be safe to
// pass at any node the surface lets through. The pass must equal a plain re-statement of the
// group test over unmemoized advances, a memo hit must equal the miss, and a row must equal
// the word-by-word model of its ids.
//
// Framing: four bytes give n_states (1 to 8), n_terminals (1 to 4), n_nts (1 to 3) and the
// production count (0 to 4); then per production two bytes (lhs offset, rhs_len), per action
// entry two bytes (kind, argument), per goto entry one byte (minus 2); then one byte each for
// the ignored and literal masks; then a group count (0 to 5) and per group: an event count
// (0 to 3), per event a mask byte and a fallback byte (minus 2: -2 to 253), a tail kind byte,
// a tail mask byte, a tail-ignored byte, an id count (0 to 4) and per id one byte (minus 8);
// then a ci id count (0 to 4) and per id one byte; the rest are chains: a length byte (1 to 8)
// and that many state bytes, then a row length byte (0 to 7 words) and an eos byte (minus 8).
// Missing bytes read as 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "sessions/verdicts_object.h"
#include "verdicts/cd_pass.h"
#include "verdicts/interning.h"
#include "verdicts/lalr.h"
#include "verdicts/query_checks.h"
#include "verdicts/rows.h"

namespace {

using namespace tolm;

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
bool reference_passes(Memos<1>& m, const VerdictTables<1>& t, const VGroup<1>& g,
                      std::uint32_t k) {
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
  Reader r{data, size};
  const std::uint32_t n_states = 1 + r.next() % 8, n_terms = 1 + r.next() % 4;
  const std::uint32_t n_nts = 1 + r.next() % 3, n_prods = r.next() % 5;
  VerdictArgs a;
  a.n_states = n_states;
  a.n_terminals = n_terms;
  a.n_nts = n_nts;
  a.end_id = n_terms - 1;
  for (std::uint32_t p = 0; p < n_prods; ++p) {
    const std::uint32_t lhs = n_terms + r.next() % (n_nts + 1);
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
  a.ignored_mask = {r.next()};
  a.literal_mask = {r.next()};

  VerdictKernel vk;
  try {
    DecodedVerdicts d = decode_verdict_tables(a);
    vk = build_verdicts(std::move(a), std::move(d), std::nullopt);
  } catch (const KernelError&) {
    return 0;  // construction refused the tables
  }
  auto& t = std::get<std::unique_ptr<VerdictsObject<1>>>(vk.objects)->tables;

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
      if (hit_pass_bytes(m, t, 0, node, eos) != le(ci) + cold + (eos >= 0 ? le({static_cast<std::int32_t>(eos)}) : ""))
        std::abort();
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
