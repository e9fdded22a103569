// session_tables.cc: set_token_bytes, set_dfa_accept and the session scanner check.
#include "sessions/session_tables.h"

#include <string>
#include <utility>

#include "base/errors.h"
#include "scanner/build_walker.h"

namespace tolm {

template <int W>
void set_token_bytes(VerdictsObject<W>& obj, std::span<const unsigned char> blob,
                     std::span<const unsigned char> offsets) {
  if (offsets.size() < 4 || offsets.size() % 4 != 0) throw_value(kOffsetsShapeText);
  std::vector<std::int32_t> o = decode_i32s(offsets);
  // The last offset equals len(blob), so a blob past 2^31 - 1 bytes fails here.
  bool ok = o.front() == 0 && static_cast<std::int64_t>(o.back()) ==
                                  static_cast<std::int64_t>(blob.size());
  for (std::size_t i = 0; ok && i + 1 < o.size(); ++i) ok = o[i] <= o[i + 1];
  if (!ok) throw_value(kOffsetsMonotoneText);
  Bytes bytes(reinterpret_cast<const char*>(blob.data()), blob.size());
  obj.session_tables.run([&](SessionTables<W>& st) {
    std::swap(st.token_bytes, bytes);
    std::swap(st.offsets, o);
  });
  // The old vectors are freed here, after the release.
}

template <int W>
void check_session_scanner(const VerdictTables<W>& t) {
  if (t.session_scanner_ok) return;
  const std::uint64_t rows = t.live.size();
  if (static_cast<unsigned __int128>(rows) * 256 != t.trans.size())
    throw_value("session scanner: trans has " + std::to_string(t.trans.size()) +
                " entries, not 256 per live row (" + std::to_string(rows) + " rows)");
  for (std::size_t i = 0; i < t.trans.size(); ++i) {
    const std::int32_t q = t.trans[i];
    if (q != -1 && (q < 0 || static_cast<std::uint64_t>(q) >= rows))
      throw_value("session scanner: trans entry " + std::to_string(i) + " (state " +
                  std::to_string(i / 256) + ", byte " + std::to_string(i % 256) + ") is " +
                  std::to_string(q) + ", not -1 or below the " + std::to_string(rows) +
                  " DFA states");
  }
  throw_value("session scanner: dfa_start " + std::to_string(t.dfa_start) +
              " is not below the " + std::to_string(rows) + " DFA states");
}

template <int W>
void set_dfa_accept(VerdictsObject<W>& obj, std::span<const unsigned char> accept,
                    const std::vector<std::vector<std::uint64_t>>& accepts_all) {
  std::vector<std::int32_t> acc = decode_i32s(accept);
  const std::size_t n_states = obj.tables.live.size();
  if (acc.size() != n_states || accepts_all.size() != n_states) throw_value(kAcceptLengthText);
  check_session_scanner(obj.tables);
  std::vector<TermSet<W>> rows;
  rows.reserve(accepts_all.size());
  for (const auto& r : accepts_all) rows.push_back(TermSet<W>::from_words(r));
  obj.session_tables.run([&](SessionTables<W>& st) {
    std::swap(st.accept, acc);
    std::swap(st.accepts_all, rows);
    ++st.accept_version;
  });
}

#define TOLM_SESSION_TABLES_INSTANTIATE(W)                                                  \
  template void set_token_bytes<W>(VerdictsObject<W>&, std::span<const unsigned char>,      \
                                   std::span<const unsigned char>);                         \
  template void set_dfa_accept<W>(VerdictsObject<W>&, std::span<const unsigned char>,       \
                                  const std::vector<std::vector<std::uint64_t>>&);          \
  template void check_session_scanner<W>(const VerdictTables<W>&);
TOLM_SESSION_TABLES_INSTANTIATE(1)
TOLM_SESSION_TABLES_INSTANTIATE(2)
TOLM_SESSION_TABLES_INSTANTIATE(4)
TOLM_SESSION_TABLES_INSTANTIATE(8)
#undef TOLM_SESSION_TABLES_INSTANTIATE

}  // namespace tolm
