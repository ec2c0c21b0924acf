// Implements zaz-ozazoda/compile/evaluate.h.
// The two compile phases of the SDK's kernel compiler: the static runtime
// once per compilation, and every kernel job of one candidate.
#include <utility>

#include "zaz-ozazoda/compile/evaluate.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/kernel/build_plan.h"

namespace zaz_ozazoda::compile {
namespace {

using package::PackageBuildError;

// Tool failures are `Elf`; a failure to read the produced object is `Io`.
std::expected<std::vector<std::uint8_t>, PackageBuildError> compile_object(const config::PackageConfig& config,
                                                                           const std::filesystem::path& source,
                                                                           std::string_view name,
                                                                           const std::vector<std::string>& defines) {
  auto artifact = config.toolchain.compile(source, name, defines);
  if (!artifact) return std::unexpected(PackageBuildError(std::move(artifact.error())));
  // The compiler succeeding does not mean its output can be read, so this step has an error path
  // of its own.
  auto bytes = artifact->object_bytes();
  if (!bytes) {
    // An operating system error behind the failure is copied out and passed on as itself; without
    // one, the read error is wrapped whole as `Io`.
    if (const support::OsError* os = bytes.error().cause()) return std::unexpected(PackageBuildError(*os));
    return std::unexpected(PackageBuildError(PackageBuildError::Io{{std::move(bytes.error())}}));
  }
  return std::move(*bytes);
}

}  // namespace

// Takes no defines and nothing from a candidate's plan, which is why one result can serve every
// candidate of a compilation.
std::expected<std::vector<std::uint8_t>, PackageBuildError> compile_runtime_object(
    const config::PackageConfig& config) {
  return compile_object(config, config.runtime_source, "static_runtime", {});
}

// The runtime comes first and the jobs follow in plan order, so job i is at index i + 1: three
// jobs give four objects. Jobs are compiled one after another, and the first failure ends the loop
// and discards the objects made so far.
std::expected<std::vector<std::vector<std::uint8_t>>, PackageBuildError> compile_kernel_objects(
    const config::PackageConfig& config, const kernel::build::KernelBuildPlan& plan,
    const std::vector<std::uint8_t>& runtime) {
  std::vector<std::vector<std::uint8_t>> objects;
  objects.reserve(plan.compilations.size() + 1);
  // Copied, because the caller's runtime object is needed again for the next candidate.
  objects.push_back(runtime);
  for (const kernel::build::KernelCompilation& job : plan.compilations) {
    auto object = compile_object(config, config.kernel_directory / job.source, job.name, job.defines);
    if (!object) return std::unexpected(std::move(object.error()));
    objects.push_back(std::move(*object));
  }
  return objects;
}

}  // namespace zaz_ozazoda::compile
