// scanner_step.h: runs a walk routine with the walker's scanner step, dense or lazy.
//
// The walk loops are templates over the step type, so the innermost loop has no per-byte
// branch on the scanner kind; the kind is looked at once per walk, here.
#ifndef TOLM_SCANNER_SCANNER_STEP_H_
#define TOLM_SCANNER_SCANNER_STEP_H_

#include "scanner/lazy_scanner.h"
#include "scanner/walker_tables.h"

namespace tolm {

// Calls f(step) with a DenseStep<W> or a LazyStep<W> for t's scanner.
template <int W, class F>
decltype(auto) with_step(const WalkerTables<W>& t, F&& f) {
  if (t.lazy) return f(LazyStep<W>{t.lazy.get()});
  return f(DenseStep<W>{&t.dense});
}

}  // namespace tolm

#endif  // TOLM_SCANNER_SCANNER_STEP_H_
