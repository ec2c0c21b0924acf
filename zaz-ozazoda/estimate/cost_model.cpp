/*
 * Prices a layout conversion or a precision cast in cycles from shapes, layouts and precisions
 * alone, keeping no state between calls. A conversion first settles its copy policy, then measures
 * the traffic between the two layouts, and adds an exchange part to a local copying part. A cast
 * is reduced to its largest shard and an element grouping, which the kernel formula turns into
 * cycles. Sums and products of costs saturate, so huge tensors cannot wrap round to a cheap price.
 */
#include "zaz-ozazoda/estimate/cost_model.h"

#include <algorithm>

#include "support/arith.h"
#include "support/debug.h"
#include "support/hash.h"
#include "zaz-ozazoda/estimate/endpoint_traffic.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"
#include "zaz-ozazoda/estimate/movement.h"
#include "zaz-ozazoda/estimate/tensor_bytes.h"
#include "zaz-ozazoda/estimate/traffic.h"

namespace zaz_ozazoda::estimate::cycles {

using support::div_ceil;
using support::sat_add;
using support::sat_mul;
using zaz_ozazoda::mid::CopyPolicy;
using zaz_ozazoda::tensor::AmpOrder;
using zaz_ozazoda::tensor::ElementOrder;

namespace {

// Equal to the 600 per phase that exchange_endpoint_cycles adds, so both ways of pricing an
// exchange carry the same fixed charge; change them together.
constexpr std::uint64_t kExchangeCycles = 600;
// Charged per local piece, so many small pieces cost more than one large one: 288 cycles is also
// the price of copying 2304 bytes at 8 bytes a cycle.
constexpr std::uint64_t kCopyCycles = 288;

// The busiest endpoint's payload, sending or receiving.
std::uint64_t largest_endpoint_bytes(const traffic::ExchangeEndpointTraffic& endpoints) {
  std::uint64_t bytes = 0;
  for (const auto& load : endpoints.outgoing) bytes = std::max(bytes, load.bytes);
  for (const auto& load : endpoints.incoming) bytes = std::max(bytes, load.bytes);
  return bytes;
}

// The element grouping a cast writes into, as the cast kernel sees it.
std::uint64_t cast_group(const ElementOrder& order, std::uint64_t elements, std::uint64_t last_extent) {
  switch (order.kind()) {
    case ElementOrder::Kind::RowMajor:
      return 0;
    case ElementOrder::Kind::BlockMajor:
      return order.block_major_order()->column_block;
    case ElementOrder::Kind::Amp:
      switch (*order.amp_order()) {
        case AmpOrder::Left: {
          // The caller keeps last_extent at 1 or more, so this cannot divide by zero. 4096
          // elements with a last extent of 64 give 64 rows; a single row of 64 gives 0, but a
          // single row of 40 gives 1.
          const std::uint64_t rows = elements / last_extent;
          return rows == 1 && last_extent % 32 == 0 ? 0 : rows;
        }
        case AmpOrder::TransposedLeft:
          return last_extent;
        case AmpOrder::TransposedRight:
          return 16;
        case AmpOrder::Output:
        case AmpOrder::TransposedOutput:
          return 0;
      }
  }
  return 0;
}

}  // namespace

RearrangementCost Ipu21CostModel::rearrangement_cost(const zaz_ozazoda::tensor::TensorShape& shape,
                                                     const zaz_ozazoda::tensor::Precision& precision, CopyPolicy policy,
                                                     const zaz_ozazoda::tensor::Layout& source,
                                                     const zaz_ozazoda::tensor::Layout& target) const {
  const bool same_order = source.order == target.order;
  const bool logical_side =
      source.order.kind() == ElementOrder::Kind::RowMajor || target.order.kind() == ElementOrder::Kind::RowMajor;
  switch (policy) {
    case CopyPolicy::Automatic:
      // Equal orders are tested first, so two row-major layouts retile directly instead of being
      // staged.
      if (same_order) {
        policy = CopyPolicy::DirectRetile;
      } else if (logical_side) {
        policy = CopyPolicy::StageLogicalThenTransform;
      } else {
        return RearrangementCost::impossible();
      }
      break;
    case CopyPolicy::StageLogicalThenTransform:
      // Staging goes through the row-major order, so one side must be it.
      if (!logical_side) return RearrangementCost::impossible();
      break;
    case CopyPolicy::LocalKernel:
    case CopyPolicy::DirectRetile:
      break;
  }

  const auto measured = traffic::conversion_traffic(shape, precision, source, target);
  if (!measured) return RearrangementCost::impossible();

  // Zero means no payload crosses between tiles. The fragment pricing below must then be skipped,
  // since it would charge at least 603 cycles.
  std::uint64_t exchange = exchange_endpoint_cycles(measured->endpoints, 1);
  if (exchange != 0 && policy == CopyPolicy::DirectRetile) {
    // A direct retile between two grids of one tensor sends whole grid
    // fragments; when they can be counted they set the control term instead
    // of the per-piece sum.
    const zaz_ozazoda::tensor::TensorType from{shape, {precision, source}};
    const zaz_ozazoda::tensor::TensorType to{shape, {precision, target}};
    if (const auto fragments = movement::grid_fragments(from, to)) {
      // With 4096 bytes at the busiest endpoint and 500 fragments, payload takes 1024 cycles and
      // control 1500, so the exchange costs 2100.
      const std::uint64_t payload = div_ceil(largest_endpoint_bytes(measured->endpoints), 4);
      exchange = sat_add(std::max(payload, sat_mul(3, std::max<std::uint64_t>(*fragments, 1))), kExchangeCycles);
    }
  }

  // A direct retile copies what already sits on the tile once; the other
  // policies read and write every byte of the target region locally.
  const std::uint64_t local =
      policy == CopyPolicy::DirectRetile
          ? sat_add(div_ceil(measured->largest_local_bytes, 8), sat_mul(kCopyCycles, measured->largest_local_pieces))
          : sat_add(div_ceil(sat_mul(2, measured->largest_region_bytes), 8),
                    sat_mul(kCopyCycles, measured->largest_region_pieces));
  // For 8000 bytes in 2 pieces, the local part is 1000 + 576 cycles when retiled directly and 2000
  // + 576 otherwise. The exchange is counted in the first field and repeated in the second.
  return {sat_add(local, exchange), exchange};
}

std::uint64_t Ipu21CostModel::cast_cycles(const zaz_ozazoda::tensor::TensorType& type,
                                          const zaz_ozazoda::tensor::Precision& to) const {
  const std::uint64_t width = type.format.precision.element_bytes();
  // An unresolvable layout is priced as the largest shard imaginable.
  const std::uint64_t elements = div_ceil(estimate::tensor::maximum_shard_bytes(type), width);
  const auto resolved = type.format.layout.resolve(type.shape);
  // Unresolved, linear or axis-free layouts keep the whole shard as their last extent, which
  // cast_group sees as one row.
  std::uint64_t last_extent = elements;
  if (resolved && !resolved->is_linear() && !resolved->axes.empty()) {
    last_extent = resolved->axes.back().maximum_extent();
  }
  last_extent = std::max<std::uint64_t>(last_extent, 1);
  // The qualifier is needed: a bare cast_cycles would find this member function, not the kernel
  // formula.
  return cycles::cast_cycles(type.format.precision, to, elements,
                             cast_group(type.format.layout.order, elements, last_extent));
}

std::size_t ConversionKeyHash::operator()(const ConversionKey& key) const noexcept {
  return support::hash_fields(key.shape, key.precision, key.policy, key.source, key.target);
}

// Hashes the pointed-to values in the same field order as the key overload; otherwise a probe
// would miss its stored key.
std::size_t ConversionKeyHash::operator()(const ConversionProbe& probe) const noexcept {
  return support::hash_fields(*probe.shape, *probe.precision, probe.policy, *probe.source, *probe.target);
}

void debug_write(std::string& out, const RearrangementCost& cost) {
  support::DebugStruct(out, "RearrangementCost")
      .field("cycles", cost.cycles)
      .field("exchange_cycles", cost.exchange_cycles)
      .finish();
}

}  // namespace zaz_ozazoda::estimate::cycles
