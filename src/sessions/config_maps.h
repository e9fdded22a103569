// config_maps.h: inserts into the maps keyed by a configuration (kidx, remainder), bounded in
// entries and in key bytes.
//
// `bindings` and `status_memo` are emptied whole, never pruned: before an insert, a map that
// holds `limit` entries or more is emptied, and so is one whose keys would hold more than
// `budget` remainder bytes with the new key. The bound on memory is then about
// limit * (entry size) + budget + one key: a key longer than the whole budget is still stored
// (alone), since a binding must not be dropped; it is no longer than the session's own
// remainder. Emptying keeps the table's capacity. Caller holds the memos mutex.
#ifndef TOLM_SESSIONS_CONFIG_MAPS_H_
#define TOLM_SESSIONS_CONFIG_MAPS_H_

#include <algorithm>
#include <cstddef>

#include "verdicts/memos.h"

namespace tolm {

// Empties `map` (and zeroes its byte count).
template <class V>
void empty_config_map(KeyedMap<ConfigKey, V>& map, std::size_t& key_bytes) {
  map.clear();
  key_bytes = 0;
}

// key -> value, replacing the value of an equal key (last write wins). `key_bytes` counts the
// remainder bytes of the map's keys.
template <class V>
void insert_config(KeyedMap<ConfigKey, V>& map, std::size_t& key_bytes, ConfigView key, V value,
                   std::size_t limit, std::size_t budget = kConfigKeyBudget) {
  key = map.hash_function().hashed(key);  // one hash of the bytes for the find and the insert
  if (map.size() >= limit) empty_config_map(map, key_bytes);
  if (auto it = map.find(key); it != map.end()) {
    it->second = value;
    return;
  }
  if (key.remainder.size() > budget - std::min(budget, key_bytes))
    empty_config_map(map, key_bytes);
  map.emplace(ConfigKey(key), value);
  key_bytes += key.remainder.size();
}

}  // namespace tolm

#endif  // TOLM_SESSIONS_CONFIG_MAPS_H_
