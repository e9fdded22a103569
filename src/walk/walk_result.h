// walk_result.h: WalkResult, what one trie walk returns, and the records inside it.
//
// Owner: the caller of the walk. A walk builds its result in storage of its own and hands it
// over whole; nothing in it points back into the walker, so it outlives the walker's borrow.
//   CdEvent     one completed lexeme of a context-dependent token: its candidate terminals
//               (the TermSet words, word 0 first) and its byte length
//   CdGroup     the context-dependent tokens of one walk that share a group key: the events,
//               lexeme bytes and pending tail of the first of them, and every member's ids
//   WalkResult  the context-independent ids (sorted ascending as u32, duplicates kept) and
//               the groups in the order their keys first appeared
//   ScanResult  the scanner's position after the lexer remainder, where every walk starts
// Width-free on purpose: masks are plain word vectors, so the v7 blob reader and the verdict
// kernel can carry groups of any word count.
#ifndef TOLM_WALK_WALK_RESULT_H_
#define TOLM_WALK_WALK_RESULT_H_

#include <cstdint>
#include <vector>

#include "base/little_endian.h"
#include "scanner/lexicon.h"

namespace tolm {

struct CdEvent {
  std::vector<std::uint64_t> mask;  // candidate terminals; a walk writes exactly W words
  std::uint32_t len = 0;            // byte length of the lexeme
  friend bool operator==(const CdEvent&, const CdEvent&) = default;
};

struct CdGroup {
  std::vector<CdEvent> events;     // one per completed lexeme of the first token, text order
  std::vector<Bytes> segments;     // those lexemes' bytes, same order and count as events
  Bytes tail;                      // the first token's pending bytes after its last lexeme
  std::vector<std::uint32_t> ids;  // every member, alias-expanded, in walk (pre-)order
  friend bool operator==(const CdGroup&, const CdGroup&) = default;
};

struct WalkResult {
  std::vector<std::uint32_t> ci;  // ascending as u32, duplicates kept
  std::vector<CdGroup> groups;    // in order of first appearance of their keys
  friend bool operator==(const WalkResult&, const WalkResult&) = default;
};

struct ScanResult {
  std::uint64_t accept_len = 0;    // remainder bytes up to the last accepting position; 0 none
  std::int32_t state = 0;          // scanner state after the whole remainder
  std::int32_t accept_state = -1;  // state at accept_len; -1 when never accepting
  friend bool operator==(const ScanResult&, const ScanResult&) = default;
};

// encode_ci: the ids as consecutive little-endian 32-bit words (4 bytes per id), the ci buffer
// Python reads as i32; an id of 2^31 or more reads back negative there.
inline Bytes encode_ci(const std::vector<std::uint32_t>& ci) {
  Bytes out(ci.size() * 4, '\0');
  store_le_words(out.data(), ci.data(), ci.size());
  return out;
}

}  // namespace tolm

#endif  // TOLM_WALK_WALK_RESULT_H_
