// vgroups.h: build_vgroups, a walk's CD groups turned into the entry store's VGroups, and
// check_handle, the one validity test of an entry handle.
//
// A VGroup is its CdGroup with everything of the group test that does not depend on the
// parser configuration worked out once, at registration, with this object's own lexicon,
// masks and session scanner, by the rules the walk's group keys follow (walk/admission.h):
//   event mask     the candidates the lexicon admits for the event's lexeme
//   ignored_term   the ignored fallback, from the unfiltered candidates (literals first)
//   tail           NONE (no tail), DEAD (the session scanner dies on it) or LIVE, with the
//                  live terminals the lexicon prefixes admit and whether one is ignored
// so the CD pass is left with set intersections and parser advances: at allowed terminals A
// an event's terminal is the lowest of mask & A & literal, else of mask & A, else
// ignored_term; a live tail passes when tail_ignored or A meets tail_mask.
#ifndef TOLM_VERDICTS_VGROUPS_H_
#define TOLM_VERDICTS_VGROUPS_H_

#include <cstdint>
#include <vector>

#include "verdicts/entry_store.h"
#include "verdicts/verdict_tables.h"
#include "walk/walk_result.h"

namespace tolm {

inline constexpr const char* kEventsSegmentsText = "events/segments length mismatch";
inline constexpr const char* kUnknownHandleText = "unknown entry handle";

// build_vgroups: one VGroup per group, in order. Takes the groups over and frees each as it is
// built. A mask is cut or padded to W words; an event's `len` is never read (the segment is
// the lexeme).
// ValueError "events/segments length mismatch" for the first group whose counts differ;
// nothing of the result survives. InternalFailure when a tail run leaves the session
// scanner's tables (an object built with an unsound scanner).
// Takes no lock and touches no Python object; reads only immutable tables, so it may run on
// any thread with the interpreter lock released.
template <int W>
std::vector<VGroup<W>> build_vgroups(const VerdictTables<W>& t, std::vector<CdGroup>&& groups);

// check_handle: ValueError "unknown entry handle" unless handle < number of entries.
// Takes the entry store's read lock for the count only; the caller holds no kernel lock.
template <int W>
void check_handle(const VerdictTables<W>& t, std::uint64_t handle);

#define TOLM_VGROUPS_ROUTINES(P, W)                                                           \
  P std::vector<VGroup<W>> build_vgroups<W>(const VerdictTables<W>&, std::vector<CdGroup>&&); \
  P void check_handle<W>(const VerdictTables<W>&, std::uint64_t);
TOLM_DECLARE_WIDTHS(TOLM_VGROUPS_ROUTINES)

}  // namespace tolm

#endif  // TOLM_VERDICTS_VGROUPS_H_
