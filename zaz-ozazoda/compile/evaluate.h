#pragma once
// One candidate's road from its mid-level program to a placed, scheduled,
// costed and emitted package, and the kernel objects it links.
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "zaz-ozazoda/compile/evaluated_candidate.h"
#include "zaz-ozazoda/exchange/reuse.h"
#include "zaz-ozazoda/package/build_error.h"

namespace zaz_ozazoda::compile::config {
struct PackageConfig;
}
namespace zaz_ozazoda::kernel::build {
struct KernelBuildPlan;
}
namespace zaz_ozazoda::low::expand {
class ExpansionCache;
}
namespace zaz_ozazoda::mid {
struct MidProgram;
}

namespace zaz_ozazoda::compile {

// The object bytes of the static tile runtime, compiled through the kernel
// cache under "static_runtime" without defines.
std::expected<std::vector<std::uint8_t>, package::PackageBuildError> compile_runtime_object(
    const config::PackageConfig& config);

// The link objects of a candidate: a copy of `runtime` first, then one object
// per compile job of `plan`, in plan order, each source taken from the kernel
// directory.
std::expected<std::vector<std::vector<std::uint8_t>>, package::PackageBuildError> compile_kernel_objects(
    const config::PackageConfig& config, const kernel::build::KernelBuildPlan& plan,
    const std::vector<std::uint8_t>& runtime);

// Screens, places, schedules, compiles, sizes, costs and emits one program.
// `cache` seeds every exchange lowering and comes back, extended, in the
// result. Several evaluations may run at once sharing `expansion`; the
// evaluation lets go of its handle once the program is expanded, so a cache
// handed over whole is gone before the costly stages. With `shortcuts.beat`
// set, a program costed at or above it comes back without a package; an
// evaluation found abandoned between stages fails.
std::expected<EvaluatedCandidate, package::PackageBuildError> evaluate_candidate(
    const mid::MidProgram& program, const config::PackageConfig& config,
    std::shared_ptr<low::expand::ExpansionCache> expansion, exchange::ExchangeScheduleCache cache,
    const std::vector<std::uint8_t>& runtime, const EvaluationShortcuts& shortcuts = {});

}  // namespace zaz_ozazoda::compile
