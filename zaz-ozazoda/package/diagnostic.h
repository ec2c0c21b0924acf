#pragma once
// The host-side description of where a mid-level value lies in tile memory:
// its placed shards, enough for a host program to find every element without
// the compiler's intermediate data.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/shard_view.h"
#include "zaz-ozazoda/storage/byte_traversal.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/tensor/precision.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::package {

// One placed shard of a value. Owns copies of the block value and the view,
// so it outlives the low-level program.
struct DiagnosticShard {
  low::BlockValue block;   // the block value that stores the shard
  low::ShardView view;     // the value's view of that block
  std::uint32_t address = 0;  // tile-memory address where the block's storage starts
  std::uint16_t physical_tile = 0;

  // The byte spans, relative to `address`, that hold the view's logical
  // elements in row-major order: the storage geometry of (`block`, a view
  // from each extent's start to its logical end, naming `block`).
  std::expected<std::vector<storage::ByteSpan>, storage::StorageError> byte_spans() const;

  bool operator==(const DiagnosticShard&) const = default;
};

void debug_write(std::string& out, const DiagnosticShard& shard);

// One mid-level value as stored on the device.
struct DiagnosticTensor {
  std::optional<std::string> name;  // the input's name, "output.{}", or absent for checkpoints
  tensor::TensorShape shape;
  std::vector<DiagnosticShard> shards;  // in the order of the value's shard views
  graph::ValueId value;                 // the graph value it derives from
  tensor::Precision precision;

  bool operator==(const DiagnosticTensor&) const = default;
};

void debug_write(std::string& out, const DiagnosticTensor& tensor);

// One operator checkpoint of a diagnostic package.
struct DiagnosticCheckpoint {
  graph::OperationId operation;
  std::vector<DiagnosticTensor> tensors;  // one per result, in result order
  std::uint8_t breakpoint = 0;            // checkpoint index modulo 2

  bool operator==(const DiagnosticCheckpoint&) const = default;
};

void debug_write(std::string& out, const DiagnosticCheckpoint& checkpoint);

// The precision of each GEMM operation's device multiplications.
using MultiplyPrecisions = std::map<graph::OperationId, tensor::Precision>;

}  // namespace zaz_ozazoda::package
