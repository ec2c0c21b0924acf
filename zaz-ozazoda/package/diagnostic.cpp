#include "zaz-ozazoda/package/diagnostic.h"

#include "support/debug.h"
#include "zaz-ozazoda/low/storage.h"

namespace zaz_ozazoda::package {

std::expected<std::vector<storage::ByteSpan>, storage::StorageError> DiagnosticShard::byte_spans() const {
  // The view is re-aimed at the stored block, which owns the geometry, and
  // covers its logical elements only: the padding past each logical end holds none.
  low::ShardView own{block.id, view.extents};
  for (auto& extent : own.extents) extent.physical_end = extent.logical_end;
  return low::storage::logical_view_byte_spans(block, own);
}

void debug_write(std::string& out, const DiagnosticShard& shard) {
  support::DebugStruct(out, "DiagnosticShard")
      .field("block", shard.block)
      .field("view", shard.view)
      .field("address", shard.address)
      .field("physical_tile", shard.physical_tile)
      .finish();
}

void debug_write(std::string& out, const DiagnosticTensor& tensor) {
  support::DebugStruct(out, "DiagnosticTensor")
      .field("name", tensor.name)
      .field("shape", tensor.shape)
      .field("shards", tensor.shards)
      .field("value", tensor.value)
      .field("precision", tensor.precision)
      .finish();
}

void debug_write(std::string& out, const DiagnosticCheckpoint& checkpoint) {
  support::DebugStruct(out, "DiagnosticCheckpoint")
      .field("operation", checkpoint.operation)
      .field("tensors", checkpoint.tensors)
      .field("breakpoint", checkpoint.breakpoint)
      .finish();
}

}  // namespace zaz_ozazoda::package
