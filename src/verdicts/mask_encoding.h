// mask_encoding.h: the adaptive encoding of an entry's ci ids and the entry id over it.
//
// An entry is named across processes by its EntryId, BLAKE2b-128 (no key, salt or
// personalisation) of
//   key_repr | one tag byte | payload
// with no lengths and no separators, where (tag, payload) is the smallest of three forms of
// the ids over a vocabulary of V ids:
//   TAG_LIST        the ids sorted ascending, duplicates kept, 4 bytes LE each   4 n bytes
//   TAG_COMPLEMENT  the ids of 0 .. V-1 that do not occur, ascending, 4 bytes LE  ~4 (V - n)
//   TAG_BITMAP      (V + 7) / 8 bytes, id i sets bit i & 7 of byte i >> 3        (V + 7) / 8
// The Python side computes the same id for the same key and ids, so every byte here is a
// contract. Width-free, no lock, no Python object: register_blob runs all of it with the
// interpreter lock released.
#ifndef TOLM_VERDICTS_MASK_ENCODING_H_
#define TOLM_VERDICTS_MASK_ENCODING_H_

#include <cstdint>
#include <span>
#include <string>

#include "scanner/lexicon.h"
#include "verdicts/entry_store.h"

namespace tolm {

enum MaskTag : std::uint8_t {
  TAG_LIST = 0,
  TAG_COMPLEMENT = 1,
  TAG_BITMAP = 2,
};

// V at or above this makes 4 V leave the signed 64-bit size arithmetic.
inline constexpr std::uint64_t kMaxVocabSize = (std::uint64_t{1} << 61) - 1;

struct EncodedMask {
  MaskTag tag = TAG_LIST;
  Bytes payload;
};

// adaptive_encode: (tag, payload) of `ids` over a vocabulary of `vocab_size` ids.
// ValueError, in this order:
//   the first id (buffer order) below 0 or at or above V   "ci id {} outside vocab {}"
//   V > kMaxVocabSize                                      "vocab_size {} exceeds ..."
// The form is chosen from the sizes L = 4n, C = 4(V - n), B = (V + 7) / 8 (signed 64-bit;
// C is an estimate, duplicates can make the real complement longer) before any payload is
// built: C < L gives BITMAP when B < C, else COMPLEMENT; otherwise BITMAP when B < L, else
// LIST. So ties go to the list over the complement and to either over the bitmap. Every
// chosen payload is at most 8 n bytes, so the work is bounded by the input, whatever V is.
EncodedMask adaptive_encode(std::span<const std::int32_t> ids, std::uint64_t vocab_size);

// entry_id_digest: BLAKE2b with a 16-byte digest, streamed over the three pieces (no
// concatenated copy). Never fails.
EntryId entry_id_digest(std::span<const unsigned char> key_repr, MaskTag tag,
                        std::span<const unsigned char> payload);

// to_hex: 32 lowercase hex digits, high nibble first.
std::string to_hex(const EntryId& id);

}  // namespace tolm

#endif  // TOLM_VERDICTS_MASK_ENCODING_H_
