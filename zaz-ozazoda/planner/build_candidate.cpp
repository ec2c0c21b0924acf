// Implements zaz-ozazoda/planner/candidate_builder.h.
#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/steps.h"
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

// Row counts offered to packing_choices in pack_panels. They feed packing_options, while
// apply_packing is handed the recipe's own packing and not this list.
constexpr std::uint16_t kPackingRows[] = {32, 64, 128, 256};

// The two overloads let a step report either its own text or the error a mid-level call handed
// back, and both reach the caller as InvalidProgram.
LoweringError invalid(std::string detail) { return LoweringError::InvalidProgram{ProgramError::invalid(std::move(detail))}; }
LoweringError invalid(ProgramError error) { return LoweringError::InvalidProgram{std::move(error)}; }

// For the label "ownership" the text reads "ownership policy names unknown operator " followed by
// the id's debug form, so the label must fit in front of " policy".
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
  // Without the switch the caller's own object comes back by reference and `adjusted` stays empty.
  if (!config.shape_aware_active_tile_counts) return config;
  // Rebuilds the default catalogue count by count, to compare it with the configured one. The
  // comparison is of whole vectors, so the same entries in another order also count as a
  // customised catalogue and are left alone.
  const auto defaults = catalogue::candidate_active_tile_counts(config.tile_count);
  std::vector<catalogue::OperatorCandidate> catalogue;
  for (std::uint16_t count : defaults) {
    auto entries = catalogue::operator_candidates_for_tile_count(count);
    catalogue.insert(catalogue.end(), entries.begin(), entries.end());
  }
  if (config.operator_candidates != catalogue) return config;
  std::vector<tensor::TensorShape> shapes;
  for (const auto& [value, shape] : graph.shapes()) shapes.push_back(shape);
  // The enlarged copy lives in the caller's optional and not in a local, because the returned
  // reference is kept by the Builder for the rest of the build.
  adjusted = config;
  for (std::uint16_t count : catalogue::shape_aware_active_tile_counts(config.tile_count, shapes)) {
    // Counts the defaults already cover are skipped so that no entry is listed twice: with
    // defaults 1, 2, 4 and shape-aware counts 2, 3, only the entries for 3 are appended, after all
    // the default ones.
    if (std::find(defaults.begin(), defaults.end(), count) != defaults.end()) continue;
    auto entries = catalogue::operator_candidates_for_tile_count(count);
    adjusted->operator_candidates.insert(adjusted->operator_candidates.end(), entries.begin(), entries.end());
  }
  return *adjusted;
}

// One candidate on its way from the graph to a rewritten, estimated program.
struct CandidateBuild {
  // The references must outlive the build. Once bind_inputs has run, this struct must stay where
  // it is as well, because the Builder may hold a pointer to `adjusted` inside it.
  const graph::ComputeGraph& graph;
  const compile::config::PipelineConfig& config;
  std::shared_ptr<const bind::detail::Pricing> pricing;
  cache::FragmentCache& cache;
  const recipe::Recipe& recipe;
  // May be null; the Builder then generates a GEMM's plans afresh for each request.
  cache::GeneratedPlans* generated_plans = nullptr;

  std::optional<compile::config::PipelineConfig> adjusted;
  // Empty until bind_inputs fills it, so resolved() must not be called from check_recipe, which
  // runs earlier.
  std::optional<Builder> builder;
  std::vector<mid::MidInput> inputs;
  std::vector<MidValueId> parameters;
  candidate::Candidate out;

  mid::MidProgram& program() { return out.program; }
  // The builder's own recipe, to which the build adds chosen plans, early casts and open
  // boundaries. The caller's `recipe` is const and stays as it was passed.
  recipe::Recipe& resolved() { return builder->recipe; }
  bool checkpoints() const { return config.diagnostic_checkpoints; }
};

using Done = std::expected<void, LoweringError>;

// Every operator the recipe's ownership and cast-storage policies name is one of the graph's.
Done check_recipe(CandidateBuild& b) {
  // A tile count of zero is refused here, ahead of the steps that lay values out over the tiles.
  if (b.config.tile_count == 0) return std::unexpected(LoweringError::EmptyTileGroup{});
  std::set<OperationId> operations;
  for (const graph::Operation& operation : b.graph.walk_operations()) operations.insert(operation.id);
  for (const auto& [id, owners] : b.recipe.owners.operators) {
    if (!operations.contains(id)) return std::unexpected(invalid(unknown_operator("ownership", id)));
  }
  // An absent cast-storage policy has nothing to check; reorder_casts fills in the default one
  // later.
  if (b.recipe.cast_storage) {
    for (const auto& [id, storage] : b.recipe.cast_storage->operators) {
      if (!operations.contains(id)) return std::unexpected(invalid(unknown_operator("cast-storage", id)));
    }
  }
  return {};
}

// The program inputs in the formats the configuration fixes or the planner chooses.
Done bind_inputs(CandidateBuild& b) {
  const compile::config::PipelineConfig& config = b.config;
  // Two configurations are in play: the Builder searches with `planning`, which may hold more
  // operator candidates, while input formats and tile counts below come from the caller's
  // `config`. The two differ in the catalogue alone.
  const compile::config::PipelineConfig& planning = planning_config(b.graph, config, b.adjusted);
  b.builder.emplace(Builder::make_priced(b.recipe, &b.graph, &planning, b.pricing, &b.cache));
  Builder& builder = *b.builder;
  builder.generated_plans = b.generated_plans;
  // Each pass pushes one value and nothing else is pushed in between, so value ids follow the
  // order of the graph's inputs. Builder::host_written depends on this when it indexes the graph's
  // inputs by value id.
  for (const graph::GraphInput& input : b.graph.inputs()) {
    std::optional<tensor::TensorFormat> format;
    bool automatic = false;
    // An explicit format wins over an automatic precision. Such a value is not marked automatic
    // below, so its layout is not handed over to its first consumer.
    if (const auto explicit_format = config.inputs.find(input.value); explicit_format != config.inputs.end()) {
      format = explicit_format->second;
    } else if (const auto precision = config.automatic_inputs.find(input.value);
               precision != config.automatic_inputs.end()) {
      // A parameter is split over its elements in linear order, and a host input over its rows.
      // Both layouts fail on a shape with a zero dimension, which surfaces as a Layout error.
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
    // The id appears twice because a fresh input is its own storage group; the empty owner map
    // leaves it on the identity owners.
    builder.values.values.push_back(
        mid::MidValue{tensor::TensorType{input.shape, std::move(*format)}, tensor::OwnerMap{}, id, input.value, id});
    const bool parameter = input.kind == graph::GraphInputKind::Parameter;
    if (parameter) {
      builder.values.parameters.insert(id);
      b.parameters.push_back(id);
    }
    // The host writes an automatic input in whatever layout its first
    // consumer asks for, so that consumer reads it where it lies instead of
    // exchanging it in from the default rows.
    if (automatic) builder.values.automatic.insert(id);
    builder.value_map.insert_or_assign(input.value, id);
    b.inputs.push_back(mid::MidInput{input.name, id, parameter});
  }
  return {};
}

// The region builder over the graph's operations, the outputs bound, and the
// parameters given home tiles; the program assembled from them.
Done build_operations(CandidateBuild& b) {
  const compile::config::PipelineConfig& config = b.config;
  Builder& builder = *b.builder;
  auto operations_built = builder.region(b.graph.operations(), b.graph.outputs(), b.graph.shapes());
  if (!operations_built) return std::unexpected(std::move(operations_built.error()));
  // The outputs are looked up after the region is built, since region rebinds a result in
  // value_map when it converts it at the boundary. The yields keep the order of the graph's
  // outputs.
  std::vector<MidValueId> yields;
  for (graph::ValueId output : b.graph.outputs()) {
    const auto bound = builder.value_map.find(output);
    if (bound == builder.value_map.end()) return std::unexpected(LoweringError::UnknownValue{output});
    yields.push_back(bound->second);
  }
  // A fixed output format is met at its producer's boundary; a value that is
  // no graph output, or that no computing operation produces, never gets it.
  for (const auto& [output, format] : config.outputs) {
    // All three conditions must hold: the value is a graph output, it is bound, and its final
    // format equals the fixed one. A program input returned directly as an output passes only if
    // its own format already matches.
    const auto yielded = std::find(b.graph.outputs().begin(), b.graph.outputs().end(), output);
    const auto bound = builder.value_map.find(output);
    if (yielded == b.graph.outputs().end() || bound == builder.value_map.end() ||
        builder.values.value(bound->second).tensor_type.format != format) {
      std::string text = "fixed output format not met by ";
      graph::debug_write(text, output);
      return std::unexpected(invalid(std::move(text)));
    }
  }
  // Runs while the values still belong to the builder. The parameters that hold_in_reader_layout
  // placed in their reader's layout are passed along with the rest.
  if (auto homes =
          parameter_homes::assign_parameter_tiles(builder.values.values, b.parameters, {}, config.tile_count,
                                                  builder.reader_layout_parameters);
      !homes) {
    return std::unexpected(std::move(homes.error()));
  }
  // From here on the program owns the values, and the builder serves only for its recipe and its
  // alternatives.
  mid::MidProgram& program = b.program();
  program.inputs = std::move(b.inputs);
  program.values = std::move(builder.values.values);
  program.operations = std::move(*operations_built);
  program.yields = std::move(yields);
  program.tile_count = config.tile_count;
  return {};
}

// Resolves the recipe's result homes against the program, applies the ownership and validates the
// outcome, so an unusable ownership choice fails here and not inside a later rewrite.
Done assign_result_homes(CandidateBuild& b) {
  mid::MidProgram& program = b.program();
  if (auto homes = b.resolved().resolve_result_homes(program); !homes) return std::unexpected(invalid(homes.error()));
  if (auto owned = program.apply_ownership(b.resolved().owners); !owned) {
    return std::unexpected(invalid(owned.error()));
  }
  if (auto valid = program.validate(); !valid) return std::unexpected(invalid(valid.error()));
  b.out.alternatives = std::move(b.builder->alternatives);
  return {};
}

// Settles which casts run ahead of their copies. The first reorder_casts call names no site and
// yields the sites where a move is possible; the recipe's choices are resolved against that set,
// and the second call carries them out.
Done reorder_casts(CandidateBuild& b) {
  mid::MidProgram& program = b.program();
  recipe::Recipe& resolved = b.resolved();
  // Must happen before reuse_cast_inputs, which dereferences the cast-storage policy without
  // testing for it.
  resolved.fill_default_cast_storage(b.config.capacity_baseline);
  b.out.cast_motion_sites = program.reorder_casts({});
  if (auto casts = resolved.resolve_cast_choices(program, b.out.cast_motion_sites); !casts) {
    return std::unexpected(std::move(casts.error()));
  }
  if (!resolved.cast_before_copies.empty()) program.reorder_casts(resolved.cast_before_copies);
  return {};
}

// Comes after the cast motion, the same order Builder::trial_price applies to its trial programs.
// Swapping the two here alone would make a built program differ from what was priced.
Done compose_copies(CandidateBuild& b) {
  mid::MidProgram& program = b.program();
  mid::copy::compose_region(program.operations, program.values, program.yields);
  return {};
}

// Diagnostic checkpoints need every operation's result on its own.
Done fuse_elementwise(CandidateBuild& b) {
  if (b.checkpoints()) return {};
  // An empty result means there is no fused program to take, and the current one stays.
  if (auto fused = b.program().with_elementwise_fusions(b.config.standard_memory_reservation_bytes,
                                                        b.config.tile_memory_budget_bytes)) {
    b.program() = std::move(*fused);
  }
  return {};
}

// Applies the recipe's panel packing and records which packings a later candidate could pick
// instead.
Done pack_panels(CandidateBuild& b) {
  mid::MidProgram& program = b.program();
  recipe::Recipe& resolved = b.resolved();
  if (b.checkpoints()) {
    // Explicit packing choices are an error together with checkpoints, whereas the legacy row
    // setting is merely dropped, so a recipe carrying only that still builds.
    if (!resolved.packing.empty()) {
      return std::unexpected(invalid("packing choices cannot apply with diagnostic checkpoints"));
    }
    resolved.legacy_packing_rows.reset();
    return {};
  }
  if (auto packing = resolved.resolve_packing_choices(program); !packing) {
    return std::unexpected(invalid(packing.error()));
  }
  // The options are collected before apply_packing changes the program, so they describe the
  // program as it stood unpacked by this step.
  b.out.packing_options = program.packing_choices(kPackingRows, resolved.packing);
  if (auto packed = program.apply_packing(resolved.packing); !packed) return std::unexpected(invalid(packed.error()));
  return {};
}

// Gathers groupings for later candidates without applying one. With a maximum of 4 it asks for
// sizes 2, 3 and 4; with 0 or 1 the loop does not run. It precedes group_reductions, so the
// proposals refer to the program before this recipe's own groups are applied.
Done propose_reduction_groups(CandidateBuild& b) {
  if (b.checkpoints()) return {};
  for (std::size_t size = 2; size <= b.config.max_parallel_reductions; ++size) {
    mid::GroupProposal proposal = b.program().propose_reduction_groups(size);
    if (!proposal.groups.empty()) b.out.group_proposals.push_back(std::move(proposal));
  }
  return {};
}

Done group_reductions(CandidateBuild& b) {
  mid::MidProgram& program = b.program();
  recipe::Recipe& resolved = b.resolved();
  if (auto grouping = resolved.resolve_legacy_grouping(program, b.checkpoints()); !grouping) {
    return std::unexpected(invalid(grouping.error()));
  }
  // Tested after the legacy grouping has been resolved, so the check sees the list of groups in
  // its final form.
  if (b.checkpoints() && !resolved.reduction_groups.empty()) {
    return std::unexpected(invalid("reduction grouping cannot apply with diagnostic checkpoints"));
  }
  if (auto grouped = program.group_reductions(resolved.reduction_groups); !grouped) {
    return std::unexpected(invalid(grouped.error()));
  }
  // Proposes new homes for the groups just applied. The entry repeats those groups and goes in
  // last, which keeps the order that Candidate documents for group_proposals.
  if (auto homes = program.propose_preparation_homes(b.checkpoints()); !homes.empty()) {
    b.out.group_proposals.push_back(mid::GroupProposal{resolved.reduction_groups, std::move(homes)});
  }
  return {};
}

// Applies the cast-storage policy that reorder_casts completed, and records the sites where a
// choice can be made.
Done reuse_cast_inputs(CandidateBuild& b) {
  recipe::Recipe& resolved = b.resolved();
  if (b.checkpoints()) {
    // Only overrides per operator or per site are refused; the policy's default may stay set, as
    // nothing is rewritten in this mode.
    if (!resolved.cast_storage->operators.empty() || !resolved.cast_storage->sites.empty()) {
      return std::unexpected(invalid("cast-storage overrides cannot apply with diagnostic checkpoints"));
    }
    return {};
  }
  b.out.cast_storage_sites = b.program().reuse_cast_inputs(*resolved.cast_storage);
  // A recipe may name a site that this program does not have, for instance after its other choices
  // changed. That is reported instead of silently ignoring the choice.
  for (const auto& [site, storage] : resolved.cast_storage->sites) {
    if (!b.out.cast_storage_sites.contains(site)) {
      return std::unexpected(LoweringError::UnavailableCastStorageChoice{site});
    }
  }
  return {};
}

// Has to stay the last step: the rewrites before it change the program, and the estimates are to
// describe the finished one.
Done refresh_estimates(CandidateBuild& b) {
  if (!b.program().refresh_estimates()) return std::unexpected(LoweringError::InvalidImplementation{});
  return {};
}

}  // namespace

// Builds one candidate by passing a single CandidateBuild through the steps below. Later steps
// rely on what earlier ones left in it, such as the builder from bind_inputs and the filled
// cast-storage policy from reorder_casts.
std::expected<candidate::Candidate, LoweringError> build_candidate(const graph::ComputeGraph& graph,
                                                                   const compile::config::PipelineConfig& config,
                                                                   std::shared_ptr<const bind::detail::Pricing> pricing,
                                                                   cache::FragmentCache& cache,
                                                                   const recipe::Recipe& recipe,
                                                                   cache::GeneratedPlans* generated_plans) {
  // Aggregate initialisation, so the arguments must keep the order in which the struct declares
  // its fields.
  CandidateBuild build{graph, config, std::move(pricing), cache, recipe, generated_plans};
  const support::StepRunner<CandidateBuild, LoweringError> runner{
      .describe = [](std::string& out, const CandidateBuild& b) { mid::debug_write(out, b.out.program); },
  };
  // The rewrites run in this fixed order.
  auto built = runner.run(build, {
                                     {"check-recipe", check_recipe},
                                     {"bind-inputs", bind_inputs},
                                     {"build-operations", build_operations},
                                     {"assign-result-homes", assign_result_homes},
                                     {"reorder-casts", reorder_casts},
                                     {"compose-copies", compose_copies},
                                     {"fuse-elementwise", fuse_elementwise},
                                     {"pack-panels", pack_panels},
                                     {"propose-reduction-groups", propose_reduction_groups},
                                     {"group-reductions", group_reductions},
                                     {"reuse-cast-inputs", reuse_cast_inputs},
                                     {"refresh-estimates", refresh_estimates},
                                 });
  if (!built) return std::unexpected(std::move(built.error()));
  // Taken only after the run, because the steps read and change the recipe through resolved().
  build.out.recipe = std::move(build.resolved());
  // The explicit move matters: `out` is a member and not a local variable, so a plain return would
  // copy the whole program.
  return std::move(build.out);
}

}  // namespace zaz_ozazoda::planner::build::detail
