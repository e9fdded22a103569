// The four width instances of the scanner's width-shaped records, compiled once here.
#include "scanner/lazy_scanner.h"
#include "scanner/walker_tables.h"

namespace tolm {

template <int W>
WalkerTables<W>::WalkerTables() = default;
template <int W>
WalkerTables<W>::~WalkerTables() = default;

template struct WalkerTables<1>;
template struct WalkerTables<2>;
template struct WalkerTables<4>;
template struct WalkerTables<8>;

}  // namespace tolm
