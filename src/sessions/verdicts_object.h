// verdicts_object.h: VerdictsObject<W>, everything one RustVerdicts owns, and VerdictKernel,
// its width variant.
//
// The verdict tables with their entry store and memos (verdicts/verdict_tables.h), and beside
// them the session tables and session store, each behind its own lock (orders: below, beside
// the session locks). Every method of the class switches once on the variant.
// Owner: the Python object; freed with it. Boxed: the records hold locks, which do not move.
#ifndef TOLM_SESSIONS_VERDICTS_OBJECT_H_
#define TOLM_SESSIONS_VERDICTS_OBJECT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "base/guarded.h"
#include "base/locks.h"
#include "scanner/lexicon.h"
#include "sessions/session_records.h"
#include "verdicts/verdict_tables.h"

namespace tolm {

template <int W>
struct VerdictsObject {
  static constexpr int kWidth = W;
  VerdictTables<W> tables;  // its memos and entry store locks: verdict_tables.h

  // The session locks, with the tables' own, outer to inner:
  //   session tables  PoisonSharedMutex  token bytes and the scanner's accept part
  //   session store   PoisonMutex        sessions, next sid, counters
  //   memos, then the entry store (verdict_tables.h)
  // session_new takes the session tables (read), then the session store, then memos;
  // session_accept and session_validate take the session store, memos, then the session
  // tables (read). These two orders differ; they cannot deadlock because every one of these
  // sections runs with the interpreter lock held, which is never released while a kernel lock
  // is held. Releasing the interpreter lock under one of them means revisiting this block
  // first.
  Guarded<SessionTables<W>, PoisonSharedMutex> session_tables;
  Guarded<SessionStore, PoisonMutex> session_store;
};

using AnyVerdicts =
    std::variant<std::unique_ptr<VerdictsObject<1>>, std::unique_ptr<VerdictsObject<2>>,
                 std::unique_ptr<VerdictsObject<4>>, std::unique_ptr<VerdictsObject<8>>>;

struct VerdictKernel {
  AnyVerdicts objects;
  std::uint64_t width = 1;
};

// The construction steps after the lexicon: the width rule ("{} terminals exceeds the
// 512-terminal kernel bound"), the limit checks, then the tables of that width with empty
// containers (no nodes, gen 0, no entries, session tables not set, next sid 1).
VerdictKernel build_verdicts(VerdictArgs&& a, DecodedVerdicts&& d,
                             std::optional<Lexicon>&& lexicon);

}  // namespace tolm

#endif  // TOLM_SESSIONS_VERDICTS_OBJECT_H_
