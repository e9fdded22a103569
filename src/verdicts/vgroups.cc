// vgroups.cc: build_vgroups and check_handle (contracts in vgroups.h).
#include "verdicts/vgroups.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "walk/admission.h"

namespace tolm {
namespace {

// The tail's kind on the session scanner, and for a live one what admission.h says of it. The
// scanner checks every index: an object may hold an unsound scanner (sessions refuse it,
// registration does not), and a tail that leaves the tables is a broken invariant, never a read
// out of range.
template <int W>
void run_tail(const VerdictTables<W>& t, const AdmissionRules<W>& rules, std::string_view tail,
              VGroup<W>& g) {
  const std::int32_t state = t.scanner.run(tail);
  if (state == -1) {
    g.tail_kind = TAIL_DEAD;
    return;
  }
  const TailAdmission<W> a = rules.tail(t.scanner.live(state), tail);
  g.tail_kind = TAIL_LIVE;
  g.tail_ignored = a.ignored;
  g.tail_mask = a.admitted;
}

}  // namespace

template <int W>
std::vector<VGroup<W>> build_vgroups(const VerdictTables<W>& t, std::vector<CdGroup>&& groups) {
  const Lexicon* lex = t.lexicon ? &*t.lexicon : nullptr;
  const AdmissionRules<W> rules(t.ignored_mask, t.literal_mask, lex,
                                AdmissionRules<W>::restricted_terms(lex));
  std::vector<VGroup<W>> out;
  out.reserve(groups.size());
  for (CdGroup& source : groups) {
    CdGroup g = std::move(source);  // freed at the end of this round
    if (g.events.size() != g.segments.size()) throw_value(kEventsSegmentsText);
    VGroup<W> v;
    v.events.reserve(g.events.size());
    for (std::size_t i = 0; i < g.events.size(); ++i) {
      const EventAdmission<W> a =
          rules.event(TermSet<W>::from_words(g.events[i].mask), g.segments[i]);
      v.events.push_back(VEvent<W>{a.admitted, a.ignored_term});
    }
    if (!g.tail.empty()) run_tail(t, rules, g.tail, v);
    v.ids = encode_ci(g.ids);
    out.push_back(std::move(v));
  }
  return out;
}

template <int W>
void check_handle(const VerdictTables<W>& t, std::uint64_t handle) {
  const std::size_t n =
      t.entry_store.run_shared([](const EntryStore<W>& s) { return s.groups.size(); });
  if (handle >= n) throw_value(kUnknownHandleText);
}

TOLM_INSTANTIATE_WIDTHS(TOLM_VGROUPS_ROUTINES)

}  // namespace tolm
