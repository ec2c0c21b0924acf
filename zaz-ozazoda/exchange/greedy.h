#pragma once
// Greedy list scheduling of one phase, and the materialization of an order
// that another scheduler chose.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "zaz-ozazoda/exchange/schedule.h"

namespace zaz_ozazoda::exchange {

// How a priority weighs transfers: per-tile loads split into send and
// receive sides, and loads lowered as transfers are placed.
struct GreedyWeighting {
  bool split_loads = false;
  bool dynamic_weights = false;
  bool operator==(const GreedyWeighting&) const = default;
};
GreedyWeighting greedy_weighting(const SchedulingProblem& problem, std::uint32_t priority);

// Appends ready transfers in priority order: a send address that varies per
// iteration first, then the earliest ready cycle, the heaviest tiles, the
// largest fanout, the most items, the smallest source and index. `priority`
// 0 stands for 4 when every transfer has one destination and for 1
// otherwise; 1 to 4 choose split loads and weights updated while scheduling.
// Once `abandon` is set the run stops with an error.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_impl(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, bool validate_each, std::uint32_t priority,
    const std::atomic<bool>* abandon = nullptr);

// How a finished schedule's rows are checked; the default encodes them.
using EncodingCheck = std::function<std::expected<void, ipu_exchange::ExchangeError>(
    const ipu_exchange::PhaseProgramBuilder&)>;

// The greedy schedule, encoded once to confirm it; a schedule that fails only
// on instruction alignment, there or at an outgoing-base switch on the way, is
// rebuilt once with incremental validation. That rebuild starts alongside the
// deferred run and is abandoned when it is not needed.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_greedy_schedule_with_priority(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::uint32_t priority, const EncodingCheck& check = {});

// Appends the transfers in `order`, which must be a permutation that places
// every transfer after its predecessors, and checks that the result encodes
// (with `check` when given). Once `abandon` is set, or as soon as the horizon
// reaches `shorter_than` (for a caller that only takes a shorter schedule),
// the run stops with an error.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order, bool validate_each,
    const EncodingCheck& check = {}, const std::atomic<bool>* abandon = nullptr,
    std::optional<std::uint32_t> shorter_than = std::nullopt);

// `order` materialized without validation and, when that fails only on
// instruction alignment, with incremental validation. The validated run
// starts alongside and is abandoned when it is not needed. Each run checks
// its own result with its own check, so that the checks need not share state.
// Both runs stop as `materialize_schedule_order` does with `shorter_than`.
std::expected<MaterializedSchedule, ExchangeLoweringError> materialize_schedule_order_with_retry(
    const ipu_target::Topology& topology, const SchedulingProblem& problem,
    const ReceiveConfiguration& receive_configuration, std::span<const std::size_t> order,
    const EncodingCheck& deferred_check = {}, const EncodingCheck& validated_check = {},
    std::optional<std::uint32_t> shorter_than = std::nullopt);

}  // namespace zaz_ozazoda::exchange
