// session_scanner.cc: the consistency check of a session scanner (contract in
// session_scanner.h).
#include "verdicts/session_scanner.h"

namespace tolm {

std::string session_scanner_fault(const std::vector<std::int32_t>& trans, std::size_t rows,
                                  std::int32_t start) {
  if (static_cast<unsigned __int128>(rows) * 256 != trans.size())
    return "session scanner: trans has " + std::to_string(trans.size()) +
           " entries, not 256 per live row (" + std::to_string(rows) + " rows)";
  for (std::size_t i = 0; i < trans.size(); ++i) {
    const std::int32_t q = trans[i];
    if (q != -1 && (q < 0 || static_cast<std::uint64_t>(q) >= rows))
      return "session scanner: trans entry " + std::to_string(i) + " (state " +
             std::to_string(i / 256) + ", byte " + std::to_string(i % 256) + ") is " +
             std::to_string(q) + ", not -1 or below the " + std::to_string(rows) + " DFA states";
  }
  // A scanner without states has no start state to check; its accept part is empty, so the
  // session tables never count as set.
  if (rows > 0 && (start < 0 || static_cast<std::uint64_t>(start) >= rows))
    return "session scanner: dfa_start " + std::to_string(start) + " is not below the " +
           std::to_string(rows) + " DFA states";
  return {};
}

}  // namespace tolm
