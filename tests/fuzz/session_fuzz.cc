// Fuzzes decoding sessions over arbitrary LALR tables, session scanners, accept tables and
// token tables: whatever construction and the uploads accept must be safe to decode with (no
// index leaves its table under the session locks), validation must predict acceptance, a
// session's cached node must be its chain's, and a reset must bring back the opening state.
//
// Framing: byte 0 n_states (1 to 6), byte 1 n_terminals (1 to 4), byte 2 the production count
// (0 to 3), byte 3 the scanner state count (1 to 4), byte 4 dfa_start (minus 1); per
// production two bytes (lhs offset, rhs_len); per action entry two bytes (kind, argument);
// per goto entry one byte (minus 2); per scanner state 4 transition bytes (for the bytes 'a'
// to 'd'; minus 1, every other byte dies), a live byte, an accept byte (minus 1) and a
// candidates byte (its bits beyond n_terminals kept: the rows are W words wide); 6 tokens of a
// length byte (0 to 3) and that many bytes ('a' + b % 4); then operations, two bytes each.
// Missing bytes read as 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "sessions/session_accept.h"
#include "sessions/session_store.h"
#include "sessions/session_tables.h"
#include "sessions/undo_log.h"
#include "sessions/verdicts_object.h"
#include "verdicts/interning.h"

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
  const std::uint32_t n_states = 1 + r.next() % 6, n_terms = 1 + r.next() % 4;
  const std::uint32_t n_prods = r.next() % 4, n_dfa = 1 + r.next() % 4;
  const std::int32_t dfa_start = std::int32_t{r.next() % 6} - 1;
  VerdictArgs a;
  a.n_states = n_states;
  a.n_terminals = n_terms;
  a.n_nts = 1;
  a.end_id = n_terms - 1;
  for (std::uint32_t p = 0; p < n_prods; ++p)
    a.prods.push_back({n_terms + r.next() % 2, static_cast<std::uint32_t>(r.next() % 4)});
  std::string kinds;
  std::vector<std::int32_t> args, gotos;
  for (std::uint32_t i = 0; i < n_states * n_terms; ++i) {
    kinds.push_back(static_cast<char>(r.next() % 4));
    args.push_back(static_cast<std::int32_t>(r.next() % 8));
  }
  for (std::uint32_t i = 0; i < n_states; ++i) gotos.push_back(std::int32_t{r.next() % 8} - 2);
  std::vector<std::int32_t> trans(n_dfa * 256, -1), accept;
  std::vector<std::vector<std::uint64_t>> accepts_all;
  for (std::uint32_t q = 0; q < n_dfa; ++q) {
    for (int b = 0; b < 4; ++b) trans[q * 256 + 'a' + b] = std::int32_t{r.next() % 6} - 1;
    a.live.push_back({std::uint64_t{r.next()}});
    accept.push_back(std::int32_t{r.next() % 3} - 1);
    accepts_all.push_back({std::uint64_t{r.next()}});
  }
  a.dfa_start = dfa_start;
  std::string blob;
  std::vector<std::int32_t> offsets{0};
  for (int t = 0; t < 6; ++t) {
    for (int k = r.next() % 4; k > 0; --k) blob.push_back(static_cast<char>('a' + r.next() % 4));
    offsets.push_back(static_cast<std::int32_t>(blob.size()));
  }
  const std::string arg_bytes = le(args), goto_bytes = le(gotos), trans_bytes = le(trans);
  const std::string accept_bytes = le(accept), offset_bytes = le(offsets);
  a.action_kind = view(kinds);
  a.action_arg = view(arg_bytes);
  a.gotos = view(goto_bytes);
  a.trans = view(trans_bytes);

  VerdictKernel k;
  try {
    DecodedVerdicts d = decode_verdict_tables(a);
    k = build_verdicts(std::move(a), std::move(d), std::nullopt);
  } catch (const KernelError&) {
    return 0;  // construction refused the LALR tables
  }
  VerdictsObject<1>& obj = *std::get<std::unique_ptr<VerdictsObject<1>>>(k.objects);
  set_token_bytes(obj, view(blob), view(offset_bytes));
  try {
    set_dfa_accept(obj, view(accept_bytes), accepts_all);
  } catch (const KernelError&) {
    return 0;  // an unsound session scanner
  }

  std::vector<std::uint64_t> sids;
  std::vector<std::vector<std::uint32_t>> starts;
  auto session = [&](std::uint64_t sid) -> Session& {
    return obj.session_store.unguarded().sessions.find(sid)->second;
  };
  while (r.more()) {
    const std::uint8_t op = r.next(), arg = r.next();
    if (sids.empty() || op % 8 == 0) {
      std::vector<std::uint32_t> chain(1 + arg % 3);
      for (auto& s : chain) s = r.next() % (n_states + 1);
      try {
        sids.push_back(session_new(obj, chain, 6 + arg % 2));  // eos 6: outside the table
        starts.push_back(chain);
      } catch (const KernelError&) {
      }
      continue;
    }
    const std::size_t which = op % sids.size();
    const std::uint64_t sid = sids[which];
    switch (op % 8) {
      case 1: case 2: case 3: case 4: {
        const std::int64_t token = std::int64_t{arg % 9} - 1;  // -1 to 7
        const std::int64_t want = static_cast<std::int64_t>(session_validate(obj, sid, {&token, 1}));
        const std::uint32_t got = session_accept(obj, sid, token);
        if ((got != 0) != (want == 1)) std::abort();
        Session& s = session(sid);
        if (got && s.kidx >= 0) {
          const auto node = obj.tables.memos.run(
              [&](Memos<1>& m) { return intern_chain(m, obj.tables, s.chain); });
          if (static_cast<std::int64_t>(node) != s.kidx) std::abort();
        }
        break;
      }
      case 5:
        rollback_log(obj.session_store, sid, arg % 4);
        break;
      case 6: {
        rollback_log(obj.session_store, sid, kWholeLog);
        const Session& s = session(sid);
        if (s.chain != starts[which] || !s.remainder.empty() || s.n_generated != 0 ||
            s.prev_token != -1)
          std::abort();
        break;
      }
      default:
        reset_interning(obj.tables.memos);
        break;
    }
  }
  return 0;
}
