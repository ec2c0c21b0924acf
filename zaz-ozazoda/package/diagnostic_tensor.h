#pragma once
// Builds the host-side descriptions of placed mid-level values from the
// final low-level program, its placement and the package topology, and the
// multiply precision of every GEMM operation.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/package/diagnostic.h"

namespace zaz_ozazoda::low {
struct LowProgram;
}
namespace zaz_ozazoda::place {
struct Placement;
}

namespace zaz_ozazoda::package {

// The value's placed shards in the order of its shard views; views of
// missing or unmaterialized block values hold no element and are skipped.
// A failure returns no partial tensor.
std::expected<DiagnosticTensor, PackageBuildError> diagnostic_tensor(const low::LowProgram& program,
                                                                     const place::Placement& placement,
                                                                     const ipu_target::Topology& topology,
                                                                     mid::MidValueId value,
                                                                     std::optional<std::string> name);

// One tensor per mid-level input, in input order, named after the input.
std::expected<std::vector<DiagnosticTensor>, PackageBuildError> package_inputs(const low::LowProgram& program,
                                                                               const place::Placement& placement,
                                                                               const ipu_target::Topology& topology);

// The multiply precision of every operation a GEMM kernel run serves; of
// several runs of one operation the last one's counts.
MultiplyPrecisions package_multiply_precisions(const low::LowProgram& program);

}  // namespace zaz_ozazoda::package
