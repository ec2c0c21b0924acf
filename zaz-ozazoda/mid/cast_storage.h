#pragma once
// Where the result of an FP16-to-FP8 cast is stored.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/json.h"

namespace zaz_ozazoda::mid {

enum class CastStorage : std::uint8_t {
  Separate,        // the result keeps storage of its own
  ReuseIfSmaller,  // the result may take over its input's storage
};

void debug_write(std::string& out, CastStorage storage);

}  // namespace zaz_ozazoda::mid

// "Separate" or "ReuseIfSmaller" (also {"Separate":null}).
template <>
struct support::json::EnumNames<zaz_ozazoda::mid::CastStorage> {
  static constexpr std::array<std::string_view, 2> names{"Separate", "ReuseIfSmaller"};
};
