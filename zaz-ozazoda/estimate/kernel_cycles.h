#pragma once
// Cycle estimates of one tile kernel run, one precision cast and one
// re-packing into a stored element order, on one IPU21 tile. Every sum and
// product saturates at 2^64 - 1; nothing allocates.
#include <cstdint>
#include <span>

#include "zaz-ozazoda/estimate/geometry.h"
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/tensor/format.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::estimate::primitive {

// One run of the kernel `spec` on one tile: `output` is the run's result on
// that tile, `inputs` its operands in operand order. 2^64 - 1 marks a run that
// cannot be estimated (an operand the formula needs is missing, or a cast
// into rows of no width); it saturates every sum it enters.
std::uint64_t kernel_cycles(const kernel::TileKernelSpec& spec, const Geometry& output,
                            std::span<const Geometry> inputs);
// The mid-level form: every operand is a whole tensor type.
std::uint64_t kernel_cycles(const kernel::TileKernelSpec& spec, const Geometry& output,
                            std::span<const zaz_ozazoda::tensor::TensorType> inputs);

}  // namespace zaz_ozazoda::estimate::primitive

namespace zaz_ozazoda::estimate::cycles {

// Converting `elements` elements between precisions; `group` is the element
// grouping of the stored layout the cast writes (0 for none).
std::uint64_t cast_cycles(const zaz_ozazoda::tensor::Precision& from, const zaz_ozazoda::tensor::Precision& to,
                          std::uint64_t elements, std::uint64_t group);

// Writing `elements` elements of `geometry` into its format's element order.
std::uint64_t pack_geometry_cycles(const primitive::Geometry& geometry, std::uint64_t elements);

}  // namespace zaz_ozazoda::estimate::cycles
