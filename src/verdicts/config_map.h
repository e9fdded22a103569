// config_map.h: ConfigMap<V>, a map keyed by a parser configuration (kidx, pending lexer
// bytes), bounded in entries and in key bytes, that no insert stalls.
//
//   map[(kidx, remainder)] = value     byte equality, last write wins
//   an insert into a map holding `limit` entries, or whose keys would pass `budget` bytes,
//   empties it first
//
// The keys of `bindings` and `status_memo`. Three things make it more than a hash map:
// - Shared key bytes. A key holds its bytes inline up to 8 bytes (most configurations: a
//   number, a keyword, punctuation) and otherwise as (run, length) in the map's KeyStore, where
//   the keys of one growing remainder share one run (key_store.h). A holder that keeps a
//   KeyCursor per map (a session does) also hashes its remainder by resuming the SipHash state
//   of the last one, and finds its own keys by identity of the run instead of a byte compare.
//   So inside a long string a key costs the token's bytes, not the string's.
// - No stall on growth. The table is 256 boost flat maps chosen by the top byte of the hash:
//   a growth rehashes one of them, 1/256 of the entries (at a million entries about 4,000
//   moves of 40-byte entries with no heap part), instead of every entry in one call.
// - Cheap emptying. Entries are trivially destructible, so emptying a shard is a pass over its
//   metadata, keeping its capacity; the store frees its chunks and blocks in one go.
//
// The budget counts what the store really holds (chunks and blocks, key_store.h); entries are
// bounded by `limit`. A key larger than the whole budget is still stored, alone.
// Hashes: SipHash-2-4 of the bytes under a random key of the map's own, with the kidx folded
// in after through a bijective mix of a second random word, so that equal bytes at different
// nodes stay apart and an outside party cannot aim collisions at the table.
// Not thread-safe: the memos mutex guards both maps.
#ifndef TOLM_VERDICTS_CONFIG_MAP_H_
#define TOLM_VERDICTS_CONFIG_MAP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <boost/unordered/unordered_flat_map.hpp>

#include "base/keyed_map.h"
#include "base/siphash.h"
#include "verdicts/key_store.h"

namespace tolm {

// The SipHash state of a remainder that grows at its end, for one map's hasher (`tag`; 0:
// not started). See siphash.h.
struct RemainderHash {
  SipState state{};
  std::uint64_t tag = 0;
};

// What a holder keeps of its remainder for one map: the hash state and the run. The holder
// resets it when its remainder is replaced other than by growing; after a cut (an undo that
// only shortened the remainder) it may keep the run with `matched` clamped to the new length.
struct KeyCursor {
  RemainderHash hash;
  RunCursor run;
};

// A configuration looked up or inserted: the bytes, the full hash, and the holder's run when it
// holds exactly these bytes (identity compares).
struct ConfigProbe {
  std::uint32_t kidx = 0;
  std::string_view bytes;
  std::uint64_t hash = 0;
  const KeyRunCell* run = nullptr;
};

namespace config_map_internal {

inline constexpr std::size_t kInline = 8;
inline constexpr int kShardBits = 8;

// A stored key: `len` bytes, inline when len <= kInline, else the first len bytes of `run`.
struct StoredKey {
  std::uint64_t hash;
  std::uint64_t len;
  std::uint32_t kidx;
  std::uint32_t pad = 0;
  union {
    const KeyRunCell* run;
    char inl[kInline];
  };
  const char* data() const { return len <= kInline ? inl : run->data; }
};
static_assert(sizeof(StoredKey) == 32 && std::is_trivially_destructible_v<StoredKey>);

struct StoredHash {
  using is_transparent = void;
  std::size_t operator()(const StoredKey& k) const { return k.hash; }
  std::size_t operator()(const ConfigProbe& p) const { return p.hash; }
};

struct StoredEq {
  using is_transparent = void;
  bool operator()(const StoredKey& a, const StoredKey& b) const {
    if (a.kidx != b.kidx || a.len != b.len) return false;
    if (a.len > kInline && a.run == b.run) return true;
    return std::memcmp(a.data(), b.data(), a.len) == 0;
  }
  bool operator()(const ConfigProbe& p, const StoredKey& k) const {
    if (p.kidx != k.kidx || p.bytes.size() != k.len) return false;
    if (k.len > kInline && p.run == k.run) return true;  // the holder's own run
    return std::memcmp(p.bytes.data(), k.data(), k.len) == 0;
  }
  bool operator()(const StoredKey& k, const ConfigProbe& p) const { return (*this)(p, k); }
};

}  // namespace config_map_internal

template <class V>
class ConfigMap {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  ConfigMap(std::size_t limit, std::size_t budget) : limit_(limit), budget_(budget) {
    const auto key = random_hash_key();
    key_ = sip_key_from_bytes(key.data());
    const auto more = random_hash_key();
    std::memcpy(&fold_, more.data(), sizeof fold_);
    std::memcpy(&tag_, more.data() + 8, sizeof tag_);
    tag_ |= 1;  // never 0, the "none" tag
  }

  // The probe of (kidx, bytes), hashing the bytes whole.
  ConfigProbe probe(std::uint32_t kidx, std::string_view bytes) const {
    return ConfigProbe{kidx, bytes, siphash24(key_, bytes) ^ mix(kidx), nullptr};
  }
  // The probe of (kidx, bytes) for a holder whose `cursor` has followed its bytes: the hash
  // resumes the cursor's state (restarted when it is another map's), and the holder's run is
  // found when it holds exactly these bytes.
  ConfigProbe probe(std::uint32_t kidx, std::string_view bytes, KeyCursor& cursor) const {
    RemainderHash& h = cursor.hash;
    if (h.tag != tag_) {
      h.state = sip_start(key_);
      h.tag = tag_;
    }
    sip_absorb(h.state, bytes);
    return ConfigProbe{kidx, bytes, sip_finish(h.state, bytes) ^ mix(kidx),
                       bytes.size() > config_map_internal::kInline
                           ? store_.find_run(bytes, cursor.run)
                           : nullptr};
  }

  // The value of the probe's key, or null. Valid until the map next changes.
  const V* find(const ConfigProbe& p) const {
    const Shard& s = shard(p.hash);
    const auto it = s.find(p);
    return it == s.end() ? nullptr : &it->second;
  }

  // key -> value, replacing the value of an equal key. Empties the map first when it holds
  // `limit` entries or more, or when storing the key's bytes would take the store past the
  // budget. `cursor`, when given, is the holder's (probe() made `p` with it): the bytes go on
  // in its run and the cursor follows.
  void put(ConfigProbe p, V value, KeyCursor* cursor = nullptr) {
    using config_map_internal::kInline;
    if (size_ >= limit_) clear_and_forget(p);
    Shard& s = shard(p.hash);
    if (auto it = s.find(p); it != s.end()) {
      it->second = value;
      return;
    }
    config_map_internal::StoredKey k;
    k.hash = p.hash;
    k.len = p.bytes.size();
    k.kidx = p.kidx;
    if (k.len <= kInline) {
      std::memset(k.inl, 0, kInline);
      if (k.len > 0) std::memcpy(k.inl, p.bytes.data(), k.len);
    } else {
      RunCursor none;
      RunCursor& rc = cursor ? cursor->run : none;
      const std::size_t cost = store_.extend_cost(p.bytes, rc);
      if (cost > budget_ || store_.held() > budget_ - cost) clear_and_forget(p);
      k.run = store_.extend(p.bytes, rc);
    }
    s.emplace(k, value);
    ++size_;
  }

  // Drops every entry (each shard keeps its capacity) and frees the key bytes.
  void clear() {
    for (Shard& s : shards_) s.clear();
    size_ = 0;
    store_.clear();
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes the key store holds now.
  std::size_t key_bytes() const { return store_.held(); }
  std::size_t limit() const { return limit_; }
  std::size_t budget() const { return budget_; }

 private:
  using Shard = boost::unordered_flat_map<config_map_internal::StoredKey, V,
                                          config_map_internal::StoredHash,
                                          config_map_internal::StoredEq>;

  Shard& shard(std::uint64_t h) { return shards_[h >> (64 - config_map_internal::kShardBits)]; }
  const Shard& shard(std::uint64_t h) const {
    return shards_[h >> (64 - config_map_internal::kShardBits)];
  }
  // Emptying retires the probe's run with the store.
  void clear_and_forget(ConfigProbe& p) {
    clear();
    p.run = nullptr;
  }
  std::uint64_t mix(std::uint32_t kidx) const {
    std::uint64_t x = (kidx ^ fold_) * 0x9E3779B97F4A7C15ull;
    return x ^ (x >> 29);
  }

  std::array<Shard, std::size_t{1} << config_map_internal::kShardBits> shards_;
  KeyStore store_;
  std::size_t size_ = 0;
  std::size_t limit_;
  std::size_t budget_;
  SipKey key_;
  std::uint64_t fold_;
  std::uint64_t tag_;
};

}  // namespace tolm

#endif  // TOLM_VERDICTS_CONFIG_MAP_H_
