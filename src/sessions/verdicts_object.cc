// verdicts_object.cc: build_verdicts, a RustVerdicts' kernel from its converted arguments:
// the width, the limit checks, then the tables of that width with empty containers.
#include "sessions/verdicts_object.h"

#include <utility>

#include "base/term_set.h"

namespace tolm {
namespace {

template <int W>
std::unique_ptr<VerdictsObject<W>> build(VerdictArgs&& a, DecodedVerdicts&& d,
                                         std::optional<Lexicon>&& lexicon) {
  auto obj = std::make_unique<VerdictsObject<W>>();
  build_verdict_tables<W>(obj->tables, std::move(a), std::move(d), std::move(lexicon));
  return obj;
}

}  // namespace

VerdictKernel build_verdicts(VerdictArgs&& a, DecodedVerdicts&& d,
                             std::optional<Lexicon>&& lexicon) {
  const std::uint64_t w = kernel_width(a.n_terminals);
  check_verdict_limits(a, d);
  VerdictKernel k;
  k.width = w;
  switch (w) {
    case 1: k.objects = build<1>(std::move(a), std::move(d), std::move(lexicon)); break;
    case 2: k.objects = build<2>(std::move(a), std::move(d), std::move(lexicon)); break;
    case 4: k.objects = build<4>(std::move(a), std::move(d), std::move(lexicon)); break;
    default: k.objects = build<8>(std::move(a), std::move(d), std::move(lexicon)); break;
  }
  return k;
}

}  // namespace tolm
