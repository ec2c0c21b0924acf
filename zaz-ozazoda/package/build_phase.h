#pragma once
// Every named step of the compiler runs as one build phase: a timed, logged
// call of a body that returns a value or a `PackageBuildError`.
#include <chrono>
#include <concepts>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/log.h"
#include "zaz-ozazoda/package/build_error.h"

namespace zaz_ozazoda::package {

// The fixed phase names.
namespace phase {
inline constexpr std::string_view kCompileRuntime = "compile_runtime";
inline constexpr std::string_view kPlanPackage = "plan_package";
inline constexpr std::string_view kPlaceProvisionalStorage = "place_provisional_storage";
inline constexpr std::string_view kScheduleProvisionalExchanges = "schedule_provisional_exchanges";
inline constexpr std::string_view kPlanKernels = "plan_kernels";
inline constexpr std::string_view kCompileKernels = "compile_kernels";
inline constexpr std::string_view kPlaceStorage = "place_storage";
inline constexpr std::string_view kLowerExchanges = "lower_exchanges";
inline constexpr std::string_view kOptimizeExchangePlacement = "optimize_exchange_placement";
inline constexpr std::string_view kLinkRuntime = "link_runtime";
inline constexpr std::string_view kSizeTileCode = "size_tile_code";
inline constexpr std::string_view kPrepareTileCode = "prepare_tile_code";
inline constexpr std::string_view kEmitTileCode = "emit_tile_code";
inline constexpr std::string_view kBuildTileImages = "build_tile_images";
}  // namespace phase

namespace detail {

template <class R>
inline constexpr bool is_phase_result = false;
template <class T>
inline constexpr bool is_phase_result<std::expected<T, PackageBuildError>> = true;

// The span and the closing event of one phase; both only when INFO is on for
// the package target when the phase starts.
class PhaseFrame {
 public:
  explicit PhaseFrame(std::string_view phase);
  PhaseFrame(const PhaseFrame&) = delete;
  PhaseFrame& operator=(const PhaseFrame&) = delete;
  // Emits "package build phase finished" while the span is still entered.
  void finish(bool success);

 private:
  std::string phase_;
  std::optional<support::log::Span> span_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace detail

// Runs `body` once on this thread inside the span "zaz_ozazoda.package.phase"
// {phase}, ends it with "package build phase finished" {phase, elapsed_ms,
// success}, and returns exactly what the body returned. `phase` is one of the
// names above.
template <class F>
  requires std::invocable<F&> && detail::is_phase_result<std::invoke_result_t<F&>>
std::invoke_result_t<F&> build_phase(std::string_view phase, F&& body) {
  detail::PhaseFrame frame(phase);
  std::invoke_result_t<F&> result = body();
  frame.finish(result.has_value());
  return result;
}

}  // namespace zaz_ozazoda::package
