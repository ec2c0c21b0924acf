#include "zaz-ozazoda/estimate/kernel_cycles.h"

#include "support/arith.h"
#include "zaz-ozazoda/kernel/cost.h"

namespace zaz_ozazoda::estimate::cycles {

using support::div_ceil;
using support::sat_add;
using support::sat_mul;
using zaz_ozazoda::tensor::AmpOrder;
using zaz_ozazoda::tensor::BlockMajorOrder;
using zaz_ozazoda::tensor::ElementOrder;
using Kind = zaz_ozazoda::tensor::Precision::Kind;

std::uint64_t cast_cycles(const zaz_ozazoda::tensor::Precision& from, const zaz_ozazoda::tensor::Precision& to,
                          std::uint64_t elements, std::uint64_t group) {
  const std::uint64_t e = elements;
  if (from.kind() == Kind::F16 && to.kind() == Kind::F8F143) {
    if (group == 0) return sat_add(sat_mul(24, div_ceil(e, 48)), 330);
    const std::uint64_t h = div_ceil(e, sat_mul(32, group));
    if (group <= 32 && h > 5) return sat_add(sat_mul(div_ceil(h, 6), 72 * group + 120), 330);
    return sat_add(sat_mul(h, sat_add(sat_mul(72, div_ceil(group, 6)), 120)), 330);
  }
  if (from.kind() == Kind::F32 && to.kind() == Kind::F16) return sat_add(sat_mul(48, div_ceil(e, 12)), 330);
  return sat_add(div_ceil(sat_mul(e, from.element_bytes() + to.element_bytes()), 8), 11);
}

std::uint64_t pack_geometry_cycles(const primitive::Geometry& geometry, std::uint64_t elements) {
  const std::uint64_t e = elements;
  const std::uint64_t element_by_element = sat_add(sat_mul(10, e), 11);
  const ElementOrder& order = geometry.format().layout.order;
  switch (order.kind()) {
    case ElementOrder::Kind::RowMajor:
      return 0;
    case ElementOrder::Kind::Amp:
      switch (*order.amp_order()) {
        case AmpOrder::Left: return sat_add(e, 11);
        case AmpOrder::TransposedRight: return sat_add(sat_mul(3, e), 11);
        default: return element_by_element;
      }
    case ElementOrder::Kind::BlockMajor: {
      const BlockMajorOrder block = *order.block_major_order();
      if (block.kind == BlockMajorOrder::Kind::TransposedMatrix) return element_by_element;
      // Coefficient panels need whole 16-row groups (a zero row block has no
      // panels at all) and a nonempty last axis to cut into them.
      const std::uint64_t rb = block.row_block;
      const auto rows = geometry.trailing_dimension(1);
      const auto width = geometry.trailing_dimension(0);
      const bool panels = rb >= 16 && rb % 16 == 0 && block.column_block == 16 && rows && *rows <= rb && width &&
                          *width > 0 && *width % 4 == 0;
      if (!panels) return element_by_element;
      const std::uint64_t panel_elements = sat_mul(sat_mul(rb, div_ceil(*width, 16)), 16);
      return kernel::cost::f16_coefficient_pack_cycles(div_ceil(e, panel_elements), block.row_block, *width);
    }
  }
  return element_by_element;
}

}  // namespace zaz_ozazoda::estimate::cycles
