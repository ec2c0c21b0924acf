/*
 * Tests how encoded send rows are adapted to a repeat whose source addresses change between
 * iterations. A tile can get an outgoing base that moves with one value, with its send words then
 * relative to that base; words that still differ between iterations get a patch with one word for
 * each. Phase builds small rows by hand, relocate() rewrites them in place, and
 * expect_addresses_hold() recomputes the addresses from base and word. The last test runs the same
 * check on rows from the real scheduler.
 */
#include "zaz-ozazoda/exchange/relocation.h"

#include <gtest/gtest.h>

#include "zaz-ozazoda/exchange/optimize.h"

namespace zaz_ozazoda::exchange {
namespace {

using low::BlockValueId;
using Addresses = std::vector<std::uint32_t>;

const BlockValueId kA(1);
const BlockValueId kB(2);
// Phase leaves this value out of its placement, so a tile that sends only this value cannot be
// given a base.
const BlockValueId kUnplaced(3);
constexpr std::uint32_t kSendWord = 0x12000000u;  // bits outside the address field

PendingTransfer transfer(std::uint16_t source, BlockValueId value, Addresses addresses,
                         ExchangeItemWidth width = ExchangeItemWidth::Word32) {
  PendingTransfer t;
  t.source = source;
  t.source_value = value;
  t.source_addresses = std::move(addresses);
  t.destinations = {{static_cast<std::uint16_t>(source + 1), 0x60000}};
  t.words = 8;
  t.width = width;
  t.refresh_source_elements();
  return t;
}

// Reads the 18-bit field that starts at bit 3 and scales it back to bytes. With shift 2, address
// 0x40000 is stored as 0x10000 units and comes back as 0x40000; the largest address that fits is
// 0x3FFFF * 4 = 0xFFFFC.
std::uint32_t field(std::uint32_t word, std::uint8_t shift) { return ((word >> 3) & 0x3FFFF) << shift; }

// A phase of hand-made rows: tile `s` holds one send word per transfer it
// sources, encoded with the transfer's first address, and a register-6 base
// write in front when it sends a varying transfer.
struct Phase {
  std::vector<PendingTransfer> transfers;
  place::Placement placement;
  RepeatBases bases;
  PhysicalExchangePhase phase;

  explicit Phase(std::vector<PendingTransfer> t, std::uint16_t tiles = 4) : transfers(std::move(t)) {
    placement.addresses = {{kA, 0x40000}, {kB, 0x50000}};
    phase.rows.assign(tiles, ipu_exchange::EncodedRow::inactive());
    std::vector<bool> has_base(tiles, false);
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      const PendingTransfer& x = transfers[i];
      ipu_exchange::EncodedRow& row = phase.rows[x.source];
      // Variation is judged by the addresses and not by the length of the list, so two equal
      // entries count as fixed and cause no base write.
      const bool varies = std::any_of(x.source_addresses.begin(), x.source_addresses.end(),
                                      [&](std::uint32_t a) { return a != x.source_addresses.front(); });
      if (varies && !has_base[x.source]) {
        has_base[x.source] = true;
        // The index is taken before the word is appended, so it names the base write itself. One
        // write serves the later varying transfers of the same tile.
        row.outgoing_base_writes.push_back({static_cast<std::uint32_t>(row.words.size()), 6});
        row.words.push_back(0x436080A7u);
      }
      // Paired items are addressed in units of 8 bytes and single words in units of 4. The shift
      // is stored with the send point because decoding the field needs it again.
      const std::uint8_t shift = x.width == ExchangeItemWidth::Paired64 ? 3 : 2;
      row.send_addresses.push_back({static_cast<std::uint32_t>(row.words.size()), static_cast<std::uint32_t>(i), 0, shift});
      row.words.push_back(kSendWord | ((x.source_addresses.front() >> shift) << 3));
    }
  }

  std::expected<void, ExchangeLoweringError> relocate() {
    return relocation::relocate_repeat_rows(phase, transfers, bases, placement);
  }

  // In every iteration, base plus the relative address of the send word is
  // the transfer's source address.
  void expect_addresses_hold() const {
    for (std::size_t tile = 0; tile < phase.rows.size(); ++tile) {
      const auto& row = phase.rows[tile];
      std::vector<std::uint32_t> out;
      if (const auto& base = phase.outgoing_bases[tile]) {
        // A base is a value plus a byte offset, and its address in an iteration is that value's
        // repeat address plus the offset.
        for (const std::uint32_t b : bases.at(base->first)) out.push_back(b + base->second);
      }
      for (const auto& point : row.send_addresses) {
        const PendingTransfer& x = transfers[point.source];
        const ExchangeRowPatch* patch = nullptr;
        for (const auto& p : phase.row_patches[tile]) {
          if (p.word_index == point.word) patch = &p;
        }
        // The base and the source may list different numbers of iterations. The longer list sets
        // the count, and the shorter one falls back to its first entry.
        const std::size_t count = std::max(x.source_addresses.size(), out.size());
        for (std::size_t i = 0; i < count; ++i) {
          // Without a patch the same row word has to serve every iteration. With one, at() throws
          // if the patch has fewer words than there are iterations.
          const std::uint32_t word = patch != nullptr ? patch->iteration_words.at(i) : row.words[point.word];
          // With no base, the field must hold the complete source address.
          const std::uint32_t base = out.empty() ? 0 : (i < out.size() ? out[i] : out[0]);
          const std::uint32_t expected = i < x.source_addresses.size() ? x.source_addresses[i] : x.source_addresses[0];
          EXPECT_EQ(base + field(word, point.shift), expected + point.offset) << "tile " << tile << " iteration " << i;
        }
      }
    }
  }
};

TEST(Relocation, FixedSourcesNeedNothingAndBaseWritesTurnFixed) {
  // The second transfer lists two iterations with equal addresses, which still counts as fixed:
  // rows stay as encoded, without patches or bases.
  Phase fixed({transfer(0, kA, {0x40000}), transfer(2, kB, {0x50000, 0x50000})});
  const auto before = fixed.phase.rows;
  ASSERT_TRUE(fixed.relocate());
  EXPECT_EQ(fixed.phase.rows, before);
  EXPECT_EQ(fixed.phase.row_patches, std::vector<std::vector<ExchangeRowPatch>>(4));
  EXPECT_EQ(fixed.phase.outgoing_bases, std::vector<std::optional<OutgoingBase>>(4));

  // A varying value without a placement: no base, every register-6 write
  // becomes register 15 and every varying send word gets a patch.
  Phase unplaced({transfer(0, kUnplaced, {0x40000, 0x40100})});
  ASSERT_TRUE(unplaced.relocate());
  const auto& row = unplaced.phase.rows[0];
  ASSERT_EQ(row.outgoing_base_writes.size(), 1u);
  EXPECT_EQ(row.outgoing_base_writes[0].base_register, 15);
  // Only the register nibble of the instruction changes, from 6 to F, which is 15. The word keeps
  // its position, so the indices of the send words after it stay valid.
  EXPECT_EQ(row.words[row.outgoing_base_writes[0].word], 0x43F080A7u);
  EXPECT_EQ(unplaced.phase.outgoing_bases[0], std::nullopt);
  ASSERT_EQ(unplaced.phase.row_patches[0].size(), 1u);
  EXPECT_EQ(unplaced.phase.row_patches[0][0].iteration_words.size(), 2u);
  EXPECT_EQ(unplaced.phase.row_patches[0][0].iteration_words[0], row.words[row.send_addresses[0].word]);
  unplaced.expect_addresses_hold();
}

TEST(Relocation, BasesFollowTheHeaviestAdmissibleStride) {
  // One varying transfer: its own stride becomes the base, no patch.
  {
    // The source runs 0x20 above the value in each iteration, so the base is the value plus 0x20.
    // The relative address is then 0 throughout, and one rewritten word serves all three
    // iterations.
    Phase one({transfer(0, kA, {0x40020, 0x41020, 0x42020})});
    one.bases = {{kA, {0x40000, 0x41000, 0x42000}}};
    ASSERT_TRUE(one.relocate());
    EXPECT_EQ(one.phase.outgoing_bases[0], (OutgoingBase{kA, 0x20}));
    EXPECT_TRUE(one.phase.row_patches[0].empty());
    EXPECT_EQ(one.phase.rows[0].outgoing_base_writes[0].base_register, 6);
    EXPECT_EQ(field(one.phase.rows[0].words[one.phase.rows[0].send_addresses[0].word], 2), 0u);
    one.expect_addresses_hold();
  }
  // Two strides on tile 0: the stride of two send points wins, the other
  // transfer gets a patch of one word per iteration.
  {
    // Two send points move by 0x1000 per iteration and one by 0x100. With the base on kA, both kA
    // words stay constant at 0 and 0x400, while the kB address relative to the base runs 0x10000,
    // 0xF100, 0xE200 and needs the patch.
    Phase two({transfer(0, kA, {0x40000, 0x41000, 0x42000}), transfer(0, kB, {0x50000, 0x50100, 0x50200}),
               transfer(0, kA, {0x40400, 0x41400, 0x42400})});
    two.bases = {{kA, {0x40000, 0x41000, 0x42000}}, {kB, {0x50000, 0x50100, 0x50200}}};
    ASSERT_TRUE(two.relocate());
    EXPECT_EQ(two.phase.outgoing_bases[0], (OutgoingBase{kA, 0}));
    ASSERT_EQ(two.phase.row_patches[0].size(), 1u);
    EXPECT_EQ(two.phase.row_patches[0][0].word_index, two.phase.rows[0].send_addresses[1].word);
    EXPECT_EQ(two.phase.row_patches[0][0].iteration_words.size(), 3u);
    two.expect_addresses_hold();
  }
  // The heavier stride lies above the other transfer: not admissible.
  {
    // A base at 0x50000 would leave kB's two words constant but put the kA source at 0x40000 below
    // it, and the field cannot hold a negative distance. The base therefore follows kA, at the
    // price of two patches.
    Phase above({transfer(0, kB, {0x50000, 0x50100}), transfer(0, kB, {0x50400, 0x50500}),
                 transfer(0, kA, {0x40000, 0x41000})});
    above.bases = {{kA, {0x40000, 0x41000}}, {kB, {0x50000, 0x50100}}};
    ASSERT_TRUE(above.relocate());
    EXPECT_EQ(above.phase.outgoing_bases[0], (OutgoingBase{kA, 0}));
    EXPECT_EQ(above.phase.row_patches[0].size(), 2u);
    above.expect_addresses_hold();
  }
}

TEST(Relocation, PairedTilesNeedAnEightByteAlignedBase) {
  for (const bool paired : {false, true}) {
    Phase phase({transfer(0, kA, {0x40004, 0x41004}),
                 transfer(0, kA, {0x40008, 0x41008}, paired ? ExchangeItemWidth::Paired64 : ExchangeItemWidth::Word32)});
    // Called directly, since only the choice of base matters here. The lowest source is 0x40004,
    // which gives offset 4 from the placed 0x40000. A paired send at 0x40008 would then be 4 bytes
    // above the base, which units of 8 bytes cannot express, so the tile gets no base.
    const auto bases = repeat_outgoing_bases(phase.phase.rows, phase.transfers, phase.placement);
    if (paired) {
      EXPECT_EQ(bases[0], std::nullopt);
    } else {
      EXPECT_EQ(bases[0], (OutgoingBase{kA, 4}));
    }
  }
}

TEST(Relocation, FixedTransfersStayAsEncodedAndShortListsRepeatTheirFirst) {
  // A base following kB would start at 0x50100, above the kA source, so kA supplies it. The fixed
  // transfer keeps its absolute address although its tile now has a base, so
  // expect_addresses_hold(), which adds the base to each send word, does not suit this phase.
  Phase phase({transfer(0, kA, {0x40000, 0x41000, 0x42000}), transfer(0, kB, {0x50000}),
               transfer(0, kB, {0x50100, 0x50200})});
  phase.bases = {{kA, {0x40000, 0x41000, 0x42000}}, {kB, {0x50000, 0x50100, 0x50200}}};
  const std::uint32_t fixed_index = phase.phase.rows[0].send_addresses[1].word;
  const std::uint32_t fixed_word = phase.phase.rows[0].words[fixed_index];
  ASSERT_TRUE(phase.relocate());
  EXPECT_EQ(phase.phase.outgoing_bases[0], (OutgoingBase{kA, 0}));
  EXPECT_EQ(phase.phase.rows[0].words[fixed_index], fixed_word);
  ASSERT_EQ(phase.phase.row_patches[0].size(), 1u);
  const auto& words = phase.phase.row_patches[0][0].iteration_words;
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(field(words[0], 2), 0x50100u - 0x40000u);
  EXPECT_EQ(field(words[1], 2), 0x50200u - 0x41000u);
  // The source lists two addresses but the base has three iterations, so the third word uses the
  // first address again: 0x50100 - 0x42000 = 0xE100.
  EXPECT_EQ(field(words[2], 2), 0x50100u - 0x42000u);
}

TEST(Relocation, Failures) {
  // Without a base the first iteration must be the encoded word.
  {
    Phase phase({transfer(0, kUnplaced, {0x40000, 0x40100})});
    // The unplaced value rules out a base, so the first patch word would encode the absolute
    // address 0x40000 and differ from this one.
    phase.phase.rows[0].words[phase.phase.rows[0].send_addresses[0].word] = kSendWord;  // encoded for address 0
    const auto r = phase.relocate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "structured-repeat exchange incompatibility: relocation changes the first iteration");
  }
  // A base above a send address, and a base beyond 32 bits.
  for (const Addresses& repeat : {Addresses{0x40000, 0x42000}, Addresses{0x40000, 0xFFFFFFF0}}) {
    Phase phase({transfer(0, kA, {0x40100, 0x41100})});
    phase.bases = {{kA, repeat}};
    const auto r = phase.relocate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "exchange address arithmetic overflowed");
  }
  // A relative address the 18-bit field cannot hold.
  {
    // In words this address is 0x100000 / 4 = 0x40000, one more than the field's maximum of
    // 0x3FFFF. With no base to subtract, the full address has to fit.
    Phase phase({transfer(0, kUnplaced, {0x100000, 0x100100})});
    const auto r = phase.relocate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tile address 0x100000 is not encodable");
  }
}

TEST(Relocation, ScheduledPhaseRelocatesEveryIteration) {
  const auto topology = ipu_target::Topology::d600();
  constexpr std::uint16_t kTiles = 8;
  std::vector<PendingTransfer> transfers{
      transfer(0, kA, {0x40000, 0x41000, 0x42000}),
      transfer(0, kB, {0x50000, 0x50100, 0x50200}),
      transfer(2, kA, {0x44000}),
      transfer(4, kB, {0x54000, 0x54100, 0x54200}),
  };
  transfers[0].words = 100;  // more than one send word
  transfers[1].destinations = {{5, 0x64000}, {6, 0x64000}};
  transfers[2].destinations = {{3, 0x68000}};
  transfers[3].destinations = {{7, 0x68000}};
  // The first transfer now has 100 words instead of 8, so the elements derived by the helper have
  // to be computed again before scheduling.
  for (auto& t : transfers) t.refresh_source_elements();
  auto scheduled = optimize_owned_pending(topology, transfers, kTiles, 0);
  ASSERT_TRUE(scheduled) << scheduled.error().message();
  auto phase = std::move(scheduled->schedule.schedule)
                   .into_phase(low::ExchangePhaseId(0), scheduled->receive_configuration.addresses,
                               scheduled->transfers);
  ASSERT_TRUE(phase) << phase.error().message();

  Phase check(transfers, kTiles);
  check.bases = {{kA, {0x40000, 0x41000, 0x42000}}, {kB, {0x50000, 0x50100, 0x50200}}};
  // The constructor's hand-made rows are replaced by the scheduled ones; its transfers and
  // placement remain and serve relocation and the final check.
  check.phase = std::move(*phase);
  ASSERT_TRUE(check.relocate());
  EXPECT_EQ(check.phase.outgoing_bases[0], (OutgoingBase{kA, 0}));
  EXPECT_EQ(check.phase.outgoing_bases[2], std::nullopt);
  // Tile 4 sends kB from 0x54000 while the value is placed at 0x50000, hence the offset 0x4000.
  // Tile 2 has a single fixed source and gets no base.
  EXPECT_EQ(check.phase.outgoing_bases[4], (OutgoingBase{kB, 0x4000}));
  // Tile 0 also sends kB, which moves by 0x100 where its base moves by 0x1000, so at least one
  // word needs a patch.
  EXPECT_FALSE(check.phase.row_patches[0].empty());
  check.expect_addresses_hold();
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
