// Exchange-row bytes per tile: one phase's rows and their deduplication over a program.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zaz-ozazoda/estimate/row_storage.h"

using namespace zaz_ozazoda::estimate::row_storage;
using zaz_ozazoda::storage::RegularSpan;

namespace {

// Largest number of bytes in one piece; a longer block is cut into several.
constexpr std::uint64_t kPiece = 16592;

// The shard takes the upper 32 bits and the offset the lower ones, so equal offsets in two shards
// stay different addresses. Offsets must remain below 2^32.
std::uint64_t address(std::uint64_t shard, std::uint64_t offset) { return (shard << 32) + offset; }

// The row streams written out event by event, the slow way.
struct Streams {
  std::vector<std::uint64_t> source;
  std::vector<std::uint64_t> destination;
};

// Spells out the events one by one as the expected value for the hashed rows. The destination gets
// a receive and an address event for each piece, while the send goes to the source, or into the
// destination's stream if both are one tile.
Streams reference_streams(std::uint16_t source, std::uint16_t destination, const RegularSpan& span,
                          std::uint64_t destinations, bool new_address) {
  Streams out;
  for (std::uint32_t block = 0; block < span.count; ++block) {
    // The caller decides whether the first block needs an address. Later blocks need one if a gap
    // separates them from the block before.
    const bool flag = block == 0 ? new_address : span.stride != span.length;
    std::vector<std::uint64_t> pieces;
    // A length of 40000 is cut into 16592, 16592 and 6816.
    for (std::uint64_t left = span.length; left > 0; left -= std::min(left, kPiece)) pieces.push_back(std::min(left, kPiece));
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      const auto send = Signature::piece_event(RowEventKind::Send, destination, pieces[i], destinations);
      const auto receive = Signature::piece_event(RowEventKind::Receive, source, pieces[i], destinations);
      // Each piece adds an address event, but the flag can be true just for the first piece of a
      // block, as the others continue where the previous piece stopped.
      const auto addr = Signature::address_event(i == 0 && flag);
      (source == destination ? out.destination : out.source).push_back(send);
      out.destination.push_back(receive);
      out.destination.push_back(addr);
    }
  }
  return out;
}

Signature fold(const std::vector<std::uint64_t>& events) {
  Signature s;
  for (std::uint64_t h : events) s.append_event(h);
  return s;
}

TEST(RowSignature, RepeatingAFragmentEqualsAppendingItThatOften) {
  Signature fragment;
  fragment.append_event(Signature::address_event(true));
  fragment.append_event(Signature::piece_event(RowEventKind::Send, 3, 100, 2));
  // Zero is included because it must give the empty signature, and the other counts mix powers of
  // two with odd and uneven ones.
  for (std::uint64_t times : {0, 1, 2, 3, 5, 8, 13, 100}) {
    Signature slow;
    for (std::uint64_t i = 0; i < times; ++i) slow.append(fragment);
    EXPECT_EQ(Signature::repeated(fragment, times), slow) << times;
  }
}

// Each comparison changes a single field: kind, partner tile, piece length or number of
// destinations. Two rows that differ in one of them must not be taken for the same row.
TEST(RowSignature, EventsOfDifferentFieldsHashApart) {
  const auto send = Signature::piece_event(RowEventKind::Send, 1, 64, 1);
  EXPECT_NE(send, Signature::piece_event(RowEventKind::Receive, 1, 64, 1));
  EXPECT_NE(send, Signature::piece_event(RowEventKind::Send, 2, 64, 1));
  EXPECT_NE(send, Signature::piece_event(RowEventKind::Send, 1, 65, 1));
  EXPECT_NE(send, Signature::piece_event(RowEventKind::Send, 1, 64, 2));
  EXPECT_NE(Signature::address_event(true), Signature::address_event(false));
}

TEST(ExchangeStoragePhase, ATileThatTakesNoPartKeepsOnlyItsHeader) {
  ExchangeStoragePhase phase(3);
  phase.record_receive(0, 1, address(5, 0), {0, 64, 1, 64}, 1);
  // Bytes and address events of the sending tile come from this call, while its signature is
  // extended by record_receive. The sender's row is complete after both.
  phase.record_send(0, 1, 0);
  EXPECT_EQ(phase.bytes[2], 8u);
  EXPECT_EQ(phase.signatures[2], Signature{});
  EXPECT_EQ(phase.address_events[2], 0u);
  EXPECT_EQ(phase.bytes[0], 8u + 8u);
  EXPECT_EQ(phase.address_events[0], 1u);
}

TEST(ExchangeStoragePhase, ContiguousBlocksArePricedPerPiece) {
  struct Case {
    std::uint32_t length;
    std::uint64_t bytes;  // header + pieces + one address word
  };
  // The limits are tested on both sides: 33184 is exactly two pieces, and one byte more needs a
  // third. The address word is paid once per block, however many pieces it has.
  for (const Case& c : {Case{1, 8 + 8 + 4}, Case{16592, 8 + 8 + 4}, Case{16593, 8 + 16 + 4},
                        Case{33184, 8 + 16 + 4}, Case{33185, 8 + 24 + 4}}) {
    ExchangeStoragePhase phase(2);
    phase.record_receive(0, 1, address(1, 0), {0, c.length, 1, c.length}, 1);
    EXPECT_EQ(phase.bytes[1], c.bytes) << c.length;
    EXPECT_EQ(phase.address_events[1], 1u);
  }
}

TEST(ExchangeStoragePhase, AddressWordsFollowStridesAndShards) {
  ExchangeStoragePhase phase(2);
  // Back-to-back blocks need only the first address.
  phase.record_receive(0, 1, address(7, 0), {0, 64, 4, 64}, 1);
  EXPECT_EQ(phase.address_events[1], 1u);
  // Continuing exactly where the last span ended needs none.
  phase.record_receive(0, 1, address(7, 256), {256, 64, 4, 128}, 1);
  EXPECT_EQ(phase.address_events[1], 1u + 3u);
  // The end is 256 + 384 + 64 = 704. The next span starts at that same offset in shard 8, so just
  // the shard part tells the two addresses apart.
  EXPECT_EQ(phase.last_address[1], address(7, 256 + 3 * 128 + 64));
  // The same offset in another shard is a new address.
  phase.record_receive(0, 1, address(8, 704), {704, 64, 1, 64}, 1);
  EXPECT_EQ(phase.address_events[1], 5u);
  EXPECT_EQ(phase.bytes[1], 8u + 8 * (4 + 4 + 1) + 4 * 5);
  // An empty span changes nothing.
  const ExchangeStoragePhase before = phase;
  // The first span has blocks of zero length and the second has no blocks. Both name a new shard,
  // so a wrongly updated last address would show.
  phase.record_receive(0, 1, address(9, 0), {0, 0, 3, 0}, 1);
  phase.record_receive(0, 1, address(9, 0), {0, 8, 0, 8}, 1);
  EXPECT_EQ(phase.bytes, before.bytes);
  EXPECT_EQ(phase.signatures, before.signatures);
  EXPECT_EQ(phase.last_address, before.last_address);
}

TEST(ExchangeStoragePhase, SendsAddPiecesLongPiecesAndAddressWords) {
  ExchangeStoragePhase phase(2);
  // Five pieces cost 8 bytes each and the two long ones add 4 each. The signature stays empty,
  // since the send events are hashed on the receive side.
  phase.record_send(1, 5, 2);
  EXPECT_EQ(phase.bytes[1], 8u + 40u + 8u);
  EXPECT_EQ(phase.address_events[1], 5u);
  EXPECT_EQ(phase.signatures[1], Signature{});
}

TEST(ExchangeStoragePhase, SignaturesHashTheRowStreamsInOrder) {
  struct Case {
    std::uint16_t source;
    std::uint16_t destination;
    RegularSpan span;
    std::uint64_t destinations;
  };
  // The cases cover blocks of three pieces with gaps, back-to-back blocks, a tile sending to
  // itself and a higher tile sending to a lower one.
  for (const Case& c : {Case{0, 1, {0, 40000, 3, 50000}, 2}, Case{0, 1, {0, 64, 3, 64}, 1},
                        Case{2, 2, {16, 16593, 2, 20000}, 1}, Case{1, 0, {0, 16592, 1, 16592}, 4}}) {
    ExchangeStoragePhase phase(3);
    phase.record_receive(c.source, c.destination, address(1, c.span.offset), c.span, c.destinations);
    const Streams want = reference_streams(c.source, c.destination, c.span, c.destinations, true);
    EXPECT_EQ(phase.signatures[c.destination], fold(want.destination)) << c.span.length;
    // For a transfer to itself the reference puts the sends in the destination stream and leaves
    // the source stream empty, so there is no second signature to compare.
    if (c.source != c.destination) {
      EXPECT_EQ(phase.signatures[c.source], fold(want.source)) << c.span.length;
    }
  }
  // A transfer to itself keeps send, receive, address in one stream.
  ExchangeStoragePhase self(1);
  self.record_receive(0, 0, 0, {0, 8, 1, 8}, 1);
  EXPECT_EQ(self.signatures[0], fold({Signature::piece_event(RowEventKind::Send, 0, 8, 1),
                                      Signature::piece_event(RowEventKind::Receive, 0, 8, 1),
                                      Signature::address_event(true)}));
}

TEST(ExchangeStoragePhase, LongStridedSpansAreHashedWithoutWalkingTheirPieces) {
  ExchangeStoragePhase phase(2);
  const std::uint32_t blocks = 0xffffffffu;
  phase.record_receive(0, 1, 0, {0, 3 * 16592 + 1, blocks, 3 * 16592 + 9}, 1);
  // Each block needs four pieces and one address word, 36 bytes in all. Widening the block count
  // to 64 bits keeps the product from wrapping: 36 * 4294967295 is 154618822620.
  EXPECT_EQ(phase.bytes[1], 8 + 8 * 4 * std::uint64_t{blocks} + 4 * std::uint64_t{blocks});
  EXPECT_NE(phase.signatures[1], Signature{});
}

// Tile 0 sends four strided blocks to tile 1; tile 2 stays idle.
ExchangeStoragePhase strided_phase() {
  ExchangeStoragePhase phase(3);
  phase.record_receive(0, 1, address(3, 0), {0, 100, 4, 200}, 1);
  phase.record_send(0, 4, 0);
  return phase;
}

TEST(ExchangeStorageEstimator, RecurringRowsPayOnlyForTheirAddressWords) {
  const ExchangeStoragePhase phase = strided_phase();
  ASSERT_EQ(phase.address_events[1], 4u);
  ASSERT_EQ(phase.address_events[0], 4u);
  const std::uint64_t receive_row = 8 + 8 * 4 + 4 * 4;  // 56
  const std::uint64_t send_row = 8 + 8 * 4;              // 40

  ExchangeStorageEstimator estimator(3);
  std::vector<std::vector<std::uint64_t>> totals;
  for (int i = 0; i < 3; ++i) {
    estimator.add(phase);
    // Copies the running totals, because the next add changes them.
    totals.emplace_back(estimator.bytes().begin(), estimator.bytes().end());
  }
  EXPECT_EQ(totals[0], (std::vector<std::uint64_t>{send_row, receive_row, 8}));
  // The first recurrence costs 12 bytes per address event, 4 * 12 = 48, and later ones 4 bytes
  // each, 16 here. The idle tile has no address events, so it pays its 8-byte header once.
  EXPECT_EQ(totals[1], (std::vector<std::uint64_t>{send_row + 48, receive_row + 48, 8}));
  EXPECT_EQ(totals[2], (std::vector<std::uint64_t>{send_row + 48 + 16, receive_row + 48 + 16, 8}));
}

TEST(ExchangeStorageEstimator, UnshareableRowsAndChangedRowsPayInFull) {
  ExchangeStorageEstimator estimator(3);
  estimator.add(strided_phase());
  ExchangeStoragePhase again = strided_phase();
  again.mark_unshareable(0);
  estimator.add(std::move(again));
  // Tile 0 pays its row again; tile 1 recurs; idle tile 2 pays nothing more.
  EXPECT_EQ(estimator.bytes()[0], 80u);
  EXPECT_EQ(estimator.bytes()[1], 56u + 48u);
  EXPECT_EQ(estimator.bytes()[2], 8u);

  // The same sizes from another partner are another row.
  ExchangeStoragePhase other(3);
  other.record_receive(2, 1, address(3, 0), {0, 100, 4, 200}, 1);
  other.record_send(2, 4, 0);
  estimator.add(std::move(other));
  // Tile 1 receives the same sizes as before, but from tile 2. The partner is part of the hash, so
  // the full 56 bytes are due.
  EXPECT_EQ(estimator.bytes()[1], 56u + 48u + 56u);
  EXPECT_EQ(estimator.bytes()[2], 8u + 40u);
}

// Each addition is rounded up to 8 bytes by itself, not the sum: 20, 12 and 4 become 24, 16 and 8,
// which makes 48, while rounding their sum of 36 would give 40.
TEST(ExchangeStorageEstimator, RowBytesAreRoundedToWholeWordPairs) {
  ExchangeStoragePhase phase(2);
  phase.record_receive(0, 1, 0, {0, 4, 1, 4}, 1);  // 8 + 8 + 4 = 20
  ExchangeStorageEstimator estimator(2);
  estimator.add(phase);
  EXPECT_EQ(estimator.bytes()[1], 24u);
  estimator.add(phase);  // one address word recurring: 12 rounds to 16
  EXPECT_EQ(estimator.bytes()[1], 40u);
  estimator.add(phase);  // then 4 rounds to 8
  EXPECT_EQ(estimator.bytes()[1], 48u);
}

}  // namespace
