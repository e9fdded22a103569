// lazy_payload.h: LazyPayload, the parsed `lazy_scanner` argument (one automaton per terminal).
// STUB: replaced by the lazy scanner's own implementation.
#ifndef TOLM_SCANNER_LAZY_PAYLOAD_H_
#define TOLM_SCANNER_LAZY_PAYLOAD_H_

#include <cstdint>
#include <vector>

#include "scanner/lexicon.h"

namespace tolm {

struct LazyPayload {};

// Parses and checks the payload; throws KernelError (ValueError) with the payload's texts.
LazyPayload parse_lazy_payload(const std::vector<std::uint16_t>& gclass_of,
                               const std::vector<Bytes>& blobs,
                               const std::vector<std::vector<std::uint16_t>>& cmap,
                               std::uint64_t n_terminals);

}  // namespace tolm

#endif  // TOLM_SCANNER_LAZY_PAYLOAD_H_
