// session_tables.h: the two uploads of the session tables, and a token's bytes.
//
//   bytes(t) = token_bytes[offsets[t] .. offsets[t + 1])   for 0 <= t < n_tokens, else empty
//
// The sessions lex every emitted token's bytes with the verdict tables' own scanner
// (verdicts/session_scanner.h); what that scanner lacks, its accept part (the accepting test
// and the candidate terminals per state), and the bytes of every vocabulary token, come in two
// uploads that the Python side makes once before it opens the first session. Each upload
// checks everything first, then takes the session tables' write lock only to swap its vectors
// in, so a failed upload keeps the old tables and nothing is ever half-replaced.
#ifndef TOLM_SESSIONS_SESSION_TABLES_H_
#define TOLM_SESSIONS_SESSION_TABLES_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "sessions/session_records.h"
#include "sessions/verdicts_object.h"

namespace tolm {

inline constexpr const char* kOffsetsShapeText = "offsets must be i32-le with at least one entry";
inline constexpr const char* kOffsetsMonotoneText = "offsets must be monotone from 0 to len(blob)";

// set_token_bytes: `offsets` is n_tokens + 1 little-endian i32 values, from 0 to len(blob),
// never decreasing (equal neighbours: a token with empty bytes).
//   offset  width  meaning
//   4 * i   4      i32-le: start of token i, end of token i - 1
// Refuses "offsets must be i32-le with at least one entry" (a length that is no multiple of 4,
// or under 4), then "offsets must be monotone from 0 to len(blob)". Then takes the session
// tables' write lock (nothing else held) and replaces token_bytes and offsets.
template <int W>
void set_token_bytes(VerdictsObject<W>& obj, std::span<const unsigned char> blob,
                     std::span<const unsigned char> offsets);

// set_dfa_accept: one i32-le accept value per DFA state (a trailing part word ignored) and one
// candidate row per state (cut or zero-padded to W words); the DFA state count is len(live).
// Refuses "accept table length must match the DFA state count", then an unsound session
// scanner with its fault (SessionScanner::make_accept), then takes the write lock (nothing else
// held) and replaces the accept part.
template <int W>
void set_dfa_accept(VerdictsObject<W>& obj, std::span<const unsigned char> accept,
                    const std::vector<std::vector<std::uint64_t>>& accepts_all);

// The bytes of token `token` (empty for a negative id, one at or beyond n_tokens, or equal
// offsets). A view into `st`; caller holds the session tables' read lock while it uses it.
template <int W>
std::string_view token_bytes_of(const SessionTables<W>& st, std::int64_t token) {
  if (token < 0 || static_cast<std::uint64_t>(token) + 1 >= st.offsets.size()) return {};
  const auto t = static_cast<std::size_t>(token);
  const auto begin = static_cast<std::size_t>(st.offsets[t]);
  const auto end = static_cast<std::size_t>(st.offsets[t + 1]);
  return std::string_view(st.token_bytes).substr(begin, end - begin);
}

#define TOLM_SESSION_TABLES_ROUTINES(P, W)                                      \
  P void set_token_bytes<W>(VerdictsObject<W>&, std::span<const unsigned char>, \
                            std::span<const unsigned char>);                    \
  P void set_dfa_accept<W>(VerdictsObject<W>&, std::span<const unsigned char>,  \
                           const std::vector<std::vector<std::uint64_t>>&);
TOLM_DECLARE_WIDTHS(TOLM_SESSION_TABLES_ROUTINES)

}  // namespace tolm

#endif  // TOLM_SESSIONS_SESSION_TABLES_H_
