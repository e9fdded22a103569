// status.cc: derive_status (contract in status.h).
#include "sessions/status.h"

#include "verdicts/lalr.h"
#include "walk/terminal_choice.h"

namespace tolm {
namespace {

// Replays the remainder's lexemes from node kidx as if input ended there, then grades
// end-of-sequence; any lex, pick or advance failure yields ACTIVE.
template <int W>
SessionStatus derive(const VerdictTables<W>& t, Memos<W>& m, const SessionTables<W>& st,
                     std::uint32_t kidx, std::string_view remainder, const RemainderScan* scan) {
  LexemeSpans spans;
  if (!t.scanner.lex(st.dfa_accept, remainder, LexEnd::kClose, spans, scan).ok) return ACTIVE;
  const Lexicon* lex = t.lexicon ? &*t.lexicon : nullptr;
  std::uint32_t k = kidx;
  for (const LexemeSpan& span : spans) {
    const std::int64_t term = pick_terminal(
        st.dfa_accept.cand(span.state), remainder.substr(span.start, span.end - span.start),
        allowed_terminals(m, t, k), t.ignored_mask, t.literal_mask, lex);
    if (term < 0) return ACTIVE;
    const auto u = static_cast<std::uint32_t>(term);
    // Ignored terminals are consumed without moving the parser node.
    if (t.ignored_mask.has(u)) continue;
    // Not ignored, so picked from the allowed set: below n_terminals and never end_id.
    const std::int64_t next = advance_memoized(m, t, k, u);
    if (next < 0) return ACTIVE;
    k = static_cast<std::uint32_t>(next);
  }
  const bool eos = end_of_input_ok(m, t, k);
  if (!remainder.empty()) return eos ? ACCEPTING : ACTIVE;
  if (!eos) return ACTIVE;
  // An empty remainder closes no lexeme, so k is still kidx; no allowed terminal there means
  // GRAMMAR_END.
  return allowed_terminals(m, t, kidx).empty() ? GRAMMAR_END : ACCEPTING;
}

}  // namespace

template <int W>
SessionStatus derive_status(const VerdictTables<W>& t, Memos<W>& m, const SessionTables<W>& st,
                            std::uint32_t kidx, std::string_view remainder,
                            const RemainderScan* scan, KeyCursor* cursor) {
  // With a cursor, the key's hash resumes from its last state instead of rehashing the whole
  // remainder.
  const ConfigProbe key =
      cursor ? m.status_memo.probe(kidx, remainder, *cursor) : m.status_memo.probe(kidx, remainder);
  if (const std::uint8_t* hit = m.status_memo.find(key)) return static_cast<SessionStatus>(*hit);
  // A scan is used only when it covers exactly this remainder; otherwise lexing starts from byte
  // 0.
  const SessionStatus status =
      derive(t, m, st, kidx, remainder, scan && scan->len == remainder.size() ? scan : nullptr);
  // Cached per node and remainder, so a repeated configuration skips the lexing and parser walk.
  m.status_memo.put(key, static_cast<std::uint8_t>(status));
  return status;
}

TOLM_INSTANTIATE_WIDTHS(TOLM_STATUS_ROUTINES)

}  // namespace tolm
