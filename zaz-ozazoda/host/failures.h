#pragma once
// The package build errors the host exchange planning raises.
#include <cstdint>
#include <expected>
#include <limits>
#include <string>

#include "ipu-exchange/error.h"
#include "zaz-ozazoda/package/build_error.h"

namespace zaz_ozazoda::host::failures {

inline package::PackageBuildError invalid(std::string text) { return package::PackageBuildError::invalid(std::move(text)); }

inline package::PackageBuildError integer() { return package::PackageBuildError::integer_conversion(); }

inline package::PackageBuildError exchange(ipu_exchange::ExchangeError e) { return package::PackageBuildError(std::move(e)); }

// `value` as a u32, or the integer conversion failure.
inline std::expected<std::uint32_t, package::PackageBuildError> to_u32(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(integer());
  return static_cast<std::uint32_t>(value);
}

}  // namespace zaz_ozazoda::host::failures
