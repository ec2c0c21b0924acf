/*
 * Checks the generator of random exchange cases from single draws up to whole programs. The early
 * tests call the helpers directly: number draws, payload words, buffer allocation and the patching
 * of receive addresses. The later ones call build_programs with small options and test rules that
 * must hold whatever was drawn, such as checks matching deliveries, rows following each other and
 * forwarded words landing before they are sent on. Draws come from one seeded generator in
 * sequence, so a change in the number or order of draws alters what follows it and can upset the
 * literal values here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "korvel/exchange_stress/random_cases.h"

namespace korvel::exchange_stress {
namespace {

constexpr std::uint64_t kSeed = 0x4950553231000001;

// These options pass every check in build_programs, so a test changes just the field it is about.
BuildOptions small(std::uint16_t tiles = 8, std::uint32_t cases = 6) {
  return BuildOptions{.seed = kSeed,
                      .active_tiles = tiles,
                      .cases = cases,
                      .max_words = 64,
                      .max_transfers = 4,
                      .max_compute_delay = 16};
}

// The limit is exclusive: 0x65000 is outside 0x60000..0x65000 and belongs to the region that
// starts there.
bool in_region(std::uint32_t address, std::uint32_t start, std::uint32_t limit) {
  return address >= start && address < limit;
}

TEST(StressGenerator, DrawsFollowTheStepAndTheRejectionRule) {
  StressGenerator steps(kSeed);
  EXPECT_EQ(steps.step(), 0x3d217c8bf3885062u);
  EXPECT_EQ(steps.step(), 0x502c70e4919a674fu);
  EXPECT_EQ(steps.step(), 0x1e5e38068b6d43d2u);

  // A fresh generator repeats the three steps above, and the picks equal the high 64 bits of step
  // times bound. The first step is about 0.239 of 2^64, which gives 2 for a bound of 10; the
  // second is about 0.313, which gives 0 for a bound of 3. The third pick, with a bound just over
  // 2^63, is half of the third step.
  StressGenerator picks(kSeed);
  EXPECT_EQ(picks.pick64(10), 2u);
  EXPECT_EQ(picks.pick64(3), 0u);
  // A bound near 2^64 rejects often; the result stays the same draw sequence.
  EXPECT_EQ(picks.pick64(std::uint64_t{1} << 63 | 5), 1094124034854396393u);
  EXPECT_EQ(picks.pick32(9), 8u);
  EXPECT_EQ(picks.pick32(7), 5u);
}

TEST(StressBuild, PayloadWordsMixSourceCaseIndexAndDestinations) {
  const Payload payload{.destinations = {1, 300}, .case_ = 3, .word_count = 3, .source = 7};
  // The literals pin the mixing itself. Both the word values and their order count, since a
  // payload is compared word by word.
  EXPECT_EQ(payload_words(payload), (std::vector<std::uint32_t>{0xcc9be133, 0x06233639, 0x59ea4b26}));
}

TEST(StressBuild, RandomWordsStayWithinTheLimitAndReachTheBoundaries) {
  StressGenerator generator(kSeed);
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 4000; ++i) {
    // A limit of 1 leaves a single valid result. The call shares the generator with the next one,
    // so it is also part of the draw sequence.
    EXPECT_EQ(random_words(generator, 1), 1u);
    const std::uint32_t w = random_words(generator, ipu_exchange::kMaxTransferWords);
    ASSERT_GE(w, 1u);
    ASSERT_LE(w, ipu_exchange::kMaxTransferWords);
    seen.insert(w);
  }
  // 4000 even draws from some 4148 values would often miss a given one. The seed is fixed, so
  // reaching both boundaries is repeatable and not a matter of luck.
  EXPECT_TRUE(seen.contains(4095));
  EXPECT_TRUE(seen.contains(4148));
}

TEST(StressBuild, AllocationLeavesSmallGapsAndNamesTheExhaustedTile) {
  StressGenerator generator(kSeed);
  RegionCursors cursors{{0x60000, 0x60000, 0x60000}};
  std::uint32_t previous_end = 0x60000;
  for (int i = 0; i < 50; ++i) {
    const auto address = allocate(cursors, 2, 12, 0x65000, generator);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(*address % 4, 0u);
    // The subtraction is unsigned, so an address below the previous end would wrap to a huge gap
    // and fail here; the line therefore rules out overlap as well as gaps above 32 bytes.
    EXPECT_LE(*address - previous_end, 32u);
    previous_end = *address + 12;
  }
  // Each tile has its own cursor, and fifty allocations on tile 2 must leave that of tile 1 where
  // it began.
  EXPECT_EQ(cursors.next[1], 0x60000u);
  // 0x5000 bytes is the whole region from 0x60000 to 0x65000, which cannot fit once the cursor has
  // moved.
  const auto exhausted = allocate(cursors, 2, 0x5000, 0x65000, generator);
  ASSERT_FALSE(exhausted.has_value());
  EXPECT_EQ(exhausted.error().message(),
            "random stress data exhausted tile 2; reduce --exchange-cases or --exchange-max-words");
  // 0xFFFFFFF0 + 64 wraps to 0x30 in 32 bits, which would pass a plain comparison with the limit,
  // so the overflow needs an error of its own.
  RegionCursors top{{0xFFFFFFF0}};
  const auto overflow = allocate(top, 0, 64, 0xFFFFFFFF, generator);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message(), "test allocation overflow");
}

// The address goes in as a word index in the low 18 bits: 0x60010 / 4 = 0x18004, so 0x60000000
// becomes 0x60018004. Old low bits must be cleared first, as 0x63F81234 turning into 0x63F98004
// shows. A two-word control is consumed as a pair, so when it is passed over its second word must
// not be mistaken for a standalone pointer. 0x100000 / 4 = 0x40000 already needs bit 18 and is
// refused.
TEST(StressBuild, TheReceiveAddressGoesIntoTheFirstPointerControl) {
  constexpr std::uint32_t kEnd = 0x43A00000;
  const struct {
    const char* name;
    ipu_exchange::ReceiverRow row;
    std::uint32_t address;
    std::optional<ipu_exchange::ReceiverRow> patched;  // absent: an error
    std::string error;
  } cases[] = {
      {"standalone pointer, stale bits cleared", {0x41800003, 0x63F81234, kEnd}, 0x60010,
       ipu_exchange::ReceiverRow{0x41800003, 0x63F98004, kEnd}, ""},
      {"a control with bit 18 is passed over", {0x41800003, 0x60041234, 0x60000000, kEnd}, 0x60010,
       ipu_exchange::ReceiverRow{0x41800003, 0x60041234, 0x60018004, kEnd}, ""},
      {"pointer in a two-word control", {0x41800003, 0xF0000000, 0xFFFC1111, kEnd}, 0x60010,
       ipu_exchange::ReceiverRow{0x41800003, 0xF0000000, 0xFFFD8004, kEnd}, ""},
      {"a two-word control with bit 27 is passed over", {0xF8000000, 0x60000000, 0x60000000, kEnd}, 0x60010,
       ipu_exchange::ReceiverRow{0xF8000000, 0x60000000, 0x60018004, kEnd}, ""},
      {"control in the last word", {0, 0, 0, 0, 0, 0, 0, 0, 0xF0000000}, 0x60010, {},
       "exchange schedule is not encodable: truncated SENDPICP payload"},
      {"no pointer", {0x41800003, kEnd}, 0x60010, {}, "tile address 0x60010 is not encodable"},
      {"unaligned", {0x41800003, 0x60000000, kEnd}, 0x60012, {}, "tile address 0x60012 is not encodable"},
      {"beyond 20 bits", {0x41800003, 0x60000000, kEnd}, 0x100000, {}, "tile address 0x100000 is not encodable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Patching happens in place, so it works on a copy and the table keeps its input.
    auto row = c.row;
    const auto r = patch_receive_address(row, c.address);
    if (c.patched) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(row, *c.patched);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(StressBuild, OptionChecksFailInTheirOrder) {
  // Each change starts from valid options, so the faults in a case are exactly those its lambda
  // sets.
  const auto with = [](auto change) {
    BuildOptions o = small();
    change(o);
    return o;
  };
  // The expected order is tile count, overlap, cases, words, transfers, delay. A case with several
  // faults proves that order; 1473 and 4149 sit one above their upper limits.
  const struct {
    BuildOptions options;
    std::string message;
  } cases[] = {
      // Several faults at once: the first check decides.
      {with([](BuildOptions& o) { o.active_tiles = 1, o.cases = 0, o.max_words = 0; }),
       "exchange stress requires 2..=1472 active tiles"},
      {with([](BuildOptions& o) { o.active_tiles = 1473; }), "exchange stress requires 2..=1472 active tiles"},
      {with([](BuildOptions& o) { o.active_tiles = 2, o.overlap = true, o.cases = 0; }),
       "the exchange overlap sweep requires at least three active tiles"},
      {with([](BuildOptions& o) { o.cases = 0, o.max_words = 0; }), "--exchange-cases must be nonzero"},
      {with([](BuildOptions& o) { o.max_words = 0, o.max_transfers = 0; }), "--exchange-max-words must be in 1..=4148"},
      {with([](BuildOptions& o) { o.max_words = 4149; }), "--exchange-max-words must be in 1..=4148"},
      {with([](BuildOptions& o) { o.max_transfers = 0, o.max_compute_delay = 0; }),
       "--exchange-max-transfers must be nonzero"},
      {with([](BuildOptions& o) { o.max_compute_delay = 0; }), "--exchange-compute-delay must be nonzero"},
  };
  for (const auto& c : cases) {
    const auto r = build_programs(c.options);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(StressBuild, TheSeedDecidesTheWholeProgram) {
  const auto first = build_programs(small(16, 5));
  const auto again = build_programs(small(16, 5));
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->transfers, again->transfers);
  EXPECT_EQ(first->rows, again->rows);
  EXPECT_EQ(first->data, again->data);
  EXPECT_EQ(first->programs, again->programs);

  BuildOptions other = small(16, 5);
  other.seed = 7;
  const auto different = build_programs(other);
  ASSERT_TRUE(different.has_value());
  // The comparison between seeds uses sources, destinations, lengths and source addresses and
  // leaves timing out, so a difference must lie in the transfers themselves.
  const auto shape = [](const StressPrograms& p) {
    std::vector<std::tuple<std::uint16_t, std::vector<std::uint16_t>, std::uint32_t, std::uint32_t>> out;
    for (const Transfer& t : p.transfers) out.emplace_back(t.source, t.destinations, t.word_count, t.source_address);
    return out;
  };
  EXPECT_NE(shape(*first), shape(*different));
}

TEST(StressBuild, EveryTileRunsEveryCaseAndReceiversCheckWhatTheyReceived) {
  const auto built = build_programs(small(8, 3));
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_EQ(built->programs.size(), 1472u);
  ASSERT_EQ(built->rows.size(), 3u);
  std::size_t checks = 0;
  for (const auto& program : built->programs) {
    std::size_t exchanges = 0, delays = 0;
    for (const auto& step : program.steps) {
      if (const auto* e = step.get_if<zaz_ozazoda::tile::TileStep::Exchange>()) {
        // The number of exchanges seen so far is also the index of the row the next one must run,
        // so it is raised after both comparisons. Tiles with no program in that row still get the
        // step, but marked inactive.
        EXPECT_EQ(e->address, built->rows[exchanges].start);
        EXPECT_EQ(e->active, built->rows[exchanges].programs.contains(program.tile));
        ++exchanges;
      } else if (const auto* c = step.get_if<zaz_ozazoda::tile::TileStep::Compute>()) {
        if (c->symbol == kWorkerDelaySymbol) {
          ++delays;
          ASSERT_EQ(c->immediates.size(), 1u);
          EXPECT_GE(c->immediates[0], 1u);
          EXPECT_LE(c->immediates[0], 16u);
        } else {
          EXPECT_EQ(c->symbol, kAssertEqualSymbol);
          // Only the eight active tiles can receive data, so a check on a higher tile would
          // compare memory that no transfer wrote.
          EXPECT_LT(program.tile, 8u);
          ++checks;
        }
      }
    }
    EXPECT_EQ(exchanges, 3u);
    EXPECT_EQ(delays, 3u);
  }
  std::size_t deliveries = 0;
  for (const Transfer& t : built->transfers) deliveries += t.destinations.size();
  // Each destination of each transfer counts as one delivery, so a transfer to three tiles needs
  // three checks.
  EXPECT_EQ(checks, deliveries);
  // Rows follow each other at 8-byte steps inside their region.
  for (std::size_t i = 1; i < built->rows.size(); ++i) {
    // The end is rounded up to the next multiple of 8: an end at 0x5C014 puts the next start at
    // 0x5C018, and an end at 0x5C018 stays there.
    EXPECT_EQ(built->rows[i].start, (built->rows[i - 1].end + 7) & ~7u);
  }
}

TEST(StressBuild, OneWordTransfersAndNoOverlapLeadWithAOneWordLimit) {
  for (const bool overlap : {false, true}) {
    SCOPED_TRACE(overlap);
    BuildOptions o = small(8, 12);
    o.max_words = 1;
    o.overlap = overlap;
    const auto built = build_programs(o);
    ASSERT_TRUE(built.has_value()) << built.error().message();
    for (const Transfer& t : built->transfers) EXPECT_EQ(t.word_count, 1u);
    if (!overlap) continue;
    // Without a lead one side of every case starts at its lower bound 0
    // (unless a forwarded payload had to wait for its words).
    for (std::size_t i = 0; i + 1 < built->transfers.size(); i += 2) {
      const Transfer& a = built->transfers[i];
      const Transfer& b = built->transfers[i + 1];
      ASSERT_EQ(a.case_, b.case_);
      // A source outside 0x65000..0x6C000 is a forwarded payload. It may have to wait for its
      // words, so offset 0 cannot be demanded of such a pair.
      if (!in_region(a.source_address, 0x65000, 0x6C000) || !in_region(b.source_address, 0x65000, 0x6C000)) continue;
      EXPECT_EQ(std::min(a.requested_offset, b.requested_offset), 0u) << a.case_;
    }
  }
}

TEST(StressBuild, TheHubCaseAlternatesIntoAndOutOfTheHub) {
  BuildOptions o = small(8, 1);
  o.max_transfers = 7;
  const auto built = build_programs(o);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_EQ(built->transfers.size(), 7u);
  // The first transfer goes into the hub, so its single destination tells which tile was drawn as
  // the hub.
  const std::uint16_t hub = built->transfers[0].destinations.at(0);
  for (std::size_t i = 0; i < built->transfers.size(); ++i) {
    const Transfer& t = built->transfers[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(t.destinations.size(), 1u);
    // Each comparison tests both directions: even transfers must end at the hub, and odd ones must
    // not.
    EXPECT_EQ(i % 2 == 0, t.destinations[0] == hub);
    EXPECT_EQ(i % 2 == 1, t.source == hub);
    // Never forwarded: every payload is sent from the send region.
    EXPECT_TRUE(in_region(t.source_address, 0x65000, 0x6C000));
  }
  // The hub's buffers follow each other one word apart.
  EXPECT_EQ(built->transfers[2].destination_addresses[0],
            built->transfers[0].destination_addresses[0] + 4 * built->transfers[0].word_count + 4);
}

TEST(StressBuild, LoopbackSendsToItselfAndUsesTheFarRegionInOddCases) {
  BuildOptions o = small(2, 4);
  o.loopback = true;
  const auto built = build_programs(o);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  ASSERT_EQ(built->transfers.size(), 4u);
  // Indexed by case, so each length is used for two cases in a row. As the region changes with
  // every case, one and two words are each tried in the near and the far region.
  const std::uint32_t words[] = {1, 1, 2, 2};
  for (const Transfer& t : built->transfers) {
    SCOPED_TRACE(t.case_);
    ASSERT_EQ(t.destinations.size(), 2u);
    EXPECT_EQ(t.destinations[0], t.source);
    EXPECT_EQ(t.word_count, words[t.case_]);
    for (const std::uint32_t a : t.destination_addresses) {
      if (t.case_ % 2 == 0) EXPECT_TRUE(in_region(a, 0x60000, 0x65000)) << a;
      else EXPECT_TRUE(in_region(a, 0x98000, 0xA0000)) << a;
    }
  }
}

TEST(StressBuild, TwoTilesExchangeWithEachOther) {
  const auto built = build_programs(small(2, 10));
  ASSERT_TRUE(built.has_value()) << built.error().message();
  for (const Transfer& t : built->transfers) {
    ASSERT_EQ(t.destinations.size(), 1u);
    // With tiles 0 and 1 the expression 1 - source names the other tile, so a transfer to its own
    // sender would fail.
    EXPECT_EQ(t.destinations[0], 1 - t.source);
  }
}

TEST(StressBuild, ForwardedWordsAreSentOnlyAfterTheyLanded) {
  // Many cases between few tiles forward often, also within a case.
  BuildOptions o = small(3, 24);
  o.max_transfers = 6;
  const auto built = build_programs(o);
  ASSERT_TRUE(built.has_value()) << built.error().message();
  std::size_t forwarded_in_case = 0;
  for (std::size_t i = 0; i < built->transfers.size(); ++i) {
    const Transfer& sent = built->transfers[i];
    for (std::size_t j = 0; j < i; ++j) {
      const Transfer& earlier = built->transfers[j];
      if (earlier.case_ != sent.case_) continue;
      for (std::size_t k = 0; k < earlier.destinations.size(); ++k) {
        // A transfer forwards an earlier one when it sends from the very tile and address where
        // that payload was delivered. Just the pairs within one case are of interest, since their
        // timings count from the same row.
        if (earlier.destinations[k] != sent.source || earlier.destination_addresses[k] != sent.source_address) continue;
        ++forwarded_in_case;
        // The first word may leave in the same cycle count at which the payload ends, but not
        // before.
        EXPECT_GE(sent.timing.send_start, earlier.timing.payloads[k].end);
      }
    }
  }
  // Without this the test would also pass when no forwarding took place and the loop compared
  // nothing.
  EXPECT_GT(forwarded_in_case, 0u);
}

TEST(StressBuild, LargeDemandsExhaustARegion) {
  BuildOptions data = small(2, 200);
  // One payload of 4148 words takes 16592 bytes, so 200 cases between two tiles outgrow the data
  // space quickly.
  data.max_words = 4148;
  data.max_transfers = 8;
  const auto exhausted = build_programs(data);
  ASSERT_FALSE(exhausted.has_value());
  // The error is tested by kind because its message names a tile, and which one runs out first
  // depends on the draws.
  EXPECT_TRUE(exhausted.error().is<StressError::DataExhausted>()) << exhausted.error().message();

}

TEST(StressBuild, LongRowsExceedTheRowRegion) {
  // One hub case of thousands of one-word transfers makes the hub's row too long.
  BuildOptions rows = small(8, 1);
  rows.max_words = 1;
  // Half of the transfers go into the hub, 1200 buffers of one word with a word between them, or
  // 9600 bytes. Data stays small that way, while the hub's row grows with all 2400 transfers and
  // reaches its limit first.
  rows.max_transfers = 2400;
  const auto long_rows = build_programs(rows);
  ASSERT_FALSE(long_rows.has_value());
  EXPECT_EQ(long_rows.error().message(), "1 stress cases exceed the exchange-row test region");
}

}  // namespace
}  // namespace korvel::exchange_stress
