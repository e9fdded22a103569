// rows.cc: build_row and fill_row (contracts in rows.h).
#include "verdicts/rows.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/errors.h"
#include "base/little_endian.h"
#include "verdicts/cd_pass.h"
#include "verdicts/entry_store.h"

namespace tolm {

template <int W>
std::vector<std::uint32_t> build_row(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle,
                                     std::uint32_t kidx, std::size_t w) {
  // Zero-filled, so the words past a short ci_bits stay clear until a cd-passing id sets them.
  std::vector<std::uint32_t> row(w, 0);
  t.entry_store.run_shared([&](const EntryStore<W>& s) {
    TOLM_CHECK(handle < s.ci_bits.size(), "tolm_core: row of an unchecked entry handle");
    const std::vector<std::uint32_t>& bits = s.ci_bits[handle];
    // A ci_bits shorter than w fills only its own words; a longer one is cut off at w.
    std::copy_n(bits.begin(), std::min(w, bits.size()), row.begin());
  });
  const std::string_view ids = cd_passing_view(m, t, handle, kidx);
  // Reads whole 4-byte little-endian ids and ignores any trailing partial id. For id 70, the word
  // is 70 >> 5 = 2 and the bit is 70 & 31 = 6.
  for (std::size_t i = 0; i + 4 <= ids.size(); i += 4) {
    const auto id = load_le<std::int32_t>(ids.data() + i);
    // Sign-extended, then read as unsigned: a negative id's word lies beyond any row.
    const std::uint64_t word = static_cast<std::uint64_t>(std::int64_t{id}) >> 5;
    if (word < w) row[word] |= std::uint32_t{1} << (id & 31);
  }
  return row;
}

template <int W>
void fill_row(Memos<W>& m, const VerdictTables<W>& t, std::uint64_t handle, std::uint32_t kidx,
              std::int64_t eos, const RowSink& sink) {
  const std::size_t w = sink.words;
  const std::uint64_t key = pair_key(static_cast<std::uint32_t>(handle), kidx);
  // The stored row is used only when it has exactly w words. A row stored for a buffer of another
  // width is rebuilt.
  if (const std::vector<std::uint32_t>* hit = m.row.find(key); hit && hit->size() == w) {
    sink.write(sink.ctx, hit->data(), w, eos);
    return;
  }
  std::vector<std::uint32_t> row = build_row(m, t, handle, kidx, w);
  sink.write(sink.ctx, row.data(), w, eos);  // a failure leaves Memos.row as it was
  // put may empty the whole row memo first, when it has reached kRowMemo's entry count or would
  // pass its byte budget.
  m.row.put(key, std::move(row));
}

TOLM_INSTANTIATE_WIDTHS(TOLM_ROWS_ROUTINES)

}  // namespace tolm
