// build_walker.h: RustWalker construction below the surface.
//
// The surface converts the Python arguments (and the lexicon dictionary) into WalkerArgs;
// build_walker runs every later check in order and returns the tables of the chosen width.
// Besides the documented checks it refuses, last and with a ValueError, inputs a walk could
// not run on: lexicon keys past the width, tries whose subtree sizes are 0 or reach past their
// trie, and dense tables whose entries would index out of range.
#ifndef TOLM_SCANNER_BUILD_WALKER_H_
#define TOLM_SCANNER_BUILD_WALKER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "scanner/lexicon.h"
#include "scanner/walker_tables.h"

namespace tolm {

struct WalkerArgs {
  std::span<const unsigned char> nodes, trans, accept;  // borrowed bytes
  std::uint64_t n_terminals = 0;
  std::vector<std::vector<std::uint64_t>> accepts_all, live;
  std::int32_t dfa_start = 0;
  std::vector<std::uint64_t> ignored_mask, literal_mask;
  std::optional<Lexicon> lexicon;
  KeyedMap<std::uint32_t, std::vector<std::uint32_t>> aliases;
  struct Slices {
    std::vector<std::uint64_t> bitmap;
    Bytes ids, rest;
  };
  std::optional<Slices> slices;
  struct Lazy {
    std::vector<std::uint16_t> gclass_of;
    std::vector<Bytes> blobs;
    std::vector<std::vector<std::uint16_t>> cmap;
  };
  std::optional<Lazy> lazy;
};

// One WalkerTables of the object's width. Tables are boxed: they hold mutexes and atomics.
using AnyWalkerTables =
    std::variant<std::unique_ptr<WalkerTables<1>>, std::unique_ptr<WalkerTables<2>>,
                 std::unique_ptr<WalkerTables<4>>, std::unique_ptr<WalkerTables<8>>>;

struct WalkerKernel {
  AnyWalkerTables tables;
  std::uint64_t width;
};

// Runs construction from the slice tables on; throws KernelError on bad input.
WalkerKernel build_walker(WalkerArgs&& args);

// Refuses a trie a walk could loop or overrun on: a subtree size of 0, or a subtree that
// reaches past the end of the trie. `what` names the trie in the message.
void check_trie(std::span<const TrieNode> nodes, const char* what);

// The depth of every node of a trie that passed check_trie, or an empty vector when a node
// lies at depth kMaxNodeDepth or more. Refuses (ValueError "{what} node {i} subtree reaches
// past its parent's end") a subtree that reaches past its parent's end, at any depth.
std::vector<std::uint8_t> node_depths(std::span<const TrieNode> nodes, const char* what);

}  // namespace tolm

#endif  // TOLM_SCANNER_BUILD_WALKER_H_
