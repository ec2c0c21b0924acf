#pragma once
// The exchange rows stored in any package, summarised without a device.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "ipu-package/application.h"
#include "korvel/exchange_stress/error.h"

namespace korvel::exchange_stress {

// How many words of each kind the "exchange row" regions hold, the longest
// rows, and the decoded rows of `tile` (the package's tile numbering) when given.
std::expected<std::string, StressError> inspect_exchange_rows(const ipu_package::Application& application,
                                                              std::optional<std::uint32_t> tile);

}  // namespace korvel::exchange_stress
