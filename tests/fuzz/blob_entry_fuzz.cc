// Fuzzes build_blob_entry, the lock-free core of register_blob: any (blob, ci, vocab_size)
// must build an entry or throw KernelError (a ValueError); only an object with an unsound
// session scanner may end in InternalFailure. A built entry must agree with its inputs: one
// VGroup per blob group, every ci id's bit set in a bitmap no longer than the largest id
// needs, and a payload of the size its tag implies.
//
// Framing: byte 0 picks the width (bits 0-1), fixes the blob's width field to it (bit 2, so
// the fuzzer gets past the header), the unsound scanner (bit 3) and a vocabulary size past
// the encoding's bound (bit 4); bytes 1-2 are the vocabulary size, bytes 3-4 the ci length;
// then the ci bytes, then the blob.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/blob_cursor.h"
#include "base/errors.h"
#include "sessions/verdicts_object.h"
#include "verdicts/registration.h"

namespace {

using namespace tolm;

Bytes i32_bytes(const std::vector<std::int32_t>& v) {
  Bytes out;
  for (std::int32_t x : v)
    for (int k = 0; k < 4; ++k)
      out.push_back(static_cast<char>(static_cast<std::uint32_t>(x) >> (8 * k)));
  return out;
}

// Sound: state 0 loops on 'a' and 'b', 'c' goes to 1 (dead on everything), live rows set.
// Unsound: 'c' goes to a state past the table.
VerdictKernel make_object(std::uint64_t width, bool unsound) {
  static const Bytes trans[2] = {
      [] {
        std::vector<std::int32_t> t(512, -1);
        t['a'] = t['b'] = 0;
        t['c'] = 1;
        return i32_bytes(t);
      }(),
      [] {
        std::vector<std::int32_t> t(256, -1);
        t['a'] = 0;
        t['c'] = 9;
        return i32_bytes(t);
      }(),
  };
  VerdictArgs a;
  a.trans = {reinterpret_cast<const unsigned char*>(trans[unsound].data()), trans[unsound].size()};
  a.n_terminals = width == 1 ? 10 : 64 * width - 10;
  a.live = unsound ? std::vector<std::vector<std::uint64_t>>{{3}}
                   : std::vector<std::vector<std::uint64_t>>{{3}, {}};
  a.ignored_mask = {2};
  a.literal_mask = {1};
  DecodedVerdicts d = decode_verdict_tables(a);
  Lexicon lex;
  lex.insert(0, {"ab", "abc"});
  lex.insert(1, {});
  return build_verdicts(std::move(a), std::move(d), lex);
}

template <int W>
void check(const VerdictTables<W>& t, Bytes blob, Bytes ci, std::uint64_t vocab_size,
           bool unsound) {
  const std::size_t ci_len = ci.size();
  const Bytes ci_copy = ci;
  BlobEntry<W> e;
  try {
    e = build_blob_entry(t, std::move(blob), std::move(ci), "key", vocab_size);
  } catch (const KernelError& err) {
    if (err.kind != ErrorKind::kValue) std::abort();
    return;
  } catch (const InternalFailure&) {
    if (!unsound) std::abort();
    return;
  }
  if (e.vgroups.size() != e.n_groups || e.ci != ci_copy || ci_len % 4) std::abort();
  std::vector<std::int32_t> ids(ci_len / 4);
  for (std::size_t i = 0; i < ids.size(); ++i)
    ids[i] = load_le<std::int32_t>(ci_copy.data() + 4 * i);
  std::int64_t top = -1;
  for (std::int32_t id : ids) {
    if (id < 0 || static_cast<std::uint64_t>(id) >= vocab_size) std::abort();
    if (!((e.bits.at(static_cast<std::uint32_t>(id) >> 5) >> (id & 31)) & 1)) std::abort();
    top = std::max<std::int64_t>(top, id);
  }
  if (e.bits.size() != static_cast<std::size_t>(top < 0 ? 0 : top / 32 + 1)) std::abort();
  const std::set<std::int32_t> distinct(ids.begin(), ids.end());
  const EncodedMask enc = adaptive_encode(ids, vocab_size);
  std::size_t want = 0;
  switch (enc.tag) {
    case TAG_LIST: want = 4 * ids.size(); break;
    case TAG_COMPLEMENT: want = 4 * (vocab_size - distinct.size()); break;
    case TAG_BITMAP: want = (vocab_size + 7) / 8; break;
  }
  if (enc.tag != e.tag || enc.payload.size() != want) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  static constexpr std::uint64_t kWidths[4] = {1, 2, 4, 8};
  static std::unique_ptr<VerdictKernel> objects[4][2];
  const int wi = data[0] & 3;
  const bool unsound = data[0] & 8;
  auto& obj = objects[wi][unsound];
  if (!obj) obj = std::make_unique<VerdictKernel>(make_object(kWidths[wi], unsound));
  std::uint64_t vocab_size = data[1] | data[2] << 8;
  if (data[0] & 16) vocab_size += kMaxVocabSize;
  const std::size_t ci_len = std::min<std::size_t>(data[3] | data[4] << 8, size - 5);
  Bytes ci(reinterpret_cast<const char*>(data + 5), ci_len);
  Bytes blob(reinterpret_cast<const char*>(data + 5 + ci_len), size - 5 - ci_len);
  if ((data[0] & 4) && blob.size() >= 5 && blob[0] == 1) {
    blob[1] = static_cast<char>(kWidths[wi]);
    blob[2] = blob[3] = blob[4] = 0;
  }
  std::visit(
      [&](auto& o) { check(o->tables, std::move(blob), std::move(ci), vocab_size, unsound); },
      obj->objects);
  return 0;
}
