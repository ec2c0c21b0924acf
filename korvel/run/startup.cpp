/*
 * Start-up decisions taken from the parsed arguments: which option combinations are refused, which
 * values are filled in, and which road the run takes. check_options has to pass before derive is
 * called, since derive narrows the tile count and multiplies the MLP width without checking for
 * overflow itself.
 */
#include "korvel/run/startup.h"

#include "korvel/exchange_stress/wide.h"
#include "korvel/run/preflight.h"

#include <limits>
#include <system_error>

namespace korvel::run {

using options::Arguments;
using options::Workload;

// The attention smoke counts as a benchmark here, which lets it take --profile-output and
// --no-profile.
bool is_benchmark(Workload w) {
  return w == Workload::AttentionSmoke || w == Workload::GemmBenchmark || w == Workload::SiglipMlpBenchmark ||
         w == Workload::SiglipVitBenchmark || w == Workload::SiglipAttentionBenchmark;
}

namespace {

bool is_computational(Workload w) { return w != Workload::Diagnostic && w != Workload::ExchangeStress; }

// The attention smoke is computational but not in this list, so it may be combined with
// --reuse-package.
bool needs_logical_storage(Workload w) {
  return w == Workload::GemmSmoke || w == Workload::BatchedGemmSmoke || w == Workload::MlpSmoke ||
         w == Workload::GemmBenchmark || w == Workload::SiglipMlpBenchmark || w == Workload::SiglipVitBenchmark ||
         w == Workload::SiglipAttentionBenchmark;
}

// The hidden width comes from --mlp-dim unless given or canonical.
bool hidden_width_is_derived(const Arguments& a) {
  // True just when derive multiplies mlp_dim by 4, so the overflow check applies to that case
  // alone. The two conditions must stay in step with derive's branches.
  return !a.mlp_hidden_dim && a.mlp_dim != options::kDefaultMlpDim;
}

}  // namespace

std::expected<void, support::ErrorChain> create_package_directory(const Arguments& args) {
  auto created = make_package_directory(args);
  if (!created) return std::unexpected(std::move(created.error()));
  return {};
}

// The first failing check decides the message, so the order is visible to the user when several
// options are wrong. Later checks also rely on earlier ones, as the zero test of batch times heads
// does on the overflow test.
std::expected<void, RunError> check_options(const Arguments& a) {
  using enum OptionCheck;
  const auto refuse = [](OptionCheck c) { return std::unexpected(RunError::Refused{c}); };
  const Workload w = a.workload;
  if (a.reference_run && !is_computational(w)) return refuse(ReferenceRunWorkload);
  // Narrower than the check above: an exchange-stress workload passes here, though it can't take a
  // reference run.
  if (a.diagnostic_run && w == Workload::Diagnostic) return refuse(DiagnosticRunWorkload);
  if (a.diagnostic_run && a.diagnostic_samples == 0) return refuse(DiagnosticSamples);
  if (a.exchange_replay_phase && a.exchange_replay_samples == 0) return refuse(ExchangeReplaySamples);
  if (a.profile_output && a.diagnostic_run) return refuse(DiagnosticRunProfile);
  if ((a.profile_output || a.no_profile) && !is_benchmark(w)) return refuse(ProfileWorkload);
  if (a.exchange_diagnostic_case && w != Workload::ExchangeStress) return refuse(ExchangeDiagnosticCase);
  // Options are compared with their defaults, so passing a default value explicitly goes unnoticed
  // for another workload. The hidden width is an optional, and any given value is refused.
  if (w != Workload::SiglipMlpBenchmark &&
      (a.mlp_batch != options::kDefaultMlpBatch || a.mlp_tokens != options::kDefaultMlpTokens ||
       a.mlp_dim != options::kDefaultMlpDim || a.mlp_hidden_dim || a.mlp_blocks != options::kDefaultMlpBlocks))
    return refuse(MlpShapeOptions);
  if (a.reuse_package && needs_logical_storage(w)) return refuse(ReusedNumericalPackage);
  if (w != Workload::GemmBenchmark &&
      (a.benchmark_rows != options::kDefaultBenchmarkRows || a.benchmark_inner != options::kDefaultBenchmarkInner ||
       a.benchmark_columns != options::kDefaultBenchmarkColumns))
    return refuse(BenchmarkShapeOptions);
  if (w != Workload::SiglipAttentionBenchmark &&
      (a.attention_batch != options::kDefaultAttentionBatch || a.attention_heads != options::kDefaultAttentionHeads ||
       a.attention_blocks != options::kDefaultAttentionBlocks))
    return refuse(AttentionShapeOptions);
  if (a.tiles > std::numeric_limits<std::uint16_t>::max()) return refuse(TileCount);
  // Multiplied in 64 bits: 65536 batches of 65536 heads make 2^32, which is refused as overflow.
  // In 32 bits the product would wrap to 0 and be reported as a zero option.
  const std::uint64_t batch_heads = std::uint64_t{a.attention_batch} * a.attention_heads;
  if (batch_heads > std::numeric_limits<std::uint32_t>::max()) return refuse(AttentionHeadCount);
  if (a.attention_blocks == 0) return refuse(AttentionBlocks);
  if (batch_heads == 0) return refuse(AttentionBatchHeads);
  // Four times 2^30 is 2^32, one more than 32 bits hold; 2^30 - 1 still fits, as 4294967292.
  if (hidden_width_is_derived(a) && a.mlp_dim >= (std::uint32_t{1} << 30)) return refuse(MlpDimension);
  // The scale quantizes GEMMs and the graph's inputs; the smoke's inputs are
  // fixed F16, which its check writes, and it has no GEMM.
  if (a.fp8_scale && w == Workload::AttentionSmoke) return refuse(AttentionSmokeFp8Scale);
  if (w == Workload::ExchangeStress && a.exchange_pattern == options::ExchangeStressPattern::Wide) {
    const std::uint32_t matrix = exchange_stress::wide::kMatrixCases;
    const std::uint32_t first = a.exchange_wide_first_case;
    const bool default_count = a.exchange_cases == options::kDefaultExchangeCases;
    // The default count stands for "run up to the end" and isn't compared with the range. Since
    // first >= matrix is tested first, matrix - first can't wrap. With 16 cases and first case 10,
    // a non-default count must be in 1..6.
    if (first >= matrix || (!default_count && (a.exchange_cases == 0 || a.exchange_cases > matrix - first)))
      return std::unexpected(RunError::WideCases{first, a.exchange_cases, matrix});
  }
  return {};
}

Derived derive(const Arguments& a, const std::filesystem::path& default_runtime_source) {
  KORVEL_INVARIANT(a.tiles <= std::numeric_limits<std::uint16_t>::max(), "tile count {} passed the checks", a.tiles);
  Derived d;
  d.tile_count = static_cast<std::uint16_t>(a.tiles);
  // An explicit width wins, even with the default model width. The default model width takes the
  // fixed 4304; another one is multiplied, so a non-default 768 gives 3072.
  if (a.mlp_hidden_dim) d.mlp_hidden_dim = *a.mlp_hidden_dim;
  else if (a.mlp_dim == options::kDefaultMlpDim) d.mlp_hidden_dim = 4304;
  else d.mlp_hidden_dim = a.mlp_dim * 4;
  d.runtime_source = a.runtime_source ? *a.runtime_source : default_runtime_source;
  d.bootloader = a.bootloader ? *a.bootloader : a.sdk / "bin/ipu/tile_bootloader_cc_ipu21.elf";
  return d;
}

Road choose_road(const Arguments& a) {
  // Tested before the replay option, so an exchange-stress workload takes its own road even when a
  // schedule to replay is given.
  if (a.workload == Workload::ExchangeStress) return Road::ExchangeStress;
  if (a.replay_exchange_schedule) return Road::ScheduleReplay;
  return Road::Compiled;
}

}  // namespace korvel::run
