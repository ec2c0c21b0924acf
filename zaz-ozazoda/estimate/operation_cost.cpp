/*
 * Prices one operation on its busiest tile: cycles, the exchange part of them, scratch memory and
 * exchange row code. `operation_cost` resolves the first result to its largest shard and hands
 * over by kind. Copies and sums are priced from shard bytes with a fixed-rate exchange model,
 * products and kernels by `primitive::kernel_cycles` on shard shapes that `local_tensor` and
 * `operand_tensors` work out. Cycle totals saturate instead of wrapping. An empty result means the
 * operation cannot be priced, which is different from a cost of zero, and `operation_cycles`
 * passes it on for a whole list.
 */
#include "zaz-ozazoda/estimate/operation_cost.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "support/arith.h"
#include "support/debug.h"
#include "support/overloaded.h"
#include "zaz-ozazoda/estimate/geometry.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"
#include "zaz-ozazoda/estimate/movement.h"
#include "zaz-ozazoda/estimate/tensor_bytes.h"
#include "zaz-ozazoda/kernel/cast_chunks.h"
#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::estimate::mid {

namespace {

using primitive::Geometry;
using support::div_ceil;
using support::sat_add;
using support::sat_mul;
using ::zaz_ozazoda::kernel::GemmWeightLoad;
using ::zaz_ozazoda::kernel::TileKernelSpec;
using ::zaz_ozazoda::kernel::cast::CastChunks;
using ::zaz_ozazoda::mid::Compute;
using ::zaz_ozazoda::mid::CopyPolicy;
using ::zaz_ozazoda::mid::MidOperation;
using ::zaz_ozazoda::mid::MidOperationKind;
using ::zaz_ozazoda::mid::MidRepeat;
using ::zaz_ozazoda::mid::MidValue;
using ::zaz_ozazoda::mid::MidValueId;
using ::zaz_ozazoda::mid::OperandIndexing;
using ::zaz_ozazoda::mid::OperandWindow;
using ::zaz_ozazoda::mid::OutputAlias;
using ::zaz_ozazoda::mid::Product;
using ::zaz_ozazoda::mid::ReductionStaging;
using ::zaz_ozazoda::tensor::AmpOrder;
using ::zaz_ozazoda::tensor::ElementOrder;
using ::zaz_ozazoda::tensor::Precision;
using ::zaz_ozazoda::tensor::TensorFormat;
using ::zaz_ozazoda::tensor::TensorType;

using Tensors = std::vector<TensorType>;

constexpr std::uint64_t kExchangeCycles = 600;        // fixed cost of one exchange
constexpr std::uint64_t kCopyCycles = 288;            // fixed cost of one copy
constexpr std::uint64_t kTransferWidth = 256;         // default bytes per transfer fragment
constexpr std::uint64_t kReductionBatchCycles = 282;  // fixed cost of one reduction batch
constexpr std::uint64_t kUnpackCycles = 10;           // per element unpacked into row-major order
constexpr std::uint64_t kRowWordBytes = 4;
constexpr std::uint64_t kWordsPerFragment = 9;

// Ids are plain indices into `values`. One beyond the end gives null, which callers turn into an
// empty cost, so check before using the pointer.
const MidValue* value_at(std::span<const MidValue> values, MidValueId id) {
  return id.value < values.size() ? &values[id.value] : nullptr;
}

std::uint64_t element_bytes(const TensorType& type) { return type.format.precision.element_bytes(); }

// `exchanges` exchanges that carry `payload` bytes on the busiest endpoint
// in `fragments` pieces: (cycles, exchange-row bytes). Each exchange costs
// its synchronisation and a word of row code besides the fragments' words.
std::pair<std::uint64_t, std::uint64_t> exchange_price(std::uint64_t payload, std::uint64_t fragments,
                                                       std::uint64_t exchanges) {
  // Per-fragment work and raw bandwidth overlap, so only the slower counts: 1,024 bytes in 4
  // fragments over one exchange take 600 + max(12, 256) = 856 cycles and 4 * (9 * 4 + 1) = 148
  // bytes of rows.
  const std::uint64_t cycles =
      sat_add(sat_mul(kExchangeCycles, exchanges), std::max(sat_mul(3, fragments), div_ceil(payload, 4)));
  const std::uint64_t rows = sat_mul(kRowWordBytes, sat_add(sat_mul(kWordsPerFragment, fragments), exchanges));
  return {cycles, rows};
}

// The matrix kernels' panel orders move whole panels: an AMP output panel
// is 16 elements, an AMP left panel 32 bytes. Other orders set no width.
std::optional<std::uint64_t> panel_width(const TensorFormat& format) {
  // An order outside the AMP family leaves `amp` empty, which equals neither case and falls
  // through to no width.
  const auto amp = format.layout.order.amp_order();
  if (amp == AmpOrder::Output) return 16 * std::uint64_t{format.precision.element_bytes()};
  if (amp == AmpOrder::Left) return 32;
  return std::nullopt;
}

// The bytes one transfer fragment carries. Only a copy into or out of a
// flat (linear) tiling that changes the tiling is cut at panel bounds.
std::uint64_t transfer_width(const TensorType& source, const TensorType& destination) {
  const auto& from = source.format.layout.tiling;
  const auto& to = destination.format.layout.tiling;
  if (from == to || (!from.is_linear() && !to.is_linear())) return kTransferWidth;
  const auto source_width = panel_width(source.format);
  const auto destination_width = panel_width(destination.format);
  // When both sides have panels the narrower one limits the fragment: with one-byte elements, an
  // output panel of 16 bytes against a left panel of 32 gives 16. With panels on one side only,
  // that side decides.
  if (source_width) return destination_width ? std::min(*source_width, *destination_width) : *source_width;
  return destination_width.value_or(kTransferWidth);
}

// Adds up a fixed start cost, the destination shard at 8 bytes per cycle, the exchange if data
// changes tiles, and a re-pack if the element order changes. A local copy of a 4,096-byte shard
// without re-packing takes 4,096 / 8 + 288 = 800 cycles.
std::optional<OperationCost> copy_cost(const MidOperation& operation, const MidOperationKind::Copy& copy,
                                       const MidValue& destination, const TensorType& local,
                                       std::span<const MidValue> values) {
  if (operation.inputs.empty()) return std::nullopt;
  const MidValue* source = value_at(values, operation.inputs.front());
  if (source == nullptr) return std::nullopt;
  const TensorType& s = source->tensor_type;
  const TensorType& d = destination.tensor_type;
  const std::uint64_t destination_bytes = tensor::maximum_shard_bytes(d);
  const std::uint64_t source_bytes = tensor::maximum_shard_bytes(s);

  OperationCost cost;
  // A view is priced as an exchange even when both ends have the same distribution and owners.
  // Otherwise the local-kernel policy alone settles it, and without that policy both the
  // distribution and the owners must match, since equal shards on different tiles still have to
  // travel.
  const bool stays_local =
      !copy.mapping.view &&
      (copy.policy == CopyPolicy::LocalKernel ||
       (::zaz_ozazoda::tensor::resolved::same_distribution(s, d) && source->owners == destination.owners));
  if (!stays_local) {
    // The busiest tile receives its destination shard, or sends the share of
    // the destination that falls to each source tile, whichever is more; a
    // source tile never sends more than it holds (an unresolvable source
    // counts as holding everything).
    const std::uint64_t source_tiles = std::max<std::uint64_t>(s.format.layout.tiling.tile_count, 1);
    // A destination of 1,000 bytes on each of 8 tiles, fed by 2 source tiles, asks 4,000 bytes of
    // each. If a source shard holds 3,000, the payload is max(min(4,000, 3,000), 1,000) = 3,000.
    const std::uint64_t share = div_ceil(sat_mul(destination_bytes, d.format.layout.tiling.tile_count), source_tiles);
    const std::uint64_t payload = std::max(std::min(share, source_bytes), destination_bytes);
    if (payload != 0) {
      std::optional<std::uint64_t> fragments;
      const bool unshifted =
          std::all_of(copy.mapping.offsets.begin(), copy.mapping.offsets.end(), [](auto o) { return o == 0; });
      // The grid comparison assumes that a position means the same element on both sides. A view
      // or a nonzero offset breaks that, so those copies take the estimate by transfer width
      // below.
      if (!copy.mapping.view && unshifted) fragments = movement::grid_fragments(s, d);
      if (!fragments) fragments = div_ceil(payload, transfer_width(s, d));
      // The grid count can be 0 when no ranges overlap; as there is a payload, at least one
      // fragment is charged.
      std::tie(cost.exchange_cycles, cost.exchange_rows) =
          exchange_price(payload, std::max<std::uint64_t>(*fragments, 1), 1);
    }
  }
  cost.cycles = sat_add(sat_add(div_ceil(destination_bytes, 8), cost.exchange_cycles), kCopyCycles);

  // Moving between element orders that micro panels cannot bridge re-packs
  // the destination shard through a staging buffer of its size. A copy that
  // also casts writes the new order as it converts.
  const bool repack = s.format.precision == d.format.precision && s.format.layout.order != d.format.layout.order &&
                      !TensorFormat::supports_micro_panel_exchange(s.format, d.format);
  if (repack) {
    // Turns bytes back into elements for the packing price. Into row-major order the price is
    // flat: 4,096 bytes of two-byte elements are 2,048 elements, or 20,480 cycles. Other orders
    // depend on the shard's shape.
    const std::uint64_t elements = div_ceil(destination_bytes, element_bytes(d));
    const std::uint64_t pack = d.format.layout.order.kind() == ElementOrder::Kind::RowMajor
                                   ? sat_mul(kUnpackCycles, elements)
                                   : cycles::pack_geometry_cycles(Geometry::tensor(local), elements);
    cost.cycles = sat_add(cost.cycles, pack);
    cost.scratch.standard = destination_bytes;
  }
  return cost;
}

// Prices a single kernel run on cut-down shapes and multiplies by the number of runs. `result` is
// taken by value because its column extent is overwritten here.
std::optional<OperationCost> product_cost(const MidOperation& operation, const Product& product, TensorType result,
                                          std::span<const MidValue> values) {
  auto operands = operand_tensors(operation, 2, values);
  // `operand_tensors` returns a shorter list, not a failure, when the operation has too few
  // inputs, so the size needs its own check before indexing.
  if (!operands || operands->size() < 2) return std::nullopt;
  TensorType& left = (*operands)[0];
  TensorType& right = (*operands)[1];
  // Each axis is resolved against the rank of its own tensor, so the left, right and output
  // positions may differ. The checked results are what index `dims` below.
  const auto left_inner = product.axes.left_inner.resolve(left.shape.rank());
  const auto right_inner = product.axes.right_inner.resolve(right.shape.rank());
  const auto output_column = product.axes.output_column.resolve(result.shape.rank());
  if (!left_inner || !right_inner || !output_column) return std::nullopt;
  // Both values divide an extent below, so zero has to be refused first.
  if (product.output_columns == 0 || product.inner_block == 0) return std::nullopt;

  // A packed output is written a whole row group of columns at a time.
  std::uint32_t group = product.output_columns;
  // The smaller of the two wins, as a run can be no wider than either allows: an order group of 16
  // with 64 output columns gives 16, and so four times as many runs.
  if (const auto g = result.format.layout.order.gemm_output_group()) group = std::min<std::uint32_t>(*g, group);

  // One kernel run covers one inner block of one column group.
  const std::uint32_t inner = left.shape.dims[*left_inner];
  const std::uint32_t columns = result.shape.dims[*output_column];
  // An inner extent of 100 in blocks of 64 and 40 columns in groups of 16 give 2 * 3 = 6 runs.
  // Each is priced at the full 64 by 16, the shorter last ones included.
  const std::uint64_t runs = sat_mul(div_ceil(inner, product.inner_block), div_ceil(columns, group));
  const std::uint32_t run_inner = std::min(inner, product.inner_block);
  const std::uint32_t run_columns = std::min(columns, group);
  // `left` and `right` refer into `operands`, so these writes are what `kernel_cycles` sees. They
  // must follow the reads of `inner` and `columns`, because the run count needs the uncut extents.
  left.shape.dims[*left_inner] = run_inner;
  right.shape.dims[*right_inner] = run_inner;
  result.shape.dims[*output_column] = run_columns;

  const TileKernelSpec gemm = TileKernelSpec::Gemm{product.multiply,         product.accumulate, product.mode,
                                                   GemmWeightLoad::Standard, run_inner,          run_columns};
  OperationCost cost;
  cost.cycles = sat_mul(primitive::kernel_cycles(gemm, Geometry::tensor(result), *operands), runs);
  return cost;
}

// One kernel call on the shard shapes, except for the in-place F8 cast, which is priced as a
// series of calls, one per chunk of its output. `result` is a private copy, resized for each
// chunk.
std::optional<OperationCost> kernel_cost(const MidOperation& operation, const Compute::Kernel& kernel,
                                         TensorType result, std::span<const MidValue> values) {
  auto operands = operand_tensors(operation, kernel.operands.size(), values);
  if (!operands) return std::nullopt;
  OperationCost cost;
  if (!is_in_place_f8_cast(kernel)) {
    cost.cycles = primitive::kernel_cycles(kernel.kernel, Geometry::tensor(result), *operands);
    return cost;
  }
  const auto chunks = CastChunks::make(result.format.layout.order, result.shape.dims);
  // Without a chunking there is no price, and the rank check guards the indexing of `dims` in the
  // loop.
  if (!chunks || chunks->axis >= result.shape.rank()) return std::nullopt;
  const std::size_t axis = chunks->axis;
  // The first operand follows the chunk only if it has that axis; otherwise it keeps its full
  // shape for each chunk.
  const bool first_chunked = !operands->empty() && axis < operands->front().shape.rank();
  for (const auto& range : chunks->ranges) {
    result.shape.dims[axis] = range.end - range.start;
    if (first_chunked) operands->front().shape.dims[axis] = range.end - range.start;
    cost.cycles = sat_add(cost.cycles, primitive::kernel_cycles(kernel.kernel, Geometry::tensor(result), *operands));
  }
  return cost;
}

// Adds partials in batches: each batch is one exchange followed by one reduction pass, so larger
// batches save fixed costs but need more staging memory. `destination` gives the shard size, the
// first input only the number of partials.
std::optional<OperationCost> sum_cost(const MidOperation& operation, const Compute::Sum& sum,
                                      const MidValue& destination, std::span<const MidValue> values) {
  if (operation.inputs.empty()) return std::nullopt;
  const MidValue* partials = value_at(values, operation.inputs.front());
  if (partials == nullptr || sum.axis >= partials->tensor_type.shape.rank()) return std::nullopt;
  // The partials lie along the summed axis of the whole tensor, not of a shard.
  const std::uint32_t extent = partials->tensor_type.shape.dims[sum.axis];
  // The first partial needs no addition, so n partials take n - 1. The test for zero keeps the
  // unsigned subtraction from wrapping.
  const std::uint64_t additions = extent == 0 ? 0 : extent - 1;
  const std::uint64_t bytes = tensor::maximum_shard_bytes(destination.tensor_type);

  // An extent of 0 or 1 leaves nothing to add; starting from 1 keeps that case from dividing by
  // zero below. This starting value is already the complete staging, with all additions in one
  // batch.
  std::uint64_t batch = std::max<std::uint64_t>(additions, 1);
  switch (sum.staging.kind()) {
    case ReductionStaging::Kind::Complete:
      break;
    case ReductionStaging::Kind::Streamed:
      batch = 1;
      break;
    case ReductionStaging::Kind::Batched:
      batch = std::min<std::uint64_t>(batch, sum.staging.count());
      break;
  }
  // Nine partials are 8 additions; in batches of 3 they make 2 full batches and a leftover of 2, 3
  // batches in all. With a 1,024-byte shard the scratch is 1,024 * (3 + 2) = 5,120 bytes.
  const std::uint64_t full_batches = additions / batch;
  const std::uint64_t leftover = additions % batch;
  const std::uint64_t batches = div_ceil(additions, batch);

  OperationCost cost;
  // The staged partials plus the running sum and the result.
  cost.scratch.standard = sat_mul(bytes, batch + 2);
  const std::uint64_t moved = sat_mul(bytes, additions);
  if (batches != 0 && moved != 0) {
    // A batch sends at least one fragment of its own, however small the shard. In the example
    // above, 8,192 bytes make 32 fragments, and 3 exchanges cost 1,800 + max(96, 2,048) = 3,848
    // cycles.
    const std::uint64_t fragments = std::max(div_ceil(moved, kTransferWidth), batches);
    std::tie(cost.exchange_cycles, cost.exchange_rows) = exchange_price(moved, fragments, batches);
  }
  cost.cycles = cost.exchange_cycles;
  const std::uint64_t elements = div_ceil(bytes, element_bytes(destination.tensor_type));
  if (elements != 0) {
    // Work is rounded up to groups of 48 elements, six blocks each. A shard of 512 elements has 11
    // groups, so 66 blocks; a batch of 3 then takes 66 * (2 * 3 + 11) + 282 = 1,404 cycles and a
    // leftover of 2 takes 1,272.
    const std::uint64_t blocks = sat_mul(6, div_ceil(elements, 48));
    const auto batch_cycles = [&](std::uint64_t k) {
      return sat_add(sat_mul(blocks, sat_add(sat_mul(2, k), 11)), kReductionBatchCycles);
    };
    cost.cycles = sat_add(cost.cycles, sat_mul(full_batches, batch_cycles(batch)));
    if (leftover > 0) cost.cycles = sat_add(cost.cycles, batch_cycles(leftover));
  }
  return cost;
}

}  // namespace

// The rate at which `copy_cost` re-packs into row-major order, applied to the largest shard of
// `type`; keep the two in step by changing the shared constant.
std::uint64_t row_major_unpack_cycles(const TensorType& type) {
  return sat_mul(kUnpackCycles, div_ceil(tensor::maximum_shard_bytes(type), element_bytes(type)));
}

bool is_in_place_f8_cast(const Compute::Kernel& call) {
  const auto* cast = call.kernel.get_if<TileKernelSpec::Cast>();
  // The alias list must be exactly one entry, output 0 on input 0. A cast with no alias, or with
  // further ones, is priced by `kernel_cost` as a single call.
  return cast != nullptr && cast->from.kind() == Precision::Kind::F16 && cast->to.kind() == Precision::Kind::F8F143 &&
         call.output_aliases == std::vector<OutputAlias>{OutputAlias{0, 0}};
}

// Gives the shape of the largest shard but keeps the format of the whole tensor, so the layout in
// the returned type still describes the full tiling, not this shape.
std::optional<TensorType> local_tensor(const MidValue& value) {
  const TensorType& type = value.tensor_type;
  const auto resolved = type.format.layout.resolve(type.shape);
  if (!resolved) return std::nullopt;
  TensorType local{{}, type.format};
  if (resolved->is_linear()) {
    // A flat tiling deals out elements without regard to axes, so its shard is a single axis
    // holding the largest element count. A count beyond 32 bits gives no tensor, as it would not
    // fit a dimension.
    const std::uint64_t elements = resolved->maximum_tile_elements();
    const auto narrow = support::checked_cast<std::uint32_t>(elements);
    if (!narrow) return std::nullopt;
    local.shape.dims.push_back(*narrow);
    return local;
  }
  local.shape.dims.reserve(resolved->axes.size());
  for (const auto& axis : resolved->axes) local.shape.dims.push_back(axis.maximum_extent());
  return local;
}

// Shard shapes of the first `count` inputs, each narrowed to the window the operation reads. Fewer
// inputs give a shorter list; an unknown value, an unresolvable layout or a malformed window gives
// nothing at all.
std::optional<Tensors> operand_tensors(const MidOperation& operation, std::size_t count,
                                       std::span<const MidValue> values) {
  const Compute* compute = operation.kind.get_if<Compute>();
  const Product* product = compute != nullptr ? std::get_if<Product>(&compute->value) : nullptr;
  const Compute::Kernel* kernel = compute != nullptr ? std::get_if<Compute::Kernel>(&compute->value) : nullptr;

  const std::size_t n = std::min(count, operation.inputs.size());
  Tensors tensors;
  tensors.reserve(n);
  for (std::size_t j = 0; j < n; ++j) {
    const MidValue* value = value_at(values, operation.inputs[j]);
    if (value == nullptr) return std::nullopt;
    auto local = local_tensor(*value);
    if (!local) return std::nullopt;
    const OperandWindow* window = nullptr;
    if (product != nullptr && j < product->operands.size()) {
      window = &product->operands[j];
    } else if (kernel != nullptr && j < kernel->operands.size()) {
      // Only local indexing carries a window; with another kind of indexing the operand keeps its
      // whole shard shape.
      if (const auto* read = std::get_if<OperandIndexing::Local>(&kernel->operands[j].value)) window = &read->window;
    }
    if (window != nullptr) {
      for (const auto& bound : *window) {
        // A reversed bound has to be refused before the subtraction below, which is unsigned and
        // would wrap to a huge extent.
        if (bound.end < bound.start || bound.axis >= local->shape.rank()) return std::nullopt;
        auto& extent = local->shape.dims[bound.axis];
        // A window can only shrink an axis: bounds 0 to 64 on an extent of 50 leave 50. If two
        // bounds name the same axis, the shorter one decides.
        extent = std::min(extent, bound.end - bound.start);
      }
    }
    tensors.push_back(std::move(*local));
  }
  return tensors;
}

std::optional<OperationCost> operation_cost(const MidOperation& operation, std::span<const MidValue> values) {
  // A repeat is free in itself, as its body is priced as steps of its own once the program is
  // flattened. The test comes before the one on results, so a repeat without results is still
  // priced.
  if (operation.repeat() != nullptr) return OperationCost{};
  if (operation.results.empty()) return std::nullopt;
  const MidValue* destination = value_at(values, operation.results.front());
  if (destination == nullptr) return std::nullopt;
  // Resolved up front for all kinds, so a result whose layout does not resolve makes even a sum
  // unpriceable, although `sum_cost` never uses the shard shape.
  auto local = local_tensor(*destination);
  if (!local) return std::nullopt;

  // Copies and sums also get the destination value, since they work from its shard bytes; products
  // and kernels get a copy of the shard shape that they may cut down.
  return std::visit(
      support::Overloaded{
          [&](const MidOperationKind::Copy& copy) { return copy_cost(operation, copy, *destination, *local, values); },
          [&](const Compute& compute) {
            return std::visit(
                support::Overloaded{
                    [&](const Product& product) { return product_cost(operation, product, *local, values); },
                    [&](const Compute::Kernel& kernel) { return kernel_cost(operation, kernel, *local, values); },
                    [&](const Compute::Sum& sum) { return sum_cost(operation, sum, *destination, values); },
                },
                compute.value);
          },
          [](const MidRepeat&) { return std::optional<OperationCost>(OperationCost{}); },
      },
      operation.kind.value);
}

// Counts each listed operation once. Repeats add nothing here and their bodies are not entered, so
// flatten and weight the list beforehand if those cycles matter. One operation without a price
// leaves the whole list without one; an empty list costs 0.
std::optional<std::uint64_t> operation_cycles(std::span<const MidOperation> operations,
                                              std::span<const MidValue> values) {
  std::uint64_t total = 0;
  for (const MidOperation& operation : operations) {
    const auto cost = operation_cost(operation, values);
    if (!cost) return std::nullopt;
    total = sat_add(total, cost->cycles);
  }
  return total;
}

void debug_write(std::string& out, const OperationCost& cost) {
  support::DebugStruct(out, "OperationCost")
      .field("cycles", cost.cycles)
      .field("exchange_cycles", cost.exchange_cycles)
      .field("scratch", cost.scratch)
      .field("exchange_rows", cost.exchange_rows)
      .finish();
}

}  // namespace zaz_ozazoda::estimate::mid
