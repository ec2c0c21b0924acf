/*
 * Turns the argument list into an Arguments record, or into an exit status with the text to print.
 * parse_command_line sets the defaults, has describe declare the options on a CLI11 app through
 * Description, and runs the parser, whose callbacks write straight into the record. Workload,
 * replay tiles and plan constraints are gathered as strings and converted once parsing has
 * succeeded, relying on validators that made the same checks. Defaults must be in place before
 * describe, which copies them into the help, and the relations between options come last because
 * they look options up by name.
 */
#include "korvel/options/command_line.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu-target/ipu21/topology.h"
#include "korvel/options/gemm_plan_constraint.h"

namespace korvel::options {

// The enumerator's number is the table index and is not checked, so this and the three overloads
// below depend on the tables keeping the order of their enums.
std::string_view value_name(Workload v) { return kWorkloadNames[static_cast<std::size_t>(v)].name; }
std::string_view value_name(ExchangeStressPattern v) {
  return kExchangeStressPatternNames[static_cast<std::size_t>(v)].name;
}
std::string_view value_name(AttentionMode v) { return kAttentionModeNames[static_cast<std::size_t>(v)].name; }
std::string_view value_name(AttentionProductMode v) {
  return kAttentionProductModeNames[static_cast<std::size_t>(v)].name;
}

namespace {

// Makes the placeholder shown after an option: --mlp-dim gives MLP_DIM. The first two characters
// are cut off without a look at them, so the name must begin with its two dashes.
std::string upper_identifier(std::string_view long_name) {
  std::string out;
  // toupper is defined only for EOF and values that fit an unsigned char, hence the inner cast
  // where plain char is signed.
  for (char c : long_name.substr(2)) out += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Decimal text within [min, max], rewritten to its plain form so that the
// parser's own conversion (which would also read "0x10" or "010" as hex and
// octal, and wrap "-1" into an unsigned field) only ever sees plain digits.
CLI::Validator decimal(std::int64_t min, std::uint64_t max) {
  // CLI11 reads an empty return as acceptance and any other string as the error text. The
  // rewritten text reaches the conversion only when the validator is attached with transform,
  // because check runs it on a copy.
  return CLI::Validator(
      [min, max](std::string& text) -> std::string {
        std::string_view digits = text;
        bool negative = false;
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
          negative = digits.front() == '-';
          digits.remove_prefix(1);
        }
        // With a minimum of 0 or more, a minus sign is refused outright, so an unsigned field
        // rejects even -0, while a signed one reads it as 0.
        if (negative && min >= 0) return fmt::format("invalid digit found in string '{}'", text);
        // For a negative number the limit is the magnitude of min. Adding 1 before negating avoids
        // overflow at the lowest 64-bit value; for min = -16 it gives 15 + 1 = 16.
        const std::uint64_t limit = negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : max;
        auto value = parse_decimal(digits, limit);
        if (!value) {
          // Too large a magnitude is reported as a range error, and every other failure as a fault
          // in the digits themselves.
          if (value.error().kind == GemmPlanConstraintError::Integer::Kind::TooLarge)
            return fmt::format("{} is not in {}..={}", text, min, max);
          return fmt::format("{} '{}'", GemmPlanConstraintError(value.error()).message(), text);
        }
        if (negative) {
          text = *value == 0 ? "0" : fmt::format("-{}", *value);
        } else {
          // This catches values below a positive minimum, such as 0 where min is 1. Capping at the
          // largest signed value first keeps a huge unsigned number from turning negative in the
          // cast and being refused.
          if (static_cast<std::int64_t>(std::min<std::uint64_t>(*value, std::numeric_limits<std::int64_t>::max())) <
              min)
            return fmt::format("{} is not in {}..={}", text, min, max);
          // The sign and any leading zeros are gone from here on: +5 is passed on as 5.
          text = fmt::format("{}", *value);
        }
        return {};
      },
      "", "DECIMAL");
}

// Keeps empty items: "1,,3" gives "1", "" and "3", and an empty text gives one empty item. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_list(std::string_view text) {
  std::vector<std::string_view> items;
  for (;;) {
    const auto at = text.find(',');
    items.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return items;
    text.remove_prefix(at + 1);
  }
}

// The range of T itself, so std::int8_t gives -128..=127. The minimum travels as a signed and the
// maximum as an unsigned 64-bit number, which together cover both kinds of integer type up to 64
// bits.
template <class T>
CLI::Validator decimal_of() {
  return decimal(static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                 static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
}

template <class E, std::size_t N>
std::string possible_values(const std::array<ValueName<E>, N>& names) {
  std::string out;
  for (const auto& n : names) out += fmt::format("{}{}", out.empty() ? "" : ", ", n.name);
  return out;
}

// The whole word must match, case included, so "Auto" is refused where the table has "auto". The
// lambda keeps its own copy of the table and does not depend on the argument's lifetime.
template <class E, std::size_t N>
CLI::Validator one_of(const std::array<ValueName<E>, N>& names) {
  return CLI::Validator(
      [names](std::string& text) -> std::string {
        for (const auto& n : names)
          if (n.name == text) return {};
        return fmt::format("invalid value '{}' [possible values: {}]", text, possible_values(names));
      },
      "", "ONE_OF");
}

// Meant for text that one_of has already accepted against the same table, so that the search finds
// its entry.
template <class E, std::size_t N>
E enum_value(const std::array<ValueName<E>, N>& names, const std::string& text) {
  for (const auto& n : names)
    if (n.name == text) return n.value;
  return names.front().value;  // the validator admitted only listed names
}

// The help text of an enumeration option: its own text, then each value.
template <class E, std::size_t N>
std::string enumeration_help(std::string_view help, const std::array<ValueName<E>, N>& names) {
  std::string out(help);
  // One value with a help text is enough for the long form; values without one then appear there
  // by name alone.
  bool any_help = std::any_of(names.begin(), names.end(), [](const auto& n) { return !n.help.empty(); });
  if (!any_help) return fmt::format("{}{}[possible values: {}]", out, out.empty() ? "" : " ", possible_values(names));
  out += "\nPossible values:";
  for (const auto& n : names) out += n.help.empty() ? fmt::format("\n- {}", n.name) : fmt::format("\n- {}: {}", n.name, n.help);
  return out;
}

// Declares the options in help order and fills `Arguments` as they parse.
class Description {
 public:
  // The registered callbacks keep references to the fields handed to the methods below, so the
  // Arguments object must stay where it is until parsing has ended.
  Description(CLI::App& app, Arguments& args) : app_(app), args_(args) {}

  // A flag takes no value, so it gets neither a placeholder nor a default text; given twice, it is
  // an error like the other single options.
  CLI::Option* flag(std::string_view name, bool& field, std::string_view help = {}) {
    auto* o = app_.add_flag(std::string(name), field, std::string(help));
    return single(o);
  }

  template <class T>
  CLI::Option* number(std::string_view name, T& field, std::string_view help = {}) {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    // Parsed in 64 bits and then narrowed. The cast loses nothing because the transform below has
    // already held the text to the range of T.
    auto* o = app_.add_option_function<Wide>(std::string(name), [&field](const Wide& v) { field = static_cast<T>(v); },
                                             std::string(help));
    // default_str only supplies the text for the help. It is taken from the field now, so the
    // field must hold its default before the option is declared.
    o->transform(decimal_of<T>())->default_str(fmt::format("{}", field));
    return named(single(o), name);
  }

  template <class T>
  CLI::Option* optional_number(std::string_view name, std::optional<T>& field, std::string_view help = {},
                               std::optional<CLI::Validator> range = std::nullopt) {
    using Wide = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    // The callback runs only when the option was given, which is what leaves the field empty
    // otherwise.
    auto* o = app_.add_option_function<Wide>(std::string(name), [&field](const Wide& v) { field = static_cast<T>(v); },
                                             std::string(help));
    // A caller's own range replaces the one of T instead of adding to it, so it must lie within T
    // or the cast above would cut the value.
    o->transform(range ? *range : decimal_of<T>());
    return named(single(o), name);
  }

  // Goes through CLI11's own floating-point conversion; the decimal validator is for integers
  // only.
  CLI::Option* real(std::string_view name, float& field, std::string_view help = {}) {
    auto* o = app_.add_option(std::string(name), field, std::string(help));
    o->default_str(fmt::format("{}", field));
    return named(single(o), name);
  }

  CLI::Option* text(std::string_view name, std::string& field, std::string_view help = {}) {
    auto* o = app_.add_option(std::string(name), field, std::string(help));
    o->default_str(field);
    return named(single(o), name);
  }

  CLI::Option* path(std::string_view name, std::filesystem::path& field, std::string_view help = {}) {
    auto* o = app_.add_option_function<std::string>(
        std::string(name), [&field](const std::string& v) { field = v; }, std::string(help));
    // A path without a default, such as the SDK's, shows none in the help.
    if (!field.empty()) o->default_str(field.string());
    return named(single(o), name);
  }

  CLI::Option* optional_path(std::string_view name, std::optional<std::filesystem::path>& field,
                             std::string_view help = {}) {
    auto* o = app_.add_option_function<std::string>(
        std::string(name), [&field](const std::string& v) { field = v; }, std::string(help));
    return named(single(o), name);
  }

  // The validator runs before the callback, so enum_value is handed listed names only. The
  // default's name is found by the field's number, which needs the table in enum order.
  template <class E, std::size_t N>
  CLI::Option* enumeration(std::string_view name, E& field, const std::array<ValueName<E>, N>& names,
                           std::string_view help = {}) {
    auto* o = app_.add_option_function<std::string>(
        std::string(name), [&field, names](const std::string& v) { field = enum_value(names, v); },
        enumeration_help(help, names));
    o->check(one_of(names))->default_str(std::string(names[static_cast<std::size_t>(field)].name));
    return named(single(o), name);
  }

  // get_option throws for a name that was never declared, so a misspelt entry in the tables of
  // relate_options fails at each start, whatever the arguments are.
  CLI::Option* get(std::string_view name) { return app_.get_option(std::string(name)); }

 private:
  // Giving the option twice is an error instead of the last value winning. The two list options
  // are declared on the app directly and so do not get this policy.
  static CLI::Option* single(CLI::Option* o) { return o->multi_option_policy(CLI::MultiOptionPolicy::Throw); }
  static CLI::Option* named(CLI::Option* o, std::string_view name) {
    return o->type_name(upper_identifier(name));
  }

  CLI::App& app_;
  Arguments& args_;
};

// Each group below declares its options in help order; `describe` calls
// them in turn, so the help lists them as before.

// Where the configuration, the SDK, the device and the package are.
void describe_device(CLI::App& app, Description& d, Arguments& a) {
  // A name without dashes makes this a positional argument. It is declared directly on the app
  // because Description would cut the first two letters from its name to form the placeholder.
  app.add_option_function<std::string>(
         "configuration", [&a](const std::string& v) { a.configuration = v; },
         "Captured DUDIZU1 device configuration")
      ->required()
      ->type_name("CONFIGURATION");
  // If --sdk is absent, CLI11 reads IPU_SDK_DIR, and a value found there satisfies the
  // requirement.
  d.path("--sdk", a.sdk)->envname("IPU_SDK_DIR")->required();
  d.optional_path("--bootloader", a.bootloader);
  d.text("--device", a.device);
  d.optional_path("--device-lock", a.device_lock,
                  "Serialize hardware access after compilation using this advisory lock");
  d.path("--package", a.package);
  d.flag("--reuse-package", a.reuse_package, "Load an existing --package without rebuilding it");
}

// The reference, diagnostic and profiling roads on a compiled workload.
void describe_checks(Description& d, Arguments& a) {
  d.flag("--diagnostic-run", a.diagnostic_run,
         "Stop after each semantic operator, sample its optimized device tensor, and compare it with a host "
         "reference before resuming");
  d.flag("--reference-run", a.reference_run,
         "Validate final outputs with Gaussian inputs and a host reference, retaining the normal optimized schedule "
         "instead of inserting operator checkpoints");
  d.flag("--reference-fp32", a.reference_fp32, "Compare with unquantized FP32 inputs, weights and intermediate results");
  d.optional_path("--reference-fixture", a.reference_fixture,
                  "Load named logical tensors and independent expected outputs from a fixture manifest");
  d.optional_path("--reference-calibration", a.reference_calibration,
                  "Fixed shared-operand scales written by the fixture calibration script");
  d.optional_path("--save-reference-inputs", a.save_reference_inputs,
                  "Save packed weights, input and validated output for resident inference replay");
  // The added transform joins the one that number attached, and both must accept the text. The
  // range starting at 1 refuses 0, and the plain digits either one leaves behind are valid input
  // for the other.
  d.number("--reference-inferences", a.reference_inferences,
           "Validate successive inference calls after uploading parameters only once")
      ->transform(decimal(1, std::numeric_limits<std::uint32_t>::max()));
  d.number("--diagnostic-samples", a.diagnostic_samples, "Maximum number of logical elements checked per operator result");
  d.real("--diagnostic-atol", a.diagnostic_atol);
  d.real("--diagnostic-rtol", a.diagnostic_rtol);
  d.optional_path("--profile-output", a.profile_output,
                  "Write per-tile kernel and exchange cycle samples for benchmark runs");
  d.flag("--no-profile", a.no_profile, "Build benchmark programs without cycle-counter or per-step profiling");
  d.flag("--exchange-diagnostics", a.exchange_diagnostics,
         "Log exchange scheduling lower bounds and critical dependency chains");
  d.optional_number("--exchange-diagnostic-case", a.exchange_diagnostic_case,
                    "Decode every active supervisor row for this exchange-stress case");
}

// Replaying one physical exchange phase.
void describe_exchange_replay(CLI::App& app, Description& d, Arguments& a, std::vector<std::string>& tiles) {
  d.optional_number("--exchange-replay-phase", a.exchange_replay_phase,
                    "Replace the compiled workload with a tokenized replay of one exact physical exchange phase and "
                    "verify sampled words after execution");
  d.optional_path("--replay-exchange-schedule", a.replay_exchange_schedule,
                  "Replay a phase from an exported address-resolved schedule without recompiling the model");
  d.flag("--exchange-replay-balance-streams", a.exchange_replay_balance_streams,
         "Balance compact stream chunks when replaying an exported schedule");
  d.number("--exchange-replay-samples", a.exchange_replay_samples,
           "Maximum number of systematically distributed words read back by an exact exchange-phase replay");
  // Without extra arguments each occurrence takes exactly one text, so a configuration path that
  // follows is not swallowed. Repeating the option adds to the list: "1,2" and then "3" end up as
  // 1, 2, 3.
  app.add_option("--exchange-replay-tiles", tiles, "Restrict replay readback to these logical tiles (comma-separated)")
      ->allow_extra_args(false)
      // Split here rather than by the parser, which would drop empty items.
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            for (std::string_view item : split_list(text)) {
              // parse_command_line later converts the same items with the same limit and uses the
              // result unchecked, so the two calls must stay alike.
              auto value = parse_decimal(item, std::numeric_limits<std::uint16_t>::max());
              if (!value)
                return fmt::format("invalid value '{}': {}", text, GemmPlanConstraintError(value.error()).message());
            }
            return {};
          },
          "", "TILES"))
      ->type_name("EXCHANGE_REPLAY_TILES");
  d.optional_number("--exchange-replay-transfer-limit", a.exchange_replay_transfer_limit,
                    "Replay only this prefix of the selected phase's transfer list");
  d.number("--exchange-replay-first-transfer", a.exchange_replay_first_transfer,
           "Skip this many transfers before applying the replay transfer limit");
}

// Inspection, profiles and schedules written instead of, or before, a run.
void describe_inspection(Description& d, Arguments& a) {
  d.flag("--inspect-exchanges", a.inspect_exchanges, "Summarize packaged exchange rows and exit before loading hardware");
  d.optional_path("--memory-profile-directory", a.memory_profile_directory,
                  "Write memory estimates and an exact per-tile placement map as JSON/HTML");
  d.optional_path("--export-exchange-schedule", a.export_exchange_schedule,
                  "Write the address-resolved exchange input, then exit unless a phase replay is requested");
  d.optional_path("--benchmark-expansion", a.benchmark_expansion,
                  "Time baseline or saved-recipe selection, costing and low expansion; no placement or hardware");
  d.flag("--benchmark-expansion-uncached", a.benchmark_expansion_uncached,
         "Disable low-fragment caching for an expansion benchmark comparison");
  d.optional_path("--capture-exchange-schedule", a.capture_exchange_schedule,
                  "Capture the expanded canonical baseline before scheduling, linking, or hardware execution");
  d.optional_number("--inspect-exchange-tile", a.inspect_exchange_tile,
                    "Include complete decoded rows for one physical tile in the inspection");
}

// Budgets and choices of the planner and the exchange lowering.
void describe_planning(CLI::App& app, Description& d, Arguments& a, std::vector<std::string>& constraints) {
  d.flag("--stream-conversions", a.stream_conversions, "Force eligible one-use layout conversions to stream into consumer slices");
  d.flag("--materialize-conversions", a.materialize_conversions, "Materialize eligible layout conversions before their consumers");
  d.optional_number("--tile-memory-budget-kib", a.tile_memory_budget_kib,
                    "Constrain planning as though only this much SRAM per tile were free");
  d.optional_number("--exchange-table-budget-kib", a.exchange_table_budget_kib,
                    "Cap actual encoded exchange table storage per tile (default 80 KiB)");
  d.optional_number("--exchange-transfer-limit-per-tile", a.exchange_transfer_limit_per_tile,
                    "Cap geometry-derived static transfer fragments per tile (default 16384)");
  d.optional_number("--operator-candidate-limit", a.operator_candidate_limit,
                    "Per-operator candidate catalogue breadth (default comes from PipelineConfig)");
  d.number("--optimization-steps", a.optimization_steps,
           "Maximum ordered local improvement steps; later candidates may be built speculatively");
  d.optional_path("--load-search-state", a.load_search_state,
                  "Resume saved mid-plan search; optimization steps are additional on resume");
  d.optional_path("--save-search-state", a.save_search_state,
                  "Save completed search progress atomically, including after each improvement");
  d.flag("--capacity-baseline", a.capacity_baseline, "Use the experimental capacity-first baseline before local optimization");
  // The range starts at 1, so a value that is present is never 0.
  d.optional_number("--exchange-stream-words", a.exchange_stream_words,
                    "Use compact exchange rows with endpoint-balanced waves of this many words",
                    decimal(1, std::numeric_limits<std::uint32_t>::max()));
  // Only checked here and kept as text; parse_command_line parses it again to get the record. The
  // option may be repeated, one constraint each time.
  app.add_option("--gemm-plan-constraint", constraints,
                 "Retain an exact GEMM family: OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL")
      ->allow_extra_args(false)
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            auto parsed = parse_gemm_plan_constraint(text);
            if (parsed) return {};
            return fmt::format("invalid value '{}': {}", text, parsed.error().message());
          },
          "", "GEMM_PLAN_CONSTRAINT"))
      ->type_name("GEMM_PLAN_CONSTRAINT");
  d.optional_path("--tile-mapping", a.tile_mapping, "JSON array mapping planned tile indices to execution tile indices");
  d.number("--tiles", a.tiles);
  d.optional_path("--runtime-source", a.runtime_source);
  d.number("--timeout-seconds", a.timeout_seconds);
}

// The workload and its shape.
void describe_workload(CLI::App& app, Description& d, Arguments& a, std::string& workload) {
  // Bound to a string and turned into the enumeration after parsing, so its default is whatever
  // name the caller put into workload beforehand. Being declared without Description, it has to
  // set its placeholder and single-use policy itself.
  auto* w = app.add_option("--workload", workload,
                           enumeration_help("Program and validation workload to build and run", kWorkloadNames));
  w->check(one_of(kWorkloadNames))->default_str(workload)->type_name("WORKLOAD");
  w->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  d.number("--mlp-batch", a.mlp_batch);
  d.enumeration("--vit-model", a.vit.vit_model, vit::kModelNames);
  d.number("--vit-batch", a.vit.vit_batch);
  d.number("--vit-layers", a.vit.vit_layers, "Distinct encoder layers, represented by one structured Repeat when >1");
  d.flag("--vit-small", a.vit.vit_small, "Use a small image/width to validate the complete graph quickly");
  // Left optional so that an omitted size can be told apart from any size the user might give.
  d.optional_number("--vit-image-size", a.vit.vit_image_size,
                    "Override image side length while retaining the selected model width");
  d.number("--mlp-tokens", a.mlp_tokens);
  d.number("--mlp-dim", a.mlp_dim);
  d.number("--attention-batch", a.attention_batch, "Independent attention batches, flattened into the head axis");
  d.number("--attention-blocks", a.attention_blocks,
           "Sequential projected attention blocks, represented by one structured repeat");
  d.enumeration("--attention-strategy", a.attention_strategy, kAttentionModeNames,
                "Restrict attention planning for controlled strategy comparisons");
  d.enumeration("--attention-products", a.attention_products, kAttentionProductModeNames,
                "Compare shared row ownership with independent materialized QK/PV grids");
  // The explicit range is narrower than the field's type; --fp8-scale below passes none and so
  // admits -128..=127.
  d.optional_number("--attention-qk-fp8-scale", a.attention_qk_fp8_scale,
                    "Experimental materialized QK operand scale (native F143/F16 accumulation)", decimal(-16, 15));
  d.optional_number("--attention-pv-fp8-scale", a.attention_pv_fp8_scale,
                    "Experimental materialized PV scale, with fused FP8 probability output and FP32 softmax statistics",
                    decimal(-16, 15));
  // The three words appear in the help, in the test and in the error text, and a new one has to be
  // added to all of them.
  d.text("--gemm-output-packing", a.gemm_output_packing,
         "Compare native and packed GEMM stores, or force one for diagnostics [possible values: auto, native, packed]")
      ->check(CLI::Validator(
          [](std::string& text) -> std::string {
            if (text == "auto" || text == "native" || text == "packed") return {};
            return fmt::format("invalid value '{}' [possible values: auto, native, packed]", text);
          },
          "", "PACKING"));
  d.number("--max-parallel-reductions", a.max_parallel_reductions,
           "Offer batches of up to this many independent reductions (1 disables)");
  d.flag("--fuse-qkv", a.fuse_qkv, "Fuse shared-input QKV projections (and MAP KV) in attention and ViT benchmarks");
  d.optional_number("--fp8-scale", a.fp8_scale, "Native F143 GEMMs with a shared operand scale (value = F143 * 2^scale)");
  d.number("--attention-heads", a.attention_heads);
  d.optional_number("--mlp-hidden-dim", a.mlp_hidden_dim,
                    "Defaults to SigLIP's 4304-wide intermediate for the canonical 1152D benchmark, and otherwise to "
                    "four times --mlp-dim");
  d.number("--mlp-blocks", a.mlp_blocks, "Number of sequential MLP blocks, represented by one structured repeat");
  d.number("--benchmark-rows", a.benchmark_rows, "Global GEMM row count, independent of the configured tile count");
  d.number("--benchmark-inner", a.benchmark_inner);
  d.number("--benchmark-columns", a.benchmark_columns);
  d.number("--clock-hz", a.clock_hz);
}

// The randomized exchange-stress packages and the paired-width diagnostic.
void describe_exchange_stress(Description& d, Arguments& a) {
  // Takes the full unsigned 64-bit range, in decimal only.
  d.number("--exchange-seed", a.exchange_seed, "Reproducible random seed for --workload exchange-stress");
  d.enumeration("--exchange-pattern", a.exchange_pattern, kExchangeStressPatternNames,
                "Schedule family exercised by --workload exchange-stress");
  d.number("--exchange-cases", a.exchange_cases, "Number of randomized exchange epochs in one stress package");
  d.number("--exchange-wide-first-case", a.exchange_wide_first_case,
           "First bank/class combination selected by the paired-width diagnostic");
  d.number("--exchange-max-words", a.exchange_max_words, "Maximum words in one randomized transfer");
  d.number("--exchange-max-transfers", a.exchange_max_transfers,
           "Maximum independently scheduled transfers in one randomized epoch");
  d.number("--exchange-compute-delay", a.exchange_compute_delay,
           "Maximum worker-loop iterations between randomized exchange epochs");
  d.flag("--exchange-skip-validation", a.exchange_skip_validation,
         "Omit paired-width result readback while retaining the selected rows");
  // The parser holds this to 8 bits, not to the two bits that have a meaning; wide::validate turns
  // away anything above 3.
  d.number("--exchange-wide-receiver-mask", a.exchange_wide_receiver_mask,
           "Bit mask selecting the primary (bit 0) and secondary (bit 1) rows in the paired-width diagnostic");
  d.flag("--exchange-wide-explicit-config", a.exchange_wide_explicit_config,
         "Explicitly program the otherwise self-describing paired receive CSRs");
  d.flag("--exchange-wide-all-active", a.exchange_wide_all_active,
         "Make every tile join the paired-width sync with a minimal idle row");
  // This and the next two are held to 16 bits here. How pairs, source and first receiver fit
  // together is judged by wide::validate, because it depends on all of them and on the tile count.
  d.number("--exchange-wide-pairs", a.exchange_wide_pairs,
           "Number of complete physical receiver pairs in the paired-width diagnostic");
  d.number("--exchange-wide-source", a.exchange_wide_source, "Logical source tile used by the paired-width diagnostic");
  d.number("--exchange-wide-first-destination", a.exchange_wide_first_destination,
           "First logical receiver tile; it must begin a complete physical pair");

}

// Options that exclude or need others; declared once every option exists.
void relate_options(Description& d) {
  // Symmetric conflicts, each pair listed once.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> conflicts{
      {"--reuse-package",
       {"--diagnostic-run", "--reference-run", "--exchange-replay-phase", "--memory-profile-directory",
        "--export-exchange-schedule", "--benchmark-expansion", "--capture-exchange-schedule",
        "--tile-memory-budget-kib", "--exchange-table-budget-kib", "--exchange-transfer-limit-per-tile",
        "--operator-candidate-limit", "--optimization-steps", "--load-search-state", "--save-search-state",
        "--gemm-plan-constraint"}},
      {"--diagnostic-run",
       {"--reference-run", "--reference-fixture", "--exchange-replay-phase", "--export-exchange-schedule",
        "--benchmark-expansion", "--capture-exchange-schedule"}},
      {"--reference-fixture", {"--save-reference-inputs", "--profile-output"}},
      {"--reference-calibration", {"--fp8-scale"}},
      {"--profile-output", {"--no-profile"}},
      {"--export-exchange-schedule",
       {"--replay-exchange-schedule", "--benchmark-expansion", "--capture-exchange-schedule"}},
      {"--benchmark-expansion", {"--capture-exchange-schedule"}},
      {"--stream-conversions", {"--materialize-conversions"}},
  };
  // excludes also records the reverse direction, so one entry per pair is enough. Only options
  // actually given count: the default of --optimization-steps does not clash with --reuse-package.
  for (const auto& [name, others] : conflicts)
    for (auto other : others) d.get(name)->excludes(d.get(other));

  // These go one way only and chain: --reference-calibration needs --reference-fixture, which in
  // turn needs --reference-run, so all three must be given. An entry with two names needs both.
  const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> requirements{
      {"--reference-fp32", {"--reference-run"}},
      {"--reference-fixture", {"--reference-run"}},
      {"--reference-calibration", {"--reference-fixture"}},
      {"--save-reference-inputs", {"--reference-run"}},
      {"--reference-inferences", {"--reference-run"}},
      {"--exchange-diagnostic-case", {"--exchange-diagnostics"}},
      {"--replay-exchange-schedule", {"--exchange-replay-phase"}},
      {"--exchange-replay-balance-streams", {"--replay-exchange-schedule", "--exchange-stream-words"}},
      {"--exchange-replay-tiles", {"--exchange-replay-phase"}},
      {"--exchange-replay-transfer-limit", {"--exchange-replay-phase"}},
      {"--exchange-replay-first-transfer", {"--exchange-replay-phase"}},
      {"--benchmark-expansion-uncached", {"--benchmark-expansion"}},
      {"--inspect-exchange-tile", {"--inspect-exchanges"}},
  };
  for (const auto& [name, needed] : requirements)
    for (auto other : needed) d.get(name)->needs(d.get(other));
}

void describe(CLI::App& app, Arguments& a, std::vector<std::string>& constraints, std::vector<std::string>& tiles,
              std::string& workload) {
  // This helper may go away when describe returns, because the callbacks refer to the fields of a
  // and to the strings, not to it.
  Description d(app, a);
  describe_device(app, d, a);
  describe_checks(d, a);
  describe_exchange_replay(app, d, a, tiles);
  describe_inspection(d, a);
  describe_planning(app, d, a, constraints);
  describe_workload(app, d, a, workload);
  describe_exchange_stress(d, a);
  relate_options(d);
}

// The text of a rejected line. An argument the parser does not know is the
// likeliest slip and is named first, whatever else went wrong; missing
// required arguments are listed together rather than one per attempt.
std::string rejection(const CLI::App& app, const CLI::ParseError& e) {
  std::vector<std::string> unknown;
  // The parser puts what it could not place in remaining(). A leading dash marks an item as a
  // mistyped option; anything else is a surplus positional.
  for (const auto& item : app.remaining()) {
    unknown.push_back(item.starts_with('-') ? fmt::format("unknown option '{}'", item)
                                            : fmt::format("unexpected argument '{}'", item));
  }
  if (!unknown.empty()) return fmt::format("{}", fmt::join(unknown, "; "));
  // Every failure other than a missing required argument keeps CLI11's own message.
  if (dynamic_cast<const CLI::RequiredError*>(&e) == nullptr) return e.what();
  std::vector<std::string> missing;
  for (const CLI::Option* o : app.get_options()) {
    // A value taken from the environment counts as well, so --sdk is not listed when IPU_SDK_DIR
    // supplied it.
    if (!o->get_required() || o->count() != 0) continue;
    // The configuration appears as "<CONFIGURATION>" and the SDK as "--sdk <SDK> (or IPU_SDK_DIR
    // in the environment)".
    if (o->get_positional()) missing.push_back(fmt::format("<{}>", o->get_type_name()));
    else if (!o->get_envname().empty())
      missing.push_back(fmt::format("{} <{}> (or {} in the environment)", o->get_name(), o->get_type_name(), o->get_envname()));
    else missing.push_back(fmt::format("{} <{}>", o->get_name(), o->get_type_name()));
  }
  // If the scan finds no absent option, the parser's text is used rather than an empty list.
  if (missing.empty()) return e.what();
  return fmt::format("the following required arguments were not provided: {}", fmt::join(missing, ", "));
}

}  // namespace

// Expects the program's name as the first element and skips it. Help, version and errors come back
// as a ParseExit for the caller to act on; nothing is printed here and the process is not ended.
ParseOutcome parse_command_line(std::span<const std::string> args) {
  Arguments a;
  // Has to precede describe, which copies the value into the help as the default of --tiles.
  a.tiles = static_cast<std::uint32_t>(ipu_target::Topology::d600().tile_count());
  std::vector<std::string> constraints;
  std::vector<std::string> tiles;
  // Starts as the name of the default workload, so the lookup after parsing also works when
  // --workload was not given.
  std::string workload(value_name(a.workload));

  CLI::App app("Build, load and diagnose a minimal IPU21 package", "korvel");
  app.set_version_flag("-V,--version", std::string(kVersion));
  describe(app, a, constraints, tiles, workload);

  // The parser takes its arguments last first.
  std::vector<std::string> reversed;
  // Counting down to 2 leaves out args[0] and does nothing for an empty list. For "korvel --tiles
  // 4" the result is "4", "--tiles".
  for (std::size_t i = args.size(); i > 1; --i) reversed.push_back(args[i - 1]);
  try {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must stand ahead of the general one or they would end as errors with status 2.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, app.help(), {}};
  } catch (const CLI::CallForAllHelp&) {
    return ParseExit{0, app.help("", CLI::AppFormatMode::All), {}};
  } catch (const CLI::CallForVersion& e) {
    // what() carries the version text that was given to set_version_flag.
    return ParseExit{0, fmt::format("korvel {}\n", e.what()), {}};
  } catch (const CLI::ParseError& e) {
    std::string usage = CLI::Formatter().make_usage(&app, "korvel");
    // Here the first text stays empty and the second is filled, the reverse of the help and
    // version exits.
    return ParseExit{2, {}, fmt::format("error: {}\n{}\nFor more information, try '--help'.\n", rejection(app, e), usage)};
  }

  // one_of has checked the word or it is still the default, so it is found in the table.
  a.workload = enum_value(kWorkloadNames, workload);
  // The result of parse_decimal is used unchecked because the option's validator has already run
  // it on these items with the same limit. Order and duplicates are kept.
  for (const auto& t : tiles)
    for (std::string_view item : split_list(t))
      a.exchange_replay_tiles.push_back(
          static_cast<std::uint16_t>(*parse_decimal(item, std::numeric_limits<std::uint16_t>::max())));
  for (const auto& c : constraints) {
    // The second parse of a text the validator accepted; a failure now would mean the two
    // disagree, so it is treated as a broken invariant and not as a user error.
    auto parsed = parse_gemm_plan_constraint(c);
    KORVEL_INVARIANT(parsed.has_value(), "the option parser admitted the constraint {}", c);
    a.gemm_plan_constraint.push_back(*parsed);
  }
  return a;
}

}  // namespace korvel::options
