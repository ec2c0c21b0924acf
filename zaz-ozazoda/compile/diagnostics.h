#pragma once
// What a compiled package tells the host about the final program besides the
// application: where its inputs, outputs and (in diagnostic builds) every
// operation's results lie, and the precisions the host reference reproduces.
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/package/build_error.h"
#include "zaz-ozazoda/package/diagnostic.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace zaz_ozazoda::low {
struct LowProgram;
}
namespace zaz_ozazoda::place {
struct Placement;
}

namespace zaz_ozazoda::compile {

struct PackageDiagnostics {
  std::vector<package::DiagnosticTensor> inputs;   // per program input, named after it
  std::vector<package::DiagnosticTensor> outputs;  // per yielded value, "output.{position}"
  std::vector<package::DiagnosticCheckpoint> checkpoints;  // one per checkpoint stop of the program
  std::map<graph::ValueId, tensor::Precision> value_precisions;  // of each origin's first mid-level value
  package::MultiplyPrecisions multiply_precisions;
};

// The topology of a program of `tile_count` tiles: logical tile t on the
// D600's physical tile for t. Fails for no tiles or more than the D600 has.
std::expected<ipu_target::Topology, package::PackageBuildError> program_topology(std::uint16_t tile_count);

// Describes the final program. With `checkpoints`, the k-th checkpoint is the
// one the device stops at k-th, with that stop's breakpoint; an operation
// whose results have no placed shard is recorded only when the device stops
// after it. Fails `Invalid` when the stops and the recorded operations do not
// pair up. Nothing partial is returned.
std::expected<PackageDiagnostics, package::PackageBuildError> describe_package(const low::LowProgram& program,
                                                                               const place::Placement& placement,
                                                                               bool checkpoints);

}  // namespace zaz_ozazoda::compile
