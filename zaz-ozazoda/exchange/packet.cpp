/*
 * Breaks up transfers that also go to their own source tile until the loopback receive no longer
 * meets the start of the send. The topology overload only wraps a trial encoding as the collision
 * test and hands it to the overload that splits. That one takes the list in order with a stack of
 * parts for each transfer, so the parts come out in address order where the original stood. The
 * first error ends the whole split.
 */
#include "zaz-ozazoda/exchange/packet.h"

#include <algorithm>
#include <optional>

#include "ipu-exchange/prepared_transfer.h"
#include "ipu-exchange/row_builders.h"

namespace zaz_ozazoda::exchange::packet {

namespace {

using Error = ExchangeLoweringError;

bool self_receives(const PendingTransfer& t) {
  return std::any_of(t.destinations.begin(), t.destinations.end(),
                     [&](const TransferDestination& d) { return d.tile == t.source; });
}

// Adds in 64 bits so that a wrap is seen: 0xFFFFFFFC plus 4 gives Overflow, while a sum of exactly
// 0xFFFFFFFF still passes.
std::expected<std::uint32_t, Error> advance(std::uint32_t value, std::uint32_t bytes) {
  const std::uint64_t sum = std::uint64_t{value} + bytes;
  if (sum > 0xFFFFFFFF) return std::unexpected(Error::Overflow{});
  return static_cast<std::uint32_t>(sum);
}

// Whether the loopback receive collides with the send start.
std::expected<bool, Error> collides(const ipu_target::Topology& topology, const PendingTransfer& t,
                                    std::uint32_t items) {
  std::vector<std::uint16_t> receivers;
  receivers.reserve(t.destinations.size());
  for (const TransferDestination& d : t.destinations) receivers.push_back(d.tile);
  auto plan = t.width == ExchangeItemWidth::Paired64
                  ? ipu_exchange::paired_multicast(topology, t.source, receivers, items)
                  : ipu_exchange::multicast(topology, t.source, receivers, items, 0);
  if (!plan) return std::unexpected(plan.error());
  auto prepared = plan->prepare(0);
  if (!prepared) return std::unexpected(prepared.error());
  // The receivers keep the order of the destinations, so the source tile's place among them also
  // picks its receive timing. A place past the timings counts as no collision.
  const auto own = std::find(receivers.begin(), receivers.end(), t.source);
  const auto position = static_cast<std::size_t>(own - receivers.begin());
  if (position >= prepared->receive_timings.size()) return false;
  return prepared->receiver_conflicts_with_send_start(position);
}

}  // namespace

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> split_self_receive_conflicts(
    const ipu_target::Topology& topology, std::vector<PendingTransfer> transfers) {
  return split_self_receive_conflicts(std::move(transfers), [&topology](const PendingTransfer& t, std::uint32_t items) {
    return collides(topology, t, items);
  });
}

std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> split_self_receive_conflicts(
    std::vector<PendingTransfer> transfers, const SelfReceiveCheck& collides) {
  if (std::none_of(transfers.begin(), transfers.end(), self_receives)) return transfers;

  std::vector<PendingTransfer> result;
  result.reserve(transfers.size());
  for (PendingTransfer& original : transfers) {
    // Parts put back are examined next, the first part before the second.
    std::vector<PendingTransfer> work;
    work.push_back(std::move(original));
    while (!work.empty()) {
      PendingTransfer t = std::move(work.back());
      work.pop_back();
      if (!self_receives(t)) {
        result.push_back(std::move(t));
        continue;
      }
      const std::uint32_t shift = t.width == ExchangeItemWidth::Paired64 ? 1 : 0;
      const std::uint32_t items = t.words >> shift;
      // The shift back exposes an odd Paired64 length: 7 words give 3 items, which make only 6
      // words. Zero words are refused here too, but only for self-receiving transfers.
      if (t.words == 0 || (items << shift) != t.words) return std::unexpected(Error::UnalignedPayload{});
      const auto conflict = collides(t, items);
      if (!conflict) return std::unexpected(conflict.error());
      if (!*conflict) {
        result.push_back(std::move(t));
        continue;
      }
      // One item cannot be halved. Stopping here also bounds the loop, since every split leaves
      // both parts with at least one item and fewer than before.
      if (items == 1) {
        return std::unexpected(Error::Invariant{"single-item self-receive conflicts with send initialization"});
      }
      // Halving items, not words, keeps both Paired64 parts even: 10 words are 5 items, so the
      // first part gets 4 words and the second 6.
      const std::uint32_t h = (items / 2) << shift;
      PendingTransfer first = t;
      first.words = h;
      first.refresh_source_elements();
      PendingTransfer second = std::move(t);
      const std::uint32_t bytes = 4 * h;
      for (std::uint32_t& a : second.source_addresses) {
        auto moved = advance(a, bytes);
        if (!moved) return std::unexpected(moved.error());
        a = *moved;
      }
      for (TransferDestination& d : second.destinations) {
        auto moved = advance(d.address, bytes);
        if (!moved) return std::unexpected(moved.error());
        d.address = *moved;
      }
      // The offset moves by the same bytes as the addresses, so it still names the first byte this
      // part sends.
      auto offset = advance(second.source_offset, bytes);
      if (!offset) return std::unexpected(offset.error());
      second.source_offset = *offset;
      second.words -= h;
      second.refresh_source_elements();
      work.push_back(std::move(second));
      work.push_back(std::move(first));
    }
  }
  return result;
}

}  // namespace zaz_ozazoda::exchange::packet
