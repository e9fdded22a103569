// memo_limit.h: storing into a memo table that is emptied whole at its limits.
//
//   if (size >= entries || value_bytes + new bytes > bytes) empty the table; then insert
//
// Two memos of the CD pass and the rows hold values whose size the caller chooses (a group's
// ids can run to thousands, a row is as long as the caller's buffer), so a count alone does
// not bound them: a million id lists, or 4,096 rows of a large buffer, could take many GB.
// Each such table is therefore bounded twice, by its entry count and by the bytes of its
// values. Reaching either empties the whole table (its capacity kept), never one entry, so
// which answers are remembered is easy to reason about and no answer ever changes.
// Caller holds memos.mu (the tables are Memos fields).
#ifndef TOLM_VERDICTS_MEMO_LIMIT_H_
#define TOLM_VERDICTS_MEMO_LIMIT_H_

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tolm {

struct MemoLimit {
  std::size_t entries;  // an insert into a table holding this many entries empties it first
  std::size_t bytes;    // ... and so does one that would take its value bytes past this
};

// The bytes a stored value accounts for: its items, not its allocation.
template <class V>
std::size_t memo_value_bytes(const V& v) {
  return v.size() * sizeof(typename V::value_type);
}

// Stores key -> value in `table`, whose values hold `value_bytes` bytes between them (kept up
// to date here). Empties the table first when it holds limit.entries entries or more (the
// count is taken before a value stored under the same key is replaced), or when the bytes
// kept plus the new value's would pass limit.bytes. A replaced value is dropped and its bytes
// no longer count. Afterwards the table holds at most limit.entries entries (for
// limit.entries >= 1) and at most limit.bytes value bytes, unless the one new value is larger
// by itself. Returns the stored value, valid until the table next changes.
template <class Map>
const typename Map::mapped_type& memo_put(Map& table, std::size_t& value_bytes,
                                          const MemoLimit& limit, std::uint64_t key,
                                          typename Map::mapped_type value) {
  const std::size_t add = memo_value_bytes(value);
  const auto it = table.find(key);
  const std::size_t kept = value_bytes - (it != table.end() ? memo_value_bytes(it->second) : 0);
  if (table.size() >= limit.entries || kept > limit.bytes || add > limit.bytes - kept) {
    table.clear();  // boost's flat map keeps its buckets: the capacity stays
    value_bytes = 0;
  } else {
    value_bytes = kept;
  }
  value_bytes += add;
  return table.insert_or_assign(key, std::move(value)).first->second;
}

}  // namespace tolm

#endif  // TOLM_VERDICTS_MEMO_LIMIT_H_
