// Implements zaz-ozazoda/planner/candidate_builder.h.
#include <algorithm>
#include <set>
#include <string>

#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/mid/cast_order.h"
#include "zaz-ozazoda/mid/copy.h"
#include "zaz-ozazoda/mid/grouping.h"
#include "zaz-ozazoda/planner/candidate_builder.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/catalogue.h"
#include "zaz-ozazoda/planner/parameter_homes.h"

namespace zaz_ozazoda::planner::build::detail {

using error::LoweringError;
using graph::OperationId;
using mid::MidValueId;
using mid::ProgramError;

namespace {

constexpr std::uint16_t kPackingRows[] = {32, 64, 128, 256};

LoweringError invalid(std::string detail) { return LoweringError::InvalidProgram{ProgramError::invalid(std::move(detail))}; }
LoweringError invalid(ProgramError error) { return LoweringError::InvalidProgram{std::move(error)}; }

std::string unknown_operator(std::string_view label, OperationId id) {
  std::string text(label);
  text += " policy names unknown operator ";
  graph::debug_write(text, id);
  return text;
}

// The catalogue the builder plans with: the shape-aware tile counts join
// the default catalogue; a customised one is used as it is.
const compile::config::PipelineConfig& planning_config(const graph::ComputeGraph& graph,
                                                       const compile::config::PipelineConfig& config,
                                                       std::optional<compile::config::PipelineConfig>& adjusted) {
  if (!config.shape_aware_active_tile_counts) return config;
  const auto defaults = catalogue::candidate_active_tile_counts(config.tile_count);
  std::vector<catalogue::OperatorCandidate> catalogue;
  for (std::uint16_t count : defaults) {
    auto entries = catalogue::operator_candidates_for_tile_count(count);
    catalogue.insert(catalogue.end(), entries.begin(), entries.end());
  }
  if (config.operator_candidates != catalogue) return config;
  std::vector<tensor::TensorShape> shapes;
  for (const auto& [value, shape] : graph.shapes()) shapes.push_back(shape);
  adjusted = config;
  for (std::uint16_t count : catalogue::shape_aware_active_tile_counts(config.tile_count, shapes)) {
    if (std::find(defaults.begin(), defaults.end(), count) != defaults.end()) continue;
    auto entries = catalogue::operator_candidates_for_tile_count(count);
    adjusted->operator_candidates.insert(adjusted->operator_candidates.end(), entries.begin(), entries.end());
  }
  return *adjusted;
}

}  // namespace

std::expected<candidate::Candidate, LoweringError> build_candidate(const graph::ComputeGraph& graph,
                                                                   const compile::config::PipelineConfig& config,
                                                                   std::shared_ptr<const bind::detail::Pricing> pricing,
                                                                   cache::FragmentCache& cache,
                                                                   const recipe::Recipe& recipe,
                                                                   cache::GeneratedPlans* generated_plans) {
  if (config.tile_count == 0) return std::unexpected(LoweringError::EmptyTileGroup{});
  std::set<OperationId> operations;
  for (const graph::Operation& operation : graph.walk_operations()) operations.insert(operation.id);
  for (const auto& [id, owners] : recipe.owners.operators) {
    if (!operations.contains(id)) return std::unexpected(invalid(unknown_operator("ownership", id)));
  }
  if (recipe.cast_storage) {
    for (const auto& [id, storage] : recipe.cast_storage->operators) {
      if (!operations.contains(id)) return std::unexpected(invalid(unknown_operator("cast-storage", id)));
    }
  }

  std::optional<compile::config::PipelineConfig> adjusted;
  const compile::config::PipelineConfig& planning = planning_config(graph, config, adjusted);
  Builder builder = Builder::make_priced(recipe, &graph, &planning, pricing, &cache);
  builder.generated_plans = generated_plans;

  std::vector<mid::MidInput> inputs;
  std::vector<MidValueId> parameters;
  for (const graph::GraphInput& input : graph.inputs()) {
    std::optional<tensor::TensorFormat> format;
    bool automatic = false;
    if (const auto explicit_format = config.inputs.find(input.value); explicit_format != config.inputs.end()) {
      format = explicit_format->second;
    } else if (const auto precision = config.automatic_inputs.find(input.value);
               precision != config.automatic_inputs.end()) {
      const bool parameter = input.kind == graph::GraphInputKind::Parameter;
      auto layout = parameter ? flat_parameter_layout(input.shape, precision->second, config.tile_count)
                              : canonical(input.shape, precision->second, config.tile_count, config.capacity_baseline);
      if (!layout) return std::unexpected(LoweringError::Layout{std::move(layout.error())});
      format = tensor::TensorFormat{precision->second, std::move(*layout)};
      automatic = true;
    } else {
      return std::unexpected(LoweringError::MissingInputType{input.value});
    }
    const MidValueId id(static_cast<std::uint32_t>(builder.values.values.size()));
    builder.values.values.push_back(
        mid::MidValue{tensor::TensorType{input.shape, std::move(*format)}, tensor::OwnerMap{}, id, input.value, id});
    const bool parameter = input.kind == graph::GraphInputKind::Parameter;
    if (parameter) {
      builder.values.parameters.insert(id);
      parameters.push_back(id);
    }
    // The host writes an automatic input in whatever layout its first
    // consumer asks for, so that consumer reads it where it lies instead of
    // exchanging it in from the default rows.
    if (automatic) builder.values.automatic.insert(id);
    builder.value_map.insert_or_assign(input.value, id);
    inputs.push_back(mid::MidInput{input.name, id, parameter});
  }

  auto operations_built = builder.region(graph.operations(), graph.outputs(), graph.shapes());
  if (!operations_built) return std::unexpected(std::move(operations_built.error()));
  std::vector<MidValueId> yields;
  for (graph::ValueId output : graph.outputs()) {
    const auto bound = builder.value_map.find(output);
    if (bound == builder.value_map.end()) return std::unexpected(LoweringError::UnknownValue{output});
    yields.push_back(bound->second);
  }
  // A fixed output format is met at its producer's boundary; a value that is
  // no graph output, or that no computing operation produces, never gets it.
  for (const auto& [output, format] : config.outputs) {
    const auto yielded = std::find(graph.outputs().begin(), graph.outputs().end(), output);
    const auto bound = builder.value_map.find(output);
    if (yielded == graph.outputs().end() || bound == builder.value_map.end() ||
        builder.values.value(bound->second).tensor_type.format != format) {
      std::string text = "fixed output format not met by ";
      graph::debug_write(text, output);
      return std::unexpected(invalid(std::move(text)));
    }
  }
  if (auto homes = parameter_homes::assign_parameter_tiles(builder.values.values, parameters, {}, config.tile_count);
      !homes) {
    return std::unexpected(std::move(homes.error()));
  }

  candidate::Candidate out;
  recipe::Recipe& resolved = builder.recipe;
  mid::MidProgram& program = out.program;
  program.inputs = std::move(inputs);
  program.values = std::move(builder.values.values);
  program.operations = std::move(*operations_built);
  program.yields = std::move(yields);
  program.tile_count = config.tile_count;

  if (auto homes = resolved.resolve_result_homes(program); !homes) return std::unexpected(invalid(homes.error()));
  if (auto owned = program.apply_ownership(resolved.owners); !owned) return std::unexpected(invalid(owned.error()));
  if (auto valid = program.validate(); !valid) return std::unexpected(invalid(valid.error()));
  out.alternatives = std::move(builder.alternatives);

  resolved.fill_default_cast_storage(config.capacity_baseline);
  out.cast_motion_sites = program.reorder_casts({});
  if (auto casts = resolved.resolve_cast_choices(program, out.cast_motion_sites); !casts) {
    return std::unexpected(std::move(casts.error()));
  }
  if (!resolved.cast_before_copies.empty()) program.reorder_casts(resolved.cast_before_copies);
  mid::copy::compose_region(program.operations, program.values, program.yields);

  if (!config.diagnostic_checkpoints) {
    if (auto fused = program.with_elementwise_fusions(config.standard_memory_reservation_bytes,
                                                      config.tile_memory_budget_bytes)) {
      program = std::move(*fused);
    }
    if (auto packing = resolved.resolve_packing_choices(program); !packing) {
      return std::unexpected(invalid(packing.error()));
    }
    out.packing_options = program.packing_choices(kPackingRows, resolved.packing);
    if (auto packed = program.apply_packing(resolved.packing); !packed) return std::unexpected(invalid(packed.error()));
    for (std::size_t size = 2; size <= config.max_parallel_reductions; ++size) {
      mid::GroupProposal proposal = program.propose_reduction_groups(size);
      if (!proposal.groups.empty()) out.group_proposals.push_back(std::move(proposal));
    }
  } else {
    if (!resolved.packing.empty()) {
      return std::unexpected(invalid("packing choices cannot apply with diagnostic checkpoints"));
    }
    resolved.legacy_packing_rows.reset();
  }

  if (auto grouping = resolved.resolve_legacy_grouping(program, config.diagnostic_checkpoints); !grouping) {
    return std::unexpected(invalid(grouping.error()));
  }
  if (config.diagnostic_checkpoints && !resolved.reduction_groups.empty()) {
    return std::unexpected(invalid("reduction grouping cannot apply with diagnostic checkpoints"));
  }
  if (auto grouped = program.group_reductions(resolved.reduction_groups); !grouped) {
    return std::unexpected(invalid(grouped.error()));
  }
  if (auto homes = program.propose_preparation_homes(config.diagnostic_checkpoints); !homes.empty()) {
    out.group_proposals.push_back(mid::GroupProposal{resolved.reduction_groups, std::move(homes)});
  }

  if (config.diagnostic_checkpoints) {
    if (!resolved.cast_storage->operators.empty() || !resolved.cast_storage->sites.empty()) {
      return std::unexpected(invalid("cast-storage overrides cannot apply with diagnostic checkpoints"));
    }
  } else {
    out.cast_storage_sites = program.reuse_cast_inputs(*resolved.cast_storage);
    for (const auto& [site, storage] : resolved.cast_storage->sites) {
      if (!out.cast_storage_sites.contains(site)) {
        return std::unexpected(LoweringError::UnavailableCastStorageChoice{site});
      }
    }
  }

  if (!program.refresh_estimates()) return std::unexpected(LoweringError::InvalidImplementation{});
  out.recipe = std::move(resolved);
  return out;
}

}  // namespace zaz_ozazoda::planner::build::detail
