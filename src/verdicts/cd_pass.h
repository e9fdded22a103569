// cd_pass.h: the CD pass, which context-dependent groups of an entry pass at a parser node.
//
//   for each group g of entry `handle`, afresh from k = kidx:
//     for each event e:  A = allowed(k)
//                        t = lowest(e.mask & A & literal), else lowest(e.mask & A),
//                            else e.ignored_term; none of them: g fails
//                        t ignored: k stays;  else k = advance(k, t), none: g fails
//     tail at k:         NONE passes, DEAD fails, LIVE passes when tail_ignored or A(k)
//                        meets tail_mask
//     g passes:          its ids follow those of the groups before it
//
// The answer, the cd-passing ids (i32 little-endian, in group order, duplicates kept), is
// memoized per (handle low 32 bits, kidx) in Memos.cd, so a warm pass is one keyed lookup and
// one copy and takes no entry store lock. A cold pass shares Memos.allowed and Memos.advance
// with every other query, so a parser move made before (by another group, another entry, a
// session) is a lookup too.
//
// Preconditions of every routine here, which the surface establishes: the caller holds
// memos.mu and passes its Memos; the handle passed check_handle (the entry exists: entries
// are never removed); kidx passed check_query_node (interned, and its chain holds only states
// below n_states). Construction refused tables whose moves leave them, so every node an
// advance reaches is sound as well.
// Locks: memos.mu held by the caller; the entry store's read lock is taken inside it for the
// group pass of a miss (and, in hit_pass_bytes, to copy the ci bytes), never the other way
// round (verdict_tables.h).
#ifndef TOLM_VERDICTS_CD_PASS_H_
#define TOLM_VERDICTS_CD_PASS_H_

#include <cstdint>
#include <string_view>

#include "scanner/lexicon.h"
#include "verdicts/memos.h"
#include "verdicts/verdict_tables.h"

namespace tolm {

// The cd-passing ids of (handle, kidx), as stored in Memos.cd; a miss computes them and stores
// them first. The view stays valid until Memos.cd next changes, so the caller copies it
// before it releases memos.mu or runs another pass. A hit costs one lookup.
template <int W>
std::string_view cd_passing_view(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle,
                                 std::uint32_t kidx);

// Appends the cd-passing ids of (handle, kidx) to `out`, which may already hold bytes.
template <int W>
void cd_passing_ids(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle,
                    std::uint32_t kidx, Bytes& out);

// hit_pass's answer: the entry's ci bytes as registered, the cd-passing ids at kidx, then the
// low 32 bits of eos_id (i32 little-endian) when eos_id >= 0; whether the input may end at
// kidx is not asked. The buffer starts with room for 64 bytes past the ci bytes, enough for
// the cd ids of a typical hit and the end-of-sequence id.
template <int W>
Bytes hit_pass_bytes(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle,
                     std::uint32_t kidx, std::int64_t eos_id);

#define TOLM_CD_PASS_ROUTINES(P, W)                                                           \
  P std::string_view cd_passing_view<W>(Memos<W>&, const VerdictTables<W>&, std::uint64_t,    \
                                        std::uint32_t);                                       \
  P void cd_passing_ids<W>(Memos<W>&, const VerdictTables<W>&, std::uint64_t, std::uint32_t,  \
                           Bytes&);                                                           \
  P Bytes hit_pass_bytes<W>(Memos<W>&, const VerdictTables<W>&, std::uint64_t, std::uint32_t, \
                            std::int64_t);
TOLM_DECLARE_WIDTHS(TOLM_CD_PASS_ROUTINES)

}  // namespace tolm

#endif  // TOLM_VERDICTS_CD_PASS_H_
