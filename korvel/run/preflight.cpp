/*
 * Checks a run's inputs and outputs before the compile, and compares a reused package with the
 * workload's graph. loads_device and runs_sdk_tools predict from the options how far the run will
 * go, and check_inputs and outputs() use them to skip files the run will not touch. program_main
 * calls check_inputs, then check_outputs, then make_package_directory, which is the first of the
 * three to change the disk. package_mismatch comes later, once the graph is built and the package
 * is read back. Each check stops at its first failure, so the order of the tests decides which
 * message the user sees.
 */
#include "korvel/run/preflight.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu-driver/configuration_image.h"
#include "korvel/run/read_file.h"
#include "support/unique_fd.h"
#include "zaz-ozazoda/compile/build_package.h"
#include "zaz-ozazoda/place/dump.h"

namespace korvel::run {

using options::Arguments;

namespace {

// One line naming the input and what is wrong with it.
std::unexpected<support::ErrorChain> refuse(std::string text) {
  return std::unexpected(support::ErrorChain(std::move(text)));
}

// Empty when `path` is a regular file this process can open for reading.
std::optional<std::string> unreadable(const std::filesystem::path& path) {
  // Really opening the file lets the system answer for this process, with links and access rules
  // applied.
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return support::OsError::last("").description();
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return support::OsError::last("").description();
  // A directory opens read-only without an error, so the open alone would accept it.
  if (S_ISDIR(status.st_mode)) return std::string("is a directory, not a file");
  return std::nullopt;
}

// Turns the answer around: a text from unreadable is a failure, no text is success.
std::expected<void, support::ErrorChain> readable(std::string_view option, const std::filesystem::path& path) {
  if (auto why = unreadable(path)) return refuse(fmt::format("{} {}: {}", option, path.string(), *why));
  return {};
}

// Only whether the write count can be determined matters here; the count and the bytes are
// dropped, and the run reads the file again later.
std::expected<void, support::ErrorChain> check_configuration(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return std::unexpected(support::ErrorChain::from(bytes.error()));
  if (auto count = ipu_driver::configuration_write_count(*bytes); !count)
    return refuse(fmt::format("configuration {} is not a captured device configuration: {}", path.string(),
                              count.error().message()));
  return {};
}

std::expected<void, support::ErrorChain> check_sdk(const std::filesystem::path& sdk) {
  std::error_code ec;
  if (!std::filesystem::is_directory(sdk, ec))
    return refuse(fmt::format("--sdk {}: not a directory (give the tile SDK's directory, or set IPU_SDK_DIR)",
                              sdk.string()));
  for (const char* tool : {"bin/tile-cc", "bin/tile-objdump"}) {
    const auto path = sdk / tool;
    // The file type is tested as well because directories usually carry the execute bit too and
    // would pass access alone.
    if (!std::filesystem::is_regular_file(path, ec) || ::access(path.c_str(), X_OK) != 0)
      return refuse(fmt::format("--sdk {}: the SDK has no executable {}", sdk.string(), tool));
  }
  return {};
}

// {2, 3} gives "[2, 3]".
std::string dims(const std::vector<std::uint32_t>& d) { return fmt::format("[{}]", fmt::join(d, ", ")); }

// What the graph asks for at one position of a binding list.
struct Expected {
  std::string name;
  std::vector<std::uint32_t> shape;  // empty: not checked
};

// Compares by position, up to the longer list's length, and the two length tests come first so
// that neither list is indexed past its end. With a, b, c wanted and a, c found, position 1 is
// reported as "c" in the package but "b" in the workload, not as a missing "b".
std::optional<std::string> compare(std::string_view kind, const std::vector<Expected>& wanted,
                                   const std::vector<const ipu_package::Binding*>& found) {
  for (std::size_t i = 0; i < std::max(wanted.size(), found.size()); ++i) {
    if (i >= wanted.size())
      return fmt::format("the package has {} \"{}\", which the workload does not have", kind, found[i]->name);
    if (i >= found.size())
      return fmt::format("the workload needs {} \"{}\", which the package does not have", kind, wanted[i].name);
    if (wanted[i].name != found[i]->name)
      return fmt::format("{} {} is \"{}\" in the package but \"{}\" in the workload", kind, i, found[i]->name,
                         wanted[i].name);
    // Shapes are compared only after the names agree, so the message can use one name for both
    // sides.
    if (!wanted[i].shape.empty() && wanted[i].shape != found[i]->shape)
      return fmt::format("{} \"{}\" has shape {} in the package but {} in the workload", kind, wanted[i].name,
                         dims(found[i]->shape), dims(wanted[i].shape));
  }
  return std::nullopt;
}

// How the run writes an output path.
enum class Writes : std::uint8_t {
  FileInDirectory,          // a new file replaces the path; its directory must exist
  FileCreatingDirectories,  // the same, the missing directories above it created first
  Directory,                // files inside the path, which is created with its ancestors
  OpenedFile,               // opened for writing in place, created when missing
};

// The option is a view, so its text must outlive the list; the entries made here use string
// literals and the dump variable's name.
struct Output {
  std::string_view option;
  std::filesystem::path path;
  Writes writes;
};

// The order of the entries is the order of the checks, and so decides which bad path is reported
// first.
std::vector<Output> outputs(const Arguments& a) {
  std::vector<Output> out;
  // A reused package is an input instead, and check_inputs tests it.
  if (!a.reuse_package) out.push_back({"--package", a.package, Writes::FileCreatingDirectories});
  const auto add = [&out](std::string_view option, const std::optional<std::filesystem::path>& path, Writes writes) {
    if (path) out.push_back({option, *path, writes});
  };
  add("--profile-output", a.profile_output, Writes::FileInDirectory);
  add("--save-reference-inputs", a.save_reference_inputs, Writes::Directory);
  add("--memory-profile-directory", a.memory_profile_directory, Writes::Directory);
  add("--export-exchange-schedule", a.export_exchange_schedule, Writes::FileInDirectory);
  add("--benchmark-expansion", a.benchmark_expansion, Writes::FileInDirectory);
  add("--capture-exchange-schedule", a.capture_exchange_schedule, Writes::FileInDirectory);
  add("--save-search-state", a.save_search_state, Writes::FileCreatingDirectories);
  if (loads_device(a)) add("--device-lock", a.device_lock, Writes::OpenedFile);
  namespace dump = zaz_ozazoda::place::dump;
  // A variable set to an empty text counts as unset.
  if (const char* directory = std::getenv(dump::kDirectoryVariable); directory != nullptr && *directory != '\0')
    out.push_back({dump::kDirectoryVariable, directory, Writes::Directory});
  return out;
}

// Empty when this process may create entries in `directory`.
std::optional<std::string> unwritable(const std::filesystem::path& directory) {
  // Making an entry needs both write and search permission on the directory. AT_EACCESS asks for
  // the effective user, whose rights decide the later file operations.
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
    return support::OsError::last("").description();
  return std::nullopt;
}

// A path whose status cannot be read counts as absent, and so does a link to nothing.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The directory a new entry at `path` goes into: its parent, or the working
// directory for a bare name.
std::filesystem::path holder(const std::filesystem::path& path) {
  // Normalizing first removes detours: "out/../pkg/x.bin" gives "pkg", and "x.bin" gives ".".
  auto parent = path.lexically_normal().parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Finds the directory that will take the new entry and tests that one. An existing output
// directory is tested itself, an existing file opened in place is judged by its own permissions,
// and other cases go to the parent or, where the run creates directories, to the nearest ancestor
// present.
std::expected<void, support::ErrorChain> check_output(const Output& o) {
  const auto refused = [&o](std::string why) { return refuse(fmt::format("{} {}: {}", o.option, o.path.string(), why)); };
  std::error_code ec;
  // The error code overload keeps a missing path from throwing; it simply does not exist in the
  // tests below.
  const auto status = std::filesystem::status(o.path, ec);
  std::filesystem::path directory;
  if (o.writes == Writes::Directory && std::filesystem::exists(status)) {
    if (!std::filesystem::is_directory(status)) return refused("exists and is not a directory");
    directory = o.path;
  } else {
    if (o.writes != Writes::Directory && std::filesystem::is_directory(status))
      return refused("is a directory, not a file");
    // Opening an existing file in place adds no entry to its directory, so the directory's
    // permissions need no test.
    if (o.writes == Writes::OpenedFile && std::filesystem::exists(status)) {
      if (::faccessat(AT_FDCWD, o.path.c_str(), R_OK | W_OK, AT_EACCESS) != 0)
        return refused(fmt::format("cannot be opened for writing: {}", support::OsError::last("").description()));
      return {};
    }
    // For an output directory "a/b/c" where only "a" exists, the search goes from "a/b" to "a" and
    // tests "a". A plain file "a/b/f" does not climb and is refused because "a/b" is missing. The
    // climb ends at "." for relative paths and at the root for absolute ones.
    directory = holder(o.path);
    // What the run creates goes into the nearest directory that exists.
    const bool creates = o.writes == Writes::Directory || o.writes == Writes::FileCreatingDirectories;
    while (creates && !present(directory) && directory != ".") directory = holder(directory);
    if (!present(directory)) return refused(fmt::format("the directory {} does not exist", directory.string()));
  }
  // The entry found may be a regular file, under which nothing can be created.
  if (!std::filesystem::is_directory(directory, ec)) return refused(fmt::format("{} is not a directory", directory.string()));
  if (auto why = unwritable(directory))
    return refused(fmt::format("the directory {} is not writable: {}", directory.string(), *why));
  return {};
}

}  // namespace

bool loads_device(const Arguments& a) {
  switch (choose_road(a)) {
    case Road::ExchangeStress:
    case Road::ScheduleReplay:
      return true;
    case Road::Compiled:
      break;
  }
  // These options make compiled_road return before it opens the device. A new early return there
  // needs a matching test here, or runs would be refused over files they never read.
  if (a.benchmark_expansion || a.capture_exchange_schedule || a.inspect_exchanges) return false;
  // An export alone ends after the compile, but an export with a replay phase goes on to the
  // device: the first gives false, the second true.
  return !(a.export_exchange_schedule && !a.exchange_replay_phase);
}

bool runs_sdk_tools(const Arguments& a) {
  if (choose_road(a) != Road::Compiled) return true;
  // With a reused package nothing is built, and the other two options return before build_package
  // is reached.
  return !a.reuse_package && !a.benchmark_expansion && !a.capture_exchange_schedule;
}

std::expected<void, support::ErrorChain> check_inputs(const Arguments& a, const Derived& d) {
  if (loads_device(a)) {
    if (auto r = check_configuration(a.configuration); !r) return r;
  }
  // The SDK before the bootloader, whose default path lies in it.
  if (runs_sdk_tools(a)) {
    if (auto r = check_sdk(a.sdk); !r) return r;
  }
  // Asked a second time so that the SDK check stands between the configuration and the bootloader.
  if (loads_device(a)) {
    if (auto why = unreadable(d.bootloader)) {
      // A default path is not blamed on an option the user never gave.
      return refuse(a.bootloader ? fmt::format("--bootloader {}: {}", d.bootloader.string(), *why)
                                 : fmt::format("the SDK's bootloader {} (from --sdk): {}", d.bootloader.string(), *why));
    }
  }
  if (runs_sdk_tools(a)) {
    if (auto why = unreadable(d.runtime_source)) {
      return refuse(a.runtime_source ? fmt::format("--runtime-source {}: {}", d.runtime_source.string(), *why)
                                     : fmt::format("the runtime source {}: {}", d.runtime_source.string(), *why));
    }
    if (choose_road(a) == Road::Compiled) {
      // The derived count is tested, but the message shows the value given to --tiles.
      if (auto r = zaz_ozazoda::compile::check_tile_count(d.tile_count); !r)
        return refuse(fmt::format("--tiles {}: {}", a.tiles, r.error().message()));
    }
  }
  // Holds pointers to the options, so no path is copied; they stay valid while the arguments do.
  const std::vector<std::pair<std::string_view, const std::optional<std::filesystem::path>*>> files{
      {"--load-search-state", &a.load_search_state},
      {"--reference-calibration", &a.reference_calibration},
      {"--tile-mapping", &a.tile_mapping},
      {"--replay-exchange-schedule", &a.replay_exchange_schedule},
  };
  for (const auto& [option, path] : files) {
    if (*path)
      if (auto r = readable(option, **path); !r) return r;
  }
  // Only the manifest is opened here; compiled_road validates the fixture against the graph once
  // that exists.
  if (a.reference_fixture) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*a.reference_fixture, ec))
      return refuse(fmt::format("--reference-fixture {}: not a fixture directory", a.reference_fixture->string()));
    if (auto r = readable("--reference-fixture", *a.reference_fixture / "manifest.json"); !r) return r;
  }
  // Limited to the compiled road, because the stress road refuses --reuse-package itself.
  if (a.reuse_package && choose_road(a) == Road::Compiled) {
    if (auto why = unreadable(a.package))
      return refuse(fmt::format("--reuse-package: the package {}: {}", a.package.string(), *why));
  }
  return {};
}

std::expected<void, support::ErrorChain> check_outputs(const Arguments& a) {
  for (const Output& output : outputs(a))
    if (auto r = check_output(output); !r) return r;
  return {};
}

std::expected<std::vector<std::filesystem::path>, support::ErrorChain> make_package_directory(const Arguments& args) {
  std::vector<std::filesystem::path> created;
  if (args.reuse_package) return created;
  const auto parent = args.package.parent_path();
  // A bare file name goes into the working directory, so there is nothing to create.
  if (parent.empty()) return created;
  // The missing ancestors, deepest first.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  // For "a/b/c" with only "a" present this collects "a/b/c" and "a/b". A path that is merely
  // absent leaves ec clear, so the search does not stop the creation below.
  for (auto p = parent.lexically_normal(); !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend() && !ec; ++it) {
    // When the directory has appeared in the meantime, the call returns false without an error; it
    // is then not recorded, and a directory made by someone else is not removed later.
    if (std::filesystem::create_directory(*it, ec)) created.push_back(*it);
  }
  // Catches a parent that exists as something other than a directory, where nothing was missing
  // and no call failed. The second test of ec keeps an error from is_directory itself from being
  // replaced.
  if (!ec && !std::filesystem::is_directory(parent, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    // Undone deepest first, since rmdir removes only empty directories; one that has gained other
    // content stays.
    for (auto it = created.rbegin(); it != created.rend(); ++it) ::rmdir(it->c_str());
    return std::unexpected(
        support::ErrorChain::from(support::OsError{"", ec.value()}).context(fmt::format("create {}", parent.string())));
  }
  return created;
}

std::optional<std::string> package_mismatch(const zaz_ozazoda::graph::ComputeGraph& graph,
                                            const ipu_package::Application& application) {
  using zaz_ozazoda::graph::GraphInputKind;
  std::vector<Expected> inputs, weights, outputs;
  // Parameters are the package's weights and the other kinds its inputs; each list keeps the
  // graph's order, which compare relies on.
  for (const auto& input : graph.inputs())
    (input.kind == GraphInputKind::Parameter ? weights : inputs).push_back({input.name, input.shape.dims});
  for (std::size_t i = 0; i < graph.outputs().size(); ++i) {
    // An output without a known shape gets an empty one, which compare skips.
    const auto* shape = graph.value_shape(graph.outputs()[i]);
    outputs.push_back({fmt::format("output.{}", i), shape ? shape->dims : std::vector<std::uint32_t>{}});
  }
  // The compiler adds outputs of its own (the completion word, cycle
  // samples); only "output.{}" are the graph's.
  const auto pointers = [](const std::vector<ipu_package::Binding>& bindings, bool graph_outputs_only) {
    // The pointers refer into the application's own lists, which must stay unchanged until the
    // comparison is done.
    std::vector<const ipu_package::Binding*> out;
    for (const auto& b : bindings)
      if (!graph_outputs_only || b.name.starts_with("output.")) out.push_back(&b);
    return out;
  };
  if (auto m = compare("input", inputs, pointers(application.inputs, false))) return m;
  if (auto m = compare("weight", weights, pointers(application.weights, false))) return m;
  return compare("output", outputs, pointers(application.outputs, true));
}

}  // namespace korvel::run
