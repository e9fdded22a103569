// Sessions inside long open lexemes, where the configuration maps share their key bytes and
// the token step appends in place. An object whose maps are emptied at small limits in the
// middle of strings, with rollbacks into the middle and other continuations after them,
// validations, clear_bindings and reset_interning, against a reference object driven by the
// same tokens without any of that, and a model of the bindings that keeps a full copy of
// every key.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sessions/ab_grammar.h"
#include "sessions/bindings.h"
#include "sessions/lock_order_suppression.h"
#include "sessions/session_accept.h"
#include "sessions/session_store.h"
#include "sessions/undo_log.h"
#include "test_support.h"
#include "verdicts/interning.h"
#include "verdicts/registration.h"
#include "verdicts/rows.h"

namespace tolm {
namespace {

using test_support::StringGrammar;

constexpr std::uint32_t kEos = 99;
constexpr std::size_t kWords = 4;

RowSink sink_into(std::vector<std::uint32_t>& buf) {
  return RowSink{buf.size(),
                 [](void* ctx, const std::uint32_t* row, std::size_t n, std::int64_t eos) {
                   auto* out = static_cast<std::uint32_t*>(ctx);
                   std::copy(row, row + n, out);
                   if (eos >= 0 && static_cast<std::uint64_t>(eos >> 5) < n)
                     out[eos >> 5] |= 1u << (eos & 31);
                 },
                 buf.data()};
}

template <int W>
void add_entries(VerdictsObject<W>& obj) {
  for (std::uint32_t h = 0; h < 3; ++h) {
    Bytes ci;
    for (std::uint32_t id : {1u + h, 20u + 3 * h})
      for (int k = 0; k < 4; ++k) ci.push_back(static_cast<char>(id >> (8 * k)));
    register_entry(obj.tables, {}, std::move(ci));
  }
}

struct Config {
  std::vector<std::uint32_t> chain;
  Bytes remainder;
  auto operator<=>(const Config&) const = default;
};

template <class WidthT>
class LongStringsTest : public ::testing::Test {};
TYPED_TEST_SUITE(LongStringsTest, test_support::Widths);

TYPED_TEST(LongStringsTest, MatchAReferenceAndAFullCopyModel) {
  constexpr int W = TypeParam::value;
  constexpr std::size_t kBindingsLimit = 23, kStatusLimit = 37;
  StringGrammar<W> sut, ref;
  add_entries(*sut.obj);
  add_entries(*ref.obj);
  auto small_maps = [&] {
    sut.obj->tables.memos.run([&](Memos<W>& m) {
      m.bindings = ConfigMap<std::uint32_t>(kBindingsLimit, kConfigKeyBudget);
      m.status_memo = ConfigMap<std::uint8_t>(kStatusLimit, kConfigKeyBudget);
    });
  };
  small_maps();
  std::map<Config, std::uint32_t> model;  // the bindings, full copies
  auto config_of = [&](std::uint64_t sid) {
    const Session& s = sut.session(sid);
    return Config{s.chain, s.remainder};
  };

  constexpr int kSessions = 3;
  std::vector<std::uint64_t> sids, refs;
  for (int i = 0; i < kSessions; ++i) {
    sids.push_back(session_new(*sut.obj, std::vector<std::uint32_t>{0}, kEos));
    refs.push_back(session_new(*ref.obj, std::vector<std::uint32_t>{0}, kEos));
  }
  auto same_state = [&](int i) {
    const Session& a = sut.session(sids[i]);
    const Session& b = ref.session(refs[i]);
    return a.chain == b.chain && a.remainder == b.remainder && a.status == b.status &&
           a.n_generated == b.n_generated && a.prev_token == b.prev_token &&
           a.log.size() == b.log.size();
  };
  // Mostly string content, so strings run long; the odd quote closes one and opens the next.
  // Session 0 never closes its first string, which so grows past the store's chunks.
  std::mt19937 rng(17 + W);
  auto random_token = [&](int i) {
    constexpr std::int64_t kContent[] = {1, 2, 3, 7};
    if (i == 0 && sut.session(sids[0]).remainder.size() > 0) return kContent[rng() % 4];
    const int r = static_cast<int>(rng() % 1000);
    if (r < 5) return std::int64_t{0};
    if (r < 7) return std::int64_t{4};
    if (r < 9) return std::int64_t{5};
    if (r < 10) return std::int64_t{6};
    if (r < 12) return std::int64_t{kEos};
    return kContent[r % 4];
  };

  std::size_t longest = 0, empties_seen = 0;
  for (int op = 0; op < 30000; ++op) {
    const int i = static_cast<int>(rng() % kSessions);
    const std::uint64_t sid = sids[i];
    const int r = static_cast<int>(rng() % 100);
    SCOPED_TRACE(testing::Message() << "op " << op << " session " << i << " r " << r);
    if (r < 60) {
      const std::int64_t t = random_token(i);
      const std::uint32_t got = session_accept(*sut.obj, sid, t);
      const std::uint32_t want = session_accept(*ref.obj, refs[i], t);
      ASSERT_EQ(got & ~kAcceptUnbound, want & ~kAcceptUnbound) << t;
      if (got != 0) {
        const bool bound = model.count(config_of(sid)) > 0;
        ASSERT_EQ((got & kAcceptUnbound) == 0, bound);
      }
    } else if (r < 72) {
      const std::uint32_t h = static_cast<std::uint32_t>(rng() % 3);
      const std::size_t before = sut.memos().bindings.size();
      session_bind(*sut.obj, sid, h);
      if (model.size() >= kBindingsLimit) model.clear();
      model[config_of(sid)] = h;
      if (sut.memos().bindings.size() <= before && before > 0) ++empties_seen;
      ASSERT_EQ(sut.memos().bindings.size(), model.size());
    } else if (r < 84) {
      std::vector<std::uint32_t> out(kWords, 0xA5A5A5A5u);
      const std::int64_t h = session_fill(*sut.obj, sid, sink_into(out));
      const auto it = model.find(config_of(sid));
      ASSERT_EQ(h, it == model.end() ? -1 : std::int64_t{it->second});
      if (h >= 0) {  // the row of the reference at the same chain
        std::vector<std::uint32_t> want(kWords, 0);
        const Session& s = sut.session(sid);
        const bool may_end = s.status == ACCEPTING || s.status == GRAMMAR_END;
        ref.obj->tables.memos.run([&](Memos<W>& m) {
          fill_row(m, ref.obj->tables, static_cast<std::uint64_t>(h),
                   intern_chain(m, ref.obj->tables, s.chain), may_end ? kEos : -1, sink_into(want));
        });
        ASSERT_EQ(out, want);
      }
    } else if (r < 91) {  // into the middle of a string, then on with other tokens
      const std::uint64_t k = 1 + rng() % 6;
      rollback_log(sut.obj->session_store, sid, k);
      rollback_log(ref.obj->session_store, refs[i], k);
    } else if (r < 97) {
      std::vector<std::int64_t> ts;
      for (int n = static_cast<int>(rng() % 6); n > 0; --n) ts.push_back(random_token(i));
      ASSERT_EQ(session_validate(*sut.obj, sid, ts), session_validate(*ref.obj, refs[i], ts));
    } else if (r < 98) {
      clear_bindings(*sut.obj);
      model.clear();
    } else if (r < 99) {
      reset_interning(sut.obj->tables.memos);
      small_maps();
      model.clear();
    } else {
      small_maps();
      model.clear();
    }
    ASSERT_TRUE(same_state(i));
    longest = std::max(longest, sut.session(sid).remainder.size());
  }
  EXPECT_GT(longest, 4096u);  // remainders past the chunks, in blocks of their own
  EXPECT_GT(empties_seen, 0u);
}

}  // namespace
}  // namespace tolm
