#pragma once
// What one kernel run achieves, in cycles of the tile's arithmetic, for the
// profile's comparison of measured time against useful work.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zaz-ozazoda/kernel/kernel_run.h"

namespace zaz_ozazoda::package::profile {

struct WorkEstimate {
  double useful = 0;    // the cycles the logical elements need
  double physical = 0;  // the cycles the stored elements, padding included, need
  std::string_view basis;  // what the figures count; a static text

  bool operator==(const WorkEstimate&) const = default;
};

// The elements of a view: of its logical extent, or with `stored` of its
// storage, padding included. A reversed axis holds none; a view without axes
// holds one; the product saturates.
std::uint64_t extent_elements(std::span<const tensor::ShardExtent> extents, bool stored);

// The estimate of one run, or none for kernels the model does not cover (a
// plain fill, flash attention, attention merge, F8 sums and additions, other
// cast pairs, and a matrix product that carries no operation counts). The run
// must have an output view and requirements for it.
std::optional<WorkEstimate> kernel_work_estimate(const kernel::KernelRun& run);

// The shortest decimal that reads back as `value`, never with an exponent and
// without a fractional part when the value is whole: "0", "192", "44.5".
std::string format_cycles(double value);

}  // namespace zaz_ozazoda::package::profile
