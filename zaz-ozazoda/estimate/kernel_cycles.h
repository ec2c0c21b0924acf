#pragma once
// Cycle estimates of one tile kernel run, one precision cast and one
// re-packing into a stored element order, on one IPU21 tile. Every sum and
// product saturates at 2^64 - 1; nothing allocates.
#include <cstdint>

#include "zaz-ozazoda/estimate/geometry.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::estimate::cycles {

// Converting `elements` elements between precisions; `group` is the element
// grouping of the stored layout the cast writes (0 for none).
std::uint64_t cast_cycles(const zaz_ozazoda::tensor::Precision& from, const zaz_ozazoda::tensor::Precision& to,
                          std::uint64_t elements, std::uint64_t group);

// Writing `elements` elements of `geometry` into its format's element order.
std::uint64_t pack_geometry_cycles(const primitive::Geometry& geometry, std::uint64_t elements);

}  // namespace zaz_ozazoda::estimate::cycles
