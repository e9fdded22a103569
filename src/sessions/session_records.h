// session_records.h: the records of the decoding sessions of one verdicts object.
//
// A session is the kernel-side state of one generation: the root-to-top chain of LALR states,
// the pending lexer bytes (`remainder`), its status, and an undo log with one entry per
// accepted token. SessionTables hold what every session's token step reads besides the verdict
// tables (the token byte strings and the session scanner's accept part); SessionStore owns the
// sessions and the telemetry counters.
//
// Owner: the verdicts object's VerdictsObject (verdicts_object.h); freed with it.
// Locking: SessionTables behind the session tables' reader-writer lock (written only by the two
// uploads), SessionStore behind the session store mutex. Lock orders: verdicts_object.h.
#ifndef TOLM_SESSIONS_SESSION_RECORDS_H_
#define TOLM_SESSIONS_SESSION_RECORDS_H_

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include <boost/container/deque.hpp>
#include <boost/container/options.hpp>

#include "base/keyed_map.h"
#include "base/term_set.h"
#include "scanner/lexicon.h"
#include "verdicts/memos.h"
#include "verdicts/session_scanner.h"

namespace tolm {

// A session's status. COMPLETE is entered only by accepting the end-of-sequence id.
enum SessionStatus : std::uint8_t {
  ACTIVE = 0,       // the generation may not end here
  ACCEPTING = 1,    // the end-of-sequence token is allowed
  GRAMMAR_END = 2,  // it is allowed and no other terminal is
  COMPLETE = 3,     // the end-of-sequence token was accepted
};

template <int W>
struct SessionTables {
  ScannerAccept<W> dfa_accept;        // the session scanner's accept part (set_dfa_accept)
  Bytes token_bytes;                  // every token's bytes, back to back
  std::vector<std::int32_t> offsets;  // n_tokens + 1 entries, from 0 to len(token_bytes)

  // Both uploads done (the second for a scanner with at least one state).
  bool is_set() const { return !offsets.empty() && !dfa_accept.accept.empty(); }
};

// `LogEntry::remainder_len` when the entry holds the old remainder's bytes.
inline constexpr std::uint64_t kRemainderStored = ~std::uint64_t{0};

// The undo record of one accepted token; every value is from before that token.
// Inside an open lexeme (a long string) a token pops no state and only extends the remainder,
// so most entries of a long session hold nothing but a few numbers: the old chain's states and
// the old remainder live apart (`undone`, null when there are none), and the old remainder is
// kept whole only when a lexeme closed; otherwise only its length is kept, and the undo cuts
// the remainder back to it (a log of whole remainders would grow with the square of the
// lexeme's length: 16 KB over 4,000 tokens, about 32 MB).
struct LogEntry {
  struct Undone {
    std::vector<std::uint32_t> suffix;  // old chain's states past its common prefix with the new
    Bytes remainder;                    // the old remainder, when remainder_len is kRemainderStored
  };
  std::unique_ptr<Undone> undone;
  std::uint64_t remainder_len = kRemainderStored;  // else: the old remainder's length
  std::int64_t prev_token = -1;
  std::uint32_t pushed = 0;  // new chain's states past that common prefix
  std::uint32_t n_generated = 0;
  std::uint8_t status = ACTIVE;

  Undone& make_undone() {
    if (!undone) undone = std::make_unique<Undone>();
    return *undone;
  }
  std::span<const std::uint32_t> suffix() const {
    return undone ? std::span<const std::uint32_t>(undone->suffix)
                  : std::span<const std::uint32_t>();
  }
};

// What a holder of a remainder (a session, or session_validate's scratch state) knows of it
// beside the bytes, so that a token inside a long open lexeme costs its own bytes, not the
// lexeme's: the scan (when `known`), and a cursor per map keyed by configuration (the hash
// state and the run of the map's key store, config_map.h). Everything here only saves work:
// a stale part is detected (the scan's length and version, the cursors' tags and epochs) or
// reset by whoever replaces the remainder.
struct RemainderMemo {
  bool known = false;
  RemainderScan scan;  // the session scanner's run over it (session_scanner.h)
  KeyCursor bindings;
  KeyCursor status;

  // The remainder was cut back to `len` bytes (an undo inside a lexeme): the scan and the hash
  // states cannot be rewound, but the runs still hold the shorter remainder as a prefix.
  void cut(std::uint64_t len) {
    known = false;
    bindings.hash = RemainderHash{};
    status.hash = RemainderHash{};
    if (bindings.run.matched > len) bindings.run.matched = len;
    if (status.run.matched > len) status.run.matched = len;
  }
};

// boost's deque moves without throwing (std::deque's move allocates), so a session does too,
// and the session map moves sessions rather than copying them, logs and all, when it grows.
using UndoLog =
    boost::container::deque<LogEntry, void,
                            boost::container::deque_options_t<boost::container::block_size<32>>>;

struct Session {
  std::vector<std::uint32_t> chain;  // LALR states, root first; never empty
  Bytes remainder;                   // pending lexer bytes; the token step appends in place
  // Oldest first. A deque, so that a long session's log grows without ever moving its
  // entries (a vector's doubling at 100,000 entries would stall one accept for milliseconds).
  UndoLog log;
  std::int64_t kidx = -1;         // node of `chain` as last interned; -1: intern again
  std::uint64_t kidx_gen = 0;     // Memos::gen when `kidx` was stored
  std::int64_t prev_token = -1;   // last accepted token, end-of-sequence included
  std::uint32_t n_generated = 0;  // accepted tokens other than the end-of-sequence id
  std::uint32_t eos_id = 0;
  std::uint8_t status = ACTIVE;
  RemainderMemo memo;  // of `remainder`
};

static_assert(std::is_nothrow_move_constructible_v<Session>,
              "the session map would copy sessions when it grows");

inline constexpr std::uint64_t kFirstSid = 1;

struct SessionStore {
  KeyedMap<std::uint64_t, Session> sessions;
  std::uint64_t next_sid = kFirstSid;  // never reused
  std::uint64_t fills_hit = 0;
  std::uint64_t fills_miss = 0;
  std::uint64_t accepts = 0;
  std::uint64_t rejects = 0;
  std::uint64_t binds = 0;
};

}  // namespace tolm

#endif  // TOLM_SESSIONS_SESSION_RECORDS_H_
