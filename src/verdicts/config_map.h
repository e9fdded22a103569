// config_map.h: ConfigMap<V>, a bounded map (bounded_map.h) keyed by a parser configuration
// (kidx, pending lexer bytes), whose keys share their bytes.
//
//   map[(kidx, remainder)] = value     byte equality, last write wins, emptied whole at
//                                      `entries` entries or when its keys' bytes would pass
//                                      `bytes`
//
// The keys of `bindings` and `status_memo`. Inside a long open lexeme (a string a model
// writes) every token makes a new configuration whose remainder is the last one plus the
// token's bytes, so a key may not simply hold a copy of its bytes:
// - A key holds its bytes inline up to 8 bytes (most configurations: a number, a keyword,
//   punctuation) and otherwise as (run, length) in the map's KeyStore, where the keys of one
//   growing remainder share one run (key_store.h). A holder that keeps a KeyCursor per map (a
//   session does) hashes its remainder by resuming the SipHash state of the last one, stores
//   only the bytes its run lacks, and finds its own keys by identity of the run instead of a
//   byte compare. So inside a long string a key costs the token's bytes, not the string's.
// - The byte budget counts what the store really holds (chunks and blocks, key_store.h); a key
//   larger than the whole budget is still stored, alone. Entries are 24 bytes with no heap
//   part, so emptying is a pass over metadata and one free of the store's chunks.
// Hashes: SipHash-2-4 of the bytes under a random key of the map's own, with the kidx folded
// in after through a bijective mix of a second random word, so that equal bytes at different
// nodes stay apart and an outside party cannot aim collisions at the table.
// Not thread-safe: the memos mutex guards both maps.
#ifndef TOLM_VERDICTS_CONFIG_MAP_H_
#define TOLM_VERDICTS_CONFIG_MAP_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "base/bounded_map.h"
#include "base/errors.h"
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

// A configuration looked up or inserted: the bytes, the full hash, the holder's run when it
// holds exactly these bytes (identity compares), and the holder's cursor, if any (an insert
// goes on in its run).
struct ConfigProbe {
  std::uint32_t kidx = 0;
  std::string_view bytes;
  std::uint32_t hash = 0;
  const KeyRunCell* run = nullptr;
  KeyCursor* cursor = nullptr;
};

namespace config_map_internal {

inline constexpr std::size_t kInline = 8;

// A stored key, 20 bytes aligned to 4, so that an entry with its value takes 24: `len` bytes,
// inline in `payload` when len <= kInline, else the first len bytes of the run whose address
// `payload` holds. The hash is 32 bits: two keys that share one cost a byte compare, nothing
// else.
struct StoredKey {
  std::uint32_t hash;
  std::uint32_t kidx;
  std::uint32_t len;
  char payload[kInline];

  const KeyRunCell* run() const {
    const KeyRunCell* r;
    std::memcpy(&r, payload, sizeof r);
    return r;
  }
  const char* data() const { return len <= kInline ? payload : run()->data; }
};
static_assert(sizeof(StoredKey) == 20 && alignof(StoredKey) == 4 &&
              std::is_trivially_destructible_v<StoredKey>);
static_assert(sizeof(const KeyRunCell*) <= kInline);

struct StoredEq {
  using is_transparent = void;
  bool operator()(const StoredKey& a, const StoredKey& b) const {
    if (a.kidx != b.kidx || a.len != b.len) return false;
    if (a.len == 0) return true;  // (an empty view may hold a null pointer: no memcmp)
    if (a.len > kInline && a.run() == b.run()) return true;
    return std::memcmp(a.data(), b.data(), a.len) == 0;
  }
  bool operator()(const ConfigProbe& p, const StoredKey& k) const {
    if (p.kidx != k.kidx || p.bytes.size() != k.len) return false;
    if (k.len == 0) return true;
    if (k.len > kInline && p.run == k.run()) return true;  // the holder's own run
    return std::memcmp(p.bytes.data(), k.data(), k.len) == 0;
  }
  bool operator()(const StoredKey& k, const ConfigProbe& p) const { return (*this)(p, k); }
};

}  // namespace config_map_internal

// The Keys policy of ConfigMap (bounded_map.h): hashing, the key store, the bytes held.
template <class V>
class ConfigKeys {
 public:
  using Stored = config_map_internal::StoredKey;
  using Probe = ConfigProbe;
  using Eq = config_map_internal::StoredEq;

  ConfigKeys() {
    const auto key = random_hash_key();
    key_ = sip_key_from_bytes(key.data());
    const auto more = random_hash_key();
    std::memcpy(&fold_, more.data(), sizeof fold_);
    std::memcpy(&tag_, more.data() + 8, sizeof tag_);
    tag_ |= 1;  // never 0, the "none" tag
  }

  ConfigProbe probe(std::uint32_t kidx, std::string_view bytes) const {
    return ConfigProbe{kidx, bytes, fold(siphash24(key_, bytes), kidx)};
  }
  ConfigProbe probe(std::uint32_t kidx, std::string_view bytes, KeyCursor& cursor) const {
    RemainderHash& h = cursor.hash;
    if (h.tag != tag_) {
      h.state = sip_start(key_);
      h.tag = tag_;
    }
    sip_absorb(h.state, bytes);
    return ConfigProbe{
        kidx, bytes, fold(sip_finish(h.state, bytes), kidx),
        bytes.size() > config_map_internal::kInline ? store_.find_run(bytes, cursor.run) : nullptr,
        &cursor};
  }

  // A cursor on `run`'s first `len` bytes.
  RunCursor cursor_at(const KeyRunCell* run, std::uint64_t len) const {
    return RunCursor{store_.epoch(), const_cast<KeyRunCell*>(run), len};
  }

  std::size_t held() const { return store_.held(); }
  std::size_t cost(const ConfigProbe& p, const V&, bool found) const {
    if (found || p.bytes.size() <= config_map_internal::kInline) return 0;
    RunCursor none;
    return store_.extend_cost(p.bytes, p.cursor ? p.cursor->run : none);
  }
  std::size_t freed(const V&) const { return 0; }
  Stored store(const ConfigProbe& p, const V&) {
    TOLM_CHECK(p.bytes.size() <= 0xFFFFFFFFu, "tolm_core: a configuration key past 4 GiB");
    Stored k;
    k.hash = p.hash;
    k.len = static_cast<std::uint32_t>(p.bytes.size());
    k.kidx = p.kidx;
    std::memset(k.payload, 0, config_map_internal::kInline);
    if (k.len <= config_map_internal::kInline) {
      if (k.len > 0) std::memcpy(k.payload, p.bytes.data(), k.len);
    } else {
      RunCursor none;
      const KeyRunCell* run = store_.extend(p.bytes, p.cursor ? p.cursor->run : none);
      std::memcpy(k.payload, &run, sizeof run);
    }
    return k;
  }
  void replaced(const V&, const V&) {}
  void clear() { store_.clear(); }

 private:
  // The bytes' hash with the kidx folded in, to the 32 bits a key keeps.
  std::uint32_t fold(std::uint64_t bytes_hash, std::uint32_t kidx) const {
    std::uint64_t x = (kidx ^ fold_) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    const std::uint64_t h = bytes_hash ^ x;
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  KeyStore store_;
  SipKey key_;
  std::uint64_t fold_;
  std::uint64_t tag_;
};

template <class V>
class ConfigMap {
  static_assert(std::is_trivially_copyable_v<V>);

 public:
  ConfigMap(std::size_t entries, std::size_t bytes) : map_(MemoLimit{entries, bytes}) {}

  // The probe of (kidx, bytes), hashing the bytes whole.
  ConfigProbe probe(std::uint32_t kidx, std::string_view bytes) const {
    return map_.keys().probe(kidx, bytes);
  }
  // The probe of (kidx, bytes) for a holder whose `cursor` has followed its bytes: the hash
  // resumes the cursor's state (restarted when it is another map's), the holder's run is found
  // when it holds exactly these bytes, and a put goes on in that run.
  ConfigProbe probe(std::uint32_t kidx, std::string_view bytes, KeyCursor& cursor) const {
    return map_.keys().probe(kidx, bytes, cursor);
  }

  // The value of the probe's key, or null. Valid until the map next changes. A holder that
  // found a key another holder stored (its bytes compared equal) takes that key's run as its
  // own, so that its next lookups of the same bytes are identities, not compares (if it goes
  // on with other bytes it branches into a run of its own, key_store.h).
  const V* find(const ConfigProbe& p) const {
    const auto* e = map_.find_entry(p);
    if (e == nullptr) return nullptr;
    const auto& k = e->first;
    if (p.cursor != nullptr && k.len > config_map_internal::kInline && p.run != k.run())
      p.cursor->run = map_.keys().cursor_at(k.run(), k.len);
    return &e->second;
  }
  // key -> value under the emptying rule, replacing the value of an equal key.
  void put(const ConfigProbe& p, V value) { map_.put(p, value); }
  // Drops every entry (each shard keeps its capacity) and frees the key bytes.
  void clear() { map_.clear(); }

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // The bytes the key store holds now.
  std::size_t key_bytes() const { return map_.held(); }

 private:
  BoundedMap<ConfigKeys<V>, V> map_;
};

}  // namespace tolm

#endif  // TOLM_VERDICTS_CONFIG_MAP_H_
