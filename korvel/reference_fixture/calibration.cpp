/*
 * Turns a JSON calibration file into compile settings. The file's flags are checked first, then
 * each weight parameter's name is turned into a key that selects its precision, giving a map from
 * graph value to precision. That map is carried through the graph and down into repeat bodies, so
 * that each GEMM can take the precision of its right operand. The weights must be in the map
 * before the walk starts, because a GEMM whose right operand has no entry is an error.
 */
#include "korvel/reference_fixture/calibration.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "korvel/reference_fixture/manifest.h"
#include "korvel/run/workload.h"

namespace korvel::reference_fixture {

namespace json = support::json;
using zaz_ozazoda::graph::GraphInputKind;
using zaz_ozazoda::graph::Operation;
using zaz_ozazoda::tensor::Precision;

namespace {

// A JSON integer that fits a signed 64-bit number; floats do not count.
std::optional<std::int64_t> integer(const json::Value& v) {
  if (v.kind() == json::Value::Kind::Int) return v.as_int();
  // The bound is tested before the cast, so an unsigned value above the signed maximum gives
  // nothing instead of turning negative.
  if (v.kind() == json::Value::Kind::UInt && v.as_uint() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()})
    return static_cast<std::int64_t>(v.as_uint());
  return std::nullopt;
}

bool is_true(const json::Value& v) { return v.kind() == json::Value::Kind::Bool && v.as_bool(); }

// The embedding is F16 and needs no scale entry. Other keys need integer "weight" and "activation"
// scales that agree: -3 and -3 give an F8 precision of scale -3, while 2 with no activation gives
// DifferentScales.
std::expected<Precision, FixtureError> weight_precision(const json::Value& scales, const std::string& key) {
  if (key == "embedding") return Precision::f16();
  const json::Value& entry = member(scales, key);
  const auto weight = integer(member(entry, "weight"));
  if (!weight) return std::unexpected<FixtureError>(FixtureError::MissingScale{key});
  const auto activation = integer(member(entry, "activation"));
  if (!activation || *activation != *weight) return std::unexpected<FixtureError>(FixtureError::DifferentScales{key});
  // Both bounds are inclusive, so 15 passes and 16 fails. The check also keeps the narrowing cast
  // below lossless.
  if (*weight < -16 || *weight > 15) return std::unexpected<FixtureError>(FixtureError::ScaleRange{key});
  return Precision::f8f143(static_cast<std::int8_t>(*weight));
}

}  // namespace

// Walks the operations in order and extends `values` in place. Only graph inputs already in the
// map and repeat arguments ever have entries, so a right operand computed by another operation
// ends in UncalibratedGemm.
std::expected<void, FixtureError> configure_visit(const std::vector<Operation>& operations,
                                                  const zaz_ozazoda::graph::ComputeGraph& graph,
                                                  diagnostic::ValuePrecisions& values,
                                                  diagnostic::MultiplyPrecisions& gemms) {
  for (const auto& op : operations) {
    if (std::holds_alternative<zaz_ozazoda::graph::GemmOptions>(op.kind)) {
      const auto found = op.inputs.size() > 1 ? values.find(op.inputs[1]) : values.end();
      if (found == values.end()) return std::unexpected<FixtureError>(FixtureError::UncalibratedGemm{op.id});
      gemms[op.id] = found->second;
      continue;
    }
    const auto* repeat = std::get_if<zaz_ozazoda::graph::Repeat>(&op.kind);
    if (!repeat) continue;
    const auto& arguments = repeat->body.arguments;
    // Inputs pair with body arguments by position. An input without a precision is skipped here
    // and matters only if a GEMM in the body multiplies by it.
    for (std::size_t j = 0; j < std::min(op.inputs.size(), arguments.size()); ++j)
      if (const auto it = values.find(op.inputs[j]); it != values.end()) values[arguments[j]] = it->second;

    // Iterated arguments come after the carried and invariant ones. With 1 carried, 2 invariant
    // and 5 arguments, `e` is 3 and arguments 3 and 4 are iterated.
    const std::size_t e = repeat->carried_inputs + repeat->invariant_inputs;
    // The comparison keeps the unsigned subtraction from wrapping when a body has fewer than `e`
    // arguments.
    const std::size_t iterated_arguments = arguments.size() > e ? arguments.size() - e : 0;
    for (std::size_t j = 0; j < std::min(repeat->iterated_inputs.size(), iterated_arguments); ++j) {
      const std::size_t index = repeat->iterated_inputs[j].value;
      if (index >= graph.sequences().size() || graph.sequences()[index].values.empty()) continue;
      const auto& sequence = graph.sequences()[index].values;
      const auto first = values.find(sequence.front());
      if (first == values.end()) continue;
      const Precision precision = first->second;
      // One body multiplies every layer's weight, so they must share a scale.
      for (const auto value : sequence) {
        const auto it = values.find(value);
        if (it == values.end() || it->second != precision)
          return std::unexpected<FixtureError>(FixtureError::MixedScales{});
      }
      values[arguments[e + j]] = precision;
    }
    // The body's arguments must be recorded before this call, since its GEMMs look them up in the
    // same map. Nested repeats are handled the same way.
    if (auto r = configure_visit(repeat->body.operations, graph, values, gemms); !r) return r;
  }
  return {};
}

std::expected<diagnostic::ValuePrecisions, FixtureError> configure(
    const zaz_ozazoda::graph::ComputeGraph& graph, zaz_ozazoda::compile::config::PipelineConfig& config,
    const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto calibration = json::parse(*text);
  if (!calibration) return std::unexpected<FixtureError>(FixtureError::Json{std::move(calibration.error())});
  if (!is_true(member(*calibration, "shared_operand_scale")) || !is_true(member(*calibration, "fp16_embedding")))
    return std::unexpected<FixtureError>(FixtureError::CalibrationFlags{});
  // Looks the key up directly because member() gives null both for an absent key and for one set
  // to null; here mere presence is enough to reject the file.
  const bool has_gptq = calibration->is_object() && calibration->find("gptq") != nullptr;
  if (!member(*calibration, "nearest").is_array() || has_gptq)
    return std::unexpected<FixtureError>(FixtureError::NotNearest{});

  const json::Value& scales = member(*calibration, "scales");
  diagnostic::ValuePrecisions calibrated;
  for (const auto& input : graph.inputs()) {
    if (input.kind != GraphInputKind::Parameter || !input.name.ends_with(".weight")) continue;
    constexpr std::string_view prefix = "vit.";
    constexpr std::string_view suffix = ".weight";
    // "vit.weight" has no key between prefix and suffix.
    if (!input.name.starts_with(prefix) || input.name.size() < prefix.size() + suffix.size() + 1)
      return std::unexpected<FixtureError>(FixtureError::UnnamedParameter{});
    // For "vit.block.weight" the length is 16 - 4 - 7 = 5, which leaves "block".
    const std::string key = input.name.substr(prefix.size(), input.name.size() - prefix.size() - suffix.size());
    auto precision = weight_precision(scales, key);
    if (!precision) return std::unexpected(std::move(precision.error()));
    calibrated[input.value] = *precision;
    config = std::move(config).with_automatic_input(input.value, *precision);
  }

  // The walk adds repeat arguments to its map, so it works on a copy and the returned map holds
  // weight parameters alone.
  diagnostic::ValuePrecisions values = calibrated;
  if (auto r = configure_visit(graph.operations(), graph, values, config.gemm_precisions); !r)
    return std::unexpected(std::move(r.error()));

  // Removal has to come before the push, or the new GEMM candidate would be removed too.
  run::remove_gemms(config.operator_candidates);
  config.operator_candidates.push_back(zaz_ozazoda::planner::catalogue::ParallelGemm{
      .tile_count = config.tile_count,
      .multiply = Precision::f16(),
      .options = {},
      .accumulate = zaz_ozazoda::kernel::AccumulationPrecision::F16,
  });
  return calibrated;
}

}  // namespace korvel::reference_fixture
