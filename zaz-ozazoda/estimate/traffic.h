#pragma once
// What crosses the exchange, and what stays on its tile, when a tensor moves
// from one layout to another; measured from the shards alone, without
// building any copy.
#include <cstdint>
#include <optional>
#include <string>

#include "zaz-ozazoda/estimate/endpoint_traffic.h"
#include "zaz-ozazoda/tensor/layout.h"
#include "zaz-ozazoda/tensor/precision.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::estimate::traffic {

// A shard region is one distinct shard of a layout (its logical ranges) with
// every tile that holds it; a piece is the overlap of a source region with a
// target region.
struct ConversionTraffic {
  // The pieces that cross tiles: each distinct piece is sent once by the
  // lowest tile holding it, and received by every target tile lacking it.
  ExchangeEndpointTraffic endpoints;
  // The most bytes covering one target region, local or not.
  std::uint64_t largest_region_bytes = 0;
  // The most bytes of one target region that one of its tiles already holds.
  std::uint64_t largest_local_bytes = 0;
  // The most source pieces covering one target region.
  std::uint64_t largest_region_pieces = 0;
  // The most pieces of one target region that one of its tiles already holds.
  std::uint64_t largest_local_pieces = 0;

  bool operator==(const ConversionTraffic&) const = default;
};

// The traffic of moving a tensor of `shape` from `source` to `target`; only
// the element width of `precision` matters. None when either layout cannot
// be resolved against the shape.
std::optional<ConversionTraffic> conversion_traffic(const zaz_ozazoda::tensor::TensorShape& shape,
                                                    const zaz_ozazoda::tensor::Precision& precision,
                                                    const zaz_ozazoda::tensor::Layout& source,
                                                    const zaz_ozazoda::tensor::Layout& target);

void debug_write(std::string& out, const ConversionTraffic& v);

}  // namespace zaz_ozazoda::estimate::traffic
