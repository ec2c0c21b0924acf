#include "zaz-ozazoda/low/expand/expand.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/low/expand/relay.h"
#include "zaz-ozazoda/low/initialization.h"
#include "zaz-ozazoda/low/passes.h"
#include "zaz-ozazoda/tensor/element_order.h"

namespace zaz_ozazoda::low::expand {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration elapsed) {
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

// (source, results of the last operation) for every run of top-level
// operations with one source graph operation.
std::vector<std::pair<graph::OperationId, std::vector<mid::MidValueId>>> operation_results(
    std::span<const mid::MidOperation> operations) {
  std::vector<std::pair<graph::OperationId, std::vector<mid::MidValueId>>> out;
  for (std::size_t i = 0; i < operations.size(); ++i) {
    const mid::MidOperation& operation = operations[i];
    if (!operation.source) continue;
    if (i + 1 < operations.size() && operations[i + 1].source == operation.source) continue;
    out.emplace_back(*operation.source, operation.results);
  }
  return out;
}

}  // namespace

namespace {

// The rest of an expansion once its builder has lowered every operation:
// the graph checked, assembled, simplified and relayed.
ExpandedGraph finish(TileGraphBuilder& builder, const mid::MidProgram& program, BlockRegion schedule,
                     estimate::geometry::GeometryAnalysis& geometry, Clock::time_point started) {
  const auto has_views = [&](mid::MidValueId value) {
    return value.value < builder.views.size() && !builder.views[value.value].empty();
  };
  for (const mid::MidInput& input : program.inputs) {
    if (!has_views(input.value)) return std::unexpected(ExpansionError{ExpansionError::UnknownValue{input.value}});
  }
  for (mid::MidValueId value : program.yields) {
    if (!has_views(value)) return std::unexpected(ExpansionError{ExpansionError::UnknownValue{value}});
  }

  auto graph = std::make_shared<TileGraph>();
  graph->values = std::move(builder.shards);
  graph->exchange_phases = std::move(builder.exchange_phases);
  graph->inputs = program.inputs;
  graph->schedule = std::move(schedule);
  graph->kernel_runs = std::move(builder.kernel_runs);
  graph->local_copies = std::move(builder.local_copies);
  graph->value_views = std::move(builder.views);
  graph->yields = program.yields;
  graph->mid_values = std::move(builder.values);
  graph->operation_results = operation_results(program.operations);
  graph->tile_count = program.tile_count;
  graph->load_time_padding = false;
  const double build_ms = milliseconds(Clock::now() - started);

  const auto simplify_started = Clock::now();
  if (auto simplified = passes::simplify(*graph); !simplified) {
    return std::unexpected(ExpansionError::storage(simplified.error()));
  }
  const double simplify_ms = milliseconds(Clock::now() - simplify_started);

  const auto relay_started = Clock::now();
  if (auto relayed = relay::select(*graph, geometry); !relayed) return std::unexpected(relayed.error());
  const double relay_ms = milliseconds(Clock::now() - relay_started);

  initialization::omit_unread_fp8_input_padding(*graph);
  initialization::reuse_finite_padding(*graph);

  KORVEL_EVENT(Debug, "zaz_ozazoda::low::expand", "built logical tile schedule", {"shards", graph->values.size()},
               {"exchange_phases", graph->exchange_phases.size()}, {"build_ms", build_ms},
               {"simplify_ms", simplify_ms}, {"relay_ms", relay_ms});
  builder.cache.reset();
  builder.kernel_metadata.clear();
  return std::shared_ptr<const TileGraph>(std::move(graph));
}

// Lowers what is left of `program` from where `progress` stands and finishes the graph.
ExpandedGraph complete(TileGraphBuilder& builder, RegionProgress& progress, const mid::MidProgram& program,
                       bool checkpoints, estimate::geometry::GeometryAnalysis& geometry, Clock::time_point started) {
  if (auto lowered = builder.lower_steps(program.operations, checkpoints, progress, program.operations.size());
      !lowered) {
    return std::unexpected(lowered.error());
  }
  return finish(builder, program, std::move(progress.region), geometry, started);
}

bool same_setup(const mid::MidProgram& a, const mid::MidProgram& b) {
  return a.tile_count == b.tile_count && a.inputs == b.inputs && a.yields == b.yields && a.values == b.values;
}

// Whether `operation` (a repeat with its body) holds a copy that packing
// row-major sources may change.
bool packs_in(const mid::MidOperation& operation, const std::vector<mid::MidValue>& values) {
  return packs_row_major_sources(std::span<const mid::MidOperation>(&operation, 1), values);
}

// A request lowered from a copy of the first request's builder once that
// has lowered `prefix` operations.
struct Fork {
  std::size_t request = 0;
  std::size_t prefix = 0;
};

// A copy of `from` made on the pool, element by element.
template <class T>
std::vector<T> copied(const std::vector<T>& from) {
  return support::parallel::map(from.size(), [&](std::size_t i) { return from[i]; });
}

// A copy of `builder` to fork from. Its long lists (on the whole chip
// millions of small allocations, a fifth of a second on one thread) are
// copied on the pool, side by side; the rest, lifted out of the way of the
// copy constructor for a moment, as that copies it.
TileGraphBuilder forked(TileGraphBuilder& builder) {
  std::vector<BlockValue> shards = std::move(builder.shards);
  std::vector<std::vector<ShardView>> views = std::move(builder.views);
  std::vector<ExchangePhase> phases = std::move(builder.exchange_phases);
  std::vector<kernel::KernelRun> runs = std::move(builder.kernel_runs);
  std::vector<CopyRun> copies = std::move(builder.local_copies);
  TileGraphBuilder copy = builder;
  builder.shards = std::move(shards);
  builder.views = std::move(views);
  builder.exchange_phases = std::move(phases);
  builder.kernel_runs = std::move(runs);
  builder.local_copies = std::move(copies);
  support::parallel::for_each(5, [&](std::size_t list) {
    switch (list) {
      case 0: copy.shards = copied(builder.shards); break;
      case 1: copy.views = copied(builder.views); break;
      case 2:
        copy.exchange_phases = support::parallel::map(builder.exchange_phases.size(), [&](std::size_t p) {
          ExchangePhase& phase = builder.exchange_phases[p];
          std::vector<LogicalExchange> exchanges = std::move(phase.exchanges);
          ExchangePhase same = phase;
          phase.exchanges = std::move(exchanges);
          same.exchanges = copied(phase.exchanges);
          return same;
        });
        break;
      case 3: copy.kernel_runs = copied(builder.kernel_runs); break;
      default: copy.local_copies = copied(builder.local_copies); break;
    }
  });
  return copy;
}

// The builder of the first request, at `progress`, lowers up to each fork
// in turn; each fork carries on from a copy of it beside the rest. Each
// branch runs isolated: a thread waiting inside one expansion's nested loops
// could otherwise take the other branch, a whole expansion, and hold its own
// up until that one was done (the ViT's packed expansion then took twice as
// long as the other two).
void run_forks(TileGraphBuilder builder, RegionProgress progress, std::span<const Fork> forks,
               std::span<const ExpansionRequest> requests, bool checkpoints,
               std::span<estimate::geometry::GeometryAnalysis> geometries,
               const std::function<void(std::size_t, ExpandedGraph)>& done, Clock::time_point started) {
  const mid::MidProgram& program = *requests.front().program;
  if (forks.empty()) {
    done(0, complete(builder, progress, program, checkpoints, geometries.front(), started));
    return;
  }
  const Fork& fork = forks.front();
  if (auto lowered = builder.lower_steps(program.operations, checkpoints, progress, fork.prefix); !lowered) {
    // Every request still to come shares the operation that failed.
    done(0, std::unexpected(lowered.error()));
    for (const Fork& rest : forks) done(rest.request, std::unexpected(lowered.error()));
    return;
  }
  // Copied before either branch moves on.
  TileGraphBuilder copy = forked(builder);
  RegionProgress copied = progress;
  const ExpansionRequest& request = requests[fork.request];
  copy.pack_row_major_sources = request.pack_row_major_sources;
  const auto context = support::log::SpanContext::current();
  support::parallel::for_each(2, [&](std::size_t branch) {
    const support::log::EnteredSpans entered(context);
    auto run = [&] {
      if (branch == 0) {
        done(fork.request, complete(copy, copied, *request.program, checkpoints, geometries[fork.request], started));
      } else {
        run_forks(std::move(builder), std::move(progress), forks.subspan(1), requests, checkpoints, geometries, done,
                  started);
      }
    };
    support::parallel::isolate(run);
  });
}

}  // namespace

bool packs_row_major_sources(std::span<const mid::MidOperation> operations, const std::vector<mid::MidValue>& values) {
  const tensor::ElementOrder left = tensor::ElementOrder::amp(tensor::AmpOrder::Left);
  for (const mid::MidOperation& operation : operations) {
    if (const auto* repeat = operation.kind.get_if<mid::MidRepeat>()) {
      if (packs_row_major_sources(repeat->body.operations, values)) return true;
      continue;
    }
    const auto* copy = operation.kind.get_if<mid::MidOperationKind::Copy>();
    if (copy == nullptr || operation.inputs.size() != 1 || operation.results.size() != 1) continue;
    if (copy->packing != mid::PackingPolicy::Automatic || copy->mapping.view) continue;
    if (copy->policy == mid::CopyPolicy::LocalKernel || copy->policy == mid::CopyPolicy::DirectRetile) continue;
    const auto& source = element_at(values, operation.inputs.front().value, "value").tensor_type.format;
    const auto& destination = element_at(values, operation.results.front().value, "value").tensor_type.format;
    if (source.precision == tensor::Precision::f16() && destination.precision == tensor::Precision::f16() &&
        source.layout.order.kind() == tensor::ElementOrder::Kind::RowMajor && destination.layout.order == left) {
      return true;
    }
  }
  return false;
}

std::size_t shared_lowering_prefix(const ExpansionRequest& first, const ExpansionRequest& other, bool checkpoints) {
  const mid::MidProgram& a = *first.program;
  const mid::MidProgram& b = *other.program;
  if (!same_setup(a, b)) return 0;
  const std::size_t count = std::min(a.operations.size(), b.operations.size());
  std::size_t differs = 0;
  while (differs < count && a.operations[differs] == b.operations[differs]) ++differs;
  if (first.pack_row_major_sources != other.pack_row_major_sources) {
    std::size_t packs = 0;
    while (packs < differs && !packs_in(a.operations[packs], a.values)) ++packs;
    differs = packs;
  }
  // Steps depend only on the operations and the storage groups, which the
  // values fix; a step of either that reaches past `differs` ends the prefix.
  std::vector<mid::MidValueId> groups;
  groups.reserve(a.values.size());
  for (const mid::MidValue& value : a.values) groups.push_back(value.storage_group);
  const auto step = [&](const mid::MidProgram& program, std::size_t i) {
    return TileGraphBuilder::step_length_of(program.operations, i, checkpoints, groups);
  };
  std::size_t prefix = 0;
  while (prefix < differs) {
    const std::size_t n = step(a, prefix);
    if (n != step(b, prefix) || prefix + n > differs) break;
    prefix += n;
  }
  return prefix;
}

void expand_tiles_shared(std::span<const ExpansionRequest> requests, bool checkpoints,
                         const std::shared_ptr<ExpansionCache>& cache,
                         std::span<estimate::geometry::GeometryAnalysis> geometries,
                         const std::function<void(std::size_t, ExpandedGraph)>& done) {
  KORVEL_INVARIANT(geometries.size() == requests.size(), "{} geometry memos for {} expansions", geometries.size(),
                   requests.size());
  if (requests.empty()) return;
  const auto started = Clock::now();
  // Requests that share nothing with the first are expanded on their own beside it.
  std::vector<Fork> forks;
  std::vector<std::size_t> alone;
  for (std::size_t k = 1; k < requests.size(); ++k) {
    if (same_setup(*requests.front().program, *requests[k].program)) {
      forks.push_back(Fork{k, shared_lowering_prefix(requests.front(), requests[k], checkpoints)});
    } else {
      alone.push_back(k);
    }
  }
  std::stable_sort(forks.begin(), forks.end(), [](const Fork& a, const Fork& b) { return a.prefix < b.prefix; });

  const auto expand_task = [&](std::size_t task) {
    if (task > 0) {
      const std::size_t k = alone[task - 1];
      done(k, expand_tiles_analyzed(*requests[k].program, checkpoints, cache, geometries[k],
                                    requests[k].pack_row_major_sources));
      return;
    }
    const ExpansionRequest& first = requests.front();
    if (first.program->tile_count == 0) {
      for (std::size_t k = 0; k < requests.size(); ++k) {
        if (k == 0 || std::ranges::any_of(forks, [&](const Fork& f) { return f.request == k; })) {
          done(k, std::unexpected(ExpansionError{ExpansionError::EmptyTileGroup{}}));
        }
      }
      return;
    }
    auto made = TileGraphBuilder::make(*first.program);
    if (!made) {
      done(0, std::unexpected(made.error()));
      for (const Fork& fork : forks) done(fork.request, std::unexpected(made.error()));
      return;
    }
    made->cache = cache;
    made->pack_row_major_sources = first.pack_row_major_sources;
    run_forks(std::move(*made), RegionProgress{}, forks, requests, checkpoints, geometries, done, started);
  };
  // Isolated as the branches of `run_forks` are.
  const auto context = support::log::SpanContext::current();
  support::parallel::for_each(alone.size() + 1, [&](std::size_t task) {
    const support::log::EnteredSpans entered(context);
    auto run = [&] { expand_task(task); };
    support::parallel::isolate(run);
  });
}

std::expected<std::shared_ptr<const TileGraph>, ExpansionError> expand_tiles_analyzed(
    const mid::MidProgram& program, bool checkpoints, std::shared_ptr<ExpansionCache> cache,
    estimate::geometry::GeometryAnalysis& geometry, bool pack_row_major_sources) {
  if (program.tile_count == 0) return std::unexpected(ExpansionError{ExpansionError::EmptyTileGroup{}});
  const auto started = Clock::now();

  auto made = TileGraphBuilder::make(program);
  if (!made) return std::unexpected(made.error());
  TileGraphBuilder& builder = *made;
  builder.cache = std::move(cache);
  builder.pack_row_major_sources = pack_row_major_sources;

  RegionProgress progress;
  return complete(builder, progress, program, checkpoints, geometry, started);
}

}  // namespace zaz_ozazoda::low::expand
