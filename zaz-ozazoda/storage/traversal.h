#pragma once
// From a stored shard and a view of it to the view's bytes: the storage
// digits of each element order and the byte traversals in semantic, physical
// and panel order.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zaz-ozazoda/storage/byte_traversal.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::storage::traversal {

// One mixed-radix digit of a storage address: the element at shard-relative
// coordinates x lies at the sum over all digits of
// ((x[axis] / unit) % count) * stride bytes.
struct Digit {
  std::size_t axis = 0;
  std::uint32_t unit = 1;    // coordinate steps per step of the digit
  std::uint32_t count = 0;   // values of the digit
  std::uint32_t stride = 0;  // bytes between successive values

  bool operator==(const Digit&) const = default;
};

void debug_write(std::string& out, const Digit& digit);

// The shard's storage digits, outermost first.
std::expected<std::vector<Digit>, StorageError> digits(const StoredShard& shard);

// The view's bytes in logical element order (`physical` false: row-major over
// the axes, up to the view's physical end) or in storage address order
// (`physical` true: possibly several roots, to be merged by address).
std::expected<ByteTraversal, StorageError> byte_traversal(const StoredShard& shard,
                                                          std::span<const tensor::ShardExtent> view, bool physical);

// The view's bytes panel by panel over the last two axes (rows of panels, then
// panels, then each panel in storage order). The view must cover whole panels
// and one index of every leading axis.
std::expected<ByteTraversal, StorageError> panel_byte_traversal(const StoredShard& shard,
                                                                std::span<const tensor::ShardExtent> view);

// The spans of the semantic traversal.
std::expected<std::vector<ByteSpan>, StorageError> logical_byte_spans(const StoredShard& shard,
                                                                      std::span<const tensor::ShardExtent> view);

// (row, column) of the element at `index` in the storage of a whole
// rows x columns matrix: the inverse of the digits above. An empty matrix or
// an index past its end is refused with `InvalidView`.
std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> amp_matrix_coordinates(
    tensor::AmpOrder role, tensor::Precision precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t index);
std::expected<std::pair<std::uint32_t, std::uint32_t>, StorageError> block_major_matrix_coordinates(
    tensor::BlockMajorOrder order, tensor::Precision precision, std::uint32_t rows, std::uint32_t columns,
    std::uint32_t index);

}  // namespace zaz_ozazoda::storage::traversal
