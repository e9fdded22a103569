// rows_test.cc: build_row against a word-by-word model, fill_row's memo (a hit writes the
// stored row, another length is a miss, a failed write stores nothing, the end-of-sequence
// bit is never stored), and Memos.row emptied whole at 4,096 rows and at its byte budget.
#include "verdicts/rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/errors.h"
#include "test_support.h"
#include "verdicts/cd_pass.h"
#include "verdicts/interning.h"
#include "verdicts/lalr_support.h"
#include "verdicts/verdicts_test_support.h"

namespace tolm {
namespace {

using test_support::build_lalr;
using test_support::HandLalr;
using test_support::i32_bytes;
using test_support::shift;

// A buffer of u32 items as the surface's view writes it; `read_only` refuses every write.
struct VectorSink {
  std::vector<std::uint32_t> buf;
  bool read_only = false;
  int writes = 0;

  static void write(void* ctx, const std::uint32_t* row, std::size_t words, std::int64_t eos) {
    auto* s = static_cast<VectorSink*>(ctx);
    if (s->read_only) throw KernelError(ErrorKind::kBuffer, "cannot write to read-only buffer");
    ASSERT_EQ(words, s->buf.size());
    std::copy(row, row + words, s->buf.begin());
    if (eos >= 0 && (static_cast<std::uint64_t>(eos) >> 5) < words)
      s->buf[static_cast<std::uint64_t>(eos) >> 5] |= std::uint32_t{1} << (eos & 31);
    ++s->writes;
  }
  RowSink sink() { return RowSink{buf.size(), write, this}; }
};

struct RowFixture {
  std::unique_ptr<VerdictsObject<1>> obj;
  VerdictTables<1>* t;
  Memos<1>* m;
  std::uint64_t handle;
  std::uint32_t kidx;
  // The row memo's key of (handle, kidx).
  std::uint64_t key() const { return pair_key(static_cast<std::uint32_t>(handle), kidx); }

  // One state; the entry's ci ids are `ci`, its one group (no events, no tail) lists `cd`.
  RowFixture(const std::vector<std::int32_t>& ci, const std::vector<std::int32_t>& cd) {
    HandLalr h;
    h.action = {{shift(0), {}}};
    h.gotos = {{-1}};
    obj = build_lalr<1>(h);
    t = &obj->tables;
    m = &t->memos.unguarded();
    VGroup<1> g;
    g.ids = i32_bytes(cd);
    std::vector<std::uint32_t> bits;
    for (std::int32_t id : ci) {
      const auto word = static_cast<std::size_t>(id) >> 5;
      if (bits.size() <= word) bits.resize(word + 1);
      bits[word] |= std::uint32_t{1} << (id & 31);
    }
    EntryStore<1>& s = t->entry_store.unguarded();
    s.groups.push_back({g});
    s.ci_bytes.push_back(i32_bytes(ci));
    s.ci_bits.push_back(bits);
    handle = 0;
    kidx = intern_chain(*m, *t, std::vector<std::uint32_t>{0});
  }
};

// The row by the rule, id by id: an id sets bit id & 31 of word id >> 5 when that word is
// inside the row.
std::vector<std::uint32_t> model_row(const std::vector<std::int32_t>& ids, std::size_t w) {
  std::vector<std::uint32_t> row(w, 0);
  for (std::int32_t id : ids) {
    if (id < 0) continue;
    const auto word = static_cast<std::size_t>(id) >> 5;
    if (word < w) row[word] |= std::uint32_t{1} << (id & 31);
  }
  return row;
}

TEST(Rows, BuildRowMatchesTheModel) {
  const std::vector<std::int32_t> ci = {0, 1, 31, 32, 95, 33, 1};
  const std::vector<std::int32_t> cd = {40, -1, 200, 40, -2147483647 - 1, 2147483647, 63, 64};
  std::vector<std::int32_t> all = ci;
  all.insert(all.end(), cd.begin(), cd.end());
  for (const std::size_t w : {0, 1, 2, 3, 7, 8, 64}) {
    SCOPED_TRACE(w);
    RowFixture f(ci, cd);
    EXPECT_EQ(build_row(*f.m, *f.t, f.handle, f.kidx, w), model_row(all, w));
  }
}

TEST(Rows, AnEntryWithoutCiIdsGivesItsCdIdsAlone) {
  RowFixture f({}, {3, 70});
  EXPECT_EQ(build_row(*f.m, *f.t, f.handle, f.kidx, 4), model_row({3, 70}, 4));
}

TEST(Rows, AHitWritesTheStoredRow) {
  RowFixture f({1, 5}, {40});
  VectorSink out{std::vector<std::uint32_t>(3, 0xdeadbeef)};
  fill_row(*f.m, *f.t, f.handle, f.kidx, -1, out.sink());
  EXPECT_EQ(out.buf, model_row({1, 5, 40}, 3));  // every word overwritten
  ASSERT_EQ(f.m->row.size(), 1u);
  EXPECT_EQ(f.m->row.held(), 12u);
  // Change the stored row: a hit writes it as it is, without building another.
  std::vector<std::uint32_t> planted = *f.m->row.find(f.key());
  planted[2] = 0x77;
  f.m->row.put(f.key(), planted);
  fill_row(*f.m, *f.t, f.handle, f.kidx, -1, out.sink());
  EXPECT_EQ(out.buf[2], 0x77u);
}

TEST(Rows, TheEndOfSequenceBitIsPerCall) {
  RowFixture f({1}, {});
  VectorSink out{std::vector<std::uint32_t>(2, 0)};
  fill_row(*f.m, *f.t, f.handle, f.kidx, 37, out.sink());
  EXPECT_EQ(out.buf, (std::vector<std::uint32_t>{0b10, 1u << 5}));
  EXPECT_EQ(*f.m->row.find(f.key()), (std::vector<std::uint32_t>{0b10, 0}));  // not stored
  fill_row(*f.m, *f.t, f.handle, f.kidx, -1, out.sink());
  EXPECT_EQ(out.buf, (std::vector<std::uint32_t>{0b10, 0}));
  fill_row(*f.m, *f.t, f.handle, f.kidx, 64, out.sink());  // beyond the row: dropped
  EXPECT_EQ(out.buf, (std::vector<std::uint32_t>{0b10, 0}));
}

TEST(Rows, AnotherLengthIsAMissAndReplacesTheRow) {
  RowFixture f({1, 40}, {70});
  for (const std::size_t w : {3, 1, 3, 0, 2}) {
    SCOPED_TRACE(w);
    VectorSink out{std::vector<std::uint32_t>(w, 0xffffffff)};
    fill_row(*f.m, *f.t, f.handle, f.kidx, -1, out.sink());
    EXPECT_EQ(out.buf, model_row({1, 40, 70}, w));
    ASSERT_EQ(f.m->row.size(), 1u);
    EXPECT_EQ(f.m->row.find(f.key())->size(), w);
    EXPECT_EQ(f.m->row.held(), 4 * w);
  }
}

TEST(Rows, AFailedWriteStoresNoRowButKeepsTheCdMemo) {
  RowFixture f({1}, {9});
  VectorSink out{std::vector<std::uint32_t>(2, 0xabcd), /*read_only=*/true};
  EXPECT_THROW(fill_row(*f.m, *f.t, f.handle, f.kidx, 3, out.sink()), KernelError);
  EXPECT_EQ(out.buf, (std::vector<std::uint32_t>{0xabcd, 0xabcd}));
  EXPECT_TRUE(f.m->row.empty());
  EXPECT_EQ(f.m->row.held(), 0u);
  EXPECT_EQ(f.m->cd.size(), 1u);
  // The same pair into a writable buffer builds and stores its row.
  out.read_only = false;
  fill_row(*f.m, *f.t, f.handle, f.kidx, -1, out.sink());
  EXPECT_EQ(out.buf, model_row({1, 9}, 2));
  EXPECT_EQ(f.m->row.size(), 1u);
}

TEST(Rows, RowMemoEmptiedWholeAt4096Rows) {
  for (const std::size_t held : {kRowMemoLimit - 1, kRowMemoLimit}) {
    SCOPED_TRACE(held);
    RowFixture f({1}, {2});
    for (std::uint32_t i = 0; i < held; ++i) f.m->row.put(pair_key(9, i), {});
    const std::size_t capacity = f.m->row.capacity();
    VectorSink out{std::vector<std::uint32_t>(1, 0)};
    fill_row(*f.m, *f.t, f.handle, f.kidx, -1, out.sink());
    EXPECT_EQ(out.buf, model_row({1, 2}, 1));
    EXPECT_EQ(f.m->row.size(), held == kRowMemoLimit ? 1u : kRowMemoLimit);
    if (held == kRowMemoLimit) {
      EXPECT_EQ(f.m->row.capacity(), capacity);
    }
  }
}

// At a budget scaled down from the memo's 256 MiB to 16 bytes: a stored row of 2 words leaves
// room for the new one of 2, one of 3 does not.
TEST(Rows, RowMemoEmptiedWholeAtItsByteBudget) {
  EXPECT_EQ(Memos<1>().row.limit().bytes, kRowMemoBytes);
  for (const bool room : {true, false}) {
    SCOPED_TRACE(room);
    RowFixture f({1}, {});
    f.m->row = BoundedMemo<std::uint64_t, std::vector<std::uint32_t>>(MemoLimit{kRowMemoLimit, 16});
    f.m->row.put(pair_key(9, 0), std::vector<std::uint32_t>(room ? 2 : 3));
    VectorSink out{std::vector<std::uint32_t>(2, 0)};
    fill_row(*f.m, *f.t, f.handle, f.kidx, -1, out.sink());
    EXPECT_EQ(f.m->row.size(), room ? 2u : 1u);
    EXPECT_EQ(f.m->row.held(), room ? 16u : 8u);
  }
}

}  // namespace
}  // namespace tolm
