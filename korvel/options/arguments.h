/*
 * Holds everything the command line can set, along with the tables that tie each enumeration value
 * to the word typed for it and to its help text. Arguments starts out with the values that apply
 * when options are absent; parse_command_line binds the options to its fields, shows those
 * starting values as defaults in the help and returns the filled record. The tables are read in
 * two ways: the parser searches them by name, while value_name indexes them by the enumerator's
 * number.
 */
#pragma once
// The options record of `korvel`: one field per command-line option, in the
// order the help lists them, and the value enumerations of the options.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/options/value_name.h"
#include "korvel/vit/options.h"
#include "zaz-ozazoda/compile/config.h"

namespace korvel::options {

// Ordered: start-up compares workload numbers.
enum class Workload : std::uint8_t {
  // The number doubles as the index into kWorkloadNames, so a new workload must go in at the same
  // position in both.
  Diagnostic,
  GemmSmoke,
  BatchedGemmSmoke,
  MlpSmoke,
  AttentionSmoke,
  GemmBenchmark,
  SiglipMlpBenchmark,
  SiglipVitBenchmark,
  SiglipAttentionBenchmark,
  ExchangeStress,
};

// value_name reads the entry at the enumerator's number without looking at the stored value, so
// the entries must keep the enum's order and leave no enumerator out.
inline constexpr std::array<ValueName<Workload>, 10> kWorkloadNames{{
    {Workload::Diagnostic, "diagnostic", "Load the minimal runtime and report tile completion diagnostics"},
    {Workload::GemmSmoke, "gemm-smoke", "Numerically verify one blocked F16 GEMM"},
    {Workload::BatchedGemmSmoke, "batched-gemm-smoke", "Numerically verify an F16 GEMM with batched activations"},
    {Workload::MlpSmoke, "mlp-smoke", "Numerically verify GEMM-GeLU-GEMM-GeLU with Gaussian data"},
    {Workload::AttentionSmoke, "attention-smoke", "Numerically verify exact non-causal FP16 FlashAttention"},
    {Workload::GemmBenchmark, "gemm-benchmark", "Profile one compute-dense F16 GEMM"},
    {Workload::SiglipMlpBenchmark, "siglip-mlp-benchmark",
     "Profile the canonical batched SigLIP Dense-GeLU-Dense workload"},
    {Workload::SiglipVitBenchmark, "siglip-vit-benchmark", "One So400m/14 encoder layer, image embedding and MAP pooling"},
    {Workload::SiglipAttentionBenchmark, "siglip-attention-benchmark",
     "Profile SigLIP self-attention (16 heads, 729 tokens, width 72)"},
    {Workload::ExchangeStress, "exchange-stress", "Run reproducible randomized small-group tile exchanges"},
}};

// Reordering these means reordering kExchangeStressPatternNames, which is indexed by their
// numbers.
enum class ExchangeStressPattern : std::uint8_t { Base, Delta, Random, Overlap, Loopback, Wide };

// The second member is the word the user types, matched exactly and with its case; the third
// becomes that value's line in the help.
inline constexpr std::array<ValueName<ExchangeStressPattern>, 6> kExchangeStressPatternNames{{
    {ExchangeStressPattern::Base, "base", "Repeat source-base relocation across ordinary, paired and loopback rows"},
    {ExchangeStressPattern::Delta, "delta", "Inspect exchange address deltas around a contiguous transfer"},
    {ExchangeStressPattern::Random, "random", "Random small-group transfers, including repeated and chained payloads"},
    {ExchangeStressPattern::Overlap, "overlap", "Controlled full-duplex cases with one tile sending and receiving"},
    {ExchangeStressPattern::Loopback, "loopback",
     "Multicast to the source itself and remote tiles in separate SRAM banks"},
    {ExchangeStressPattern::Wide, "wide", "Paired 64-bit sends across the standard/interleaved SRAM bank matrix"},
}};

enum class AttentionMode : std::uint8_t { Auto, Flash, Materialized };

// With no help text in the table, enumeration_help prints the short form "[possible values: auto,
// flash, materialized]". A single non-empty text would switch the option to one line per value.
inline constexpr std::array<ValueName<AttentionMode>, 3> kAttentionModeNames{{
    {AttentionMode::Auto, "auto", ""},
    {AttentionMode::Flash, "flash", ""},
    {AttentionMode::Materialized, "materialized", ""},
}};

enum class AttentionProductMode : std::uint8_t { Auto, SharedRows, QkOnly, PvOnly, Independent };

// Kept in the enum's order like the tables above, and listed in the short form because it has no
// help texts.
inline constexpr std::array<ValueName<AttentionProductMode>, 5> kAttentionProductModeNames{{
    {AttentionProductMode::Auto, "auto", ""},
    {AttentionProductMode::SharedRows, "shared-rows", ""},
    {AttentionProductMode::QkOnly, "qk-only", ""},
    {AttentionProductMode::PvOnly, "pv-only", ""},
    {AttentionProductMode::Independent, "independent", ""},
}};

// The value name of an enumeration value.
std::string_view value_name(Workload v);
std::string_view value_name(ExchangeStressPattern v);
std::string_view value_name(AttentionMode v);
std::string_view value_name(AttentionProductMode v);

// The defaults that start-up compares values with.
inline constexpr std::uint32_t kDefaultMlpBatch = 4;
inline constexpr std::uint32_t kDefaultMlpTokens = 729;
inline constexpr std::uint32_t kDefaultMlpDim = 1152;
inline constexpr std::uint32_t kDefaultMlpBlocks = 1;
inline constexpr std::uint32_t kDefaultBenchmarkRows = 131072;
inline constexpr std::uint32_t kDefaultBenchmarkInner = 64;
inline constexpr std::uint32_t kDefaultBenchmarkColumns = 64;
inline constexpr std::uint32_t kDefaultAttentionBatch = 1;
inline constexpr std::uint32_t kDefaultAttentionHeads = 16;
inline constexpr std::uint32_t kDefaultAttentionBlocks = 1;
inline constexpr std::uint32_t kDefaultExchangeCases = 128;

// An optional field stays empty when its option is not given, while a plain field keeps its
// initialiser. For a plain field the record cannot tell an omitted option from one given with its
// default value.
struct Arguments {
  std::filesystem::path configuration;
  // Required, though the environment variable IPU_SDK_DIR can supply it in place of --sdk.
  std::filesystem::path sdk;
  std::optional<std::filesystem::path> bootloader;
  std::string device = "/dev/ipu0";
  std::optional<std::filesystem::path> device_lock;
  std::filesystem::path package = "/tmp/mirradine.ipuexe";
  bool reuse_package = false;
  bool diagnostic_run = false;
  bool reference_run = false;
  bool reference_fp32 = false;
  std::optional<std::filesystem::path> reference_fixture;
  std::optional<std::filesystem::path> reference_calibration;
  std::optional<std::filesystem::path> save_reference_inputs;
  // At least 1, since the parser refuses 0.
  std::uint32_t reference_inferences = 1;
  std::uint64_t diagnostic_samples = 256;
  float diagnostic_atol = 0.03f;
  float diagnostic_rtol = 0.03f;
  std::optional<std::filesystem::path> profile_output;
  bool no_profile = false;
  bool exchange_diagnostics = false;
  std::optional<std::uint32_t> exchange_diagnostic_case;
  std::optional<std::uint64_t> exchange_replay_phase;
  std::optional<std::filesystem::path> replay_exchange_schedule;
  bool exchange_replay_balance_streams = false;
  std::uint64_t exchange_replay_samples = 8192;
  // Filled after parsing from the comma-separated lists, in the order given and with duplicates
  // kept.
  std::vector<std::uint16_t> exchange_replay_tiles;
  std::optional<std::uint64_t> exchange_replay_transfer_limit;
  std::uint64_t exchange_replay_first_transfer = 0;
  bool inspect_exchanges = false;
  std::optional<std::filesystem::path> memory_profile_directory;
  std::optional<std::filesystem::path> export_exchange_schedule;
  std::optional<std::filesystem::path> benchmark_expansion;
  bool benchmark_expansion_uncached = false;
  std::optional<std::filesystem::path> capture_exchange_schedule;
  std::optional<std::uint32_t> inspect_exchange_tile;
  bool stream_conversions = false;
  bool materialize_conversions = false;
  std::optional<std::uint64_t> tile_memory_budget_kib;
  std::optional<std::uint64_t> exchange_table_budget_kib;
  std::optional<std::uint64_t> exchange_transfer_limit_per_tile;
  std::optional<std::uint64_t> operator_candidate_limit;
  std::uint64_t optimization_steps = 8;
  std::optional<std::filesystem::path> load_search_state;
  std::optional<std::filesystem::path> save_search_state;
  bool capacity_baseline = false;
  std::optional<std::uint32_t> exchange_stream_words;  // nonzero when present
  // One entry for each --gemm-plan-constraint, in command-line order; repeating the option adds to
  // the list.
  std::vector<zaz_ozazoda::compile::config::GemmPlanConstraint> gemm_plan_constraint;
  std::optional<std::filesystem::path> tile_mapping;
  // parse_command_line overwrites this with the tile count of Topology::d600() before it declares
  // the options, so that count is the default in effect and in the help.
  std::uint32_t tiles = 1472;
  std::optional<std::filesystem::path> runtime_source;
  std::uint64_t timeout_seconds = 10;
  Workload workload = Workload::Diagnostic;
  // Sharing the constant with the start-up comparisons keeps both in step; a literal here could
  // drift away from what they treat as the default.
  std::uint32_t mlp_batch = kDefaultMlpBatch;
  vit::Options vit;
  std::uint32_t mlp_tokens = kDefaultMlpTokens;
  std::uint32_t mlp_dim = kDefaultMlpDim;
  std::uint32_t attention_batch = kDefaultAttentionBatch;
  std::uint32_t attention_blocks = kDefaultAttentionBlocks;
  AttentionMode attention_strategy = AttentionMode::Auto;
  AttentionProductMode attention_products = AttentionProductMode::Auto;
  // The parser limits this and the PV scale to -16..=15, while fp8_scale further down admits the
  // whole 8-bit range.
  std::optional<std::int8_t> attention_qk_fp8_scale;
  std::optional<std::int8_t> attention_pv_fp8_scale;
  // Kept as text rather than as an enumeration; the parser lets only auto, native and packed
  // through.
  std::string gemm_output_packing = "auto";
  std::uint64_t max_parallel_reductions = 3;
  bool fuse_qkv = false;
  std::optional<std::int8_t> fp8_scale;
  std::uint32_t attention_heads = kDefaultAttentionHeads;
  std::optional<std::uint32_t> mlp_hidden_dim;
  std::uint32_t mlp_blocks = kDefaultMlpBlocks;
  std::uint32_t benchmark_rows = kDefaultBenchmarkRows;
  std::uint32_t benchmark_inner = kDefaultBenchmarkInner;
  std::uint32_t benchmark_columns = kDefaultBenchmarkColumns;
  std::uint64_t clock_hz = 1'500'000'000;
  // Written in hexadecimal here, but the option takes decimal digits only and the help shows the
  // default in decimal.
  std::uint64_t exchange_seed = 0x4950553231000001;
  ExchangeStressPattern exchange_pattern = ExchangeStressPattern::Random;
  std::uint32_t exchange_cases = kDefaultExchangeCases;
  std::uint32_t exchange_wide_first_case = 0;
  std::uint32_t exchange_max_words = 256;
  std::uint32_t exchange_max_transfers = 8;
  std::uint32_t exchange_compute_delay = 2048;
  bool exchange_skip_validation = false;
  // Both bits set keep both members of each receiver pair. The option admits any 8-bit value, and
  // wide::validate refuses those above 3.
  std::uint8_t exchange_wide_receiver_mask = 3;
  bool exchange_wide_explicit_config = false;
  bool exchange_wide_all_active = false;
  std::uint16_t exchange_wide_pairs = 1;
  std::uint16_t exchange_wide_source = 0;
  // wide::validate wants an even tile here. With the default source 0 and its partner 1, tile 2 is
  // the first one free for receivers.
  std::uint16_t exchange_wide_first_destination = 2;
};

}  // namespace korvel::options
