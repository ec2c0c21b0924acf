#pragma once
// What a run needs and can be checked without compiling, checked before the
// first compile step: a compile of the default shapes takes minutes, and an
// input found wrong after it throws that work away.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipu-package/application.h"
#include "korvel/options/arguments.h"
#include "korvel/run/startup.h"
#include "support/error.h"
#include "zaz-ozazoda/graph/compute_graph.h"

namespace korvel::run {

// Whether the run loads the device (and so reads the configuration and the
// bootloader), and whether it runs the SDK's tools.
bool loads_device(const options::Arguments& args);
bool runs_sdk_tools(const options::Arguments& args);

// The inputs the run will read, in this order: the configuration file (its
// format included) when the run loads the device; the SDK tools when it
// compiles; the bootloader when it loads; the runtime source and the tile
// count when it compiles; the files named by options; the package to reuse. The first failure names the option
// or file and why. The configuration and bootloader keep their read
// context ("read {}").
std::expected<void, support::ErrorChain> check_inputs(const options::Arguments& args, const Derived& derived);

// The paths the run will write, each checked where it will be written: a
// file's directory must exist unless the run creates it, and the directory
// that will hold the file or its created directories must be one this
// process can write. The first failure names the option (or the environment
// variable) and the path. Nothing is created.
std::expected<void, support::ErrorChain> check_outputs(const options::Arguments& args);

// Creates the package's parent directory and its missing ancestors (none
// with --reuse-package) and gives the directories it created, outermost
// first, so that a run that writes nothing there can remove them again.
// Fails with "create {}" over the system error, leaving nothing created.
std::expected<std::vector<std::filesystem::path>, support::ErrorChain> make_package_directory(
    const options::Arguments& args);

// The first difference between what the workload's graph writes and reads
// and the bindings of a package built elsewhere: input, weight and output
// names in order, then shapes. Outputs the compiler adds (the completion
// word, cycle samples) are not the graph's and are not compared.
std::optional<std::string> package_mismatch(const zaz_ozazoda::graph::ComputeGraph& graph,
                                            const ipu_package::Application& application);

}  // namespace korvel::run
