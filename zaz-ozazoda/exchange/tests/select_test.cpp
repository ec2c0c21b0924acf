#include "zaz-ozazoda/exchange/select.h"

#include <gtest/gtest.h>

#include "zaz-ozazoda/exchange/tests/transfer_fixture.h"
#include "support/log.h"

namespace zaz_ozazoda::exchange {
namespace {

constexpr std::uint16_t kTiles = 16;
const low::ExchangePhaseId kPhase(7);

using fixture::transfer;

std::vector<std::uint16_t> tiles_of(const PendingTransfer& t) {
  std::vector<std::uint16_t> tiles;
  for (const auto& d : t.destinations) tiles.push_back(d.tile);
  return tiles;
}

TEST(PairedAlternatives, EligibilityAndPairOrder) {
  const auto d600 = ipu_target::Topology::d600();
  // Logical 2k and 2k+1 are partners on the D600.
  const PendingTransfer pairs = transfer(2, {0x40000}, {{7, 0x40000}, {4, 0x40000}, {6, 0x40000}, {5, 0x40000}});
  PendingTransfer odd = pairs;
  odd.words = 7;
  PendingTransfer unaligned_source = pairs;
  unaligned_source.source_addresses = {0x40000, 0x40004};
  PendingTransfer unaligned_destination = pairs;
  unaligned_destination.destinations[2].address = 0x40004;
  PendingTransfer already = pairs;
  already.width = ExchangeItemWidth::Paired64;
  PendingTransfer single = transfer(2, {0x40000}, {{4, 0x40000}});
  PendingTransfer lone_third = transfer(2, {0x40000}, {{4, 0x40000}, {5, 0x40000}, {6, 0x40000}});
  PendingTransfer beyond = transfer(14, {0x40000}, {{4, 0x40000}, {5, 0x40000}});

  const std::vector<PendingTransfer> transfers{pairs, odd, unaligned_source, unaligned_destination, already,
                                               single, lone_third, beyond};
  const auto alternatives = paired_transfer_alternatives(transfers, d600, 15);  // 14's partner is 15
  ASSERT_TRUE(alternatives) << alternatives.error().message();
  ASSERT_EQ(alternatives->size(), transfers.size());
  EXPECT_EQ(alternatives->count(), 1u);
  ASSERT_TRUE(alternatives->admits(0));
  const std::optional<PendingTransfer> found = (*alternatives)[0];
  ASSERT_TRUE(found);
  const PendingTransfer& paired = *found;
  EXPECT_EQ(paired.width, ExchangeItemWidth::Paired64);
  EXPECT_EQ(paired.partner, 3);
  EXPECT_EQ(paired.words, 8u);
  EXPECT_EQ(paired.source_addresses, pairs.source_addresses);
  EXPECT_EQ(tiles_of(paired), (std::vector<std::uint16_t>{4, 5, 7, 6}));
  for (std::size_t i = 1; i < transfers.size(); ++i) {
    EXPECT_FALSE(alternatives->admits(i)) << i;
    EXPECT_FALSE((*alternatives)[i]) << i;
  }
  // The paired candidate's list: the paired form where there is one, the
  // transfer as it is elsewhere.
  std::vector<PendingTransfer> expected_list = transfers;
  expected_list[0] = paired;
  EXPECT_EQ(alternatives->paired_list(), expected_list);

  // A source without a partner fails the lookup, but only once the cheap
  // checks have passed.
  const auto lonely = ipu_target::Topology::make({0, 1, 4, 5});  // physical 0 has no partner 2
  ASSERT_TRUE(lonely);
  const std::vector<PendingTransfer> cheap{odd, unaligned_source, already};
  std::vector<PendingTransfer> from_zero = cheap;
  for (auto& t : from_zero) {
    t.source = 0;
    t.destinations = {{1, 0x40000}};
  }
  const auto skipped = paired_transfer_alternatives(from_zero, *lonely, 4);
  ASSERT_TRUE(skipped) << skipped.error().message();
  EXPECT_EQ(skipped->size(), 3u);
  EXPECT_EQ(skipped->count(), 0u);
  EXPECT_EQ(skipped->paired_list(), from_zero);
  const auto failed = paired_transfer_alternatives(std::vector{transfer(0, {0x40000}, {{1, 0x40000}})}, *lonely, 4);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ExchangeLoweringError::Topology>());
}

// Asked only for the paired forms a recipe chose, the other transfers get
// none, and a lookup that fails on one of them still fails the call.
TEST(PairedAlternatives, OnlyTheWantedPairedFormsAreMade) {
  const auto d600 = ipu_target::Topology::d600();
  const PendingTransfer pairs = transfer(2, {0x40000}, {{7, 0x40000}, {4, 0x40000}, {6, 0x40000}, {5, 0x40000}});
  const PendingTransfer other = transfer(4, {0x40000}, {{2, 0x40000}, {3, 0x40000}});
  const std::vector<PendingTransfer> transfers{pairs, other, pairs};
  const auto all = paired_transfer_alternatives(transfers, d600, kTiles);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->count(), 3u);
  using enum ExchangeItemWidth;
  const std::vector<ExchangeItemWidth> wanted{Word32, Paired64, Paired64};
  const auto some = paired_transfer_alternatives(transfers, d600, kTiles, wanted);
  ASSERT_TRUE(some) << some.error().message();
  EXPECT_EQ(some->count(), 2u);
  EXPECT_FALSE(some->admits(0));
  for (const std::size_t i : {1, 2}) EXPECT_EQ((*some)[i], (*all)[i]) << i;

  const auto lonely = ipu_target::Topology::make({0, 1, 4, 5});  // physical 0 has no partner 2
  ASSERT_TRUE(lonely);
  const std::vector<PendingTransfer> from_zero{transfer(0, {0x40000}, {{1, 0x40000}})};
  const auto failed = paired_transfer_alternatives(from_zero, *lonely, 4, std::vector{Word32});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ExchangeLoweringError::Topology>());
}

TEST(PairedAlternatives, AtLeastThreeItems) {
  // One item would land after its receivers' paired format has closed (the
  // data is lost); two put the pointer and the close on one cycle.
  const auto d600 = ipu_target::Topology::d600();
  const std::vector<std::uint32_t> words{2, 4, 6, 8};
  std::vector<PendingTransfer> transfers;
  for (const std::uint32_t w : words) {
    transfers.push_back(transfer(2, {0x40000}, {{4, 0x40000}, {5, 0x40000}}, w));
  }
  const auto alternatives = paired_transfer_alternatives(transfers, d600, kTiles);
  ASSERT_TRUE(alternatives) << alternatives.error().message();
  ASSERT_EQ(alternatives->size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(alternatives->admits(i), words[i] >= 6) << words[i] << " words";
  }
  // Candidates after the first transfers and at the end.
  const std::vector<PendingTransfer> list = alternatives->paired_list();
  ASSERT_EQ(list.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) EXPECT_EQ(list[i], (*alternatives)[i].value_or(transfers[i])) << i;

  // A phase whose only paired candidate would be one item keeps 32-bit words.
  const auto chosen = select_transfer_widths(kPhase, {transfers[0]}, d600, kTiles, 0);
  ASSERT_TRUE(chosen) << chosen.error().message();
  EXPECT_EQ(chosen->transfers[0].width, ExchangeItemWidth::Word32);
}

TEST(SelectTransferWidths, ComparesOnlyWithCandidates) {
  const auto topology = ipu_target::Topology::d600();
  {
    support::log::Capture capture;
    const auto chosen = select_transfer_widths(kPhase, {transfer(0, {0x40000}, {{1, 0x40000}}, 7)}, topology, kTiles, 0);
    ASSERT_TRUE(chosen) << chosen.error().message();
    for (const auto& event : capture.events()) EXPECT_NE(event.target, "zaz_ozazoda::exchange") << event.message;
  }
  // A long unpairable transfer sets the horizon of both candidates.
  const std::vector<PendingTransfer> phase{transfer(8, {0x40000}, {{9, 0x40000}}, 4001),
                                           transfer(2, {0x40000}, {{4, 0x40000}, {5, 0x40000}}, 8)};
  {
    support::log::Capture capture;
    const auto chosen = select_transfer_widths(kPhase, phase, topology, kTiles, 0);
    ASSERT_TRUE(chosen) << chosen.error().message();
    const auto compared = capture.find("compared ordinary and paired exchange schedules");
    ASSERT_EQ(compared.size(), 1u);
    EXPECT_EQ(compared[0].level, support::log::Level::Info);
    EXPECT_EQ(compared[0].field("phase"), "7");
    EXPECT_EQ(compared[0].field("candidates"), "1");
    EXPECT_EQ(compared[0].field("ordinary_horizon"), compared[0].field("paired_horizon"));
    EXPECT_EQ(compared[0].field("use_paired"), "false");
    EXPECT_EQ(chosen->transfers[1].width, ExchangeItemWidth::Word32);
  }
  {
    support::log::Capture capture;
    const auto chosen = select_transfer_widths(kPhase, phase, topology, kTiles, 64);
    ASSERT_TRUE(chosen) << chosen.error().message();
    const auto compared = capture.find("compared ordinary and paired exchange schedules");
    ASSERT_EQ(compared.size(), 1u);
    EXPECT_EQ(chosen->transfers[1].width == ExchangeItemWidth::Paired64, compared[0].field("use_paired") == "true");
    EXPECT_EQ(chosen->schedule.selected_kind, "balanced-compact-streams");
  }
}

TEST(SelectTransferWidths, OneAfterTheOtherChoosesAsSideBySide) {
  // The paired candidate scheduled after the ordinary one, against its
  // horizon, takes the same choice as the two side by side: won by a long
  // pairable transfer, lost (a tie) to a long unpairable one.
  const auto topology = ipu_target::Topology::d600();
  const PendingTransfer pairable = transfer(2, {0x40000}, {{4, 0x40000}, {5, 0x40000}}, 4000);
  const PendingTransfer unpairable = transfer(8, {0x40000}, {{9, 0x40000}}, 4001);
  const struct {
    std::vector<PendingTransfer> phase;
    bool paired_wins;
  } cases[] = {{{pairable, transfer(8, {0x40000}, {{9, 0x40000}}, 20)}, true},
               {{unpairable, transfer(2, {0x40000}, {{4, 0x40000}, {5, 0x40000}}, 8)}, false}};
  for (const auto& c : cases) {
    const auto side_by_side = select_transfer_widths(kPhase, c.phase, topology, kTiles, 0);
    ASSERT_TRUE(side_by_side) << side_by_side.error().message();
    support::log::Capture capture;
    const auto sequential = select_transfer_widths(kPhase, c.phase, topology, kTiles, 0, 0);
    ASSERT_TRUE(sequential) << sequential.error().message();
    EXPECT_EQ(sequential->transfers[0].width == ExchangeItemWidth::Paired64, c.paired_wins);
    EXPECT_EQ(sequential->transfers, side_by_side->transfers);
    EXPECT_EQ(sequential->schedule.schedule.horizon, side_by_side->schedule.schedule.horizon);
    EXPECT_EQ(sequential->schedule.schedule.order, side_by_side->schedule.schedule.order);
    EXPECT_EQ(capture.find("compared ordinary and paired exchange schedules").size(), c.paired_wins ? 1u : 0u);
    EXPECT_EQ(capture.find("paired exchange schedule cannot beat the ordinary one").size(), c.paired_wins ? 0u : 1u);
  }
  // With stream waves the rows are compared first: always side by side.
  support::log::Capture capture;
  ASSERT_TRUE(select_transfer_widths(kPhase, cases[1].phase, topology, kTiles, 64, 0));
  EXPECT_EQ(capture.find("compared ordinary and paired exchange schedules").size(), 1u);
}

TEST(SelectTransferWidths, WithoutRoomBesideTheCandidatesTakeTurnsAlike) {
  // Room for the paired candidate is asked for once, with its transfers,
  // and only where there is one; refused, the two candidates are scheduled
  // in turn and the same one is chosen, with or without stream waves.
  const auto topology = ipu_target::Topology::d600();
  const PendingTransfer pairable = transfer(2, {0x40000}, {{4, 0x40000}, {5, 0x40000}}, 4000);
  const std::vector<PendingTransfer> paired_wins{pairable, transfer(8, {0x40000}, {{9, 0x40000}}, 20)};
  const std::vector<PendingTransfer> ordinary_wins{transfer(8, {0x40000}, {{9, 0x40000}}, 4001),
                                                   transfer(2, {0x40000}, {{4, 0x40000}, {5, 0x40000}}, 8)};
  for (const auto& phase : {paired_wins, ordinary_wins}) {
    for (const std::uint32_t stream_words : {0u, 64u}) {
      std::vector<std::size_t> asked;
      const RoomBeside refuse = [&](std::size_t transfers) {
        asked.push_back(transfers);
        return false;
      };
      const auto beside = select_transfer_widths(kPhase, phase, topology, kTiles, stream_words);
      const auto in_turn =
          select_transfer_widths(kPhase, phase, topology, kTiles, stream_words, kOneAfterTheOtherTransfers, refuse);
      ASSERT_TRUE(beside) << beside.error().message();
      ASSERT_TRUE(in_turn) << in_turn.error().message();
      EXPECT_EQ(asked, std::vector<std::size_t>{phase.size()});
      EXPECT_EQ(in_turn->transfers, beside->transfers);
      EXPECT_EQ(in_turn->schedule.schedule.horizon, beside->schedule.schedule.horizon);
      EXPECT_EQ(in_turn->schedule.schedule.order, beside->schedule.schedule.order);
    }
  }
  EXPECT_EQ(select_transfer_widths(kPhase, paired_wins, topology, kTiles, 0)->transfers[0].width,
            ExchangeItemWidth::Paired64);

  // A phase without a paired candidate asks for nothing.
  bool asked = false;
  const RoomBeside ask = [&](std::size_t) { return asked = true; };
  ASSERT_TRUE(select_transfer_widths(kPhase, {transfer(0, {0x40000}, {{1, 0x40000}}, 7)}, topology, kTiles, 0,
                                     kOneAfterTheOtherTransfers, ask));
  EXPECT_FALSE(asked);
}

TEST(SelectTransferWidths, FromThePairedLimitOnTheOrdinaryCandidateAlone) {
  // A phase whose paired candidate wins gets none from the limit on: its
  // ordinary schedule is taken, with nothing compared.
  const auto topology = ipu_target::Topology::d600();
  const std::vector<PendingTransfer> paired_wins{transfer(2, {0x40000}, {{4, 0x40000}, {5, 0x40000}}, 4000),
                                                 transfer(8, {0x40000}, {{9, 0x40000}}, 20)};
  for (const std::size_t limit : {paired_wins.size() + 1, paired_wins.size()}) {
    SCOPED_TRACE(limit);
    support::log::Capture capture;
    const auto chosen = select_transfer_widths(kPhase, paired_wins, topology, kTiles, 0, kOneAfterTheOtherTransfers,
                                               {}, limit);
    ASSERT_TRUE(chosen) << chosen.error().message();
    const bool paired = limit > paired_wins.size();
    EXPECT_EQ(chosen->transfers[0].width == ExchangeItemWidth::Paired64, paired);
    EXPECT_EQ(capture.find("compared ordinary and paired exchange schedules").size(), paired ? 1u : 0u);
  }
}

TEST(Reuse, StructureFingerprint) {
  const std::vector<PendingTransfer> base{transfer(0, {0x40000}, {{1, 0x40000}, {2, 0x44000}}),
                                          transfer(3, {0x48000, 0x48000}, {{1, 0x48000}})};
  const std::uint64_t print = reuse::structure_fingerprint(base, kTiles);
  EXPECT_EQ(print, reuse::structure_fingerprint(base, kTiles));

  auto moved = base;
  moved[0].source_addresses = {0x50000};
  moved[0].destinations[1].address = 0x60000;
  moved[1].source_addresses = {0x58000, 0x58000};
  moved[1].width = ExchangeItemWidth::Paired64;
  EXPECT_EQ(reuse::structure_fingerprint(moved, kTiles), print);

  auto other_tile = base;
  other_tile[0].destinations[1].tile = 4;
  auto other_words = base;
  other_words[1].words = 6;
  auto varying = base;
  varying[1].source_addresses = {0x48000, 0x48020};
  for (const auto& changed : {other_tile, other_words, varying}) {
    EXPECT_NE(reuse::structure_fingerprint(changed, kTiles), print);
  }
  EXPECT_NE(reuse::structure_fingerprint(base, kTiles + 1), print);
}

struct ReuseFixture {
  ipu_target::Topology topology = ipu_target::Topology::d600();
  std::vector<PendingTransfer> phase{transfer(0, {0x40000}, {{1, 0x40000}}, 16),
                                     transfer(2, {0x40000}, {{4, 0x40000}, {5, 0x40000}}, 8),
                                     transfer(6, {0x48000}, {{1, 0x44000}, {9, 0x48000}}, 12)};

  std::expected<ScheduledPending, ExchangeLoweringError> select(std::vector<PendingTransfer> transfers,
                                                                ExchangeScheduleCache& cache,
                                                                std::uint32_t stream_words = 0) {
    return select_phase(kPhase, topology, std::move(transfers), kTiles, stream_words, cache);
  }
};

TEST(Reuse, UnchangedAndMovedPhasesReplayTheirRecipe) {
  ReuseFixture f;
  ExchangeScheduleCache cache;
  const auto first = f.select(f.phase, cache);
  ASSERT_TRUE(first) << first.error().message();
  const auto* entry = cache.entry(kPhase);
  ASSERT_NE(entry, nullptr);
  const std::shared_ptr<const ScheduleRecipe> recipe = *entry;
  EXPECT_EQ(recipe->order, first->schedule.schedule.order);
  EXPECT_EQ(recipe->stream_words, 0u);
  const auto rows = reuse::normalized_rows(first->schedule.schedule.builder);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), kTiles);
  EXPECT_EQ(recipe->rows, reuse::rows_digest(*rows));
  for (std::size_t i = 0; i < first->transfers.size(); ++i) EXPECT_EQ(recipe->widths[i], first->transfers[i].width);

  // Moved by 0x1000 bytes everywhere: the same structure.
  auto moved = f.phase;
  for (auto& t : moved) {
    for (auto& a : t.source_addresses) a += 0x1000;
    for (auto& d : t.destinations) d.address += 0x1000;
    t.refresh_source_elements();
  }
  for (const auto& transfers : {f.phase, moved}) {
    support::log::Capture capture;
    const auto again = f.select(transfers, cache);
    ASSERT_TRUE(again) << again.error().message();
    const auto reused = capture.find("reused exchange optimization after validating relocated rows");
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(reused[0].level, support::log::Level::Info);
    EXPECT_EQ(reused[0].field("phase"), "7");
    EXPECT_EQ(again->schedule.selected_kind, "reused");
    EXPECT_EQ(again->schedule.neighborhood_improvements, 0u);
    EXPECT_EQ(again->schedule.schedule.order, first->schedule.schedule.order);
    EXPECT_EQ(cache.entry(kPhase)->get(), recipe.get());
  }

  // Another stream-wave size schedules afresh without a replay attempt.
  support::log::Capture capture;
  const auto streamed = f.select(f.phase, cache, 64);
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_TRUE(capture.find("reused exchange optimization after validating relocated rows").empty());
  EXPECT_TRUE(capture.find("exchange choices require reoptimization after placement").empty());
  EXPECT_NE(cache.entry(kPhase)->get(), recipe.get());
  EXPECT_EQ(cache.find(kPhase)->stream_words, 64u);
}

// Another candidate numbers its phases otherwise: a phase whose own recipe
// is of another structure replays that of the phase of its structure, from
// the whole cache or from its part of it, and keeps it under its number.
TEST(Reuse, APhaseNumberedOtherwiseReplaysTheRecipeOfItsStructure) {
  ReuseFixture f;
  const low::ExchangePhaseId renumbered(12);
  for (const bool part : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "part " << part);
    ExchangeScheduleCache cache;
    const auto first = f.select(f.phase, cache);
    ASSERT_TRUE(first) << first.error().message();
    const ExchangeScheduleCache::Entry recorded = *cache.entry(kPhase);
    auto other = std::make_shared<ScheduleRecipe>();
    other->fingerprint = recorded->fingerprint + 1;
    cache.insert(renumbered, other);
    ExchangeScheduleCache lowered = part ? cache.take(renumbered) : cache;
    support::log::Capture capture;
    const auto again = select_phase(renumbered, f.topology, f.phase, kTiles, 0, lowered);
    ASSERT_TRUE(again) << again.error().message();
    const auto reused = capture.find("reused exchange optimization after validating relocated rows");
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(reused[0].field("phase"), "12");
    EXPECT_EQ(again->schedule.selected_kind, "reused");
    EXPECT_EQ(again->schedule.schedule.order, first->schedule.schedule.order);
    EXPECT_EQ(lowered.entry(renumbered)->get(), recorded.get());
  }
}

// A recipe records whether its schedule needed incremental validation (its
// replay then places side by side as before, and otherwise unvalidated
// first); either way the replay gives the recorded schedule. The search
// keeps control pairs encodable, so the phase once needing validation no
// longer does; a recipe is marked by hand to replay as one that did.
TEST(Reuse, RecipesRecordWhetherTheirScheduleNeededValidation) {
  ReuseFixture f;
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(::testing::Message() << "marked validated " << marked);
    const std::vector<PendingTransfer> phase = marked ? fixture::base_switches_beside_control_pairs() : f.phase;
    ExchangeScheduleCache cache;
    const auto first = f.select(phase, cache);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->schedule.schedule.validated);
    ASSERT_NE(cache.find(kPhase), nullptr);
    EXPECT_FALSE(cache.find(kPhase)->validated);
    if (marked) {
      auto recipe = std::make_shared<ScheduleRecipe>(*cache.find(kPhase));
      recipe->validated = true;
      cache.insert(kPhase, recipe);
    }
    support::log::Capture capture;
    const auto again = f.select(phase, cache);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(capture.find("reused exchange optimization after validating relocated rows").size(), 1u);
    EXPECT_EQ(again->schedule.schedule.validated, marked);
    EXPECT_EQ(again->schedule.schedule.order, first->schedule.schedule.order);
    EXPECT_EQ(again->schedule.schedule.placements, first->schedule.schedule.placements);
  }
}

TEST(Reuse, RecipesReplayWithTheValidationTheyNeeded) {
  ReuseFixture f;
  ExchangeScheduleCache cache;
  ASSERT_TRUE(f.select(f.phase, cache));
  const ScheduleRecipe recorded = *cache.find(kPhase);
  ASSERT_FALSE(recorded.validated);
  // The phase encodes without validation, so only the run a recipe asks for
  // tells which one placed it: a validated recipe is placed validated alone.
  for (const bool validated : {false, true}) {
    ScheduleRecipe recipe = recorded;
    recipe.validated = validated;
    std::vector<PendingTransfer> transfers = f.phase;
    const auto replayed = ScheduleRecipe::replay(recipe, f.topology, transfers, kTiles);
    ASSERT_TRUE(replayed) << replayed.error().message();
    ASSERT_TRUE(*replayed) << validated;
    EXPECT_EQ((*replayed)->schedule.schedule.validated, validated);
    EXPECT_EQ((*replayed)->schedule.schedule.order, recorded.order);
  }
}

TEST(Reuse, RowDigestsTellRowsApart) {
  // The same words cut into rows otherwise, or more tiles, differ.
  const std::vector<reuse::NormalizedRows> rows = {
      {}, {{}}, {{}, {}}, {{1, 2}, {3}}, {{1}, {2, 3}}, {{1, 2, 3}}, {{1, 2, 3}, {}}, {{}, {1, 2, 3}}, {{3}, {1, 2}}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(reuse::rows_digest(rows[i]), reuse::rows_digest(reuse::NormalizedRows(rows[i]))) << i;
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(reuse::rows_digest(rows[i]), reuse::rows_digest(rows[j])) << i << " " << j;
    }
  }
}

TEST(Reuse, ReplayRefusesRowsThatDifferBeyondAddresses) {
  ReuseFixture f;
  ExchangeScheduleCache cache;
  const auto selected = f.select(f.phase, cache);
  ASSERT_TRUE(selected);
  const ScheduleRecipe recorded = *cache.find(kPhase);
  std::vector<PendingTransfer> taken = f.phase;
  ASSERT_TRUE(*ScheduleRecipe::replay(recorded, f.topology, taken, kTiles));

  // Recipes whose rows differ from the phase's in one word, one word more or
  // a row that is not there.
  const auto rows = reuse::normalized_rows(selected->schedule.schedule.builder);
  ASSERT_TRUE(rows);
  const std::vector<std::uint32_t> inactive = ipu_exchange::EncodedRow::inactive().normalized_words();
  ASSERT_NE(rows->at(0), inactive);
  const auto differing = [&](auto change) {
    reuse::NormalizedRows changed = *rows;
    change(changed[0]);
    ScheduleRecipe recipe = recorded;
    recipe.rows = reuse::rows_digest(changed);
    return recipe;
  };
  const ScheduleRecipe delay = differing([](auto& row) { row[0] ^= 0x80000000u; });  // beyond any address field
  const ScheduleRecipe longer = differing([](auto& row) { row.push_back(0); });
  const ScheduleRecipe no_row = differing([&](auto& row) { row = inactive; });
  ScheduleRecipe fewer = recorded;
  fewer.widths.pop_back();
  // Rows equal to the phase's but a horizon shorter than it gives: the
  // replay stops once it passes that horizon, as it does on rows that differ.
  ASSERT_GT(recorded.horizon, 0u);
  ScheduleRecipe shorter = recorded;
  --shorter.horizon;
  // The multicast's paired form, which the recorded rows do not show: the
  // replay puts it in place and must give the transfer back.
  ASSERT_EQ(recorded.widths[1], ExchangeItemWidth::Word32);
  ScheduleRecipe paired = recorded;
  paired.widths[1] = ExchangeItemWidth::Paired64;
  for (const ScheduleRecipe& r : {delay, longer, no_row, fewer, paired, shorter}) {
    std::vector<PendingTransfer> transfers = f.phase;
    const auto replayed = ScheduleRecipe::replay(r, f.topology, transfers, kTiles);
    ASSERT_TRUE(replayed) << replayed.error().message();
    EXPECT_FALSE(*replayed);
    EXPECT_EQ(transfers, f.phase);
  }
}

// A move that puts a receive into the memory element its tile sends from
// keeps the phase's structure but makes the two transfers wait for each
// other: the replay departs from the recorded sends and is refused, with the
// transfers given back, and the phase is scheduled afresh around the wait.
TEST(Reuse, ARelocationThatMakesTransfersWaitIsScheduledAfresh) {
  ReuseFixture f;
  // Long enough that tile 1 still sends when the receive reaches it.
  const std::vector<PendingTransfer> apart{transfer(0, {0x40000}, {{1, 0x50000}}, 256),
                                           transfer(1, {0x40000}, {{2, 0x40000}}, 256)};
  std::vector<PendingTransfer> sharing = apart;
  sharing[0].destinations[0].address = 0x40800;  // the element tile 1 sends from, no byte in common
  ASSERT_EQ(reuse::structure_fingerprint(sharing, kTiles), reuse::structure_fingerprint(apart, kTiles));
  ExchangeScheduleCache cache;
  const auto first = f.select(apart, cache);
  ASSERT_TRUE(first) << first.error().message();
  const ScheduleRecipe recorded = *cache.find(kPhase);
  EXPECT_EQ(recorded.sends, RecordedSends(first->schedule.schedule));
  for (const std::size_t t : {0, 1}) {
    const std::uint32_t start = first->schedule.schedule.placements[t]->start;
    EXPECT_TRUE(recorded.sends.holds(apart[t].source, start)) << t;
    EXPECT_FALSE(recorded.sends.holds(apart[t].source, start + 1)) << t;
    EXPECT_FALSE(recorded.sends.holds(2, start)) << t;  // a tile that sends nothing
  }

  std::vector<PendingTransfer> transfers = sharing;
  const auto replayed = ScheduleRecipe::replay(recorded, f.topology, transfers, kTiles);
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_FALSE(*replayed);
  EXPECT_EQ(transfers, sharing);

  support::log::Capture capture;
  const auto afresh = f.select(sharing, cache);
  ASSERT_TRUE(afresh) << afresh.error().message();
  EXPECT_EQ(capture.find("exchange choices no longer fit the phase").size(), 1u);
  EXPECT_NE(afresh->schedule.selected_kind, "reused");
  EXPECT_GT(afresh->schedule.schedule.horizon, first->schedule.schedule.horizon);
  EXPECT_NE(cache.find(kPhase)->sends, recorded.sends);
}

TEST(Reuse, FailingReplaysAndSelectionsKeepTheCacheSound) {
  ReuseFixture f;
  ExchangeScheduleCache cache;
  ASSERT_TRUE(f.select(f.phase, cache));
  auto broken = std::make_shared<ScheduleRecipe>(*cache.find(kPhase));
  broken->order = {0, 0, 0};
  cache.insert(kPhase, broken);
  {
    support::log::Capture capture;
    const auto afresh = f.select(f.phase, cache);
    ASSERT_TRUE(afresh) << afresh.error().message();
    const auto failed = capture.find("exchange choices require reoptimization after placement");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, support::log::Level::Debug);
    EXPECT_TRUE(failed[0].field("error"));
    EXPECT_NE(afresh->schedule.selected_kind, "reused");
    EXPECT_NE(cache.entry(kPhase)->get(), broken.get());
  }
  // A failed selection leaves the entry alone.
  const auto kept = *cache.entry(kPhase);
  auto bad = f.phase;
  bad.push_back(transfer(0, {0x40000}, {{40, 0x40000}}));
  const auto failed = f.select(bad, cache);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<ExchangeLoweringError::InvalidDestination>());
  EXPECT_EQ(cache.entry(kPhase)->get(), kept.get());
}

TEST(Reuse, CacheMergeAndCopies) {
  const low::ExchangePhaseId other(3);
  const auto recipe = [](std::uint64_t fingerprint) {
    auto r = std::make_shared<ScheduleRecipe>();
    r->fingerprint = fingerprint;
    return r;
  };
  ExchangeScheduleCache shared;
  shared.insert(kPhase, recipe(1));
  shared.insert(other, recipe(2));

  ExchangeScheduleCache part = shared.take(kPhase);
  EXPECT_EQ(shared.find(kPhase), nullptr);
  ASSERT_NE(part.find(kPhase), nullptr);
  EXPECT_TRUE(shared.take(kPhase).empty());

  part.insert(kPhase, recipe(5));
  shared.merge(std::move(part));
  EXPECT_EQ(shared.find(kPhase)->fingerprint, 5u);
  EXPECT_EQ(shared.find(other)->fingerprint, 2u);

  // A copy shares its recipes and changes on its own.
  ExchangeScheduleCache copy = shared;
  EXPECT_EQ(copy.find(kPhase), shared.find(kPhase));
  copy.insert(kPhase, recipe(9));
  EXPECT_EQ(shared.find(kPhase)->fingerprint, 5u);
  EXPECT_EQ(shared.entry(kPhase)->use_count(), 1);
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
