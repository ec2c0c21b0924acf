#pragma once
// The one-line device failure report: where every stuck tile stopped and why.
#include <cstdint>
#include <optional>
#include <string>

#include "ipu-driver/device.h"
#include "ipu-package/application.h"

namespace korvel::run {

// The state summary, then up to 16 records of the tiles whose supervisor is
// not halted. Never fails: what cannot be read shows as Err(...) in place,
// and the other members are still read.
std::string device_failure_diagnostics(ipu_driver::Device& device, const ipu_package::Application& application);

// The exchange-row line of a program counter inside one of the tile's
// "exchange row" regions: the row read back, compared with the package and
// both decoded around the counter. None outside a row or when the row cannot
// be found or read.
std::optional<std::string> exchange_row_failure_diagnostic(ipu_driver::Device& device,
                                                           const ipu_package::Application& application,
                                                           std::uint16_t tile, std::uint32_t pc);

}  // namespace korvel::run
