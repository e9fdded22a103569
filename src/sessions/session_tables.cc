// session_tables.cc: set_token_bytes and set_dfa_accept.
#include "sessions/session_tables.h"

#include <string>
#include <utility>

#include "base/errors.h"
#include "base/little_endian.h"

namespace tolm {

template <int W>
void set_token_bytes(VerdictsObject<W>& obj, std::span<const unsigned char> blob,
                     std::span<const unsigned char> offsets) {
  if (offsets.size() < 4 || offsets.size() % 4 != 0) throw_value(kOffsetsShapeText);
  std::vector<std::int32_t> o = decode_i32s(offsets);
  // The last offset equals len(blob), so a blob past 2^31 - 1 bytes fails here.
  bool ok = o.front() == 0 &&
            static_cast<std::int64_t>(o.back()) == static_cast<std::int64_t>(blob.size());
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
void set_dfa_accept(VerdictsObject<W>& obj, std::span<const unsigned char> accept,
                    const std::vector<std::vector<std::uint64_t>>& accepts_all) {
  ScannerAccept<W> fresh = obj.tables.scanner.make_accept(decode_i32s(accept), accepts_all);
  obj.session_tables.run([&](SessionTables<W>& st) {
    fresh.version = st.dfa_accept.version + 1;
    std::swap(st.dfa_accept, fresh);
  });
  // The old accept part is freed here, after the release.
}

TOLM_INSTANTIATE_WIDTHS(TOLM_SESSION_TABLES_ROUTINES)

}  // namespace tolm
