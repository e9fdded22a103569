// cd_pass.cc: the group pass and its memo (contracts in cd_pass.h).
#include "verdicts/cd_pass.h"

#include <utility>

#include "base/errors.h"
#include "base/little_endian.h"
#include "verdicts/entry_store.h"
#include "verdicts/lalr.h"

namespace tolm {
namespace {

constexpr const char* kUncheckedHandleText = "tolm_core: CD pass on an unchecked entry handle";

// The event's terminal at allowed terminals A: allowed literals first, then the other allowed
// candidates, then the ignored fallback; -1 when there is none.
template <int W>
std::int64_t pick_event_terminal(const VerdictTables<W>& t, const VEvent<W>& e,
                                 const TermSet<W>& allowed) {
  const TermSet<W> ca = e.mask & allowed;
  const TermSet<W> literal = ca & t.literal_mask;
  if (!literal.empty()) return literal.lowest();
  if (!ca.empty()) return ca.lowest();
  return e.ignored_term;
}

// Whether group g passes at node kidx. Fills Memos.allowed and Memos.advance on the way.
template <int W>
bool group_passes(Memos<W>& m, const VerdictTables<W>& t, const VGroup<W>& g, std::uint32_t kidx) {
  std::uint32_t k = kidx;
  for (const VEvent<W>& e : g.events) {
    const std::int64_t term = pick_event_terminal(t, e, allowed_terminals(m, t, k));
    if (term < 0) return false;
    const auto u = static_cast<std::uint64_t>(term);
    if (u < 64 * W && t.ignored_mask.has(static_cast<std::uint32_t>(u))) continue;
    // Picked from A, a terminal is below n_terminals; a fallback is always ignored. A
    // terminal without a column cannot be moved over, so it fails the group rather than the
    // process, should a VGroup ever carry one.
    if (u >= t.n_terminals) return false;
    const std::int64_t next = advance_memoized(m, t, k, static_cast<std::uint32_t>(u));
    if (next < 0) return false;
    k = static_cast<std::uint32_t>(next);
  }
  switch (g.tail_kind) {
    case TAIL_NONE: return true;
    case TAIL_DEAD: return false;
    default:  // TAIL_LIVE, and any other stored value
      return g.tail_ignored || allowed_terminals(m, t, k).intersects(g.tail_mask);
  }
}

// The group pass of a Memos.cd miss, under the entry store's read lock.
template <int W>
Bytes compute_cd_ids(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle,
                     std::uint32_t kidx) {
  return t.entry_store.run_shared([&](const EntryStore<W>& s) {
    TOLM_CHECK(handle < s.groups.size(), kUncheckedHandleText);
    Bytes ids;
    for (const VGroup<W>& g : s.groups[handle])
      if (group_passes(m, t, g, kidx)) ids += g.ids;
    return ids;
  });
}

}  // namespace

template <int W>
std::string_view cd_passing_view(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle,
                                 std::uint32_t kidx) {
  const std::uint64_t key = pair_key(static_cast<std::uint32_t>(handle), kidx);
  if (const Bytes* hit = m.cd.find(key)) return *hit;
  return m.cd.put(key, compute_cd_ids(m, t, handle, kidx));
}

template <int W>
void cd_passing_ids(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle,
                    std::uint32_t kidx, Bytes& out) {
  out += cd_passing_view(m, t, handle, kidx);
}

template <int W>
Bytes hit_pass_bytes(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle,
                     std::uint32_t kidx, std::int64_t eos_id) {
  Bytes out;
  t.entry_store.run_shared([&](const EntryStore<W>& s) {
    TOLM_CHECK(handle < s.ci_bytes.size(), kUncheckedHandleText);
    const Bytes& ci = s.ci_bytes[handle];
    out.reserve(ci.size() + 64);
    out.assign(ci);
  });
  cd_passing_ids(m, t, handle, kidx, out);
  if (eos_id >= 0) {
    char v[4];
    store_le(v, static_cast<std::uint32_t>(eos_id));
    out.append(v, 4);
  }
  return out;
}

TOLM_INSTANTIATE_WIDTHS(TOLM_CD_PASS_ROUTINES)

}  // namespace tolm
