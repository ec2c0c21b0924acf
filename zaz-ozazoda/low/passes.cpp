/*
 * Shortens the schedule of a tile graph by joining exchange phases of one operation and then
 * joining local copies that continue each other on a tile. Grouping comes first because an
 * exchange between two copies keeps them from being merged. Whether steps may move or join is
 * decided on bytes within storage roots, since different shards can alias the same storage. Steps
 * name phases and copies by index, so an entry is changed in place only if a single step names it,
 * and the tables are compacted and the steps renumbered afterwards. On a storage error the steps
 * not yet handled are put back, so a region never loses work.
 */
#include "zaz-ozazoda/low/passes.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include "support/arith.h"
#include "support/log.h"
#include "support/overloaded.h"
#include "zaz-ozazoda/storage/traversal.h"

namespace zaz_ozazoda::low::passes {

namespace byte = zaz_ozazoda::storage;
using byte::StorageError;
using byte::movement::CopyOrder;
using Op = BlockOperation;

namespace {

constexpr std::string_view kTarget = "zaz_ozazoda::low::passes";

// Half-open byte ranges in a storage root's bytes; sorted and disjoint once
// normalised.
using Range = std::pair<std::int64_t, std::int64_t>;

// Sorts by start, drops empty ranges and joins those that overlap or touch. {8,12}, {0,4}, {5,5},
// {4,6} becomes {0,6}, {8,12}.
void normalise(std::vector<Range>& ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (r.first >= r.second) continue;
    if (!merged.empty() && r.first <= merged.back().second) {
      // A range can lie wholly inside the one before it: after {0,10}, the range {2,4} must not
      // pull the end back to 4.
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  ranges = std::move(merged);
}

// Needs both lists normalised. Walks them side by side and moves past the range that ends first,
// since it cannot reach anything later in the other list. Ends are exclusive, so {0,4} and {4,8}
// do not overlap.
bool overlap(const std::vector<Range>& a, const std::vector<Range>& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i].first < b[j].second && b[j].first < a[i].second) return true;
    if (a[i].second <= b[j].second) ++i;
    else ++j;
  }
  return false;
}

// The storage root of `shard` and the byte shift of its storage inside the
// root's, the sum of the shifted aliases passed on the way.
std::pair<BlockValueId, std::int64_t> root_and_shift(std::span<const BlockValue> values, BlockValueId shard) {
  KORVEL_INVARIANT(shard.value < values.size(), "shard {} is outside the {} shard values", shard.value, values.size());
  BlockValueId current = shard;
  std::int64_t shift = 0;
  // A chain without a cycle visits each value at most once, so the bound on the moves only matters
  // for a cyclic one, which would otherwise never end. If shard 5 lies 16 bytes into shard 3, and
  // shard 3 lies 8 bytes into root 1, the result is root 1 with a shift of 24.
  for (std::size_t moves = 0; moves <= values.size() && current.value < values.size(); ++moves) {
    const auto step = values[current.value].definition.alias_step();
    if (!step) break;
    KORVEL_INVARIANT(!support::add_overflows(shift, std::int64_t{step->shift}, shift), "alias shift overflowed");
    current = step->next;
  }
  return {current, shift};
}

// The bytes of an exchange view in its storage root: the spans of the
// traversal its span order pairs, shifted by where its shard lies.
std::expected<std::vector<Range>, StorageError> view_ranges(std::span<const BlockValue> values,
                                                            const ShardView& view, CopyOrder order) {
  const auto bound = view.bind(values);
  if (!bound) return std::unexpected(bound.error());
  const byte::StoredShard shard = bound->value->stored_shard();
  // Both sides of an exchange must be traversed in the order its bytes are paired in; another
  // order could name other bytes of the same shard, for instance by counting padding in or out.
  const auto traversal = order == CopyOrder::Panels
                             ? byte::traversal::panel_byte_traversal(shard, bound->extents)
                             : byte::traversal::byte_traversal(shard, bound->extents, order == CopyOrder::Physical);
  if (!traversal) return std::unexpected(traversal.error());
  std::vector<Range> ranges;
  byte::SpanIter spans = traversal->spans();
  while (const auto span = spans.next()) {
    const std::int64_t start = bound->offset + std::int64_t{span->start};
    ranges.emplace_back(start, start + std::int64_t{span->len});
  }
  // The traversal yields spans in its own order, while the overlap test relies on sorted and
  // disjoint ranges.
  normalise(ranges);
  return ranges;
}

// One side of a local copy: `count` rows of `length` bytes, row k at
// `offset` + k x `stride` in the storage root's bytes.
struct Rows {
  std::int64_t offset = 0;
  std::uint32_t count = 0;
  std::uint32_t length = 0;
  std::uint32_t stride = 0;

  // Finds the one row that can meet the range without looping over the rows. With offset 0, three
  // rows of 4 bytes and stride 16, the rows are 0-4, 16-20 and 32-36. For {18,22}, `behind` is 14
  // and k is 1; row 1 starts at 16, before 22, so they meet. For {20,30}, `behind` is 16 and k is
  // 2; row 2 starts at 32, past the end, so they do not.
  bool intersects(const Range& range) const {
    if (count == 0 || length == 0 || range.first >= range.second) return false;
    __extension__ using Wide = __int128;  // k x stride can pass 2^63
    const Wide o = offset, len = length, s = stride;
    // With stride 0 all rows cover the same bytes and one test settles it; the division below
    // would also fail on zero.
    if (stride == 0) return o < range.second && o + len > range.first;
    // The first row that ends after the range starts is the only candidate:
    // rows before it end too early, rows after it start later.
    const Wide behind = Wide{range.first} - o - len;
    const Wide k = behind < 0 ? 0 : behind / s + 1;
    if (k >= count) return false;
    return o + k * s < range.second;
  }
};

// A copy without a strided pattern becomes one row holding all its bytes. A strided one has the
// same rows on both sides but a stride of its own for each, so the side must be picked for the
// stride as well as for the offset.
Rows copy_rows(const CopyOperation& op, bool source, std::int64_t shift) {
  const std::int64_t offset = shift + std::int64_t{source ? op.source.offset : op.destination.offset};
  if (const auto* s = op.pattern.strided_fields()) {
    return {offset, s->rows, s->row_bytes, source ? s->source_stride : s->destination_stride};
  }
  return {offset, 1, op.bytes, 0};
}

// One exchange view touching some storage, with its bytes once needed.
struct Access {
  // Borrowed from the exchange list, which must outlive the access and keep its elements in place.
  const ShardView* view = nullptr;
  CopyOrder order = CopyOrder::Semantic;
  bool writes = false;
  std::optional<std::vector<Range>> ranges;

  // Worked out on first use and kept, because the traversal is needed only when another access
  // shares the root, and may then be compared many times. The returned pointer leads into this
  // object and is lost when the object is moved or destroyed.
  std::expected<const std::vector<Range>*, StorageError> bytes(std::span<const BlockValue> values) {
    if (!ranges) {
      auto computed = view_ranges(values, *view, order);
      if (!computed) return std::unexpected(computed.error());
      ranges = std::move(*computed);
    }
    return &*ranges;
  }
};

using AccessMap = std::map<BlockValueId, std::vector<Access>>;

// Calls `visit(access, root)` for every view of `exchanges`: each source as a
// read, each destination as a write.
template <class Visit>
void for_each_access(std::span<const BlockValue> values, std::span<const LogicalExchange> exchanges, Visit&& visit) {
  for (const LogicalExchange& exchange : exchanges) {
    // Belongs to the exchange as a whole, so the source and all its destinations are measured in
    // the same order.
    const CopyOrder order = exchange.span_order(values);
    visit(Access{&exchange.source, order, false, std::nullopt}, storage_root(values, exchange.source.shard));
    for (const ShardView& d : exchange.destinations) {
      visit(Access{&d, order, true, std::nullopt}, storage_root(values, d.shard));
    }
  }
}

// How many steps of the region, repeat bodies included, name each phase or
// each copy; only these two indices are counted.
void count_references(const BlockRegion& region, std::map<std::uint32_t, std::uint32_t>& phases,
                      std::map<std::uint32_t, std::uint32_t>& copies) {
  // A step inside a repeat body counts once, whatever the number of iterations: what matters is
  // how many steps would see a change to the entry.
  for (const Op& step : region.operations) {
    if (const auto* e = step.get_if<Op::Exchange>()) ++phases[e->phase.value];
    else if (const auto* c = step.get_if<Op::LocalCopy>()) ++copies[c->copy.value];
    else if (const auto* r = step.get_if<Op::Repeat>()) count_references(r->repeat->body, phases, copies);
  }
}

// Moves the steps not yet handled behind the rebuilt ones, so that a failing
// pass leaves a complete region.
void keep_rest(std::vector<Op>& rebuilt, std::vector<Op>& old, std::size_t from) {
  // `from` is the step that failed. It has not been moved out of the old list yet, so it is
  // neither lost nor doubled.
  rebuilt.insert(rebuilt.end(), std::make_move_iterator(old.begin() + static_cast<std::ptrdiff_t>(from)),
                 std::make_move_iterator(old.end()));
}

}  // namespace

// Indexed by shard value, which spares callers a walk along the alias chain for each lookup.
std::vector<BlockValueId> storage_roots(std::span<const BlockValue> values) {
  std::vector<BlockValueId> roots;
  roots.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    roots.push_back(storage_root(values, BlockValueId(static_cast<std::uint32_t>(i))));
  }
  return roots;
}

// Whether the whole run of copies can trade places with the exchanges. The copies keep their order
// among themselves, so they are not compared with each other. A copy's source conflicts only with
// bytes an exchange writes, its destination with bytes an exchange reads or writes.
std::expected<bool, StorageError> copies_commute(std::span<const BlockValue> values, std::span<const CopyRun> copies,
                                                 std::span<const BlockOperation> steps,
                                                 std::span<const LogicalExchange> exchanges) {
  if (steps.empty()) return true;
  std::vector<const CopyOperation*> ops;
  ops.reserve(steps.size());
  AccessMap touched;
  for (const Op& step : steps) {
    const auto* c = step.get_if<Op::LocalCopy>();
    KORVEL_INVARIANT(c != nullptr, "only local copies can be moved across an exchange phase");
    const CopyOperation& op = element_at(copies, c->copy.value, "local copy").operation;
    ops.push_back(&op);
    // The roots are entered before the exchanges are visited, so that only views of storage the
    // copies use are kept. Views of other roots cannot conflict, and their bytes are never worked
    // out.
    touched.try_emplace(storage_root(values, op.source.shard));
    touched.try_emplace(storage_root(values, op.destination.shard));
  }
  for_each_access(values, exchanges, [&](Access access, BlockValueId root) {
    if (const auto found = touched.find(root); found != touched.end()) found->second.push_back(std::move(access));
  });

  for (const CopyOperation* op : ops) {
    for (const bool source : {true, false}) {
      const auto [root, shift] = root_and_shift(values, source ? op->source.shard : op->destination.shard);
      const Rows rows = copy_rows(*op, source, shift);
      for (Access& access : touched.at(root)) {
        if (source && !access.writes) continue;  // two reads commute
        const auto ranges = access.bytes(values);
        if (!ranges) return std::unexpected(ranges.error());
        if (std::any_of((*ranges)->begin(), (*ranges)->end(), [&](const Range& r) { return rows.intersects(r); })) {
          return false;
        }
      }
    }
  }
  return true;
}

// Indexes the accesses of `second` by root and compares each access of `first` with those on the
// same root. An overlap counts as soon as one side writes. The answer does not depend on which
// list comes first, and conflicts inside a single list are not looked for.
std::expected<bool, StorageError> exchanges_independent(std::span<const BlockValue> values,
                                                        std::span<const LogicalExchange> first,
                                                        std::span<const LogicalExchange> second) {
  AccessMap later;
  for_each_access(values, second, [&](Access access, BlockValueId root) { later[root].push_back(std::move(access)); });
  std::optional<StorageError> failure;
  bool independent = true;
  for_each_access(values, first, [&](Access access, BlockValueId root) {
    // The visitor cannot stop the walk, so once the answer or an error is known the remaining
    // calls return at once and the first error is the one reported.
    if (!independent || failure) return;
    const auto found = later.find(root);
    if (found == later.end()) return;
    for (Access& other : found->second) {
      if (!access.writes && !other.writes) continue;
      const auto mine = access.bytes(values);
      if (!mine) return void(failure = mine.error());
      const auto theirs = other.bytes(values);
      if (!theirs) return void(failure = theirs.error());
      if (overlap(**mine, **theirs)) return void(independent = false);
    }
  });
  if (failure) return std::unexpected(*failure);
  return independent;
}

namespace {

// Grows the earlier of two adjacent copies to cover the later one and drops the later step. The
// later copy's table entry stays as it is, so indices remain valid until the table is compacted.
struct CopyMerger {
  std::vector<CopyRun>& copies;
  std::span<const BlockValueId> roots;
  std::span<const BlockValue> values;
  std::map<std::uint32_t, std::uint32_t> references;  // steps naming each copy

  // Whether `next` continues `last` between the same two pieces of storage.
  bool continues(const CopyOperation& last, const CopyOperation& next) const {
    // Both sides must run on without a gap: 32 bytes from 0 to 64 followed by 16 bytes from 32 to
    // 96 become 48 bytes from 0 to 64. Strided copies have no single end to continue from and are
    // left alone. Sums that overflow 32 bits refuse the merge.
    if (last.pattern.strided_fields() || next.pattern.strided_fields()) return false;
    if (last.source.shard != next.source.shard || last.destination.shard != next.destination.shard) return false;
    // Within one storage the second copy may read what the first has just written, and a single
    // longer copy need not carry those bytes the same way.
    if (element_at(roots, last.source.shard.value, "storage root") ==
        element_at(roots, last.destination.shard.value, "storage root")) {
      return false;
    }
    std::uint32_t source_end = 0, destination_end = 0, total = 0;
    return !support::add_overflows(last.source.offset, last.bytes, source_end) && source_end == next.source.offset &&
           !support::add_overflows(last.destination.offset, last.bytes, destination_end) &&
           destination_end == next.destination.offset && !support::add_overflows(last.bytes, next.bytes, total);
  }

  std::expected<std::uint64_t, StorageError> run(BlockRegion& region) {
    std::vector<Op> old = std::move(region.operations);
    std::vector<Op>& rebuilt = region.operations;
    rebuilt.clear();
    rebuilt.reserve(old.size());
    // The latest copy of each tile that nothing has come after on that tile. It is local to this
    // call, so a copy in a repeat body never merges with one outside, which would change how often
    // its bytes are copied.
    std::map<std::uint16_t, LocalCopyId> last;
    std::uint64_t merged = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
      Op& step = old[i];
      if (const auto* c = step.get_if<Op::LocalCopy>()) {
        const CopyOperation& next = element_at(copies, c->copy.value, "local copy").operation;
        // Growing an entry that several steps name would lengthen the copy at the other steps too.
        // The later copy may be shared, since its entry is left unchanged and only this step goes.
        if (const auto found = last.find(c->tile); found != last.end() && references[found->second.value] == 1) {
          CopyRun& into = element_at(copies, found->second.value, "local copy");
          if (continues(into.operation, next)) {
            // Grown and bound as a separate value, so that a failed bind leaves the earlier copy
            // intact and the later step still in the schedule.
            CopyOperation grown = into.operation;
            grown.bytes += next.bytes;
            auto rebound = CopyRun::bind(grown, values);
            if (!rebound) {
              keep_rest(rebuilt, old, i);
              return std::unexpected(rebound.error());
            }
            into = std::move(*rebound);
            ++merged;
            continue;
          }
        }
        // Only the directly preceding copy stays a candidate: merging with an older one would move
        // this copy ahead of the one in between.
        last[c->tile] = c->copy;
      } else if (const auto* k = step.get_if<Op::Kernel>()) {
        // A kernel may use the bytes a copy moves, but only on its own tile; copies on other tiles
        // can still be continued across it.
        last.erase(k->tile);
      } else if (auto* r = step.get_if<Op::Repeat>()) {
        last.clear();
        const auto inner = run(r->repeat->body);
        if (!inner) {
          keep_rest(rebuilt, old, i);
          return std::unexpected(inner.error());
        }
        merged += *inner;
      } else {
        last.clear();
      }
      rebuilt.push_back(std::move(step));
    }
    return merged;
  }
};

}  // namespace

std::expected<std::uint64_t, StorageError> merge_copies(BlockRegion& region, std::vector<CopyRun>& copies,
                                                        std::span<const BlockValueId> roots,
                                                        std::span<const BlockValue> values) {
  CopyMerger merger{copies, roots, values, {}};
  std::map<std::uint32_t, std::uint32_t> phases;
  // Counted over the whole region, nested bodies included, before the first merge, because a step
  // in a body and one outside may name the same copy.
  count_references(region, phases, merger.references);
  return merger.run(region);
}

// Gives each copy step an entry of its own, in schedule order. If the steps name copies 0 and 2,
// these become 0 and 1 and copy 1 disappears; a copy named twice is stored twice. The two tables
// must be different vectors, since the new one grows while the old one is read.
void compact_copies(BlockRegion& region, std::span<const CopyRun> old_table, std::vector<CopyRun>& new_table) {
  for (Op& step : region.operations) {
    if (auto* c = step.get_if<Op::LocalCopy>()) {
      new_table.push_back(element_at(old_table, c->copy.value, "local copy"));
      c->copy = LocalCopyId(static_cast<std::uint32_t>(new_table.size() - 1));
    } else if (auto* r = step.get_if<Op::Repeat>()) {
      compact_copies(r->repeat->body, old_table, new_table);
    }
  }
}

namespace group_exchanges {
namespace {

// Pulls each exchange phase into the one before it when only local copies lie between them, moving
// whichever phase can pass those copies.
struct Grouper {
  std::vector<ExchangePhase>& phases;
  std::span<const CopyRun> copies;
  std::span<const BlockValue> values;
  std::map<std::uint32_t, std::uint32_t> references;  // steps naming each phase

  struct Open {
    ExchangePhaseId phase;
    // An index rather than a pointer, because the rebuilt list grows and is rearranged while the
    // phase is open.
    std::size_t position = 0;  // of its step in the rebuilt list
  };

  // Moves w's exchanges into the open phase when that is safe; false leaves
  // both phases as they are.
  std::expected<bool, StorageError> try_group(std::vector<Op>& rebuilt, Open& open, ExchangePhaseId w) {
    ExchangePhase& earlier = element_at(phases, open.phase.value, "exchange phase");
    ExchangePhase& later = element_at(phases, w.value, "exchange phase");
    const auto operation = earlier.provenance.operation;
    // Phases are joined only within one operation; a phase that names no operation is never
    // joined.
    if (!operation || later.provenance.operation != operation) return false;
    // A phase shared by several steps would change at its other steps too.
    if (references[open.phase.value] != 1 || references[w.value] != 1) return false;
    // Within one phase transfers run in no fixed order: a phase that reads
    // or overwrites what the other writes must stay behind it.
    const auto independent = exchanges_independent(values, earlier.exchanges, later.exchanges);
    if (!independent) return std::unexpected(independent.error());
    if (!*independent) return false;

    // Holds local copies only, because any other step closes the open phase; `copies_commute`
    // stops on anything else.
    const std::span<const Op> tail = std::span<const Op>(rebuilt).subspan(open.position + 1);
    // First choice: the later phase moves up, ahead of the copies, and the open phase stays where
    // it is.
    const auto up = copies_commute(values, copies, tail, later.exchanges);
    if (!up) return std::unexpected(up.error());
    if (!*up) {
      // Second choice: the open phase moves down behind the copies. In A, copy, B, where the copy
      // prepares bytes that B sends, B cannot move up, but if the copy touches nothing that A
      // uses, the order becomes copy, then A and B together.
      const auto down = copies_commute(values, copies, tail, earlier.exchanges);
      if (!down) return std::unexpected(down.error());
      if (!*down) return false;
      Op moved = std::move(rebuilt[open.position]);
      rebuilt.erase(rebuilt.begin() + static_cast<std::ptrdiff_t>(open.position));
      rebuilt.push_back(std::move(moved));
      // The copies have each moved up one place and the phase now stands last; a later attempt
      // would take the wrong tail from the old position.
      open.position = rebuilt.size() - 1;
    }

    earlier.exchanges.insert(earlier.exchanges.end(), std::make_move_iterator(later.exchanges.begin()),
                             std::make_move_iterator(later.exchanges.end()));
    // An empty phase is the mark by which `simplify` drops it. The caller leaves out the step that
    // named it.
    later.exchanges.clear();
    // A joined phase no longer stands for one value or one reason when the two differ, so only the
    // shared operation is kept, with a general reason.
    if (earlier.provenance.value != later.provenance.value || earlier.provenance.reason != later.provenance.reason) {
      earlier.provenance = {operation, std::nullopt, WorkReason::OperatorInputs};
    }
    return true;
  }

  std::expected<std::uint64_t, StorageError> run(BlockRegion& region) {
    std::vector<Op> old = std::move(region.operations);
    std::vector<Op>& rebuilt = region.operations;
    rebuilt.clear();
    rebuilt.reserve(old.size());
    // Local to this call, so a phase in a repeat body is never joined with one outside it: the
    // body's transfers run in every iteration, those outside only once.
    std::optional<Open> open;
    std::uint64_t grouped = 0;
    for (std::size_t i = 0; i < old.size(); ++i) {
      Op& step = old[i];
      if (const auto* e = step.get_if<Op::Exchange>()) {
        const ExchangePhaseId w = e->phase;
        if (open) {
          const auto done = try_group(rebuilt, *open, w);
          if (!done) {
            keep_rest(rebuilt, old, i);
            return std::unexpected(done.error());
          }
          if (*done) {
            ++grouped;
            continue;
          }
        }
        rebuilt.push_back(std::move(step));
        // A phase that could not be joined becomes the open one, and later phases are tried
        // against it alone.
        open = Open{w, rebuilt.size() - 1};
        continue;
      }
      if (auto* r = step.get_if<Op::Repeat>()) {
        const auto inner = run(r->repeat->body);
        if (!inner) {
          keep_rest(rebuilt, old, i);
          return std::unexpected(inner.error());
        }
        grouped += *inner;
      }
      // A local copy may still move across the open phase; anything else ends it.
      if (!step.get_if<Op::LocalCopy>()) open.reset();
      rebuilt.push_back(std::move(step));
    }
    return grouped;
  }
};

}  // namespace

// Returns the number of phases emptied. They stay in `phases`, so that the indices held by the
// remaining steps are valid until the table is compacted.
std::expected<std::uint64_t, StorageError> group_region(BlockRegion& region, std::vector<ExchangePhase>& phases,
                                                        std::span<const CopyRun> copies,
                                                        std::span<const BlockValue> values) {
  Grouper grouper{phases, copies, values, {}};
  std::map<std::uint32_t, std::uint32_t> copy_references;
  count_references(region, grouper.references, copy_references);
  return grouper.run(region);
}

// `table` is indexed by the old number and has no value for a dropped phase, so a step that still
// names one breaks the invariant.
void remap(BlockRegion& region, std::span<const std::optional<ExchangePhaseId>> table) {
  for (Op& step : region.operations) {
    if (auto* e = step.get_if<Op::Exchange>()) {
      const auto& renamed = element_at(table, e->phase.value, "exchange phase");
      KORVEL_INVARIANT(renamed.has_value(), "live exchange retains its transfers");
      e->phase = *renamed;
    } else if (auto* r = step.get_if<Op::Repeat>()) {
      remap(r->repeat->body, table);
    }
  }
}

}  // namespace group_exchanges

// An error from merging copies returns with the grouping already applied and its phases
// renumbered.
std::expected<void, StorageError> simplify(TileGraph& graph) {
  const auto grouped =
      group_exchanges::group_region(graph.schedule, graph.exchange_phases, graph.local_copies, graph.values);
  if (!grouped) return std::unexpected(grouped.error());
  if (*grouped > 0) {
    // With phases 0, 1 and 2 and phase 1 emptied, the table reads 0, none, 1. Each phase's own
    // `id` is updated along with its position, since the two must agree.
    std::vector<std::optional<ExchangePhaseId>> renamed(graph.exchange_phases.size());
    std::vector<ExchangePhase> kept;
    for (std::size_t i = 0; i < graph.exchange_phases.size(); ++i) {
      ExchangePhase& phase = graph.exchange_phases[i];
      if (phase.exchanges.empty()) continue;
      phase.id = ExchangePhaseId(static_cast<std::uint32_t>(kept.size()));
      renamed[i] = phase.id;
      kept.push_back(std::move(phase));
    }
    graph.exchange_phases = std::move(kept);
    // Must follow directly on the new table: until then the steps hold old numbers, which may name
    // another phase or lie past the end.
    group_exchanges::remap(graph.schedule, renamed);
    KORVEL_EVENT(Debug, kTarget, "consolidated exchange boundaries", {"grouped", *grouped});
  }

  const std::vector<BlockValueId> roots = storage_roots(graph.values);
  const auto merged = merge_copies(graph.schedule, graph.local_copies, roots, graph.values);
  if (!merged) return std::unexpected(merged.error());
  if (*merged > 0) {
    // Built beside the old table, which is read until the last step has been renumbered. Without a
    // merge the indices are still right and the table is left alone.
    std::vector<CopyRun> table;
    compact_copies(graph.schedule, graph.local_copies, table);
    graph.local_copies = std::move(table);
    KORVEL_EVENT(Debug, kTarget, "merged adjacent low copies", {"merged", *merged});
  }
  return {};
}

}  // namespace zaz_ozazoda::low::passes
