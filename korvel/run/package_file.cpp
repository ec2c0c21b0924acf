#include "korvel/run/package_file.h"

#include <fcntl.h>

#include "support/unique_fd.h"

namespace korvel::run {

std::expected<void, RunError> write_package(const ipu_package::Application& application,
                                            const std::filesystem::path& path) {
  auto written = application.write_file(path);
  if (written) return {};
  // Only the file's own failure is the path's; a package that does not
  // validate or encode is the package's error.
  if (const auto* io = written.error().get<ipu_package::PackageError::Io>()) {
    if (const auto* os = std::get_if<support::OsError>(&io->source.error))
      return std::unexpected(RunError::context(fmt::format("create {}", path.string()), RunError::Os{*os}));
  }
  return std::unexpected(RunError::Package{std::move(written.error())});
}

std::expected<ipu_package::Application, RunError> read_package(const std::filesystem::path& path) {
  support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file)
    return std::unexpected(RunError::context(fmt::format("open {}", path.string()), RunError::Os{support::OsError::last("")}));
  auto application = ipu_package::Application::read(std::move(file));
  // A damaged or foreign file is named, whatever the reader found wrong with it.
  if (!application)
    return std::unexpected(
        RunError::context(fmt::format("read {}", path.string()), RunError::Package{std::move(application.error())}));
  return std::move(*application);
}

}  // namespace korvel::run
