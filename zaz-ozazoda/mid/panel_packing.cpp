/*
 * Converts a panel-packing choice to debug text and to JSON, and reads it back from an object or a
 * two-element array. Reading first locates the two members according to the form and then decodes
 * them on one shared path, rows before workspace, so the first failure is the one reported.
 */
#include "zaz-ozazoda/mid/panel_packing.h"

#include "support/debug.h"

namespace zaz_ozazoda::mid {

void debug_write(std::string& out, const PanelPacking& packing) {
  support::DebugStruct(out, "PanelPacking").field("rows", packing.rows).field("workspace", packing.workspace).finish();
}

}  // namespace zaz_ozazoda::mid

namespace support::json {

using zaz_ozazoda::mid::PanelPacking;

namespace {

// Refusing zero here keeps the nonzero rule for every choice read from JSON; other decoding errors
// pass through unchanged.
Result<std::uint16_t> read_rows(const Value& v) {
  auto rows = Codec<std::uint16_t>::read(v);
  if (rows && *rows == 0) return std::unexpected(invalid_value(v, "a nonzero u16"));
  return rows;
}

constexpr std::string_view expecting = "struct PanelPacking";

}  // namespace

// Only the object form is written; the array form is accepted on input alone.
Value Codec<PanelPacking>::write(const PanelPacking& packing) {
  return write_record(packing, field("rows", &PanelPacking::rows), field("workspace", &PanelPacking::workspace));
}

// Choices are read from documents parsed plainly, so a member given twice
// counts once, with its last value.
Result<PanelPacking> Codec<PanelPacking>::read(const Value& v) {
  const Value *rows = nullptr, *workspace = nullptr;
  if (v.is_object()) {
    rows = v.find("rows");
    workspace = v.find("workspace");
    // Presence is checked before decoding, so {"rows":0} reports the missing workspace and not the
    // zero.
    if (!rows) return std::unexpected(missing_field("rows"));
    if (!workspace) return std::unexpected(missing_field("workspace"));
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.size() < 2) return std::unexpected(invalid_length(a.size(), "struct PanelPacking with 2 elements"));
    if (a.size() > 2) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
    rows = &a[0];
    workspace = &a[1];
  } else {
    return std::unexpected(invalid_type(v, expecting));
  }
  auto r = read_rows(*rows);
  if (!r) return std::unexpected(r.error());
  auto w = Codec<zaz_ozazoda::tensor::OwnerMap>::read(*workspace);
  if (!w) return std::unexpected(w.error());
  return PanelPacking{*r, std::move(*w)};
}

}  // namespace support::json
