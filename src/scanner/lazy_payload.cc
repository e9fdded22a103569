#include "scanner/lazy_payload.h"

#include "scanner/errors.h"

namespace tolm {

LazyPayload parse_lazy_payload(const std::vector<std::uint16_t>&, const std::vector<Bytes>&,
                               const std::vector<std::vector<std::uint16_t>>&, std::uint64_t) {
  throw_value("lazy_scanner is not supported by this build yet");
}

}  // namespace tolm
