// session_lex.h: the sessions' lexer, maximal munch with backtracking over the session scanner.
//
//   from pos, step the scanner byte by byte, remembering the last accepting position; where it
//   dies, close the lexeme there and lex again from its end
//
// The token step keeps the last lexeme open at the end of the text (a later token may still
// extend it); the status derivation closes it there, as the end of input would. A lexeme is
// closed only when a later byte cannot extend it, so with the end kept open the pending bytes
// are never empty. Caller holds the session tables' read lock; the session scanner is sound
// (check_session_scanner) and the accept table has one entry per scanner state, so every
// index below stays in its table.
#ifndef TOLM_SESSIONS_SESSION_LEX_H_
#define TOLM_SESSIONS_SESSION_LEX_H_

#include <cstdint>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "sessions/session_records.h"
#include "verdicts/verdict_tables.h"

namespace tolm {

// One closed lexeme: text[start .. end), accepted in scanner state `state`.
struct LexemeSpan {
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t state;
};

// Most tokens close no lexeme or one; a few more stay inline.
using LexemeSpans = boost::container::small_vector<LexemeSpan, 8>;

enum class LexEnd { kKeepOpen, kClose };

// Cuts `text` into spans (appended to `spans`). Returns false when a lexeme has no accepting
// prefix (a dead byte, or with kClose the end, before any accepting state). With kKeepOpen,
// *pending is set to where the open lexeme starts and *open_state to the scanner state after
// it (for empty text: text.size() and dfa_start), and *open, when given, to the open lexeme's
// scan. `from`, when given, is the scan of text's first from->len bytes, a remainder: the first
// lexeme resumes there instead of stepping those bytes again (same spans, same outcome).
template <int W>
bool lex_spans(const VerdictTables<W>& t, const SessionTables<W>& st, std::string_view text,
               LexEnd end, LexemeSpans& spans, std::size_t* pending = nullptr,
               std::int32_t* open_state = nullptr, const RemainderScan* from = nullptr,
               RemainderScan* open = nullptr) {
  const std::size_t n = text.size();
  const std::int32_t* trans = t.trans.data();
  const std::int32_t* accept = st.accept.data();
  std::size_t pos = 0;
  while (pos < n) {
    std::int32_t s = t.dfa_start;
    bool seen = false;
    std::size_t last_end = 0;
    std::uint32_t last_state = 0;
    std::size_t i = pos;
    if (pos == 0 && from != nullptr && from->len > 0 && from->len <= n &&
        from->accept_version == st.accept_version) {
      s = from->state;
      seen = from->accept_state >= 0;
      last_end = from->accept_len;
      last_state = static_cast<std::uint32_t>(from->accept_state);
      i = from->len;
    }
    for (;; ++i) {
      if (i == n) {  // the end, alive
        if (end == LexEnd::kKeepOpen) {
          if (pending) *pending = pos;
          if (open_state) *open_state = s;
          if (open) {
            *open = RemainderScan{n - pos, s, seen ? static_cast<std::int32_t>(last_state) : -1,
                                  seen ? last_end - pos : 0, st.accept_version};
          }
          return true;
        }
        if (!seen) return false;
        spans.push_back({pos, last_end, last_state});
        pos = last_end;  // bytes after it are lexed again
        break;
      }
      s = trans[static_cast<std::size_t>(s) * 256 + static_cast<unsigned char>(text[i])];
      if (s < 0) {
        if (!seen) return false;
        spans.push_back({pos, last_end, last_state});
        pos = last_end;
        break;
      }
      if (accept[s] != -1) {
        seen = true;
        last_state = static_cast<std::uint32_t>(s);
        last_end = i + 1;
      }
    }
  }
  if (pending) *pending = pos;
  if (open_state) *open_state = t.dfa_start;
  if (open) *open = RemainderScan{0, t.dfa_start, -1, 0, st.accept_version};
  return true;
}

}  // namespace tolm

#endif  // TOLM_SESSIONS_SESSION_LEX_H_
