// keyed_map.h: hash maps and sets keyed with a random key of their own.
//
// Every KeyedMap / KeyedSet instance draws a fresh 128-bit SipHash key from the operating
// system's random source when it is created, so an outside party that controls the keys
// (token bytes, lexemes, group keys) cannot aim collisions at one map from another.
// Nothing observable may depend on iteration order: callers that emit a map's contents sort
// first or keep a separate ordered vector.
// Storage: boost::unordered_flat_map (open addressing). No pointer stability across inserts.
#ifndef TOLM_BASE_KEYED_MAP_H_
#define TOLM_BASE_KEYED_MAP_H_

#include <sodium.h>

#include <array>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolm {

// Draws a new SipHash key. sodium_init runs once per process: each call of it takes a lock
// of the library's own, which a fork can leave held in the child (every walk makes maps), and
// only the first call does anything.
inline std::array<unsigned char, crypto_shorthash_KEYBYTES> random_hash_key() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();  // no usable random source: nothing safe to do
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key;
  randombytes_buf(key.data(), key.size());
  return key;
}

inline std::uint64_t siphash_bytes(const unsigned char* key, const void* data, std::size_t n) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const unsigned char*>(data), n, key);
  std::uint64_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

// Byte view of a key: strings and vectors of trivially copyable items hash their contents,
// other trivially copyable keys (integers, std::pair of them, std::array) their object bytes.
template <class K>
struct KeyBytes {
  static std::span<const unsigned char> of(const K& k) {
    static_assert(std::has_unique_object_representations_v<K>, "key has padding bytes");
    return {reinterpret_cast<const unsigned char*>(&k), sizeof k};
  }
};
template <>
struct KeyBytes<std::string> {
  static std::span<const unsigned char> of(const std::string& k) {
    return {reinterpret_cast<const unsigned char*>(k.data()), k.size()};
  }
};
template <class T>
struct KeyBytes<std::vector<T>> {
  static std::span<const unsigned char> of(const std::vector<T>& k) {
    static_assert(std::has_unique_object_representations_v<T>, "item has padding bytes");
    return {reinterpret_cast<const unsigned char*>(k.data()), k.size() * sizeof(T)};
  }
};

template <class K>
class KeyedHash {
 public:
  KeyedHash() : key_(random_hash_key()) {}
  std::size_t operator()(const K& k) const {
    auto b = KeyBytes<K>::of(k);
    return siphash_bytes(key_.data(), b.data(), b.size());
  }

 private:
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key_;
};

// Byte-string keys also hash a std::string_view, so lookups by a view allocate nothing.
template <>
class KeyedHash<std::string> {
 public:
  using is_transparent = void;
  KeyedHash() : key_(random_hash_key()) {}
  std::size_t operator()(std::string_view k) const {
    return siphash_bytes(key_.data(), k.data(), k.size());
  }

 private:
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key_;
};

template <class K, class V>
using KeyedMap = boost::unordered_flat_map<K, V, KeyedHash<K>, std::equal_to<>>;
template <class K>
using KeyedSet = boost::unordered_flat_set<K, KeyedHash<K>, std::equal_to<>>;

}  // namespace tolm

#endif  // TOLM_BASE_KEYED_MAP_H_
