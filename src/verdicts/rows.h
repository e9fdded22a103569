// rows.h: packed rows of allowed tokens, built per (entry, node) and memoized in Memos.row.
//
//   row word i >> 5, bit i & 31  <-  token i is allowed:  a ci id of the entry, or a
//                                    cd-passing id at the node (cd_pass.h)
//
// A serving scheduler keeps one u32 bitmask row per sequence; fill_row writes the row of
// (handle, kidx) into the caller's buffer of w items through a RowSink, adding the per-call
// end-of-sequence bit there. The row itself, w words without that bit, is memoized per
// (handle low 32 bits, kidx) with its length compared on lookup, so a warm fill is one keyed
// lookup and one copy of w words. The kernel never sees the buffer: the sink (the surface's
// view of a Python buffer, or a test's vector) knows how to write into it.
//
// Used by fill_bits and, unchanged, by the sessions' warm fill: both call fill_row with the
// memos mutex held, after check_handle and after checking the node.
#ifndef TOLM_VERDICTS_ROWS_H_
#define TOLM_VERDICTS_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "verdicts/memos.h"
#include "verdicts/verdict_tables.h"

namespace tolm {

// Where fill_row puts a row: a buffer of `words` u32 items that the caller owns.
// write(ctx, row, words, eos) puts the `words` words of `row` into the buffer in item order
// and then sets bit eos & 31 of item eos >> 5 when 0 <= eos and eos >> 5 < words (the
// end-of-sequence bit, which is never part of a stored row). It throws KernelError (a
// BufferError: a read-only buffer) or the surface's pending-error exception when it cannot
// write; the buffer is then left as it was.
struct RowSink {
  std::size_t words;
  void (*write)(void* ctx, const std::uint32_t* row, std::size_t words, std::int64_t eos);
  void* ctx;
};

// The row of (handle, kidx), w words: the first min(w, len) words of the entry's ci_bits
// (copied under the entry store's read lock), then every cd-passing id whose word lies below
// w set as a bit (a negative id, read as a u64 word index, lies beyond every row). Goes
// through Memos.cd (cd_pass.h) but not through Memos.row.
// Caller holds memos.mu; handle checked, kidx checked (the preconditions of cd_pass.h).
template <int W>
std::vector<std::uint32_t> build_row(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle,
                                     std::uint32_t kidx, std::size_t w);

// fill_row: writes the row of (handle, kidx) into sink (w = sink.words), with the
// end-of-sequence bit when eos >= 0 (the sink drops a bit beyond the row). A stored row of
// exactly w words is written as it is; otherwise the row is built, written, and only after a
// successful write stored (replacing a row of another length). A failed write stores no row
// and is rethrown; the Memos.cd, Memos.allowed and Memos.advance entries it computed stay.
// Caller holds memos.mu; handle checked, kidx checked (the preconditions of cd_pass.h).
// Cost of a hit: one keyed lookup and the sink's copy of w words.
template <int W>
void fill_row(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle, std::uint32_t kidx,
              std::int64_t eos, const RowSink& sink);

#define TOLM_ROWS_ROUTINES(P, W)                                                               \
  P std::vector<std::uint32_t> build_row<W>(Memos<W>&, const VerdictTables<W>&, std::uint64_t, \
                                            std::uint32_t, std::size_t);                       \
  P void fill_row<W>(Memos<W>&, const VerdictTables<W>&, std::uint64_t, std::uint32_t,         \
                     std::int64_t, const RowSink&);
TOLM_DECLARE_WIDTHS(TOLM_ROWS_ROUTINES)

}  // namespace tolm

#endif  // TOLM_VERDICTS_ROWS_H_
