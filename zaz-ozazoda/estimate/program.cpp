/*
 * Estimates how many cycles a tile graph takes and how many bytes of exchange-row code its tiles
 * need. Both answers start from geometry_traffic, which measures the copies of one exchange phase,
 * possibly in parallel, and then folds them serially in phase order. For cycles, the traffic
 * becomes one number per phase, and a walk over the schedule combines those numbers with kernel
 * and local copy costs, treating each phase as a point where all tiles wait for each other. For
 * the footprint, the same fold also records row storage, which an estimator accumulates phase by
 * phase. A geometry analysis memoizes views and copies and owns the geometries that the raw
 * pointers here refer to, so it must outlive the fold. Failures come back as ExpansionError, and
 * the first one in phase order wins.
 */
#include "zaz-ozazoda/estimate/program.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "support/arith.h"
#include "support/debug.h"
#include "support/log.h"
#include "support/overloaded.h"
#include "support/parallel.h"
#include "zaz-ozazoda/estimate/kernel_cycles.h"

namespace zaz_ozazoda::estimate::program {

using low::expand::ExpansionError;
using support::sat_add;
using support::sat_mul;

namespace {

constexpr const char* kTarget = "zaz_ozazoda::estimate::program";

// Gives 0 for an empty span, so a graph without tiles adds nothing to a total.
std::uint64_t maximum(std::span<const std::uint64_t> values) {
  std::uint64_t m = 0;
  for (std::uint64_t v : values) m = std::max(m, v);
  return m;
}

// The first position of the largest value (0 when empty).
std::uint16_t first_maximum(std::span<const std::uint64_t> values) {
  return static_cast<std::uint16_t>(std::max_element(values.begin(), values.end()) - values.begin());
}

const low::BlockValue& value_of(const low::TileGraph& graph, low::BlockValueId shard) {
  return low::element_at(graph.values, shard.value, "shard value");
}

// Logs every exchange that `tile` sends or receives, with the layouts on both
// sides and the pieces its copy is cut into: what makes a tile's rows large.
std::expected<void, ExpansionError> log_tile_exchanges(const low::TileGraph& graph, std::uint16_t tile,
                                                       geometry::GeometryAnalysis& analysis) {
  for (const low::ExchangePhase& phase : graph.exchange_phases) {
    for (const low::LogicalExchange& exchange : phase.exchanges) {
      const std::uint16_t source_tile = value_of(graph, exchange.source.shard).tile;
      for (const low::ShardView& destination : exchange.destinations) {
        const std::uint16_t destination_tile = value_of(graph, destination.shard).tile;
        // A send is logged once, at the exchange's first destination, while each receiving view
        // gets its own event. With source tile 3 and destinations on tiles 5, 3 and 7, asking for
        // tile 3 logs a send for the first, a receive for the second and skips the third.
        const bool sends = source_tile == tile && &destination == &exchange.destinations.front();
        if (!sends && destination_tile != tile) continue;
        // Both views are taken in the one order the exchange picks for itself, so that the copy
        // pairs spans laid out the same way. The tile filter above comes first, which keeps
        // geometry work to the exchanges that get logged.
        const auto order = exchange.span_order(graph.values);
        const auto source = analysis.view(graph.values, exchange.source, order);
        if (!source) return std::unexpected(source.error());
        const auto target = analysis.view(graph.values, destination, order);
        if (!target) return std::unexpected(target.error());
        const auto copy = analysis.copy(*source, *target);
        if (!copy) return std::unexpected(copy.error());
        const geometry::CopyGeometry& g = **copy;
        KORVEL_EVENT(Debug, kTarget, "busiest row tile exchange", {"phase", phase.id},
                     {"operation", phase.provenance.operation}, {"role", sends ? "send" : "receive"},
                     {"source_tile", source_tile}, {"destination_tile", destination_tile},
                     {"destinations", exchange.destinations.size()}, {"bytes", g.bytes}, {"spans", g.spans.size()},
                     {"first_span", g.spans.empty() ? std::string("-") : support::debug(g.spans.front())},
                     {"fragments", g.fragments}, {"order", static_cast<int>(order)},
                     {"source_format", support::debug(value_of(graph, exchange.source.shard).tensor_type.format)},
                     {"source_view", support::debug(exchange.source.extents)},
                     {"destination_format", support::debug(value_of(graph, destination.shard).tensor_type.format)},
                     {"destination_view", support::debug(destination.extents)});
      }
    }
  }
  return {};
}

// The largest endpoint bytes and fragments over both sides, and the largest
// control cycles one tile spends sending plus receiving.
struct TrafficMaxima {
  std::uint64_t bytes = 0;
  std::uint64_t fragments = 0;
  std::uint64_t controls = 0;
};

// Bytes and fragments take the larger side, while controls add both sides of a tile before
// comparing. A tile with 100 bytes out, 80 in, 3 controls out and 4 in contributes 100 bytes and 7
// controls. The sides may differ in length; a tile absent from one counts as an empty load there.
// The three maxima may come from different tiles.
TrafficMaxima maxima(const traffic::ExchangeEndpointTraffic& t) {
  TrafficMaxima m;
  const std::size_t tiles = std::max(t.outgoing.size(), t.incoming.size());
  for (std::size_t i = 0; i < tiles; ++i) {
    const traffic::ExchangeEndpointLoad out = i < t.outgoing.size() ? t.outgoing[i] : traffic::ExchangeEndpointLoad{};
    const traffic::ExchangeEndpointLoad in = i < t.incoming.size() ? t.incoming[i] : traffic::ExchangeEndpointLoad{};
    m.bytes = std::max({m.bytes, out.bytes, in.bytes});
    m.fragments = std::max({m.fragments, out.fragments, in.fragments});
    m.controls = std::max(m.controls, sat_add(out.controls, in.controls));
  }
  return m;
}

// Kernel runs already priced, per shared metadata, so that runs of one
// operation on identically shaped views are priced once.
class KernelMemo {
 public:
  // Looks up the runs that share this run's metadata object and scans them for one with the same
  // view shapes; only when none matches is the run priced and remembered. The memo keeps the
  // address of the run, so runs must stay in place for as long as it is used. Here they live in
  // the graph that the walk refers to.
  std::uint64_t cycles(const kernel::KernelRun& run, std::span<const low::BlockValue> values) {
    auto& priced = runs_[run.metadata.get()];
    for (const auto& [other, cycles] : priced) {
      if (same_shapes(*other, run)) return cycles;
    }
    const std::uint64_t cycles = kernel_cycles(run, values);
    priced.emplace_back(&run, cycles);
    return cycles;
  }

 private:
  // Compares the length of each axis up to its physical end and ignores where the view starts: an
  // axis from 0 to 64 matches one from 128 to 192. This lets tiles working on different parts of a
  // tensor share one price.
  static bool same_shape(const low::ShardView& a, const low::ShardView& b) {
    if (a.extents.size() != b.extents.size()) return false;
    for (std::size_t i = 0; i < a.extents.size(); ++i) {
      if (a.extents[i].physical_end - a.extents[i].start != b.extents[i].physical_end - b.extents[i].start) {
        return false;
      }
    }
    return true;
  }
  // Views are compared position by position, so the same shapes in another operand order count as
  // a different run. Checking the counts first also keeps the indexing below within both lists.
  static bool same_shapes(const kernel::KernelRun& a, const kernel::KernelRun& b) {
    if (a.inputs.size() != b.inputs.size() || a.outputs.size() != b.outputs.size()) return false;
    for (std::size_t i = 0; i < a.inputs.size(); ++i) {
      if (!same_shape(a.inputs[i], b.inputs[i])) return false;
    }
    for (std::size_t i = 0; i < a.outputs.size(); ++i) {
      if (!same_shape(a.outputs[i], b.outputs[i])) return false;
    }
    return true;
  }

  // Keyed by the address of the metadata, not its contents: equal metadata held in two objects is
  // priced separately. Neither pointer owns what it points to.
  std::unordered_map<const kernel::KernelRunMetadata*, std::vector<std::pair<const kernel::KernelRun*, std::uint64_t>>>
      runs_;
};

// Turns a schedule into a Timeline. The head holds each tile's work before the first exchange,
// elapsed runs from the start of the first exchange to the end of the last, and the tail holds
// each tile's work after that. With two tiles working 10 and 30 cycles, an exchange of 5, then
// work of 20 and 8, the head is {10, 30}, elapsed is 5 and the tail is {20, 8}, for a total of 30
// + 5 + 20 = 55.
class TimelineWalk {
 public:
  // `phase_cycles` is indexed by phase id and needs an entry for each phase the schedule names.
  // Graph and span are only referred to, so both must outlive the walk.
  TimelineWalk(const low::TileGraph& graph, std::span<const std::uint64_t> phase_cycles)
      : graph_(graph), phase_cycles_(phase_cycles) {}

  // Starts a fresh timeline for the region, so a repeat body can be walked on its own and then
  // merged into its parent. The kernel memo belongs to the object and is shared by all nested
  // regions. Checkpoints cost nothing.
  Timeline walk(const low::BlockRegion& region) {
    Timeline t(graph_.tile_count);
    for (const low::BlockOperation& step : region.operations) {
      std::visit(support::Overloaded{
                     [&](const low::BlockOperation::Exchange& e) {
                       exchange(t, low::element_at(phase_cycles_, e.phase.value, "exchange phase"));
                     },
                     [&](const low::BlockOperation::LocalCopy& c) {
                       work(t, c.tile, local_copy_cycles(low::element_at(graph_.local_copies, c.copy.value, "local copy")));
                     },
                     [&](const low::BlockOperation::Kernel& k) {
                       const auto& run = low::element_at(graph_.kernel_runs, k.run, "kernel run");
                       work(t, k.tile, kernels_.cycles(run, graph_.values));
                     },
                     [&](const low::BlockOperation::Repeat& r) {
                       KORVEL_INVARIANT(r.repeat != nullptr, "repeat step without its repeat");
                       repeat(t, *r.repeat);
                     },
                     [](const low::BlockOperation::Checkpoint&) {},
                 },
                 step.kind);
    }
    return t;
  }

 private:
  // Work lands in the head until the first exchange and in the tail from then on. The reference
  // follows the state at the time of the call, so fetch it before changing `synchronized` if the
  // old segment is meant.
  static std::vector<std::uint64_t>& segment(Timeline& t) { return t.synchronized ? t.tail : t.head; }

  // A phase begins when the slowest tile arrives, so a later exchange first closes the tail at its
  // maximum: elapsed 5, tail {20, 8} and a phase of 7 give 5 + 20 + 7 = 32. The first exchange
  // leaves the head out of elapsed, because an enclosing repeat must still add it tile by tile to
  // the work before it. The tail has to be read before it is cleared.
  static void exchange(Timeline& t, std::uint64_t cycles) {
    t.elapsed = t.synchronized ? sat_add(sat_add(t.elapsed, maximum(t.tail)), cycles) : cycles;
    t.synchronized = true;
    std::fill(t.tail.begin(), t.tail.end(), 0);
    t.exchange_cycles = sat_add(t.exchange_cycles, cycles);
  }

  static void work(Timeline& t, std::uint16_t tile, std::uint64_t cycles) {
    std::uint64_t& entry = low::element_at(segment(t), tile, "tile");
    entry = sat_add(entry, cycles);
  }

  // Walks the body once and extends the result to n iterations by arithmetic, so the cost of
  // estimating does not grow with the iteration count. Zero iterations leave the timeline
  // untouched.
  void repeat(Timeline& t, const low::BlockRepeat& r) {
    const std::uint64_t n = r.iterations;
    if (n == 0) return;
    const Timeline body = walk(r.body);
    std::vector<std::uint64_t>& current = segment(t);
    // Without an exchange in the body no tile waits for another, so each just does its own work n
    // times: a head of {10, 4} repeated 3 times adds {30, 12} to the current segment.
    if (!body.synchronized) {
      for (std::size_t i = 0; i < current.size(); ++i) current[i] = sat_add(current[i], sat_mul(n, body.head[i]));
      return;
    }
    // The first iteration's head continues whatever each tile was doing before the loop. This must
    // happen before the tail's maximum is taken below, or that work would be lost when the tail is
    // replaced.
    for (std::size_t i = 0; i < current.size(); ++i) current[i] = sat_add(current[i], body.head[i]);
    std::uint64_t turnaround = 0;  // the slowest tile from one iteration's last phase to the next one's first
    // Tail and head are added per tile before taking the maximum, since no phase separates them.
    // With head {10, 2} and tail {1, 6} the turnaround is max(11, 8) = 11, not 10 + 6 = 16.
    for (std::size_t i = 0; i < body.head.size(); ++i) {
      turnaround = std::max(turnaround, sat_add(body.tail[i], body.head[i]));
    }
    // There are n stretches of elapsed and n - 1 turnarounds between them. For elapsed 5,
    // turnaround 11 and n = 3 the period is 16 and the span 5 + 2 * 16 = 37.
    const std::uint64_t period = sat_add(body.elapsed, turnaround);
    std::uint64_t span = sat_add(body.elapsed, sat_mul(period, n - 1));
    // If phases came before the loop, their elapsed time and the slowest tile's way to the body's
    // first phase go in front. Otherwise that way stays in the head, as after a plain first
    // exchange. Old values are read here, before the assignments below overwrite them.
    if (t.synchronized) span = sat_add(span, sat_add(t.elapsed, maximum(t.tail)));
    t.synchronized = true;
    t.elapsed = span;
    // Only the last iteration's tail is still open; the earlier ones are already inside the
    // turnarounds.
    t.tail = body.tail;
    t.exchange_cycles = sat_add(t.exchange_cycles, sat_mul(n, body.exchange_cycles));
  }

  const low::TileGraph& graph_;
  std::span<const std::uint64_t> phase_cycles_;
  KernelMemo kernels_;
};

// Gathers the iterated arguments of every repeat, nested ones included, in schedule order and
// possibly with duplicates. The caller sorts the list before searching it.
void collect_iterated(const low::BlockRegion& region, std::vector<low::BlockValueId>& out) {
  for (const low::BlockOperation& step : region.operations) {
    const auto* r = step.get_if<low::BlockOperation::Repeat>();
    if (r == nullptr) continue;
    KORVEL_INVARIANT(r->repeat != nullptr, "repeat step without its repeat");
    for (const low::BlockRepeatBinding& binding : r->repeat->bindings) {
      for (const low::RepeatIterated& iterated : binding.iterated) out.push_back(iterated.argument);
    }
    collect_iterated(r->repeat->body, out);
  }
}

}  // namespace

namespace {

// How many pieces of a phase are measured side by side before they are
// folded in: their geometries, and the memos each piece keeps, stay small
// beside the graph.
constexpr std::size_t kPiecesAtOnce = 8;

// Measures `exchanges` in order: the source bytes of each into `bytes` and
// the copy geometry of each destination into `copies`, which point into
// `analysis`. Stops at the first failure, as the fold would.
std::expected<void, ExpansionError> measure_exchanges(const low::TileGraph& graph,
                                                      std::span<const low::LogicalExchange> exchanges,
                                                      geometry::GeometryAnalysis& analysis, std::uint64_t* bytes,
                                                      const geometry::CopyGeometry** copies) {
  // Writes one byte count per exchange and one geometry pointer per destination through the
  // advancing output pointers, so the caller must have sized both ranges for exactly these
  // exchanges. After a failure the rest of the ranges is left unwritten.
  for (const low::LogicalExchange& exchange : exchanges) {
    const auto order = exchange.span_order(graph.values);
    const auto source = analysis.view(graph.values, exchange.source, order);
    if (!source) return std::unexpected(source.error());
    *bytes++ = analysis.byte_len(*source);
    for (const low::ShardView& destination : exchange.destinations) {
      const auto target = analysis.view(graph.values, destination, order);
      if (!target) return std::unexpected(target.error());
      const auto copy = analysis.copy(*source, *target);
      if (!copy) return std::unexpected(copy.error());
      *copies++ = copy->get();
    }
  }
  return {};
}

// The phase's traffic and rows, added up exchange by exchange in phase
// order: a tile's address words depend on what it received just before.
class TrafficFold {
 public:
  // One fold serves one phase, since every tile starts with nothing received. A null `storage`
  // means only traffic is wanted and row recording is skipped.
  TrafficFold(const low::TileGraph& graph, row_storage::ExchangeStoragePhase* storage)
      : graph_(graph), storage_(storage), received_(graph.tile_count) {}

  // `copies` holds the geometry of each of the exchange's destinations.
  void add(const low::LogicalExchange& exchange, std::uint64_t bytes, const geometry::CopyGeometry* const* copies) {
    // The source is charged once however many destinations listen: its bytes count a single time
    // and its fragments are the worst over the destinations. For destinations with 2 and 5
    // fragments the sender gets 5, while the receivers get 2 and 5.
    const std::uint16_t source_tile = value_of(graph_, exchange.source.shard).tile;
    std::uint64_t fragments = 0;
    std::uint64_t long_fragments = 0;
    for (std::size_t d = 0; d < exchange.destinations.size(); ++d) {
      const low::ShardView& destination = exchange.destinations[d];
      const geometry::CopyGeometry& geometry = *copies[d];
      fragments = std::max(fragments, geometry.fragments);
      long_fragments = std::max(long_fragments, geometry.long_fragments);
      const std::uint16_t tile = value_of(graph_, destination.shard).tile;
      auto& last = low::element_at(received_, tile, "tile");
      std::uint64_t controls = 0;
      for (const zaz_ozazoda::storage::RegularSpan& span : geometry.spans) {
        // Puts the shard id in the upper 32 bits and the offset in the lower 32, so spans of
        // different shards never get the same address as long as offsets stay below 2^32. Shard 3
        // at offset 16 becomes 3 * 2^32 + 16.
        const std::uint64_t address = (std::uint64_t{destination.shard.value} << 32) + span.offset;
        // `last` refers to the tile's entry in the fold and carries over from one exchange to the
        // next, which is why spans and exchanges must be visited in phase order.
        controls += row_storage::advance_address(last, address, span).events;
        if (storage_ != nullptr) {
          storage_->record_receive(source_tile, tile, address, span, exchange.destinations.size());
        }
      }
      out.add_receive(tile, bytes, geometry.fragments, controls);
    }
    if (storage_ != nullptr) storage_->record_send(source_tile, fragments, long_fragments);
    out.add_outgoing(source_tile, bytes, fragments);
  }

  traffic::ExchangeEndpointTraffic out;

 private:
  const low::TileGraph& graph_;
  row_storage::ExchangeStoragePhase* storage_;
  // Per tile the address just past the last byte it received in this phase.
  std::vector<std::optional<std::uint64_t>> received_;
};

}  // namespace

// Picks the piece size. A small phase is measured as a single piece, on the calling thread and
// with the caller's analysis alone; a larger one is cut into fixed pieces. The lower bound of 1
// keeps an empty phase from asking for pieces of size 0.
std::expected<traffic::ExchangeEndpointTraffic, ExpansionError> geometry_traffic(
    const low::TileGraph& graph, const low::ExchangePhase& phase, row_storage::ExchangeStoragePhase* storage,
    geometry::GeometryAnalysis& analysis) {
  const std::size_t n = phase.exchanges.size();
  return geometry_traffic(graph, phase, storage, analysis,
                          n < kPiecesFromExchanges ? std::max<std::size_t>(n, 1) : kMeasuredPieceExchanges);
}

// Works in rounds of up to `piece * kPiecesAtOnce` exchanges: each round measures its pieces in
// parallel, then folds them in order. With pieces of 100, a phase of 1700 exchanges takes rounds
// of 800, 800 and 100, the last being a single piece that runs without the parallel map. The piece
// size steers the work, not the order of the fold.
std::expected<traffic::ExchangeEndpointTraffic, ExpansionError> geometry_traffic(
    const low::TileGraph& graph, const low::ExchangePhase& phase, row_storage::ExchangeStoragePhase* storage,
    geometry::GeometryAnalysis& analysis, std::size_t piece) {
  KORVEL_INVARIANT(piece > 0, "exchanges are measured in pieces of at least one");
  const std::span<const low::LogicalExchange> exchanges = phase.exchanges;
  TrafficFold fold(graph, storage);
  // The pieces after the first of a round keep a memo each across rounds.
  std::vector<geometry::GeometryAnalysis> own;
  std::vector<std::uint64_t> bytes;
  std::vector<const geometry::CopyGeometry*> copies;
  std::vector<std::size_t> first;
  for (std::size_t start = 0; start < exchanges.size();) {
    const std::size_t end = std::min(exchanges.size(), start + piece * kPiecesAtOnce);
    const std::size_t pieces = support::div_ceil(end - start, piece);
    // Running sum of destinations, so `first[p]` is where piece p starts writing in `copies`.
    // Pieces with 3, 5 and 2 destinations give 0, 3, 8, 10, and the last entry is the size needed.
    // The ranges do not overlap, so pieces can write without locking.
    first.assign(pieces + 1, 0);
    for (std::size_t p = 0; p < pieces; ++p) {
      std::size_t destinations = 0;
      for (std::size_t i = start + p * piece; i < std::min(end, start + (p + 1) * piece); ++i)
        destinations += exchanges[i].destinations.size();
      first[p + 1] = first[p] + destinations;
    }
    // All resizing happens before the pieces run, because they hold raw pointers into these
    // vectors and references into `own`.
    bytes.resize(end - start);
    copies.resize(first[pieces]);
    if (own.size() + 1 < pieces) own.resize(pieces - 1);
    // Each piece of a round gets an analysis to itself, the first one the caller's, so no memo is
    // touched by two pieces at once.
    const auto measure = [&](std::size_t p) {
      const std::size_t from = start + p * piece;
      const std::size_t to = std::min(end, from + piece);
      return measure_exchanges(graph, exchanges.subspan(from, to - from), p == 0 ? analysis : own[p - 1],
                               bytes.data() + (from - start), copies.data() + first[p]);
    };
    if (pieces == 1) {
      if (auto measured = measure(0); !measured) return std::unexpected(std::move(measured.error()));
    } else {
      // The first failure in phase order is the one reported.
      for (auto& measured : support::parallel::map(pieces, measure))
        if (!measured) return std::unexpected(std::move(measured.error()));
    }
    // `at` steps through `copies` exchange by exchange, matching the order in which the pieces
    // wrote them. It must advance before `i` does, since it needs the destination count of the
    // exchange just folded.
    for (std::size_t i = start, at = 0; i < end; at += exchanges[i].destinations.size(), ++i)
      fold.add(exchanges[i], bytes[i - start], copies.data() + at);
    start = end;
  }
  return std::move(fold.out);
}

// One measurement yields both results: the returned traffic prices the cycles, and the storage
// filled along the way gives each tile's row bytes, rounded up to 8. The phase is looked at alone,
// without the estimator that the program footprint uses across phases.
std::expected<PhaseEstimate, ExpansionError> exchange_phase_estimate(const low::TileGraph& graph,
                                                                    const low::ExchangePhase& phase,
                                                                    geometry::GeometryAnalysis& analysis) {
  row_storage::ExchangeStoragePhase storage(graph.tile_count);
  const auto measured = geometry_traffic(graph, phase, &storage, analysis);
  if (!measured) return std::unexpected(measured.error());
  PhaseEstimate out;
  out.cycles = cycles::exchange_endpoint_cycles(*measured, 1);
  out.row_bytes.reserve(storage.bytes.size());
  for (std::uint64_t bytes : storage.bytes) out.row_bytes.push_back(row_storage::round_up_to_8(bytes));
  return out;
}

// With `phase_cycles` given, the analysis is not consulted and only kernels and local copies are
// priced here. Without it, every phase is first measured for its traffic.
std::expected<ProgramCycles, ExpansionError> program_cycles_analyzed(
    const low::TileGraph& graph, std::optional<std::span<const std::uint64_t>> phase_cycles,
    geometry::GeometryAnalysis& analysis) {
  // Declared outside the branch because `phase_cycles` may end up pointing into it and the walk
  // reads it afterwards.
  std::vector<std::uint64_t> measured;
  if (!phase_cycles) {
    measured.reserve(graph.exchange_phases.size());
    // The cycles are stored by position but looked up by phase id during the walk, so a phase's id
    // has to equal its index in the graph.
    for (const low::ExchangePhase& phase : graph.exchange_phases) {
      const auto t = geometry_traffic(graph, phase, nullptr, analysis);
      if (!t) return std::unexpected(t.error());
      const std::uint64_t cycles = cycles::exchange_endpoint_cycles(*t, 1);
      measured.push_back(cycles);
      if (support::log::enabled(support::log::Level::Debug, kTarget)) {
        const TrafficMaxima m = maxima(*t);
        KORVEL_EVENT(Debug, kTarget, "estimated logical exchange", {"phase", phase.id},
                     {"source", phase.provenance.operation}, {"bytes", m.bytes}, {"fragments", m.fragments},
                     {"controls", m.controls}, {"cycles", cycles});
      }
    }
    phase_cycles = std::span<const std::uint64_t>(measured);
  }
  TimelineWalk walk(graph, *phase_cycles);
  const Timeline t = walk.walk(graph.schedule);
  // The slowest head, the stretch between first and last exchange and the slowest tail follow one
  // another. Without any exchange the tail is all zero and the total is simply the busiest tile's
  // work.
  std::uint64_t cycles = sat_add(maximum(t.head), maximum(t.tail));
  if (t.synchronized) cycles = sat_add(cycles, t.elapsed);
  return ProgramCycles{cycles, t.exchange_cycles};
}

// Uses the horizon of each physical phase plus a fixed synchronization cost in place of the
// traffic estimate. Entries are placed by phase id, so `phases` may come in any order; a phase not
// listed costs 0 cycles but still makes the tiles wait for each other.
std::expected<ProgramCycles, ExpansionError> scheduled_program_cycles(
    const low::TileGraph& graph, std::span<const exchange::PhysicalExchangePhase> phases) {
  std::vector<std::uint64_t> cycles(graph.exchange_phases.size(), 0);
  for (const exchange::PhysicalExchangePhase& phase : phases) {
    low::element_at(cycles, phase.id.value, "exchange phase") =
        std::uint64_t{phase.horizon} + kPhaseSynchronizationCycles;
  }
  // Needed only for the call's signature: the phase cycles are supplied, so nothing is measured
  // with it.
  geometry::GeometryAnalysis analysis;
  return program_cycles_analyzed(graph, std::span<const std::uint64_t>(cycles), analysis);
}

// Measures all phases in parallel, then adds them to the estimator one after another to find the
// busiest tiles and what each operation contributes there. The `analysis` argument serves only the
// debug log at the end.
std::expected<ProgramFootprint, ExpansionError> program_footprint_analyzed(const low::TileGraph& graph,
                                                                          geometry::GeometryAnalysis& analysis) {
  std::vector<low::BlockValueId> iterated;
  collect_iterated(graph.schedule, iterated);
  // The binary search below needs sorted input; duplicates do no harm.
  std::sort(iterated.begin(), iterated.end());
  const auto is_iterated = [&](low::BlockValueId shard) {
    return std::binary_search(iterated.begin(), iterated.end(), shard);
  };

  row_storage::ExchangeStorageEstimator estimator(graph.tile_count);
  std::vector<std::uint64_t> fragments(graph.tile_count, 0);
  // Per source operation, what its phases add on every tile; the busiest
  // tile is known only at the end.
  std::map<std::optional<graph::OperationId>, std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>>
      shares;
  // The phases are measured side by side, each with an analysis of its own
  // (the memo only saves work; a whole-chip phase repeats its few shapes on
  // every tile), and folded in below in phase order.
  struct Measured {
    row_storage::ExchangeStoragePhase storage;
    traffic::ExchangeEndpointTraffic traffic;
  };
  std::vector<std::expected<Measured, ExpansionError>> measured =
      support::parallel::map(graph.exchange_phases.size(), [&](std::size_t k) -> std::expected<Measured, ExpansionError> {
        row_storage::ExchangeStoragePhase storage(graph.tile_count);
        geometry::GeometryAnalysis own;
        auto t = geometry_traffic(graph, graph.exchange_phases[k], &storage, own);
        if (!t) return std::unexpected(std::move(t.error()));
        return Measured{std::move(storage), std::move(*t)};
      });
  std::vector<std::uint64_t> before;
  for (std::size_t k = 0; k < graph.exchange_phases.size(); ++k) {
    const low::ExchangePhase& phase = graph.exchange_phases[k];
    // Phases of the same operation add into one entry, and phases without an operation share the
    // entry of the empty key.
    auto& [share_bytes, share_fragments] = shares[phase.provenance.operation];
    if (share_bytes.empty()) {
      share_bytes.assign(graph.tile_count, 0);
      share_fragments.assign(graph.tile_count, 0);
    }
    // A snapshot of the totals, so that the growth after adding this phase can be credited to its
    // operation: a tile going from 100 to 140 bytes gives it 40.
    before.assign(estimator.bytes().begin(), estimator.bytes().end());
    if (!measured[k]) return std::unexpected(std::move(measured[k].error()));
    row_storage::ExchangeStoragePhase& storage = measured[k]->storage;
    const traffic::ExchangeEndpointTraffic* t = &measured[k]->traffic;
    // A sender reading an iterated input sends from other addresses in every
    // iteration, so its row cannot be shared.
    if (!iterated.empty()) {
      for (const low::LogicalExchange& exchange : phase.exchanges) {
        // Must come before the storage is moved into the estimator, which otherwise would count
        // the row without knowing about the restriction.
        if (is_iterated(exchange.source.shard)) storage.mark_unshareable(value_of(graph, exchange.source.shard).tile);
      }
    }
    estimator.add(std::move(storage));
    for (std::size_t i = 0; i < graph.tile_count; ++i) share_bytes[i] += estimator.bytes()[i] - before[i];
    // Sent and received fragments go into the same sum, unlike the debug maxima above: a tile
    // sending 3 and receiving 2 in a phase gains 5.
    for (std::size_t i = 0; i < t->outgoing.size(); ++i) {
      fragments[i] = sat_add(fragments[i], t->outgoing[i].fragments);
      share_fragments[i] = sat_add(share_fragments[i], t->outgoing[i].fragments);
    }
    for (std::size_t i = 0; i < t->incoming.size(); ++i) {
      fragments[i] = sat_add(fragments[i], t->incoming[i].fragments);
      share_fragments[i] = sat_add(share_fragments[i], t->incoming[i].fragments);
    }
  }
  ProgramFootprint footprint{maximum(estimator.bytes()), graph.exchange_phases.size(), maximum(fragments)};
  // With no tiles the share vectors are empty and indexing them below would run past their end, so
  // the tile fields and shares stay at their defaults.
  if (graph.tile_count == 0) return footprint;
  footprint.row_bytes_tile = first_maximum(estimator.bytes());
  footprint.fragments_tile = first_maximum(fragments);
  // Both numbers of a share are read at the tile with the most row bytes, even when another tile
  // has the most fragments.
  for (const auto& [operation, share] : shares) {
    footprint.row_shares.push_back(
        RowShare{operation, share.first[footprint.row_bytes_tile], share.second[footprint.row_bytes_tile]});
  }
  // Largest first; operations with equal bytes keep the map's key order, so the list is the same
  // on every run.
  std::stable_sort(footprint.row_shares.begin(), footprint.row_shares.end(),
                   [](const RowShare& a, const RowShare& b) { return a.bytes > b.bytes; });
  // Listing the exchanges walks the whole graph again and derives geometry for the busiest tile,
  // so it is done only when Debug events are wanted.
  if (support::log::enabled(support::log::Level::Debug, kTarget)) {
    if (auto logged = log_tile_exchanges(graph, footprint.row_bytes_tile, analysis); !logged) {
      return std::unexpected(logged.error());
    }
  }
  return footprint;
}

// A linear cost per routine: a price per element or group plus a fixed start. For 64 bytes, the
// U32 static copy costs 23 * 16 + 104 = 472 and the U64 copy 12 * ceil(8 / 6) + 246 = 270. Byte
// counts are divided rounding down, so a remainder smaller than one element is not priced.
std::uint64_t local_copy_cycles(const low::CopyRun& copy) {
  const std::uint64_t bytes = copy.operation.bytes;
  // Rows are counted in groups of 6, a partial group costing as much as a full one. For 7 rows of
  // 16 bytes with 4-byte elements there are 2 groups, giving 6 * 2 * (2 * 4 + 6) + 294 = 462. The
  // routine must come with a strided pattern, as a contiguous one has no rows to count.
  const auto strided = [&](std::uint64_t element_bytes) {
    const auto* pattern = copy.operation.pattern.strided_fields();
    KORVEL_INVARIANT(pattern != nullptr, "strided copy routine {} bound to a contiguous copy",
                     low::routine_symbol(copy.routine));
    const std::uint64_t groups = support::div_ceil(pattern->rows, 6);
    return sat_add(sat_mul(sat_mul(6, groups), sat_add(sat_mul(2, pattern->row_bytes / element_bytes), 6)), 294);
  };
  switch (copy.routine) {
    case low::CopyRoutine::StaticCopyU16: return sat_add(sat_mul(129, bytes / 2), 112);
    case low::CopyRoutine::StaticCopyU32: return sat_add(sat_mul(23, bytes / 4), 104);
    case low::CopyRoutine::CopyU64: return sat_add(sat_mul(12, support::div_ceil(bytes / 8, 6)), 246);
    case low::CopyRoutine::CopyStridedU32: return strided(4);
    case low::CopyRoutine::CopyStridedU64: return strided(8);
  }
  KORVEL_INVARIANT(false, "unknown copy routine {}", static_cast<int>(copy.routine));
  return 0;
}

// Describes each view by its own extents and the format of the shard behind it, so a kernel
// reading a window is priced for the window, not the whole shard. Inputs keep the order of the
// run. Only the first output enters the price, which is why a run needs at least one.
std::uint64_t kernel_cycles(const kernel::KernelRun& run, std::span<const low::BlockValue> values) {
  KORVEL_INVARIANT(!run.outputs.empty(), "kernel run without an output view");
  KORVEL_INVARIANT(run.metadata != nullptr, "kernel run without its metadata");
  const auto geometry_of = [&](const low::ShardView& view) {
    const low::BlockValue& shard = low::element_at(values, view.shard.value, "shard value");
    return primitive::Geometry::shard(shard.tensor_type.format, view.extents);
  };
  std::vector<primitive::Geometry> inputs;
  inputs.reserve(run.inputs.size());
  for (const low::ShardView& view : run.inputs) inputs.push_back(geometry_of(view));
  return primitive::kernel_cycles(run.spec(), geometry_of(run.outputs.front()), inputs);
}

void debug_write(std::string& out, const Timeline& timeline) {
  support::DebugStruct(out, "Timeline")
      .field("synchronized", timeline.synchronized)
      .field("elapsed", timeline.elapsed)
      .field("head", timeline.head)
      .field("tail", timeline.tail)
      .field("exchange_cycles", timeline.exchange_cycles)
      .finish();
}

void debug_write(std::string& out, const PhaseEstimate& estimate) {
  support::DebugStruct(out, "PhaseEstimate")
      .field("cycles", estimate.cycles)
      .field("row_bytes", estimate.row_bytes)
      .finish();
}

// The exchange cycles are already contained in `cycles`, so the two are not meant to be added.
void debug_write(std::string& out, const ProgramCycles& cycles) {
  support::DebugStruct(out, "ProgramCycles")
      .field("cycles", cycles.cycles)
      .field("exchange_cycles", cycles.exchange_cycles)
      .finish();
}

// `bytes` and `fragments` are those of the footprint's `row_bytes_tile`, not sums over all tiles.
void debug_write(std::string& out, const RowShare& share) {
  support::DebugStruct(out, "RowShare")
      .field("operation", share.operation)
      .field("bytes", share.bytes)
      .field("fragments", share.fragments)
      .finish();
}

// `exchange_phases` is a count here, and `row_shares` appears largest first, as the footprint
// sorted it.
void debug_write(std::string& out, const ProgramFootprint& footprint) {
  support::DebugStruct(out, "ProgramFootprint")
      .field("estimated_row_bytes", footprint.estimated_row_bytes)
      .field("exchange_phases", footprint.exchange_phases)
      .field("fragments_per_tile", footprint.fragments_per_tile)
      .field("row_bytes_tile", footprint.row_bytes_tile)
      .field("fragments_tile", footprint.fragments_tile)
      .field("row_shares", footprint.row_shares)
      .finish();
}

}  // namespace zaz_ozazoda::estimate::program
