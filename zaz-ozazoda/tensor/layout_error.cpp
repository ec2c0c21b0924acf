/*
 * Turns a layout error into text. `message` dispatches on the held record to an overload that
 * formats its fields, and `debug_write` wraps that same sentence in the record's name. The two
 * find their case differently: the sentence by the record's type, the name by its position in the
 * variant, so a new error kind needs both an overload and a name.
 */
#include "zaz-ozazoda/tensor/layout_error.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "support/debug.h"

namespace zaz_ozazoda::tensor {

namespace {

// Visitor with one overload for each alternative of LayoutError::Variant. The records convert to
// one another nowhere, so an alternative without an overload does not compile.
struct Message {
  std::string operator()(const LayoutError::InvalidTilePermutation& e) const {
    return fmt::format("tile mapping must be a bijection over {} active tiles", e.tiles);
  }
  std::string operator()(const LayoutError::InvalidOwnerMap& e) const {
    return fmt::format("invalid owner embedding for {} logical owners on {} device tiles", e.owners, e.tiles);
  }
  // TileCapacity{8, 4} reads "layout requires 8 tiles but the graph has 4".
  std::string operator()(const LayoutError::TileCapacity& e) const {
    return fmt::format("layout requires {} tiles but the graph has {}", e.declared, e.available);
  }
  std::string operator()(const LayoutError::EmptyTileGroup&) const { return "layout has an empty tile group"; }
  std::string operator()(const LayoutError::EmptyAxisTiling&) const {
    return "axis tiling must have nonzero partitions and block size";
  }
  std::string operator()(const LayoutError::TileCountOverflow&) const { return "tile count calculation overflowed"; }
  std::string operator()(const LayoutError::AxisOutOfRange& e) const {
    // This axis is a TensorAxis rather than a plain index, so it goes through its debug form
    // before fmt sees it.
    return fmt::format("axis {} is outside rank {}", support::debug(e.axis), e.rank);
  }
  std::string operator()(const LayoutError::DuplicateAxis& e) const {
    return fmt::format("axis {} is tiled more than once", e.axis);
  }
  std::string operator()(const LayoutError::IndivisibleAxis& e) const {
    return fmt::format("axis {} extent {} is not divisible by block size {}", e.axis, e.extent, e.block_size);
  }
  std::string operator()(const LayoutError::IndivisibleShard& e) const {
    return fmt::format("shard extent {} is not divisible by block size {}", e.extent, e.block_size);
  }
  std::string operator()(const LayoutError::InvalidPaddingGroups& e) const {
    return fmt::format("axis extent {} cannot be divided into {} padding groups and {} partitions", e.extent,
                       e.groups, e.partitions);
  }
  std::string operator()(const LayoutError::ExtentOverflow& e) const {
    return fmt::format("padded extent for axis {} overflowed", e.axis);
  }
  std::string operator()(const LayoutError::TileCountMismatch& e) const {
    return fmt::format("layout declares {} tiles but its tiling implies {}", e.declared, e.implied);
  }
  std::string operator()(const LayoutError::InvalidTileMapping&) const {
    return "tile strides do not form the declared partition and replica mapping";
  }
  std::string operator()(const LayoutError::TooManyShardExtents& e) const {
    return fmt::format("layout yields {} shard extents, more than the limit of {}", e.extents, e.limit);
  }
};

}  // namespace

std::string LayoutError::message() const { return visit(Message{}); }

void debug_write(std::string& out, const LayoutError& e) {
  // The variant name, then the message that says what its fields mean.
  static constexpr std::array<std::string_view, 15> names{
      "InvalidTilePermutation", "InvalidOwnerMap",   "TileCapacity",      "EmptyTileGroup",
      "EmptyAxisTiling",        "TileCountOverflow", "AxisOutOfRange",    "DuplicateAxis",
      "IndivisibleAxis",        "IndivisibleShard",  "InvalidPaddingGroups", "ExtentOverflow",
      "TileCountMismatch",      "InvalidTileMapping", "TooManyShardExtents"};
  // The index picks the name, so `names` must list the records in exactly the order of
  // LayoutError::Variant; TileCapacity, for example, is index 2 in both. Reordering one list alone
  // still compiles but prints the wrong name, and the array's fixed size of 15 must grow with the
  // variant.
  support::DebugTuple(out, names[e.index()]).field(e.message()).finish();
}

}  // namespace zaz_ozazoda::tensor
