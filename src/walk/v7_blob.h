// v7_blob.h: the v7 group blob, one walk's CD groups as one opaque byte string.
//
// walk_payload writes it instead of one Python tuple per group; register_blob reads it back,
// possibly from another process. Version 1, little-endian, unaligned, nothing padded:
//
//   offset  size        field
//   0       1           version, u8, always 1
//   1       4           width, u32: words per event mask (the writer's kernel width)
//   5       4           n_groups, u32
//   9       ...         n_groups groups, back to back
//   group:  u32 n_events | n_events events | u32 tail_len | tail | u32 n_ids | n_ids x u32
//   event:  width x u64 mask (word 0 first) | u32 seg_len | seg_len segment bytes
//
// An event's `len` is not stored: the reader sets it to its segment's length. The smallest
// blob (no groups) is 9 bytes. Both routines exist once for every width and take it as a
// value; they are pure, take no lock and touch no Python object.
#ifndef TOLM_WALK_V7_BLOB_H_
#define TOLM_WALK_V7_BLOB_H_

#include <cstdint>
#include <span>
#include <vector>

#include "scanner/lexicon.h"
#include "walk/walk_result.h"

namespace tolm {

inline constexpr std::uint8_t kV7BlobVersion = 1;

// write_v7_blob: the blob of `groups` at `width` words per mask. Writes the first `width`
// words of every mask (every walk mask has exactly that many) and each segment's own length.
// Reserves an estimate once; never fails other than by running out of memory.
Bytes write_v7_blob(std::uint64_t width, const std::vector<CdGroup>& groups);

// parse_v7_blob: the groups of `blob`, for a kernel of `width` words. ValueError, checked in
// this order:
//   empty, or first byte not 1     "unknown v7 blob version: {}" ({} is "none" for an empty
//                                  blob, else the byte in decimal)
//   fewer than 5 bytes             "truncated v7 blob"
//   width field != width           "v7 blob width {} != kernel width {}"
//   fewer than 9 bytes, or any short read inside, or a count whose smallest items (12 bytes a
//   group, 8 * width + 4 an event, 4 an id) cannot fit in the bytes left
//                                  "truncated v7 blob"
//   bytes left after the last group  "v7 blob trailing bytes"
// So nothing is reserved beyond what the blob can hold. Ids come back unchecked.
std::vector<CdGroup> parse_v7_blob(std::span<const unsigned char> blob, std::uint64_t width);

}  // namespace tolm

#endif  // TOLM_WALK_V7_BLOB_H_
