#pragma once
// The price of one mid-level operation, as it runs on the tile that holds
// its largest shard: cycles, the exchange part of them, transient scratch
// memory and exchange-row code. A planning estimate: it never looks at more
// than one representative tile. Pure; safe on any number of threads.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/estimate/memory.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::estimate::mid {

using memory::MemoryUsage;

// The price of one execution of one operation on its most loaded tile.
struct OperationCost {
  std::uint64_t cycles = 0;           // exchange included
  std::uint64_t exchange_cycles = 0;  // the part of `cycles` spent exchanging
  MemoryUsage scratch;                // transient working memory; only ever standard
  std::uint64_t exchange_rows = 0;    // bytes of exchange-row code

  bool operator==(const OperationCost&) const = default;
};

void debug_write(std::string& out, const OperationCost& cost);

// Nothing when the operation cannot be priced: a layout of its first result
// or of an operand does not resolve, an operand window ends before it
// starts, a product's axes or blocks are unusable, an in-place cast cannot
// be cut into kernel runs, the operation has no result, or it names a value
// that `values` does not hold. A repeat is zero in every field: its body's
// operations are priced one by one.
std::optional<OperationCost> operation_cost(const ::zaz_ozazoda::mid::MidOperation& operation,
                                            std::span<const ::zaz_ozazoda::mid::MidValue> values);

// The cycles of unpacking the largest shard of `type` from its panel order
// into row-major order, the way a copy that panels cannot carry starts.
std::uint64_t row_major_unpack_cycles(const ::zaz_ozazoda::tensor::TensorType& type);

// The saturating sum of the operations' cycles; nothing as soon as one cannot be priced.
std::optional<std::uint64_t> operation_cycles(std::span<const ::zaz_ozazoda::mid::MidOperation> operations,
                                              std::span<const ::zaz_ozazoda::mid::MidValue> values);

// An F16 shard cast to F8 in its own storage: converted run by run, each run
// reaching as far as the storage already freed allows, and needing room
// beside the source while it runs.
bool is_in_place_f8_cast(const ::zaz_ozazoda::mid::Compute::Kernel& call);

// The tensor type of the value's biggest shard: its format with each axis's
// largest stored extent (padding included) as the shape; a linear layout
// gives one axis of the largest per-tile element count. Nothing when the
// layout does not resolve or a linear shard exceeds 2^32 - 1 elements.
std::optional<::zaz_ozazoda::tensor::TensorType> local_tensor(const ::zaz_ozazoda::mid::MidValue& value);

// The local tensors of the operation's first `count` inputs (fewer when it
// has fewer), each narrowed to the window the operation reads of it.
std::optional<std::vector<::zaz_ozazoda::tensor::TensorType>> operand_tensors(
    const ::zaz_ozazoda::mid::MidOperation& operation, std::size_t count,
    std::span<const ::zaz_ozazoda::mid::MidValue> values);

}  // namespace zaz_ozazoda::estimate::mid
