// bounded_map.h: BoundedMap, the one map of every memo table with a limit: bounded in entries
// and in bytes, emptied whole at either limit, and never stalling an insert.
//
//   put(key, value):  a map holding `entries` entries or more, or whose bytes would pass
//                     `bytes` with this insert, is emptied first (its capacity kept); then
//                     key -> value, replacing the value of an equal key (last write wins)
//
// Its users: the CD-pass ids and the packed rows of the verdict memos (whose values' sizes the
// caller chooses: a million id lists, or 4,096 rows of a large buffer, could otherwise take
// many GB), the sessions' configuration maps (whose keys hold remainder bytes, config_map.h)
// and the walker's slice proof cache. A table is emptied whole, never pruned entry by entry,
// so which answers are remembered is easy to reason about and no answer ever changes.
//
// - What a key is, how it hashes and what the map's bytes are is the `Keys` policy's:
//   PlainKeys below for keys that are values (a u64, a small struct) and values whose items
//   are counted; config_map.h's for keys whose bytes live in a store of the map's own.
// - No stall on growth: the table is 256 boost flat maps chosen by the key's hash, so a
//   growth rehashes 1/256 of the entries (at a million entries, a few thousand),
//   not all of them in one call. Stored keys carry their hash, so one hash picks the shard and
//   serves the shard's table; probes carry theirs too.
// - Emptying is one pass over each shard's metadata (plus the values' destructors) and the
//   policy's clear().
//
// Not thread-safe: the owner's lock guards it.
#ifndef TOLM_BASE_BOUNDED_MAP_H_
#define TOLM_BASE_BOUNDED_MAP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_map.h"

namespace tolm {

// The emptying rule, as a predicate: does an insert into a table of `size` entries, holding
// `kept` bytes once a replaced value's are given back, and adding `add`, empty it first?
struct MemoLimit {
  std::size_t entries;
  std::size_t bytes;
  bool empties(std::size_t size) const { return size >= entries; }
  bool empties(std::size_t kept, std::size_t add) const {
    return kept > bytes || add > bytes - kept;
  }
};

namespace bounded_map_internal {

inline constexpr int kShardBits = 8;

// A stored key's or a probe's own hash, for the shards' tables.
struct CarriedHash {
  using is_transparent = void;
  template <class K>
  std::size_t operator()(const K& k) const {
    return k.hash;
  }
};

}  // namespace bounded_map_internal

// Keys policy concept, for BoundedMap<Keys, V>:
//   typename Stored       the stored key, with a `hash` member
//   typename Probe        what find and put take, with a `hash` member
//   typename Eq           transparent equality of Stored with Stored and with Probe
//   std::size_t held() const                    the bytes the map holds now
//   std::size_t cost(const Probe&, const V&, bool found)
//                                               the bytes an insert adds (a new key when !found)
//   std::size_t freed(const V& old) const       the bytes replacing `old` gives back
//   Stored store(const Probe&, const V&)        a new entry's stored key, its bytes charged
//   void replaced(const V& old, const V& now)   the charge of a replaced value
//   void clear()                                the map was emptied: nothing is held
template <class Keys, class V>
class BoundedMap {
 public:
  using Stored = typename Keys::Stored;
  using Probe = typename Keys::Probe;

  BoundedMap(MemoLimit limit, Keys keys = Keys()) : limit_(limit), keys_(std::move(keys)) {}

  // The value of the probe's key, or null; valid until the map next changes.
  const V* find(const Probe& p) const {
    const auto* e = find_entry(p);
    return e ? &e->second : nullptr;
  }
  // The entry (stored key and value) of the probe's key, or null; valid until the map next
  // changes.
  const std::pair<const Stored, V>* find_entry(const Probe& p) const {
    const Shard& s = shard(p.hash);
    const auto it = s.find(p);
    return it == s.end() ? nullptr : &*it;
  }

  // key -> value under the emptying rule. Returns the stored value, valid until the map next
  // changes.
  const V& put(const Probe& p, V value) {
    if (limit_.empties(size_)) clear();
    Shard& s = shard(p.hash);
    auto it = s.find(p);
    const bool found = it != s.end();
    const std::size_t freed = found ? keys_.freed(it->second) : 0;
    const std::size_t add = keys_.cost(p, value, found);
    if (limit_.empties(keys_.held() - freed, add)) {
      clear();
      it = s.end();
    }
    if (it != s.end()) {
      keys_.replaced(it->second, value);
      it->second = std::move(value);
      return it->second;
    }
    Stored k = keys_.store(p, value);
    const auto pos = s.emplace(std::move(k), std::move(value)).first;
    ++size_;
    return pos->second;
  }

  // Drops every entry (each shard keeps its capacity) and what the policy holds.
  void clear() {
    for (Shard& s : shards_) s.clear();
    size_ = 0;
    keys_.clear();
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t held() const { return keys_.held(); }
  // The slots of the shards' tables (emptying keeps them).
  std::size_t capacity() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) n += s.bucket_count();
    return n;
  }
  const MemoLimit& limit() const { return limit_; }
  const Keys& keys() const { return keys_; }
  Keys& keys() { return keys_; }

 private:
  using Shard =
      boost::unordered_flat_map<Stored, V, bounded_map_internal::CarriedHash, typename Keys::Eq>;
  static constexpr std::size_t kShards = std::size_t{1} << bounded_map_internal::kShardBits;

  // The top bits of a multiple of the hash, so that hashes of any width spread over the shards.
  static std::size_t shard_of(std::uint64_t h) {
    return (h * 0x9E3779B97F4A7C15ull) >> (64 - bounded_map_internal::kShardBits);
  }
  Shard& shard(std::uint64_t h) { return shards_[shard_of(h)]; }
  const Shard& shard(std::uint64_t h) const { return shards_[shard_of(h)]; }

  std::array<Shard, kShards> shards_;
  std::size_t size_ = 0;
  MemoLimit limit_;
  Keys keys_;
};

// A plain key with its hash.
template <class K>
struct Hashed {
  K key;
  std::uint64_t hash;
};

// The number of bytes of a value's items (a string, a vector); 0 for any other value.
template <class V>
std::size_t item_bytes(const V& v) {
  if constexpr (requires {
                  v.size();
                  typename V::value_type;
                }) {
    return v.size() * sizeof(typename V::value_type);
  } else {
    return 0;
  }
}

// Keys that are values (integers, small structs of them) hashed with the map's own random
// key (keyed_map.h); the bytes held are the values' items (item_bytes).
template <class K, class V>
class PlainKeys {
 public:
  using Stored = Hashed<K>;
  using Probe = Hashed<K>;
  struct Eq {
    using is_transparent = void;
    bool operator()(const Hashed<K>& a, const Hashed<K>& b) const { return a.key == b.key; }
  };

  Probe probe(const K& k) const { return Probe{k, hash_(k)}; }

  std::size_t held() const { return held_; }
  std::size_t cost(const Probe&, const V& v, bool) const { return item_bytes(v); }
  std::size_t freed(const V& old) const { return item_bytes(old); }
  Stored store(const Probe& p, const V& v) {
    held_ += item_bytes(v);
    return p;
  }
  void replaced(const V& old, const V& now) { held_ += item_bytes(now) - item_bytes(old); }
  void clear() { held_ = 0; }

 private:
  KeyedHash<K> hash_;
  std::size_t held_ = 0;
};

// A bounded memo over plain keys: find(k) and put(k, v) hash the key once.
template <class K, class V>
class BoundedMemo {
 public:
  explicit BoundedMemo(MemoLimit limit) : map_(limit) {}
  const V* find(const K& k) const { return map_.find(map_.keys().probe(k)); }
  const V& put(const K& k, V value) { return map_.put(map_.keys().probe(k), std::move(value)); }
  void clear() { map_.clear(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // The bytes of the values' items.
  std::size_t held() const { return map_.held(); }
  std::size_t capacity() const { return map_.capacity(); }
  const MemoLimit& limit() const { return map_.limit(); }

 private:
  BoundedMap<PlainKeys<K, V>, V> map_;
};

}  // namespace tolm

#endif  // TOLM_BASE_BOUNDED_MAP_H_
