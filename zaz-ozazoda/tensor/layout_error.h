/*
 * Defines one small record per way a layout can fail, and a single error class that holds exactly
 * one of them. Code that detects a failure builds the record with the numbers it has at hand and
 * converts it to LayoutError. Readers then compare errors by value, ask for a sentence through
 * `message`, or print the debug form. The records carry only data; their wording is kept apart
 * from them.
 */
#pragma once
// The error of the layout model: tilings that cannot be laid over a shape,
// owner maps that are not embeddings, layouts larger than a program or than
// any program could hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "support/error.h"
#include "zaz-ozazoda/tensor/tensor_axis.h"

namespace zaz_ozazoda::tensor {

class LayoutError : public support::VariantError<LayoutError> {
 public:
  struct InvalidTilePermutation {
    std::uint16_t tiles = 0;
    // Comparing two LayoutErrors compares their variants, and std::variant needs equality on every
    // alternative, so even the records without fields declare it.
    bool operator==(const InvalidTilePermutation&) const = default;
  };
  // OwnerMap::validate fills this with the owner and tile counts it was called with, whichever of
  // its checks failed.
  struct InvalidOwnerMap {
    std::uint16_t owners = 0;
    std::uint16_t tiles = 0;
    bool operator==(const InvalidOwnerMap&) const = default;
  };
  struct TileCapacity {
    std::uint16_t declared = 0;
    std::uint16_t available = 0;
    bool operator==(const TileCapacity&) const = default;
  };
  struct EmptyTileGroup {
    bool operator==(const EmptyTileGroup&) const = default;
  };
  struct EmptyAxisTiling {
    bool operator==(const EmptyAxisTiling&) const = default;
  };
  struct TileCountOverflow {
    bool operator==(const TileCountOverflow&) const = default;
  };
  // Keeps the axis in the form it was requested, which may count from the end, so the rank is
  // needed to see why it does not fit.
  struct AxisOutOfRange {
    TensorAxis axis;
    std::size_t rank = 0;
    bool operator==(const AxisOutOfRange&) const = default;
  };
  struct DuplicateAxis {
    std::size_t axis = 0;
    bool operator==(const DuplicateAxis&) const = default;
  };
  struct IndivisibleAxis {
    std::size_t axis = 0;
    std::uint32_t extent = 0;
    std::uint32_t block_size = 0;
    bool operator==(const IndivisibleAxis&) const = default;
  };
  struct IndivisibleShard {
    std::uint32_t extent = 0;
    std::uint32_t block_size = 0;
    bool operator==(const IndivisibleShard&) const = default;
  };
  struct InvalidPaddingGroups {
    std::uint16_t groups = 0;
    std::uint16_t partitions = 0;
    std::uint32_t extent = 0;
    bool operator==(const InvalidPaddingGroups&) const = default;
  };
  struct ExtentOverflow {
    std::size_t axis = 0;
    bool operator==(const ExtentOverflow&) const = default;
  };
  // `implied` is wider than `declared` so that it can report a product beyond 16 bits, such as 300
  // * 300 = 90000.
  struct TileCountMismatch {
    std::uint16_t declared = 0;
    std::uint32_t implied = 0;
    bool operator==(const TileCountMismatch&) const = default;
  };
  struct InvalidTileMapping {
    bool operator==(const InvalidTileMapping&) const = default;
  };
  struct TooManyShardExtents {
    std::uint64_t extents = 0;  // saturating
    std::uint64_t limit = 0;
    bool operator==(const TooManyShardExtents&) const = default;
  };

  using Variant = std::variant<InvalidTilePermutation, InvalidOwnerMap, TileCapacity, EmptyTileGroup, EmptyAxisTiling,
                               TileCountOverflow, AxisOutOfRange, DuplicateAxis, IndivisibleAxis, IndivisibleShard,
                               InvalidPaddingGroups, ExtentOverflow, TileCountMismatch, InvalidTileMapping,
                               TooManyShardExtents>;

  // Built from one of the variant records above: `LayoutError(LayoutError::EmptyTileGroup{})`.
  template <support::ErrorCase<Variant> C>
  LayoutError(C c) : variant(std::move(c)) {}

  // The order of the alternatives matters: `debug_write` uses the index to look up the record's
  // name.
  Variant variant;

  std::string message() const;
  bool operator==(const LayoutError&) const = default;
};

void debug_write(std::string& out, const LayoutError& e);

}  // namespace zaz_ozazoda::tensor
