// lazy_scanner.h: LazyScanner<W>, the lazily built product scanner.
// STUB: replaced by the lazy scanner's own implementation.
#ifndef TOLM_SCANNER_LAZY_SCANNER_H_
#define TOLM_SCANNER_LAZY_SCANNER_H_

#include <cstdint>

#include "scanner/errors.h"
#include "scanner/lazy_payload.h"
#include "scanner/term_set.h"

namespace tolm {

template <int W>
class LazyScanner {
 public:
  explicit LazyScanner(LazyPayload) {}
  std::int32_t step(std::int32_t, std::uint8_t) { throw_internal("unpublished product state"); }
  bool accepting(std::int32_t) const { throw_internal("unpublished product state"); }
  const TermSet<W>& cand(std::int32_t) const { throw_internal("unpublished product state"); }
  const TermSet<W>& live(std::int32_t) const { throw_internal("unpublished product state"); }
};

template <int W>
struct LazyStep {
  LazyScanner<W>* s;
  std::int32_t step(std::int32_t state, std::uint8_t b) const { return s->step(state, b); }
  bool accepting(std::int32_t state) const { return s->accepting(state); }
  const TermSet<W>& cand(std::int32_t state) const { return s->cand(state); }
  const TermSet<W>& live(std::int32_t state) const { return s->live(state); }
};

}  // namespace tolm

#endif  // TOLM_SCANNER_LAZY_SCANNER_H_
