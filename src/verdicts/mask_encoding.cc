// mask_encoding.cc: adaptive_encode, the entry id digest and its hex form.
#include "verdicts/mask_encoding.h"

#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/little_endian.h"

namespace tolm {
namespace {

// ids as 4-byte little-endian words, appended at `out`.
void put_ids(char* out, std::span<const std::int32_t> ids) {
  store_le_words(out, ids.data(), ids.size());
}

// Unsorted non-negative ids in ascending order, written at `out`: an LSD radix sort with as
// few passes of at most 11 bits as the largest id needs (2 of 9 bits for a 200k vocabulary),
// all histograms taken in one read. A comparison sort of 10^5 ids costs several times the
// digest; this is a few linear passes.
void put_sorted(char* out, std::span<const std::int32_t> ids) {
  if (ids.size() < 64) {
    std::vector<std::int32_t> a(ids.begin(), ids.end());
    std::sort(a.begin(), a.end());
    put_ids(out, a);
    return;
  }
  constexpr int kMaxBits = 11;
  std::uint32_t top = 0;
  for (std::int32_t id : ids) top = std::max(top, static_cast<std::uint32_t>(id));
  const int bits = std::max(1, static_cast<int>(std::bit_width(top)));
  const int passes = (bits + kMaxBits - 1) / kMaxBits;
  const int digit = (bits + passes - 1) / passes;
  const std::uint32_t mask = (1u << digit) - 1;
  std::vector<std::uint32_t> start(static_cast<std::size_t>(passes) << digit, 0);
  for (std::int32_t id : ids) {
    const auto u = static_cast<std::uint32_t>(id);
    for (int p = 0; p < passes; ++p)
      ++start[(static_cast<std::size_t>(p) << digit) + ((u >> (p * digit)) & mask)];
  }
  // The passes alternate between the payload and one scratch buffer, starting where an odd
  // count of passes ends in the payload; the first reads the ids themselves.
  std::vector<std::uint32_t> scratch(passes > 1 ? ids.size() : 0);
  auto scatter = [&](int p, auto&& get, auto&& put) {
    std::uint32_t* s = start.data() + (static_cast<std::size_t>(p) << digit);
    std::uint32_t at = 0;
    for (std::uint32_t k = 0; k <= mask; ++k) at += std::exchange(s[k], at);
    const int shift = p * digit;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const std::uint32_t u = get(i);
      put(s[(u >> shift) & mask]++, u);
    }
  };
  auto from_ids = [&](std::size_t i) { return static_cast<std::uint32_t>(ids[i]); };
  auto from_out = [&](std::size_t i) { return load_le<std::uint32_t>(out + 4 * i); };
  auto from_scratch = [&](std::size_t i) { return scratch[i]; };
  auto to_out = [&](std::size_t i, std::uint32_t u) { store_le(out + 4 * i, u); };
  auto to_scratch = [&](std::size_t i, std::uint32_t u) { scratch[i] = u; };
  for (int p = 0; p < passes; ++p) {
    const bool into_out = (passes - p) % 2 == 1;
    if (p == 0) {
      into_out ? scatter(p, from_ids, to_out) : scatter(p, from_ids, to_scratch);
    } else {
      into_out ? scatter(p, from_scratch, to_out) : scatter(p, from_out, to_scratch);
    }
  }
}

Bytes list_payload(std::span<const std::int32_t> ids) {
  Bytes out(ids.size() * 4, '\0');
  if (std::is_sorted(ids.begin(), ids.end())) {
    put_ids(out.data(), ids);
  } else {
    put_sorted(out.data(), ids);
  }
  return out;
}

// Only chosen when 4 (V - n) < 4 n, so V < 2 n: the flag table is bounded by the input.
Bytes complement_payload(std::span<const std::int32_t> ids, std::uint64_t v) {
  std::vector<std::uint64_t> seen((v + 63) / 64, 0);
  for (std::int32_t id : ids)
    seen[static_cast<std::uint32_t>(id) >> 6] |= std::uint64_t{1} << (id & 63);
  std::uint64_t present = 0;
  for (std::uint64_t w : seen) present += std::popcount(w);
  Bytes out((v - present) * 4, '\0');
  char* p = out.data();
  for (std::uint64_t i = 0; i < v; ++i) {
    if (!((seen[i >> 6] >> (i & 63)) & 1)) {
      store_le(p, static_cast<std::uint32_t>(i));
      p += 4;
    }
  }
  return out;
}

// Only chosen when B is below L or C, so it too is bounded by the input.
Bytes bitmap_payload(std::span<const std::int32_t> ids, std::uint64_t b) {
  Bytes out(b, '\0');
  for (std::int32_t id : ids)
    out[static_cast<std::uint32_t>(id) >> 3] |= static_cast<char>(1u << (id & 7));
  return out;
}

// sodium_init picks the fastest BLAKE2b for the processor; it is idempotent but takes a
// global lock each time, so it runs once.
void ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();  // no usable libsodium: nothing safe to do
}

}  // namespace

EncodedMask adaptive_encode(std::span<const std::int32_t> ids, std::uint64_t vocab_size) {
  for (std::int32_t id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= vocab_size)
      throw_value("ci id " + std::to_string(id) + " outside vocab " + std::to_string(vocab_size));
  }
  if (vocab_size > kMaxVocabSize)
    throw_value("vocab_size " + std::to_string(vocab_size) +
                " exceeds the mask encoding's bound of 2305843009213693951");
  const auto v = static_cast<std::int64_t>(vocab_size);
  const auto n = static_cast<std::int64_t>(ids.size());
  const std::int64_t l = 4 * n, c = 4 * (v - n), b = (v + 7) / 8;
  EncodedMask out;
  if (c < l) {
    out.tag = b < c ? TAG_BITMAP : TAG_COMPLEMENT;
  } else {
    out.tag = b < l ? TAG_BITMAP : TAG_LIST;
  }
  switch (out.tag) {
    case TAG_LIST: out.payload = list_payload(ids); break;
    case TAG_COMPLEMENT: out.payload = complement_payload(ids, vocab_size); break;
    case TAG_BITMAP: out.payload = bitmap_payload(ids, static_cast<std::uint64_t>(b)); break;
  }
  return out;
}

EntryId entry_id_digest(std::span<const unsigned char> key_repr, MaskTag tag,
                        std::span<const unsigned char> payload) {
  ensure_sodium();
  crypto_generichash_state st;
  EntryId id;
  const unsigned char tag_byte = tag;
  // Unkeyed, 16-byte output: the parameter block of plain BLAKE2b-128.
  crypto_generichash_init(&st, nullptr, 0, id.size());
  crypto_generichash_update(&st, key_repr.data(), key_repr.size());
  crypto_generichash_update(&st, &tag_byte, 1);
  crypto_generichash_update(&st, payload.data(), payload.size());
  crypto_generichash_final(&st, id.data(), id.size());
  return id;
}

std::string to_hex(const EntryId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(id.size() * 2, '\0');
  for (std::size_t i = 0; i < id.size(); ++i) {
    out[2 * i] = kDigits[id[i] >> 4];
    out[2 * i + 1] = kDigits[id[i] & 15];
  }
  return out;
}

}  // namespace tolm
