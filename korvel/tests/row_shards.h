#pragma once
// Test descriptions of matrices stored in row ranges, rows padded.
#include <cstdint>
#include <vector>

#include "korvel/diagnostic/inputs.h"

namespace korvel::testing {

// Rows [row_begin, row_end) of a row-major matrix, each row padded to `stored_columns`.
inline diagnostic::DiagnosticShard row_shard(std::uint32_t id, zaz_ozazoda::tensor::Precision precision,
                                             std::vector<std::uint32_t> dims, std::uint32_t row_begin,
                                             std::uint32_t row_end, std::uint32_t stored_columns, std::uint16_t tile,
                                             std::uint32_t address) {
  namespace low = zaz_ozazoda::low;
  using zaz_ozazoda::tensor::ShardExtent;
  diagnostic::DiagnosticShard shard;
  shard.block.id = low::BlockValueId(id);
  shard.block.tile = tile;
  shard.block.tensor_type.shape.dims = dims;
  shard.block.tensor_type.format.precision = precision;
  shard.block.extents = {ShardExtent{0, row_begin, row_end, row_end}, ShardExtent{1, 0, dims[1], stored_columns}};
  shard.block.definition = low::ShardDefinition::value(zaz_ozazoda::mid::MidValueId(0));
  shard.view = low::ShardView{shard.block.id, shard.block.extents};
  shard.address = address;
  shard.physical_tile = tile;
  return shard;
}

}  // namespace korvel::testing
