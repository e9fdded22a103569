// dense_step.h: the step and the state check of a dense DFA, 256 transitions per state.
//
// Two scanners are dense tables of this shape: the walker's dense scanner (walker_tables.h)
// and a verdicts object's session scanner (verdicts/session_scanner.h). Both step and index
// their per-state rows through these two checks, so a state outside the tables is an internal
// failure, never a read out of range.
#ifndef TOLM_SCANNER_DENSE_STEP_H_
#define TOLM_SCANNER_DENSE_STEP_H_

#include <cstdint>
#include <vector>

#include "base/errors.h"

namespace tolm {

inline constexpr const char* kIndexOutOfRangeText = "tolm_core: index out of range";

// State s as the index of a table of n rows. A negative state widens to an index past every
// table, so -1 can never be read by accident.
inline std::size_t dense_row(std::int32_t s, std::size_t n) {
  const auto i = static_cast<std::uint64_t>(static_cast<std::int64_t>(s));
  TOLM_CHECK(i < n, kIndexOutOfRangeText);
  return static_cast<std::size_t>(i);
}

// trans[s * 256 + b]: the state after byte b, -1 dead. The index is computed in 64 bits from the
// sign-extended state, so a negative state (the dead value included) fails the check.
inline std::int32_t dense_step(const std::vector<std::int32_t>& trans, std::int32_t s,
                               std::uint8_t b) {
  const std::uint64_t i = static_cast<std::uint64_t>(static_cast<std::int64_t>(s)) * 256 + b;
  TOLM_CHECK(i < trans.size(), kIndexOutOfRangeText);
  return trans[i];
}

}  // namespace tolm

#endif  // TOLM_SCANNER_DENSE_STEP_H_
