#pragma once
// Diagnostic runs: a package built with operator checkpoints halts every
// tile after each graph operation; a poll callback of the "run" call reads
// a bounded sample of the operation's results from tile memory, compares it
// with the host reference and resumes the tiles.
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu-driver/device.h"
#include "ipu-package/application.h"
#include "korvel/diagnostic/error.h"
#include "korvel/diagnostic/host_tensor.h"
#include "korvel/diagnostic/inputs.h"
#include "support/error.h"
#include "zaz-ozazoda/package/diagnostic.h"

namespace zaz_ozazoda::graph {
class ComputeGraph;
}
namespace zaz_ozazoda::package {
struct CompiledPackage;
}

namespace korvel::diagnostic {

using zaz_ozazoda::package::DiagnosticCheckpoint;

inline constexpr std::uint64_t kDefaultSampleLimit = 256;
// Written over a stopped supervisor's breakpoint so that it runs on.
inline constexpr std::uint32_t kResumeWord = 0x19E00000;

// ⌊i × total / parts⌋ without overflowing the product; `parts` is nonzero
// and the result fits 64 bits.
constexpr std::uint64_t spread_index(std::uint64_t i, std::uint64_t total, std::uint64_t parts) {
  __extension__ typedef unsigned __int128 Wide;
  return static_cast<std::uint64_t>(static_cast<Wide>(i) * total / parts);
}

// The ascending logical indices sampled from `n` elements: `limit` evenly
// spread ones (the first and the last among them), or all of them.
std::vector<std::uint64_t> sample_indices(std::uint64_t n, std::uint64_t limit);

// How the samples of a checkpoint are taken and judged.
struct SampleCheck {
  std::uint64_t sample_limit = kDefaultSampleLimit;
  float atol = 0;
  float rtol = 0;
};

// What the polling rounds of one run carry.
struct CheckpointProgress {
  std::uint64_t counter = 0;  // checkpoints serviced; the index of the next one
  bool resumed = false;       // tile 0 may still report the last serviced checkpoint
};

// One result tensor of a checkpoint sampled and compared: (samples, largest error).
struct TensorSamples {
  std::uint64_t samples = 0;
  float largest = 0;
};
std::expected<TensorSamples, DiagnosticError> check_tensor_samples(ipu_driver::Device& device,
                                                                  const DiagnosticTensor& tensor,
                                                                  const HostTensor& reference,
                                                                  std::uint32_t operation, const SampleCheck& check);

// One polling round: services the next checkpoint once every tile of the
// application has halted at its breakpoint, printing its record and resuming
// the tiles; otherwise does nothing.
std::expected<void, DiagnosticError> service_checkpoint(CheckpointProgress& progress, ipu_driver::Device& device,
                                                        const ipu_package::Application& application,
                                                        std::span<const DiagnosticCheckpoint> checkpoints,
                                                        const ValueMap& reference, const SampleCheck& check);

// Replaces the word at each stopped supervisor's program counter with the
// resume word and clears its exception, tile by tile.
std::expected<void, ipu_driver::DriverError> resume_supervisors(ipu_driver::Device& device,
                                                                std::span<const std::uint16_t> tiles);

// The whole diagnostic run on a loaded device: the host reference, the
// "initialize" and "run" calls with the checkpoints serviced while "run"
// waits, the completion check and the final record
// "diagnosticCheckpoints={} sampleLimit={} numericalTest=PASS".
std::expected<void, support::ErrorChain> run(const std::shared_ptr<ipu_driver::Device>& device,
                                             const zaz_ozazoda::graph::ComputeGraph& graph,
                                             const ipu_package::Application& application,
                                             const zaz_ozazoda::package::CompiledPackage& package,
                                             std::uint64_t sample_limit, std::chrono::seconds timeout, float atol,
                                             float rtol);

}  // namespace korvel::diagnostic
