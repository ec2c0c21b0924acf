/*
 * Turns the logical exchanges of a phase into pending transfers with 32-bit tile addresses. Each
 * exchange is cut into chunks that are contiguous on the source and on every destination, and the
 * chunks of all exchanges are then joined in exchange order and coalesced. For sources inside
 * repeats, a map built beforehand from the same program and placement gives one base address per
 * iteration, which replaces the single source address. Work on exchanges and transfers runs in
 * parallel, but the order of the transfers does not depend on the threads.
 */
#include "zaz-ozazoda/exchange/prepare.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string_view>

#include "support/debug.h"
#include "support/log.h"
#include "support/parallel.h"
#include "zaz-ozazoda/storage/traversal.h"
#include "zaz-ozazoda/storage/view.h"

namespace zaz_ozazoda::exchange {

namespace {

using low::BlockValue;
using low::BlockValueId;
using zaz_ozazoda::storage::ByteSpan;
using zaz_ozazoda::storage::ByteTraversal;
using zaz_ozazoda::storage::StorageError;
using zaz_ozazoda::storage::movement::CopyOrder;

constexpr std::uint64_t kLimit32 = std::uint64_t{1} << 32;
// In bytes, as spans are measured. Being a multiple of four, a cut at this limit leaves the rest
// of an aligned span aligned.
constexpr std::uint32_t kMaxChunkBytes = kMaxTransferWords * 4;
constexpr std::string_view kTarget = "zaz_ozazoda::exchange";

using Error = ExchangeLoweringError;

// Validates that the view's value reaches storage of its own on its tile;
// addresses and traversals keep using the value itself.
std::expected<const BlockValue*, Error> storage_check(std::span<const BlockValue> values, BlockValueId id) {
  const auto root = low::alias_chain_end(values, id);
  if (!root) return std::unexpected(root.error());
  const BlockValue& value = values[id.value];
  const BlockValue* current = *root;
  // The pointer difference is the root's index in the table, which must agree with its own id. The
  // root must also share the value's tile: a value on tile 3 whose storage is on tile 5 is
  // refused.
  if (current->id.value != static_cast<std::size_t>(current - values.data()) || current->tile != value.tile) {
    return std::unexpected(StorageError::invalid_view());
  }
  return &value;
}

std::expected<ByteTraversal, Error> traversal(const BlockValue& value, const low::ShardView& view, CopyOrder order) {
  const auto shard = value.stored_shard();
  // The extents are checked against the stored shard before either traversal is built from them.
  // Panels has its own builder; the other orders share one, with the flag set only for Physical.
  if (auto valid = zaz_ozazoda::storage::validate_view(shard, view.extents); !valid) {
    return std::unexpected(valid.error());
  }
  auto t = order == CopyOrder::Panels
               ? zaz_ozazoda::storage::traversal::panel_byte_traversal(shard, view.extents)
               : zaz_ozazoda::storage::traversal::byte_traversal(shard, view.extents, order == CopyOrder::Physical);
  if (!t) return std::unexpected(t.error());
  return std::move(*t);
}

std::optional<std::uint32_t> placed(const place::Placement& placement, BlockValueId id) {
  const auto found = placement.addresses.find(id);
  if (found == placement.addresses.end()) return std::nullopt;
  return found->second;
}

// The operands are widened first, so the sum of two 32-bit values is exact. 0xFFFFFFFF passes and
// 2^32 is an overflow.
std::expected<std::uint32_t, Error> add32(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  if (sum >= kLimit32) return std::unexpected(Error::Overflow{});
  return static_cast<std::uint32_t>(sum);
}

// A destination's walk over its spans: the current span can be looked at
// without being consumed.
struct DestinationCursor {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  zaz_ozazoda::storage::SpanIter spans;
  std::optional<ByteSpan> current;
};

}  // namespace

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::LowProgram& program, const place::Placement& placement, const low::LogicalExchange& exchange) {
  const std::span<const BlockValue> values = program.graph->values;
  // One order serves the source and all destinations. The walk pairs bytes purely by their
  // position in that order, so views walked in different orders would send data to the wrong
  // places.
  const CopyOrder order = exchange.span_order(values);
  const auto base = placed(placement, exchange.source.shard);
  if (!base) return std::unexpected(Error::UnplacedShard{});

  struct Resolved {
    std::uint16_t tile;
    std::uint32_t address;
    ByteTraversal traversal;
  };
  std::vector<Resolved> destinations;
  destinations.reserve(exchange.destinations.size());
  for (const low::ShardView& view : exchange.destinations) {
    const BlockValueId id = view.shard;
    // A destination must not be an alias, even one that reaches storage on its tile. The range
    // test guards the index; an id out of range goes on to the checks below.
    if (id.value < values.size() &&
        std::holds_alternative<low::ShardDefinition::Alias>(values[id.value].definition.kind)) {
      return std::unexpected(Error::InvalidDestination{});
    }
    const auto address = placed(placement, id);
    if (!address) return std::unexpected(Error::UnplacedShard{});
    auto value = storage_check(values, id);
    if (!value) return std::unexpected(value.error());
    auto t = traversal(**value, view, order);
    if (!t) return std::unexpected(t.error());
    destinations.push_back({(*value)->tile, *address, std::move(*t)});
  }
  // Without a destination the walk below would still emit transfers, each with nowhere to go.
  if (destinations.empty()) return std::unexpected(Error::SizeMismatch{});

  auto source = storage_check(values, exchange.source.shard);
  if (!source) return std::unexpected(source.error());
  auto source_traversal = traversal(**source, exchange.source, order);
  if (!source_traversal) return std::unexpected(source_traversal.error());
  const std::uint64_t total = source_traversal->byte_len();
  for (const Resolved& d : destinations) {
    if (d.traversal.byte_len() != total) return std::unexpected(Error::SizeMismatch{});
  }

  std::vector<DestinationCursor> cursors;
  cursors.reserve(destinations.size());
  for (const Resolved& d : destinations) cursors.push_back({d.tile, d.address, d.traversal.spans(), std::nullopt});

  std::vector<PendingTransfer> transfers;
  auto spans = source_traversal->spans();
  while (const auto span = spans.next()) {
    if (span->len == 0 || span->start % 4 != 0) return std::unexpected(Error::UnalignedPayload{});
    std::uint32_t consumed = 0;
    while (consumed < span->len) {
      // A chunk ends at the nearest of the source span's end, the size limit and the end of any
      // destination's current span. With a large enough limit, a 64-byte source span against
      // destination spans of 40 and 24 bytes gives chunks of 40 and 24, so transfers of 10 and 6
      // words.
      std::uint32_t chunk = std::min(span->len - consumed, kMaxChunkBytes);
      for (DestinationCursor& c : cursors) {
        if (!c.current) c.current = c.spans.next();
        if (!c.current) return std::unexpected(Error::SizeMismatch{});
        if (c.current->start % 4 != 0) return std::unexpected(Error::UnalignedPayload{});
        chunk = std::min(chunk, c.current->len);
      }
      // A zero chunk, as from an empty destination span, would never advance `consumed` and the
      // loop would not end.
      if (chunk == 0 || chunk % 4 != 0) return std::unexpected(Error::UnalignedPayload{});
      const auto source_offset = add32(span->start, consumed);
      if (!source_offset) return std::unexpected(source_offset.error());
      const auto source_address = add32(*base, *source_offset);
      if (!source_address) return std::unexpected(source_address.error());

      PendingTransfer transfer;
      transfer.source = (*source)->tile;
      transfer.destinations.reserve(cursors.size());
      // The cursors move only now, once the chunk size is settled over all of them, and all by the
      // same amount. A span not used up stays current, even into the next source span.
      for (DestinationCursor& c : cursors) {
        const auto address = add32(c.address, c.current->start);
        if (!address) return std::unexpected(address.error());
        transfer.destinations.push_back({c.tile, *address});
        const auto next = add32(c.current->start, chunk);
        if (!next) return std::unexpected(next.error());
        c.current->start = *next;
        c.current->len -= chunk;
        if (c.current->len == 0) c.current.reset();
      }
      transfer.words = chunk / 4;
      transfer.source_addresses = {*source_address};
      // The value and the offset are kept beside the address so that `prepare_phase` can look up
      // the repeat bases and recompute the address for each iteration.
      transfer.source_value = exchange.source.shard;
      transfer.source_offset = *source_offset;
      transfer.refresh_source_elements();
      transfers.push_back(std::move(transfer));
      consumed += chunk;
    }
  }
  // The source has run out, so a destination with any span left would be only partly written.
  for (DestinationCursor& c : cursors) {
    if (c.current || c.spans.next()) return std::unexpected(Error::SizeMismatch{});
  }
  return transfers;
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_phase(const low::LowProgram& program,
                                                                                 const place::Placement& placement,
                                                                                 const low::ExchangePhase& phase,
                                                                                 const RepeatBases& bases) {
  const low::TileGraph& graph = *program.graph;
  auto lists = support::parallel::try_map(
      phase.exchanges.size(), [&](std::size_t i) -> std::expected<std::vector<PendingTransfer>, Error> {
        const low::LogicalExchange& exchange = phase.exchanges[i];
        auto prepared = prepare_transfer(program, placement, exchange);
        if (!prepared) {
          // The id may itself be what made the preparation fail, so it is compared with the table
          // size before the value is read for the event.
          const std::uint32_t source = exchange.source.shard.value;
          KORVEL_EVENT(Error, kTarget, "failed to prepare logical exchange transfer", {"phase", phase.id.value},
                       {"transfer", i}, {"provenance", support::debug(phase.provenance)},
                       {"source", support::debug(exchange.source)},
                       {"source_storage", source < graph.values.size() ? support::debug(graph.values[source])
                                                                       : std::string("None")},
                       {"order", support::debug(exchange.order)},
                       {"destinations", support::debug(exchange.destinations)},
                       {"error", prepared.error().message()});
        }
        return prepared;
      });
  if (!lists) return std::unexpected(lists.error());

  // A large phase's million transfers are gathered and given their repeat
  // bases side by side: one thread walking them all, with a lookup in the
  // bases for each, held up the phase's preparation.
  std::vector<std::size_t> first(lists->size() + 1, 0);
  // Running totals give each list its own slice: sizes 3, 0 and 2 make 0, 3, 3, 5, so the third
  // list fills slots 3 and 4. As the slices do not overlap, the moves below need no lock.
  for (std::size_t i = 0; i < lists->size(); ++i) first[i + 1] = first[i] + (*lists)[i].size();
  std::vector<PendingTransfer> transfers(first.back());
  support::parallel::for_each(lists->size(), [&](std::size_t i) {
    std::vector<PendingTransfer>& list = (*lists)[i];
    std::move(list.begin(), list.end(), transfers.begin() + static_cast<std::ptrdiff_t>(first[i]));
    list = {};
  });

  if (!bases.empty()) {
    // A transfer that fails is left as it was, so that it fails again.
    const auto rebase = [&](PendingTransfer& t) -> std::expected<void, Error> {
      const auto found = bases.find(t.source_value);
      if (found == bases.end()) return {};
      std::vector<std::uint32_t> addresses;
      addresses.reserve(found->second.size());
      for (const std::uint32_t b : found->second) {
        const auto a = add32(b, t.source_offset);
        if (!a) return std::unexpected(a.error());
        addresses.push_back(*a);
      }
      // The first member must land on the address already computed from the placement. With bases
      // 0x1000 and 0x2000 and offset 0x40, the addresses are 0x1040 and 0x2040, and the transfer
      // must already hold 0x1040.
      if (addresses.empty() || addresses.front() != t.source_addresses.front()) {
        return std::unexpected(Error::IncompatibleRepeatRows{"argument address differs from its first sequence member"});
      }
      t.source_addresses = std::move(addresses);
      return {};
    };
    // The failure is that of the first transfer that fails, as walking them in turn finds it.
    std::atomic<std::size_t> first_failure{transfers.size()};
    support::parallel::for_each(transfers.size(), [&](std::size_t i) {
      if (rebase(transfers[i])) return;
      std::size_t seen = first_failure.load(std::memory_order_relaxed);
      // Lowers the shared index to the smallest failure. A failed exchange reloads `seen`, so the
      // loop ends once this index is stored or a smaller one is found.
      while (i < seen && !first_failure.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
      }
    });
    if (const std::size_t i = first_failure.load(); i < transfers.size()) {
      // Only the index was kept, so the rebase is run again to get its error.
      return std::unexpected(rebase(transfers[i]).error());
    }
  }
  // Done after the rebase, which may have replaced the source addresses since the last refresh,
  // and before the transfers are coalesced.
  support::parallel::for_each(transfers.size(), [&](std::size_t i) { transfers[i].refresh_source_elements(); });
  return coalesce_pending_transfers(std::move(transfers));
}

std::expected<RepeatBases, ExchangeLoweringError> repeat_source_bases(const low::LowProgram& program,
                                                                      const place::Placement& placement) {
  std::map<BlockValueId, std::vector<BlockValueId>> sequences;
  for (const low::RepeatRun& run : program.repeat_runs) {
    for (const low::RepeatIterated& iterated : run.binding.iterated) {
      const auto [at, inserted] = sequences.emplace(iterated.argument, iterated.members);
      // An argument may be bound by several runs, but only to the same members in the same order,
      // because the map holds one sequence for it.
      if (!inserted && at->second != iterated.members) {
        return std::unexpected(Error::IncompatibleRepeatRows{"argument has inconsistent sequence bindings"});
      }
    }
  }
  RepeatBases bases;
  if (sequences.empty()) return bases;

  const std::span<const BlockValue> values = program.graph->values;
  // Every value is tried, not just the arguments, so a view that reaches an argument through
  // aliases gets an entry under its own id, the key `prepare_phase` looks up.
  for (const BlockValue& value : values) {
    BlockValueId current = value.id;
    std::int64_t shift = 0;
    // A chain without a loop fits within this bound. One that circles without meeting an argument
    // runs out of lookups and gets no entry.
    for (std::size_t lookups = 0; lookups < values.size() + 2; ++lookups) {
      if (const auto found = sequences.find(current); found != sequences.end()) {
        std::vector<std::uint32_t> entry;
        entry.reserve(found->second.size());
        for (const BlockValueId member : found->second) {
          const auto address = placed(placement, member);
          if (!address) return std::unexpected(Error::UnplacedShard{});
          // The shifts add up along the chain in signed 64 bits, so a negative total is handled.
          // Aliases shifting by 0x20 and 0x40 to an argument with members at 0x1000 and 0x3000
          // give 0x1060 and 0x3060.
          const std::int64_t a = std::int64_t{*address} + shift;
          if (a < 0 || a >= static_cast<std::int64_t>(kLimit32)) return std::unexpected(Error::Overflow{});
          entry.push_back(static_cast<std::uint32_t>(a));
        }
        bases.emplace(value.id, std::move(entry));
        break;
      }
      // The lookup comes before this test and the alias step, so the argument nearest to the value
      // decides its bases.
      if (current.value >= values.size()) break;
      const auto step = values[current.value].definition.alias_step();
      if (!step) break;
      current = step->next;
      shift += step->shift;
    }
  }
  return bases;
}

}  // namespace zaz_ozazoda::exchange
