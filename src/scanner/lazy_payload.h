// lazy_payload.h: LazyPayload, the parsed `lazy_scanner` argument: one automaton per terminal.
//
// Owner: build_walker, for the length of construction; the LazyScanner takes it over whole.
// Component i stands for terminal i: its accepting states make bit i of a scanner state's
// candidate set, its live states bit i of the live set. Parsing checks everything the lazy
// scanner later indexes without a bounds test of its own, so a payload that parses cannot make
// a lazy step read out of range or poison the scanner; only the intern cap can.
//
// Errors are ValueErrors (KernelError kValue): payload texts start "lazy scanner payload: ",
// blob texts "lazy component blob: ", and a short read anywhere inside a blob is the bare
// "truncated v7 blob" of the byte cursor. Sections are allocated only after the cursor has
// seen their bytes, so counts read from the data never reserve more than the input holds.
#ifndef TOLM_SCANNER_LAZY_PAYLOAD_H_
#define TOLM_SCANNER_LAZY_PAYLOAD_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "scanner/lexicon.h"

namespace tolm {

inline constexpr const char* kPayloadPrefix = "lazy scanner payload: ";
inline constexpr const char* kBlobPrefix = "lazy component blob: ";

// One terminal's automaton. `n_classes` (1 to 256) counts its own byte classes; the payload's
// cmap row takes a global class to one of them.
struct Component {
  // A DFA that starts in state 0. trans[q * n_classes + c] is the next state or -1 (dead).
  struct Dense {
    std::vector<std::int32_t> trans;   // n_states * n_classes, each -1 or below n_states
    std::vector<std::uint8_t> accept;  // n_states flags, 0 or 1
    std::vector<std::uint8_t> live;    // n_states flags, 0 or 1: acceptance still reachable
    std::uint32_t n_classes = 0;
  };
  // An NFA, determinised by the lazy scanner. The states reached from q on class c are
  // dests[edge_offsets[q * n_classes + c] .. edge_offsets[q * n_classes + c + 1]).
  // NFA state s is bit s % 64 of word s / 64 of a state set.
  struct Nfa {
    std::vector<std::uint64_t> live_set;      // n_words words, no bit at or past n_states
    std::vector<std::uint32_t> edge_offsets;  // n_states * n_classes + 1, non-decreasing from 0
    std::vector<std::uint32_t> dests;         // edge_offsets.back() entries, each below n_states
    std::uint32_t n_classes = 0;
    std::uint32_t n_words = 0;  // ceil(n_states / 64)
    std::uint32_t final_state = 0;
  };

  std::variant<Dense, Nfa> kind;

  std::uint32_t n_classes() const {
    return std::visit([](const auto& k) { return k.n_classes; }, kind);
  }
};

struct LazyPayload {
  std::vector<Component> components;  // one per blob, in order
  // Per component: none for a dense one, the start set (n_words words) for an NFA. The lazy
  // scanner interns these as component state 0 and drops them.
  std::vector<std::optional<std::vector<std::uint64_t>>> start_sets;
  // The global classes are renumbered densely (see parse_lazy_payload), so n_gclasses is at
  // most 256 and every class below it is some byte's.
  std::vector<std::vector<std::uint16_t>> cmap;  // per component, n_gclasses entries
  std::array<std::uint16_t, 256> gclass_of{};    // byte value to global class
  std::uint64_t n_gclasses = 0;                  // 1 + the largest gclass_of entry, <= 256
};

struct ParsedComponent {
  Component component;
  std::optional<std::vector<std::uint64_t>> start_set;  // NFA only
};

// Parses one component blob. Layout (little-endian, unaligned, back to back):
//
//   offset  width               field
//   0       1                   kind: 0 dense, 1 NFA
//   1       2                   n_classes, 1 to 256
//   3       4                   n_states
//   dense:
//   7       4 * states*classes  trans, i32, -1 dead
//   then    n_states            accept flags (non-zero: accepting)
//   then    n_states            live flags
//   NFA:
//   7       4                   final_state
//   11      4                   n_words, must be ceil(n_states / 64)
//   15      8 * n_words         live_set
//   then    8 * n_words         start_set
//   then    4 * (s*c + 1)       edge_offsets, u32
//   then    4 * last offset     dests, u32
//
// Checks, in order: fewer than 3 bytes (truncated); n_classes 0 or above 256; unknown kind;
// then per kind as the .cc lists them; then trailing bytes; then (NFA) a live_set or
// start_set bit at or past n_states. Throws KernelError; never reads outside `blob`.
ParsedComponent parse_component_blob(std::span<const unsigned char> blob);

// Parses and checks the payload: gclass_of length, component count against n_terminals
// (count 0 fails too), cmap length, then per component in order its blob, its cmap row length
// (1 + the largest gclass_of entry) and its cmap entries, so blob i is reported before row i
// and row i before blob i + 1. Then renumbers the global classes that gclass_of uses densely,
// in ascending order, dropping the cmap entries of the others: every transition is the same,
// and a product state's row holds at most 256 cells whatever the class numbers were.
LazyPayload parse_lazy_payload(const std::vector<std::uint16_t>& gclass_of,
                               const std::vector<Bytes>& blobs,
                               const std::vector<std::vector<std::uint16_t>>& cmap,
                               std::uint64_t n_terminals);

}  // namespace tolm

#endif  // TOLM_SCANNER_LAZY_PAYLOAD_H_
