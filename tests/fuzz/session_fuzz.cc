// Fuzzes decoding sessions over arbitrary LALR tables, session scanners, accept tables and
// token tables: whatever construction and the uploads accept must be safe to decode with (no
// index leaves its table under the session locks), a refused upload must keep the tables it
// would have replaced, validation must predict acceptance, a session's cached node must be
// its chain's, a reset must bring back the opening state, and a bound fill must write the
// entry's row at the session's node.
//
// Framing: byte 0 picks one of two table framings.
// Small (byte 0 below 0x80): byte 1 n_states (1 to 6), byte 2 n_terminals (1 to 4), byte 3
// the production count (0 to 3), byte 4 the scanner state count (1 to 4), byte 5 dfa_start
// (minus 1); per production two bytes (lhs offset, rhs_len); per action entry two bytes
// (kind, argument); per goto entry one byte (minus 2); per scanner state 4 transition bytes
// (for the bytes 'a' to 'd'; minus 1, every other byte dies), a live byte, an accept byte
// (minus 1) and a candidates byte (its bits beyond n_terminals kept: the rows are W words
// wide); then an upload byte: bit 0 set, the token table is read raw (below), else 6 tokens
// of a length byte (0 to 3) and that many bytes ('a' + b % 4); bit 1 set, the accept table is
// read raw, else it is the scanner's own.
// Raw (byte 0 0x80 or more): the raw tables of fuzz_lalr_tables.h (byte 0 is theirs), then
// both uploads raw: the token blob and the offsets as byte strings (fuzz_reader.h's bytes32),
// the accept table as a byte string and a u16 count (modulo 1024) of candidate rows of
// words(9). tests/fuzz/make_corpus.py writes seeds of this framing from the kit's JSON tables.
// Then, in both: a second-upload byte (bit 0: token table, bit 1: accept table, read raw as
// above; refused ones must change nothing); one entry's CD groups (a count byte, 0 to 2; per
// group an event count byte, 0 to 2, per event words(2) and a segment of a length byte (0 to
// 7) and its bytes, a tail likewise, an id count byte (0 to 3) and u16 ids) and ci ids (a count
// byte, 0 to 7, and u16 ids); then operations, two bytes each (one more for a chain or a wide
// token). Missing bytes read as 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "fuzz_lalr_tables.h"
#include "fuzz_reader.h"
#include "sessions/bindings.h"
#include "sessions/session_accept.h"
#include "sessions/session_store.h"
#include "sessions/session_tables.h"
#include "sessions/undo_log.h"
#include "sessions/verdicts_object.h"
#include "verdicts/interning.h"
#include "verdicts/lalr.h"
#include "verdicts/registration.h"
#include "verdicts/rows.h"

namespace {

using namespace tolm;
using fuzz::le;
using fuzz::view;

// The tables of the small framing, with the uploads' bytes when they are not read raw.
struct SmallTables {
  std::string kinds, arg_bytes, goto_bytes, trans_bytes, blob, offset_bytes, accept_bytes;
  std::vector<std::vector<std::uint64_t>> accepts_all;
  VerdictArgs a;
  std::uint32_t n_states = 0;

  void read(fuzz::Reader& r) {
    n_states = 1 + r.next() % 6;
    const std::uint32_t n_terms = 1 + r.next() % 4;
    const std::uint32_t n_prods = r.next() % 4, n_dfa = 1 + r.next() % 4;
    const std::int32_t dfa_start = std::int32_t{r.next() % 6} - 1;
    a.n_states = n_states;
    a.n_terminals = n_terms;
    a.n_nts = 1;
    a.end_id = n_terms - 1;
    for (std::uint32_t p = 0; p < n_prods; ++p)
      a.prods.push_back({n_terms + r.next() % 2, static_cast<std::uint32_t>(r.next() % 4)});
    std::vector<std::int32_t> args, gotos;
    for (std::uint32_t i = 0; i < n_states * n_terms; ++i) {
      kinds.push_back(static_cast<char>(r.next() % 4));
      args.push_back(static_cast<std::int32_t>(r.next() % 8));
    }
    for (std::uint32_t i = 0; i < n_states; ++i) gotos.push_back(std::int32_t{r.next() % 8} - 2);
    std::vector<std::int32_t> trans(n_dfa * 256, -1), accept;
    for (std::uint32_t q = 0; q < n_dfa; ++q) {
      for (int b = 0; b < 4; ++b) trans[q * 256 + 'a' + b] = std::int32_t{r.next() % 6} - 1;
      a.live.push_back({std::uint64_t{r.next()}});
      accept.push_back(std::int32_t{r.next() % 3} - 1);
      accepts_all.push_back({std::uint64_t{r.next()}});
    }
    a.dfa_start = dfa_start;
    std::vector<std::int32_t> offsets{0};
    for (int t = 0; t < 6; ++t) {
      for (int k = r.next() % 4; k > 0; --k) blob.push_back(static_cast<char>('a' + r.next() % 4));
      offsets.push_back(static_cast<std::int32_t>(blob.size()));
    }
    arg_bytes = le(args);
    goto_bytes = le(gotos);
    trans_bytes = le(trans);
    accept_bytes = le(accept);
    offset_bytes = le(offsets);
    a.action_kind = view(kinds);
    a.action_arg = view(arg_bytes);
    a.gotos = view(goto_bytes);
    a.trans = view(trans_bytes);
  }
};

// One raw upload of either table.
struct RawTokens {
  std::string blob, offsets;
  void read(fuzz::Reader& r) {
    blob = r.bytes32();
    offsets = r.bytes32();
  }
};
struct RawAccept {
  std::string accept;
  std::vector<std::vector<std::uint64_t>> rows;
  void read(fuzz::Reader& r) {
    accept = r.bytes32();
    rows.resize(r.u16() % 1024);
    for (auto& row : rows) row = r.words(9);
  }
};

// Uploads; a refusal must be a ValueError and leave the session tables as they were.
template <int W>
bool upload_tokens(VerdictsObject<W>& obj, std::span<const unsigned char> blob,
                   std::span<const unsigned char> offsets) {
  const SessionTables<W> before = obj.session_tables.unguarded();
  try {
    set_token_bytes(obj, blob, offsets);
    return true;
  } catch (const KernelError& e) {
    const SessionTables<W>& now = obj.session_tables.unguarded();
    if (e.kind != ErrorKind::kValue || now.token_bytes != before.token_bytes ||
        now.offsets != before.offsets)
      std::abort();
    return false;
  }
}

template <int W>
bool upload_accept(VerdictsObject<W>& obj, std::span<const unsigned char> accept,
                   const std::vector<std::vector<std::uint64_t>>& rows) {
  const SessionTables<W> before = obj.session_tables.unguarded();
  try {
    set_dfa_accept(obj, accept, rows);
    return true;
  } catch (const KernelError& e) {
    const SessionTables<W>& now = obj.session_tables.unguarded();
    if (e.kind != ErrorKind::kValue || now.dfa_accept.accept != before.dfa_accept.accept ||
        now.dfa_accept.accepts_all != before.dfa_accept.accepts_all ||
        now.dfa_accept.version != before.dfa_accept.version)
      std::abort();
    return false;
  }
}

// A token id: mostly near the table, at times one of the edges of the i64 argument.
std::int64_t token_of(fuzz::Reader& r, std::uint8_t arg, std::size_t n_tokens) {
  static constexpr std::int64_t kEdges[] = {std::numeric_limits<std::int64_t>::min(), -2,
                                            std::int64_t{1} << 31, (std::int64_t{1} << 32) + 1,
                                            std::numeric_limits<std::int64_t>::max()};
  if (arg < 240) return static_cast<std::int64_t>(arg % (n_tokens + 3)) - 1;
  if (arg < 250) return kEdges[arg % 5];
  return static_cast<std::int64_t>(r.u32());
}

struct RowSinkVec {
  std::vector<std::uint32_t> buf;
  RowSink sink() {
    return RowSink{buf.size(),
                   [](void* ctx, const std::uint32_t* row, std::size_t n, std::int64_t eos) {
                     auto* b = static_cast<std::vector<std::uint32_t>*>(ctx);
                     std::copy(row, row + n, b->begin());
                     if (eos >= 0 && static_cast<std::uint64_t>(eos >> 5) < n)
                       (*b)[static_cast<std::uint64_t>(eos) >> 5] |= 1u << (eos & 31);
                   },
                   &buf};
  }
};

template <int W>
void run(VerdictsObject<W>& obj, fuzz::Reader& r, bool raw, SmallTables& small) {
  const std::uint32_t n_states = static_cast<std::uint32_t>(obj.tables.n_states);
  RawTokens tokens;
  RawAccept accept;
  const std::uint8_t uploads = raw ? 3 : r.next();
  if (uploads & 1) {
    tokens.read(r);
    if (!upload_tokens(obj, view(tokens.blob), view(tokens.offsets))) return;
  } else if (!upload_tokens(obj, view(small.blob), view(small.offset_bytes))) {
    std::abort();  // the small framing's token table is always well-formed
  }
  if (uploads & 2) {
    accept.read(r);
    if (!upload_accept(obj, view(accept.accept), accept.rows)) return;
  } else if (!upload_accept(obj, view(small.accept_bytes), small.accepts_all)) {
    return;  // an unsound session scanner
  }
  const std::uint8_t again = r.next();
  if (again & 1) {
    RawTokens t2;
    t2.read(r);
    upload_tokens(obj, view(t2.blob), view(t2.offsets));
  }
  if (again & 2) {
    RawAccept a2;
    a2.read(r);
    upload_accept(obj, view(a2.accept), a2.rows);
  }
  const std::size_t n_tokens = obj.session_tables.unguarded().offsets.size() - 1;

  // One entry, so that binds and fills have a handle.
  std::vector<CdGroup> groups(r.next() % 3);
  for (CdGroup& g : groups) {
    g.events.resize(r.next() % 3);
    for (CdEvent& e : g.events) {
      e.mask = r.words(2);
      g.segments.push_back(r.take(r.next() % 8));
      e.len = static_cast<std::uint32_t>(g.segments.back().size());
    }
    g.tail = r.take(r.next() % 8);
    g.ids.resize(r.next() % 4);
    for (auto& id : g.ids) id = r.u16();
  }
  std::vector<std::int32_t> ci(r.next() % 8);
  for (auto& id : ci) id = r.u16();
  bool have_entry = false;
  try {
    register_entry(obj.tables, std::move(groups), le(ci));
    have_entry = true;
  } catch (const KernelError& e) {
    if (e.kind != ErrorKind::kValue) std::abort();
  }

  std::vector<std::uint64_t> sids;
  std::vector<std::vector<std::uint32_t>> starts;
  auto session = [&](std::uint64_t sid) -> Session& {
    return obj.session_store.unguarded().sessions.find(sid)->second;
  };
  while (r.more()) {
    const std::uint8_t op = r.next(), arg = r.next();
    if (sids.empty() || op % 11 == 0) {
      std::vector<std::uint32_t> chain(1 + arg % 3);
      for (auto& s : chain) s = r.next() % (n_states + 1);
      try {
        // eos 6 and 7 lie outside the small framing's table; arg 255 puts eos on a token.
        const std::uint32_t eos = arg == 255 ? 0 : static_cast<std::uint32_t>(6 + arg % 2);
        sids.push_back(session_new(obj, chain, eos));
        starts.push_back(chain);
      } catch (const KernelError& e) {
        if (e.kind != ErrorKind::kValue) std::abort();
      }
      continue;
    }
    const std::size_t which = op % sids.size();
    const std::uint64_t sid = sids[which];
    switch (op % 11) {
      case 1:
      case 2:
      case 3: {
        const std::int64_t token = token_of(r, arg, n_tokens);
        const std::int64_t want =
            static_cast<std::int64_t>(session_validate(obj, sid, {&token, 1}));
        const std::uint32_t got = session_accept(obj, sid, token);
        if ((got != 0) != (want == 1)) std::abort();
        Session& s = session(sid);
        if (got && s.kidx >= 0) {
          const auto node = obj.tables.memos.run(
              [&](Memos<W>& m) { return intern_chain(m, obj.tables, s.chain); });
          if (static_cast<std::int64_t>(node) != s.kidx) std::abort();
        }
        break;
      }
      case 4: {
        std::vector<std::int64_t> run_tokens(arg % 4);
        for (auto& t : run_tokens) t = token_of(r, r.next(), n_tokens);
        session_validate(obj, sid, run_tokens);
        break;
      }
      case 5: rollback_log(obj.session_store, sid, arg % 4); break;
      case 6: {
        rollback_log(obj.session_store, sid, kWholeLog);
        const Session& s = session(sid);
        if (s.chain != starts[which] || !s.remainder.empty() || s.n_generated != 0 ||
            s.prev_token != -1)
          std::abort();
        break;
      }
      case 7: reset_interning(obj.tables.memos); break;
      case 8: {
        const std::uint64_t handle = arg % 3 == 2 ? std::uint64_t{1} << 32 : arg % 2;
        try {
          session_bind(obj, sid, handle);
          if (!have_entry || handle != 0) std::abort();
        } catch (const KernelError& e) {
          if (e.kind != ErrorKind::kValue || (have_entry && handle == 0)) std::abort();
        }
        break;
      }
      case 9: {
        RowSinkVec out{std::vector<std::uint32_t>(arg % 5, 0xA5A5A5A5u)};
        const std::int64_t h = session_fill(obj, sid, out.sink());
        if (h < 0) {
          if (out.buf != std::vector<std::uint32_t>(arg % 5, 0xA5A5A5A5u)) std::abort();
          break;
        }
        const Session& s = session(sid);
        std::vector<std::uint32_t> want = obj.tables.memos.run([&](Memos<W>& m) {
          return build_row(m, obj.tables, static_cast<std::uint64_t>(h),
                           static_cast<std::uint32_t>(s.kidx), out.buf.size());
        });
        const std::uint64_t e = s.eos_id;
        if ((e >> 5) < want.size() && (s.status == ACCEPTING || s.status == GRAMMAR_END))
          want[e >> 5] |= 1u << (e & 31);
        if (out.buf != want) std::abort();
        break;
      }
      default:
        if (arg & 1) clear_bindings(obj);
        if (arg & 2) {
          session_free(obj.session_store, sid);
          sids.erase(sids.begin() + static_cast<std::ptrdiff_t>(which));
          starts.erase(starts.begin() + static_cast<std::ptrdiff_t>(which));
        }
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{data, size};
  const bool raw = size > 0 && data[0] >= 0x80;
  fuzz::FuzzTables tables;
  SmallTables small;
  std::optional<VerdictKernel> k;
  if (raw) {
    tables.read(r);
    k = tables.build_any();
  } else {
    r.next();
    small.read(r);
    try {
      DecodedVerdicts d = decode_verdict_tables(small.a);
      k = build_verdicts(std::move(small.a), std::move(d), std::nullopt);
    } catch (const KernelError& e) {
      if (e.kind != ErrorKind::kValue) std::abort();
    }
  }
  if (!k) return 0;  // construction refused the LALR tables
  std::visit([&](auto& obj) { run(*obj, r, raw, small); }, k->objects);
  return 0;
}
