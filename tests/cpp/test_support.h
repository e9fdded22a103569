// test_support.h: helpers shared by the kernel tests (hand-built tries and term sets,
// little-endian blob writing, the widths typed tests run at).
#ifndef TOLM_TESTS_CPP_TEST_SUPPORT_H_
#define TOLM_TESTS_CPP_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "base/term_set.h"
#include "scanner/lexicon.h"
#include "scanner/walker_tables.h"

namespace tolm::test_support {

// Pre-order node words of (bytes, id) items given in byte order: a node's children come out
// ascending. The items may be any range of pairs, a std::map<Bytes, std::uint32_t> among them
// (the default, so a braced list of pairs can be passed directly).
template <class Items = std::map<Bytes, std::uint32_t>>
std::vector<TrieNode> build_sorted_trie(const Items& items) {
  std::vector<TrieNode> out;
  std::vector<std::size_t> open;  // node index of each depth on the current path
  Bytes path;
  auto close_to = [&](std::size_t depth) {
    while (open.size() > depth) {
      out[open.back()] |= TrieNode(out.size() - open.back()) << 32;
      open.pop_back();
    }
  };
  for (const auto& [bytes, id] : items) {
    std::size_t common = 0;
    while (common < path.size() && common < bytes.size() && path[common] == bytes[common]) ++common;
    close_to(common);
    path = bytes.substr(0, common);
    for (std::size_t k = common; k < bytes.size(); ++k) {
      open.push_back(out.size());
      out.push_back(static_cast<std::uint8_t>(bytes[k]));
      path.push_back(bytes[k]);
    }
    out[open.back()] |= TrieNode(id + 1) << 8;
  }
  close_to(0);
  return out;
}

// The term set of width W holding exactly the given terminals.
template <int W>
TermSet<W> terms(std::initializer_list<std::uint32_t> ts) {
  TermSet<W> s;
  for (auto t : ts) s.set(t);
  return s;
}

// Little-endian blob writer.
struct Enc {
  Bytes b;
  Enc& u8(std::uint8_t v) {
    b.push_back(static_cast<char>(v));
    return *this;
  }
  Enc& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Enc& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Enc& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v)).u32(v >> 32); }
};

// The term-set widths (in 64-bit words) that typed walk tests run at.
using Widths = ::testing::Types<std::integral_constant<int, 1>, std::integral_constant<int, 2>,
                                std::integral_constant<int, 4>, std::integral_constant<int, 8>>;

}  // namespace tolm::test_support

#endif  // TOLM_TESTS_CPP_TEST_SUPPORT_H_
