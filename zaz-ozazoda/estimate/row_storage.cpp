/*
 * Prices each tile's exchange row twice over while a phase is measured: as a byte count, and as an
 * order-sensitive hash of its send, receive and address events. Receives extend the hash and the
 * receiver's bytes, and the remembered end address decides which blocks cost an address word.
 * Sends add only bytes and address words. Since hash and end address both depend on order, two
 * phases yield matching rows only if their exchanges are recorded in the same order. The estimator
 * then folds in finished phases one by one, charging a recurring row less than a new one.
 */
#include "zaz-ozazoda/estimate/row_storage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/hash.h"
#include "support/siphash.h"
#include "zaz-ozazoda/estimate/movement.h"

namespace zaz_ozazoda::estimate::row_storage {

namespace {

using zaz_ozazoda::storage::RegularSpan;
constexpr std::uint64_t kPieceBytes = movement::kFragmentBytes;

template <class T>
void put_le(std::uint8_t*& out, T value) {
  // Writes the low byte first by shifting, so the hashed bytes do not depend on the host's byte
  // order, and leaves `out` just past them for the next field.
  for (std::size_t i = 0; i < sizeof(T); ++i) *out++ = static_cast<std::uint8_t>(value >> (8 * i));
}

// The send fragment (for the source's row) and the receive fragment (for the
// destination's row) of one block.
struct BlockFragments {
  Signature send;
  Signature receive;
};

class BlockHasher {
 public:
  BlockHasher(std::uint16_t source, std::uint16_t destination, std::uint64_t destinations)
      : source_(source), destination_(destination), destinations_(destinations) {}

  // A block of `length` bytes whose first piece carries `new_address`.
  BlockFragments block(std::uint64_t length, bool new_address) const {
    BlockFragments out;
    // Only the first piece can carry the new address; later pieces continue where it ended. A
    // block of two and a half pieces becomes one first, one full and one rest piece. A zero length
    // would still hash one empty piece, so callers must filter it out.
    const std::uint64_t first = std::min(length, kPieceBytes);
    const std::uint64_t full = (length - first) / kPieceBytes;
    const std::uint64_t rest = (length - first) % kPieceBytes;
    piece(out, first, new_address);
    if (full > 0) {
      BlockFragments one;
      piece(one, kPieceBytes, false);
      out.send.append(Signature::repeated(one.send, full));
      out.receive.append(Signature::repeated(one.receive, full));
    }
    if (rest != 0) piece(out, rest, false);
    return out;
  }

 private:
  void piece(BlockFragments& out, std::uint64_t length, bool new_address) const {
    const std::uint64_t send = Signature::piece_event(RowEventKind::Send, destination_, length, destinations_);
    const std::uint64_t receive = Signature::piece_event(RowEventKind::Receive, source_, length, destinations_);
    const std::uint64_t address = Signature::address_event(new_address);
    // A tile sending to itself keeps all three events in its one row.
    if (source_ == destination_) {
      out.receive.append_event(send);
    } else {
      out.send.append_event(send);
    }
    // The address event is appended even when the address is not new, so every piece adds the same
    // number of events.
    out.receive.append_event(receive);
    out.receive.append_event(address);
  }

  std::uint16_t source_;
  std::uint16_t destination_;
  std::uint64_t destinations_;
};

}  // namespace

Signature Signature::repeated(Signature fragment, std::uint64_t times) {
  Signature result;
  // Square and multiply over the bits of `times`: for 5 (binary 101) the result takes the single
  // fragment, then the one doubled twice, 1 + 4 copies. Zero times gives the empty signature,
  // which changes nothing when appended.
  for (; times != 0; times >>= 1) {
    if ((times & 1) != 0) result.append(fragment);
    fragment.append(Signature(fragment));
  }
  return result;
}

std::uint64_t Signature::piece_event(RowEventKind kind, std::uint16_t partner, std::uint64_t length,
                                     std::uint64_t destinations) {
  // The 19 bytes are the packed field widths 1 + 2 + 8 + 8; a field added or widened below needs a
  // larger array.
  std::array<std::uint8_t, 19> bytes{};
  std::uint8_t* out = bytes.data();
  put_le(out, static_cast<std::uint8_t>(kind));
  put_le(out, partner);
  put_le(out, length);
  put_le(out, destinations);
  return support::siphash13(bytes);
}

std::uint64_t Signature::address_event(bool new_address) {
  const std::array<std::uint8_t, 2> bytes{static_cast<std::uint8_t>(RowEventKind::Address),
                                          static_cast<std::uint8_t>(new_address ? 1 : 0)};
  return support::siphash13(bytes);
}

void debug_write(std::string& out, const Signature& signature) {
  support::DebugStruct(out, "Signature").field("value", signature.value).field("scale", signature.scale).finish();
}

AddressStep advance_address(std::optional<std::uint64_t>& last, std::uint64_t address, const RegularSpan& span) {
  if (span.length == 0 || span.count == 0) return {};
  AddressStep step;
  step.new_address = !last || *last != address;
  // Blocks that touch need no further address words; otherwise each block after the first needs
  // one. With no earlier address, three blocks of 8 bytes at stride 16 from address 100 cost 1 + 2
  // = 3 events and leave `last` at 100 + 32 + 8 = 140, so a span starting at 140 follows on.
  step.events = (step.new_address ? 1 : 0) + (span.stride == span.length ? 0 : std::uint64_t{span.count} - 1);
  last = address + (std::uint64_t{span.count} - 1) * span.stride + span.length;
  return step;
}

ExchangeStoragePhase::ExchangeStoragePhase(std::uint16_t tile_count)
    : bytes(tile_count, kRowHeaderBytes),
      last_address(tile_count),
      signatures(tile_count),
      address_events(tile_count, 0),
      shareable(tile_count, 1) {}

void ExchangeStoragePhase::record_receive(std::uint16_t source, std::uint16_t destination, std::uint64_t address,
                                          const RegularSpan& span, std::uint64_t destinations) {
  KORVEL_INVARIANT(source < tile_count() && destination < tile_count(),
                   "exchange between tiles {} and {} outside the {} tiles of the phase", source, destination,
                   tile_count());
  if (span.length == 0 || span.count == 0) return;
  const AddressStep step = advance_address(last_address[destination], address, span);
  // Pieces are counted block by block, even where blocks touch, just as the signature cuts them.
  // Three separate one-piece blocks at a new address add 24 + 12 = 36 bytes. The sender's bytes
  // are not charged here but by `record_send`.
  const std::uint64_t pieces = std::uint64_t{span.count} * support::div_ceil(span.length, kPieceBytes);
  bytes[destination] += 8 * pieces + 4 * step.events;
  address_events[destination] += step.events;
  connection_rows(source, destination, span, destinations, step.new_address);
}

void ExchangeStoragePhase::record_send(std::uint16_t source, std::uint64_t fragments, std::uint64_t long_fragments) {
  KORVEL_INVARIANT(source < tile_count(), "sending tile {} outside the {} tiles of the phase", source, tile_count());
  // Three fragments, one of them long, add 24 + 4 = 28 bytes and three address words to rewrite on
  // reuse. The signature is left alone, as its send events come from `connection_rows`.
  bytes[source] += 8 * fragments + 4 * long_fragments;
  address_events[source] += fragments;
}

void ExchangeStoragePhase::connection_rows(std::uint16_t source, std::uint16_t destination, const RegularSpan& span,
                                           std::uint64_t destinations, bool new_address) {
  KORVEL_INVARIANT(source < tile_count() && destination < tile_count(),
                   "exchange between tiles {} and {} outside the {} tiles of the phase", source, destination,
                   tile_count());
  if (span.length == 0 || span.count == 0) return;
  const BlockHasher hasher(source, destination, destinations);
  const BlockFragments first = hasher.block(span.length, new_address);
  // When a tile sends to itself this fragment is empty and the append changes nothing; its send
  // events are in the receive fragment.
  signatures[source].append(first.send);
  signatures[destination].append(first.receive);
  // The first block stands apart because its address flag depends on the previous span. The others
  // all share one flag, set by whether the blocks touch, so one is hashed and repeated.
  if (span.count >= 2) {
    const BlockFragments further = hasher.block(span.length, span.stride != span.length);
    const std::uint64_t times = std::uint64_t{span.count} - 1;
    signatures[source].append(Signature::repeated(further.send, times));
    signatures[destination].append(Signature::repeated(further.receive, times));
  }
}

void ExchangeStoragePhase::mark_unshareable(std::uint16_t tile) {
  KORVEL_INVARIANT(tile < tile_count(), "tile {} outside the {} tiles of the phase", tile, tile_count());
  shareable[tile] = 0;
}

void debug_write(std::string& out, const ExchangeStoragePhase& phase) {
  std::vector<bool> shareable(phase.shareable.begin(), phase.shareable.end());
  support::DebugStruct(out, "ExchangeStoragePhase")
      .field("bytes", phase.bytes)
      .field("last_address", phase.last_address)
      .field("signatures", phase.signatures)
      .field("address_events", phase.address_events)
      .field("shareable", shareable)
      .finish();
}

std::size_t ExchangeStorageEstimator::RowKeyHash::operator()(const RowKey& key) const noexcept {
  // Must cover no field that `RowKey` equality ignores, or equal keys could land in different
  // buckets.
  return support::hash_fields(key.signature, key.bytes, key.address_events);
}

ExchangeStorageEstimator::ExchangeStorageEstimator(std::uint16_t tile_count) : bytes_(tile_count, 0), rows_(tile_count) {}

void ExchangeStorageEstimator::add(ExchangeStoragePhase phase) {
  KORVEL_INVARIANT(phase.tile_count() == bytes_.size(), "exchange storage phase of {} tiles added to an estimate of {}",
                   phase.tile_count(), bytes_.size());
  for (std::size_t tile = 0; tile < bytes_.size(); ++tile) {
    const std::uint64_t row = round_up_to_8(phase.bytes[tile]);
    const std::uint64_t events = phase.address_events[tile];
    // An unshareable row is charged in full and never stored, so later phases cannot match it
    // either.
    if (phase.shareable[tile] == 0) {
      bytes_[tile] += row;
      continue;
    }
    // Size and address words are part of the key, so rows that differ in either are never merged,
    // even if their hashes agree. An idle tile's row is just the header: it costs 8 bytes the
    // first time and nothing after that.
    const auto [entry, inserted] = rows_[tile].try_emplace(RowKey{phase.signatures[tile].value, row, events}, false);
    if (inserted) {
      bytes_[tile] += row;
    } else if (!entry->second) {
      // A recurring row pays only for the address words rewritten to reuse it.
      entry->second = true;
      bytes_[tile] += round_up_to_8(12 * events);
    } else {
      // A 100-byte row with 3 address words thus costs 104 bytes when first stored, 40 on its
      // first reuse (36 rounded up) and 16 on each later one.
      bytes_[tile] += round_up_to_8(4 * events);
    }
  }
}

}  // namespace zaz_ozazoda::estimate::row_storage
