#pragma once
// The panel-packing choice of one copy site: how many rows each panel holds
// and on which tiles the panels are packed.
#include <cstdint>
#include <string>

#include "support/json.h"
#include "zaz-ozazoda/tensor/owner_map.h"

namespace zaz_ozazoda::mid {

struct PanelPacking {
  std::uint16_t rows = 1;  // never 0
  tensor::OwnerMap workspace;

  bool operator==(const PanelPacking&) const = default;
};

void debug_write(std::string& out, const PanelPacking& packing);

}  // namespace zaz_ozazoda::mid

// {"rows":32,"workspace":{"rotation":0,"embedding":null}}; also [rows, workspace].
template <>
struct support::json::Codec<zaz_ozazoda::mid::PanelPacking> {
  static Value write(const zaz_ozazoda::mid::PanelPacking& packing);
  static Result<zaz_ozazoda::mid::PanelPacking> read(const Value& v);
};
