/*
 * Answers shape queries over either a whole tensor type or a shard's stored extents, told apart by
 * whether tensor_ is set. The size queries all end in dimension(), so a shard's counts include its
 * padding, and products saturate instead of wrapping.
 */
#include "zaz-ozazoda/estimate/geometry.h"

#include "support/arith.h"
#include "support/error.h"

namespace zaz_ozazoda::estimate::primitive {

Geometry Geometry::tensor(const zaz_ozazoda::tensor::TensorType& type) {
  Geometry g;
  g.tensor_ = &type;
  g.format_ = &type.format;
  return g;
}

Geometry Geometry::shard(const zaz_ozazoda::tensor::TensorFormat& format,
                         std::span<const zaz_ozazoda::tensor::ShardExtent> extents) {
  Geometry g;
  g.format_ = &format;
  g.extents_ = extents;
  return g;
}

std::uint32_t Geometry::dimension(std::size_t i) const {
  KORVEL_INVARIANT(i < rank(), "geometry dimension {} of a rank-{} geometry", i, rank());
  if (tensor_ != nullptr) return tensor_->shape.dims[i];
  // A malformed extent (physical end before start) stores nothing.
  const auto& e = extents_[i];
  return e.physical_end >= e.start ? e.physical_end - e.start : 0;
}

std::optional<std::uint32_t> Geometry::trailing_dimension(std::size_t k) const {
  // Must come before the subtraction below, which would wrap for k at or above the rank.
  if (rank() <= k) return std::nullopt;
  return dimension(rank() - 1 - k);
}

std::uint64_t Geometry::elements() const { return leading_product(rank()); }

std::uint64_t Geometry::leading_product(std::size_t n) const {
  std::uint64_t product = 1;
  // The second bound lets callers pass an n above the rank.
  for (std::size_t i = 0; i < n && i < rank(); ++i) product = support::sat_mul(product, dimension(i));
  return product;
}

}  // namespace zaz_ozazoda::estimate::primitive
