/*
 * Tests the replay of a single exchange phase, from planning it to reading tile memory back at a
 * trap. phase_of and activity describe a phase by hand, and plan_phase_replay turns it into tile
 * programs, initial data and the words expected afterwards. Initial words come from
 * replay_fill_word, so a test can recompute which tile and address a received word started from.
 * The Readback fixture puts simulated tiles in the state a finished phase leaves and calls
 * service_readback directly, while ReplayRun builds a package and runs it on a simulated card. The
 * remaining tests cover sampling, mismatch records, transfer selection and the schedule file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/replay.h"
#include "korvel/exchange_stress/replay_run.h"
#include "ipu-elf/toolchain.h"
#include "stand-ins/device/open.h"
#include "support/log.h"
#include "stand-ins/device/tests/tile_program.h"
#include "zaz-ozazoda/exchange/snapshot.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {

using namespace korvel::exchange_stress;
using Kind = ExchangeActivityKind;
namespace tile_memory = zaz_ozazoda::memory;

// A phase over `tiles` tiles with the given activities and no rows of its own.
PhysicalExchangePhase phase_of(std::uint16_t tiles,
                               std::vector<std::pair<std::uint16_t, ExchangeActivity>> activities) {
  // Each per-tile list gets one entry per tile, because plan_phase_replay refuses a phase whose
  // lists differ in length. Rows start inactive and stay so unless a test changes them.
  PhysicalExchangePhase phase;
  phase.active.assign(tiles, false);
  phase.rows.assign(tiles, ipu_exchange::EncodedRow::inactive());
  phase.receive_addresses.assign(tiles, 0);
  phase.tile_horizons.assign(tiles, 0);
  phase.activities.resize(tiles);
  phase.row_patches.resize(tiles);
  phase.outgoing_bases.resize(tiles);
  for (auto& [t, a] : activities) {
    phase.activities[t].push_back(a);
    // The horizon is the latest end among the activities: ends of 25 and 30 give 30, which the
    // summary prints as eventCycles.
    phase.horizon = std::max(phase.horizon, a.end);
  }
  return phase;
}

// landed is stored as payload_end, the cycle that decides whether a later send from the same
// memory sees the received words. end closes the activity's window and may come later.
ExchangeActivity activity(Kind kind, std::uint32_t transfer, std::uint32_t start, std::uint32_t landed,
                          std::uint32_t end, std::uint32_t address, std::uint32_t words) {
  ExchangeActivity a;
  a.kind = kind;
  a.transfer = transfer;
  a.start = start;
  a.payload_end = landed;
  a.end = end;
  a.address = address;
  a.words = words;
  return a;
}

// Low byte first, the order in which the tests write words to simulated tile memory.
std::vector<std::uint8_t> le_bytes(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return out;
}

// Rebuilds the initial contents of a run of words. Addresses are in bytes, hence the step of 4 per
// word.
std::vector<std::uint32_t> fill(std::uint16_t tile, std::uint32_t address, std::uint32_t words) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < words; ++i) out.push_back(replay_fill_word(tile, address + 4 * i));
  return out;
}

TEST(ReplayFillWord, DependsOnTileAndAddress) {
  // These literals pin the function. Changing the tile or moving one word along must change the
  // result, since value_origins is used to trace a word back to where it was placed.
  EXPECT_EQ(replay_fill_word(0, 0x60000), 0x95A55A5Au);
  EXPECT_EQ(replay_fill_word(1, 0x60000), 0x0B9223E3u);
  EXPECT_EQ(replay_fill_word(0, 0x60004), 0x95A57A5Au);
}

TEST(PlanPhaseReplay, AReceiverExpectsTheSendersFillWords) {
  // Tile 2 sends 3 words from 0x60000 to tile 5 at 0x61000.
  auto phase = phase_of(6, {{2, activity(Kind::Send, 0, 10, 20, 25, 0x60000, 3)},
                            {5, activity(Kind::Receive, 0, 12, 22, 30, 0x61000, 3)}});
  // phase_of leaves all tiles inactive, so the two tiles of the transfer are marked by hand. The
  // flag reaches the exchange step and the activeTiles count checked below.
  phase.active[2] = phase.active[5] = true;
  phase.receive_addresses[5] = 0x61000;
  auto plan = plan_phase_replay(phase, 4);
  ASSERT_TRUE(plan) << plan.error().message();
  // Tile 5 expects the fill words of tile 2 at 0x60000, not its own at 0x61000. The sender's span
  // is expected unchanged, which also catches a send that damages its source.
  const std::vector<ExpectedSpan> expected{{2, 0x60000, fill(2, 0x60000, 3)}, {5, 0x61000, fill(2, 0x60000, 3)}};
  EXPECT_EQ(plan->expected, expected);

  // The data placed before the run are every touched word's own fill word.
  ASSERT_EQ(plan->data.size(), 2u);
  EXPECT_EQ(plan->data[1].tile, 5);
  EXPECT_EQ(plan->data[1].address, 0x61000u);
  // This is tile 5's own word, which the transfer must overwrite. If the words never arrive, the
  // old value stays behind and differs from the expected one.
  const auto w = replay_fill_word(5, 0x61000);
  EXPECT_EQ(std::vector<std::uint8_t>(plan->data[1].data.begin(), plan->data[1].data.begin() + 4),
            (std::vector<std::uint8_t>{static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                       static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)}));
  EXPECT_EQ(plan->value_origins.at(replay_fill_word(2, 0x60004)), (std::vector<WordPlace>{{2, 0x60004}}));
  // Three words on the sender and three on the receiver, all with different values, make six
  // entries.
  EXPECT_EQ(plan->value_origins.size(), 6u);

  // Every D600 tile gets a program: its row (or the inactive one), the delay, the trap.
  ASSERT_EQ(plan->programs.size(), ipu_target::Topology::d600().tile_count());
  const auto& steps = plan->programs[5].steps;
  ASSERT_EQ(steps.size(), 3u);
  const auto* exchange = steps[0].get_if<zaz_ozazoda::tile::TileStep::Exchange>();
  ASSERT_NE(exchange, nullptr);
  EXPECT_EQ(exchange->address, kReplayRowAddress);
  EXPECT_EQ(exchange->receive_address, 0x61000u);
  EXPECT_TRUE(exchange->active);
  EXPECT_EQ(steps[1].get_if<zaz_ozazoda::tile::TileStep::Compute>()->symbol, "static_worker_delay");
  EXPECT_EQ(*steps[2].get_if<zaz_ozazoda::tile::TileStep::Checkpoint>(),
            (zaz_ozazoda::tile::TileStep::Checkpoint{4, 0}));
  // Tile 100 lies beyond the 6-tile phase but still gets a program, whose exchange step holds the
  // one-word inactive row.
  const auto* beyond = plan->programs[100].steps[0].get_if<zaz_ozazoda::tile::TileStep::Exchange>();
  EXPECT_EQ(beyond->words, (std::vector<std::uint32_t>{0x43A00000}));
  EXPECT_FALSE(beyond->active);

  EXPECT_EQ(replay_summary(*plan, 4),
            "exchangeReplay phase=4 transfers=1 activeTiles=2 overlappingTiles=0 eventCycles=30 touchedSpans=2");
}

TEST(PlanPhaseReplay, ASendForwardsWhatLandedByItsStart) {
  // Tile 1 sends to tile 2 at 0x60000, landing at cycle 50; tile 2 sends
  // from 0x60000 on to tile 3.
  struct Case {
    std::uint32_t send_start;
    std::uint16_t origin;  // whose fill words tile 3 receives
  };
  // The receive lands at cycle 50. A send starting at 50 or 60 forwards tile 1's words, while one
  // starting at 49 still sends what tile 2 held before. Landing in the very cycle the send starts
  // therefore counts as landed.
  for (const Case c : {Case{50, 1}, Case{60, 1}, Case{49, 2}}) {
    auto phase = phase_of(4, {{1, activity(Kind::Send, 0, 40, 48, 52, 0x70000, 2)},
                              {2, activity(Kind::Receive, 0, 42, 50, 52, 0x60000, 2)},
                              {2, activity(Kind::Send, 1, c.send_start, c.send_start + 2, c.send_start + 4, 0x60000, 2)},
                              {3, activity(Kind::Receive, 1, c.send_start + 1, c.send_start + 3, c.send_start + 5,
                                           0x64000, 2)}});
    auto plan = plan_phase_replay(phase, 0);
    ASSERT_TRUE(plan) << plan.error().message();
    // Expected spans are ordered by tile, so the last one belongs to tile 3, the final receiver.
    const auto& last = plan->expected.back();
    EXPECT_EQ(last.tile, 3);
    // The forwarded words began at 0x70000 on tile 1; tile 2's own words began at 0x60000.
    EXPECT_EQ(last.words, fill(c.origin, c.origin == 1 ? 0x70000 : 0x60000, 2)) << c.send_start;
    // Tile 2 sends while it receives only when the windows overlap.
    EXPECT_EQ(plan->overlapping_tiles, c.send_start < 52 ? 1u : 0u) << c.send_start;
  }
}

TEST(PlanPhaseReplay, RefusedPhases) {
  // By default a send runs from 10 to 14 and its receive lands at 13, which is a valid pair. Each
  // case below spoils one thing, so the message can be tied to a single rule.
  const auto send = [](std::uint32_t transfer, std::uint32_t address, std::uint32_t words = 2) {
    return activity(Kind::Send, transfer, 10, 12, 14, address, words);
  };
  const auto receive = [](std::uint32_t transfer, std::uint32_t address, std::uint32_t landed = 13,
                          std::uint32_t words = 2) {
    return activity(Kind::Receive, transfer, 11, landed, 15, address, words);
  };
  struct Case {
    const char* name;
    PhysicalExchangePhase phase;
    std::string message;
  };
  auto short_metadata = phase_of(3, {{0, send(0, 0x60000)}, {1, receive(0, 0x60000)}});
  // Leaves receive_addresses with two entries for a phase of three tiles.
  short_metadata.receive_addresses.pop_back();
  auto patched = phase_of(3, {{0, send(0, 0x60000)}, {1, receive(0, 0x60000)}});
  // Tile 2 has no activity here, yet one patch on it is enough to refuse the whole phase.
  patched.row_patches[2].push_back({{1, 2}, 0});
  auto based = phase_of(3, {{0, send(0, 0x60000)}, {1, receive(0, 0x60000)}});
  based.outgoing_bases[1] = std::pair{zaz_ozazoda::low::BlockValueId(3), 0u};
  // Two cases sit on a boundary. A receive landing at cycle 10, exactly when its send starts, is
  // refused, so it must land strictly later. The overflow case starts at the aligned address
  // 0xFFFFFFF8, and 3 words add 12 bytes, which passes the end of the 32-bit range.
  const Case cases[] = {
      {"per-tile lists of another length", short_metadata, "exchange phase 7 has inconsistent per-tile metadata"},
      {"row patches", patched, "exchange phase 7 uses repeat relocation; replay a concrete iteration instead"},
      {"outgoing base", based, "exchange phase 7 uses repeat relocation; replay a concrete iteration instead"},
      {"unaligned", phase_of(3, {{0, send(0, 0x60002)}, {1, receive(0, 0x60000)}}),
       "phase 7 transfer 0 has unaligned address 0x60002"},
      {"two senders", phase_of(3, {{0, send(4, 0x60000)}, {2, send(4, 0x60000)}, {1, receive(4, 0x60000)}}),
       "phase 7 transfer 4 has multiple senders"},
      {"no sender", phase_of(3, {{0, send(0, 0x60000)}, {1, receive(0, 0x60000)}, {1, receive(1, 0x61000)}}),
       "phase 7 transfer 1 has no sender"},
      {"no receiver", phase_of(3, {{0, send(0, 0x60000)}, {1, receive(0, 0x60000)}, {2, send(2, 0x60000)}}),
       "phase 7 transfer 2 has no receivers"},
      {"word counts", phase_of(3, {{0, send(0, 0x60000)}, {1, receive(0, 0x60000, 13, 3)}}),
       "phase 7 transfer 0 has inconsistent word counts"},
      {"receive lands at the send's start", phase_of(3, {{0, send(0, 0x60000)}, {1, receive(0, 0x60000, 10)}}),
       "phase 7 transfer 0 completes a receive before its send snapshot"},
      {"address overflow", phase_of(3, {{0, send(0, 0xFFFFFFF8, 3)}, {1, receive(0, 0x60000, 13, 3)}}),
       "activity address overflow"},
  };
  for (const Case& c : cases) {
    auto plan = plan_phase_replay(c.phase, 7);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error().message(), c.message) << c.name;
  }
}

TEST(MemorySpans, RunsOfConsecutiveWordsPerTile) {
  ReplayMemory memory(3);
  // 0x100 and 0x104 are 4 bytes apart and join. The next address in the run would be 0x108, so
  // 0x10C opens a new span. Tile 1 holds nothing and yields no span.
  memory[0] = {{0x100, 1}, {0x104, 2}, {0x10C, 3}};
  memory[2] = {{0x200, 4}};
  EXPECT_EQ(memory_spans(memory),
            (std::vector<ExpectedSpan>{{0, 0x100, {1, 2}}, {0, 0x10C, {3}}, {2, 0x200, {4}}}));
}

// (tile, address) of every sample, in map order.
std::vector<std::pair<std::uint16_t, std::uint32_t>> places(
    const std::map<std::uint16_t, std::vector<ReplaySample>>& samples) {
  std::vector<std::pair<std::uint16_t, std::uint32_t>> out;
  for (const auto& [t, list] : samples) {
    for (const auto& s : list) out.emplace_back(t, s.address);
  }
  return out;
}

ExpectedSpan counting(std::uint16_t tile, std::uint32_t address, std::uint32_t words) {
  ExpectedSpan span{tile, address, {}};
  // The value carries both tile and index, so 3000 is word 0 of a span on tile 3.
  for (std::uint32_t i = 0; i < words; ++i) span.words.push_back(1000 * tile + i);
  return span;
}

TEST(ReplaySamples, SpreadThenEndsThenSystematicPositions) {
  using Places = std::vector<std::pair<std::uint16_t, std::uint32_t>>;
  struct Case {
    const char* name;
    std::vector<ExpectedSpan> spans;
    std::uint64_t budget;
    Places expected;
  };
  // With spans of 3 and 5 words, a budget of 4 covers the first and last word of each. For 10
  // words and a budget of 3, the ends 0x100 and 0x124 are taken and 0x104 fills the rest. When the
  // budget is below the span count the reads are spread out: two reads over five spans pick spans
  // 0 and 2, not 0 and 1.
  const Case cases[] = {
      {"two spans of 3 and 5", {counting(0, 0x100, 3), counting(1, 0x200, 5)}, 4,
       {{0, 0x100}, {0, 0x108}, {1, 0x200}, {1, 0x210}}},
      {"one span of 10", {counting(0, 0x100, 10)}, 3, {{0, 0x100}, {0, 0x104}, {0, 0x124}}},
      {"five one-word spans", {counting(0, 0x100, 1), counting(1, 0x100, 1), counting(2, 0x100, 1),
                               counting(3, 0x100, 1), counting(4, 0x100, 1)},
       2, {{0, 0x100}, {2, 0x100}}},
      {"no budget", {counting(0, 0x100, 4)}, 0, {}},
      {"no spans", {}, 8, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(places(replay_samples(c.spans, c.budget)), c.expected) << c.name;
  }

  // A budget of at least the touched words reads every word, with its expected value.
  const std::vector<ExpectedSpan> spans{counting(3, 0x100, 7), counting(1, 0x400, 2), counting(3, 0x200, 5)};
  for (std::uint64_t budget : {14u, 15u, 1000u}) {
    const auto samples = replay_samples(spans, budget);
    EXPECT_EQ(samples.at(1).size(), 2u);
    ASSERT_EQ(samples.at(3).size(), 12u);
    // Both spans of tile 3 share one list in the order given. Index 7 follows the 7 words of the
    // first span, so it is the first word of the second.
    EXPECT_EQ(samples.at(3)[7], (ReplaySample{0x200, 3000}));
  }
  // Fewer than the budget when the systematic positions run out.
  std::vector<ExpectedSpan> many;
  for (std::uint16_t t = 0; t < 3; ++t) many.push_back(counting(t, 0x100, 1000));
  // 3000 touched words are far more than the budget, and here the 100 reads are used up exactly.
  EXPECT_EQ(places(replay_samples(many, 100)).size(), 100u);
}

// ---- the readback at the trap ----

class Readback : public ::testing::Test {
 protected:
  // Builds the state that service_readback meets after a phase has run. The package is filled from
  // the plan without compiling any tile program, and the simulated memory already holds the
  // expected words, so a test fails the check only by changing something.
  void SetUp() override {
    sim_ = stand_ins::device::SimulatedD600::create();
    // The device is opened on the same simulator object the test keeps, so whatever a test writes
    // through sim_ is what the readback sees.
    device_ = stand_ins::device::open_simulated("/dev/ipu-test", sim_).value();
    // Tile 0 receives 4 words from tile 1.
    auto phase = phase_of(2, {{1, activity(Kind::Send, 0, 10, 20, 25, 0x60000, 24)},
                              {0, activity(Kind::Receive, 0, 12, 22, 30, 0x61000, 24)}});
    // The transfer is 24 words long, 96 bytes on each side. Those 48 touched words are the counts
    // seen in the sampledWords lines.
    auto plan = plan_phase_replay(phase, 3).value();
    package_.expected = plan.expected;
    package_.activities = plan.activities;
    package_.value_origins = plan.value_origins;
    package_.phase = 3;
    const auto topology = ipu_target::Topology::d600();
    for (std::uint16_t t = 0; t < 2; ++t) {
      // Spans name logical tiles, but the simulator and the package's tile list use physical ones,
      // so the mapping is kept for the tests.
      physical_[t] = topology.physical(t).value();
      package_.application.tiles.push_back({physical_[t], 0x4C010, 0, tile_memory::kRuntimeState.start, {}});
    }
    // Memory as the phase leaves it, each tile stopped at its trap.
    for (const auto& span : package_.expected) {
      sim_->tiles().write_tile_memory(physical_[span.tile], span.address,
                              le_bytes(span.words));
    }
    for (std::uint16_t t = 0; t < 2; ++t) stop(t, 0x20);
  }
  // Puts context 0 of a logical tile into state 2, stopped, with the given status. Status 0x20 is
  // the stop the readback accepts as its trap. The program counter differs per tile, 0x4D000 and
  // 0x4D008, so a resume that used the wrong tile's address would show.
  void stop(std::uint16_t t, std::uint32_t status) {
    sim_->tiles().set_context_state(physical_[t], 0, 2);
    sim_->tiles().set_context_status(physical_[t], 0, status);
    sim_->tiles().set_program_counter(physical_[t], 0, 0x4D000 + 8 * t);
  }
  std::expected<void, StressError> service(std::vector<std::uint16_t> filter = {}) {
    // The budget of 8192 is above the 48 touched words, so nothing is left out by sampling. An
    // empty filter checks all touched tiles; otherwise it lists logical tiles. done_ is kept
    // between calls, as it would be for a caller that polls.
    return service_readback(package_, *device_, 8192, filter, done_);
  }

  std::shared_ptr<stand_ins::device::SimulatedD600> sim_;
  std::shared_ptr<ipu_driver::Device> device_;
  PhaseReplayPackage package_;
  std::uint16_t physical_[2] = {};
  bool done_ = false;
};

TEST_F(Readback, WaitsForEveryTileThenChecksAndResumes) {
  // State 1 means the tile has not stopped yet. That is no error: the call succeeds, leaves done_
  // false and expects to be called again.
  sim_->tiles().set_context_state(physical_[1], 0, 1);
  ASSERT_TRUE(service());
  EXPECT_FALSE(done_);
  stop(1, 0x20);

  testing::internal::CaptureStderr();
  ASSERT_TRUE(service());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "exchangeReplay phase=3 sampledWords=48\n");
  EXPECT_TRUE(done_);
  for (std::uint16_t t = 0; t < 2; ++t) {
    // Resuming leaves 0x19E00000 at the address where each tile stopped and clears the 0xF0 bits
    // of its status, which held 0x20 before.
    EXPECT_EQ(sim_->tiles().tile_word(physical_[t], 0x4D000 + 8 * t), 0x19E00000u);
    EXPECT_EQ(sim_->tiles().context_status(physical_[t], 0) & 0xF0, 0u);
  }
  // Once done, nothing more is read or written.
  sim_->tiles().write_tile_memory(physical_[0], 0x61000, stand_ins::device::testing::le_words({1}));
  stop(0, 0x80);
  EXPECT_TRUE(service());
}

TEST_F(Readback, RefusesAnotherStopAndAnUntouchedTile) {
  stop(1, 0x80);
  auto wrong = service();
  ASSERT_FALSE(wrong);
  // A stop with another status is reported by physical tile, unlike the messages about touched
  // words, which use the logical number.
  EXPECT_EQ(wrong.error().message(),
            fmt::format("exchange replay phase 3 tile {} stopped with TEXCPT_INVALID_ADDR (status 0x80)", physical_[1]));
  stop(1, 0x20);

  // Logical tile 1 is touched only by the send; tile 7 by nothing.
  sim_->tiles().write_tile_memory(physical_[0], 0x61000, stand_ins::device::testing::le_words({1}));
  // One tile in the filter without touched words refuses the whole request, even though tile 1
  // could be checked. done_ stays false, so the next call still does its work.
  auto untouched = service({1, 7});
  ASSERT_FALSE(untouched);
  EXPECT_EQ(untouched.error().message(), "exchange replay phase 3 has no touched words on logical tile 7");
  EXPECT_FALSE(done_);
  // Tile 1 alone passes even though tile 0 is wrong.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(service({1}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "exchangeReplay phase=3 sampledWords=24\n");
}

TEST_F(Readback, NamesTheSixteenLowestWrongWords) {
  // The 20 bad words start at the fifth of 24, so they all lie inside the received span.
  std::vector<std::uint32_t> wrong(20, 0xDEADBEEF);
  sim_->tiles().write_tile_memory(physical_[0], 0x61010, le_bytes(wrong));
  auto r = service();
  ASSERT_FALSE(r);
  const std::string message = r.error().message();
  EXPECT_TRUE(message.starts_with("exchange replay phase 3 corrupted logical tile 0: [(397328, ")) << message;
  // Sixteen records, from 0x61010 to 0x6104C.
  std::size_t records = 0;
  // 3735928559 is 0xDEADBEEF in decimal. In a record the actual value comes right before the
  // origins of the expected one, so this text occurs once per record.
  for (std::size_t at = message.find("3735928559, Some("); at != std::string::npos;
       at = message.find("3735928559, Some(", at + 1))
    ++records;
  EXPECT_EQ(records, 16u);
  // 397388 is 0x6104C, the sixteenth wrong word counting from 397328. The seventeenth, at 397392,
  // must be missing.
  EXPECT_NE(message.find("(397388, "), std::string::npos);
  EXPECT_EQ(message.find("(397392, "), std::string::npos);
  EXPECT_FALSE(done_);
}

TEST(MismatchRecord, TracesBothValuesAndTheActivitiesAround) {
  // Tile 0 receives transfer 0 from 12 to 30 and sends transfer 1 from 28 to 40, so the two
  // windows overlap for cycles 28 to 30. This gives the last list of the record something to show.
  auto phase = phase_of(3, {{1, activity(Kind::Send, 0, 10, 20, 25, 0x60000, 1)},
                            {0, activity(Kind::Receive, 0, 12, 22, 30, 0x61000, 1)},
                            {0, activity(Kind::Send, 1, 28, 29, 40, 0x62000, 1)},
                            {2, activity(Kind::Receive, 1, 30, 35, 41, 0x63000, 1)}});
  auto plan = plan_phase_replay(phase, 0).value();
  PhaseReplayPackage package{{}, plan.expected, plan.activities, 0, plan.value_origins};
  // The actual value is tile 0's own fill word, as if the transfer had not arrived. Its origin
  // therefore points at the checked address itself, 397312 or 0x61000, and the expected one at
  // 0x60000 on tile 1.
  const auto expected = replay_fill_word(1, 0x60000), actual = replay_fill_word(0, 0x61000);
  // After address, values and origins come four lists: activities touching the address, with
  // start, end and payload_end; all activities of the tile; both sides of transfer 0; and the
  // receive paired with the send that overlaps it.
  EXPECT_EQ(mismatch_record(package, 0, 0x61000, expected, actual),
            fmt::format("(397312, {}, {}, Some([(1, 393216)]), Some([(0, 397312)]), [(0, Receive, 12, 30, 22)], "
                        "[(0, Receive, 12, 30, 397312, 1), (1, Send, 28, 40, 401408, 1)], "
                        "[(0, 0, Receive, 12, 30, 397312, 1), (1, 0, Send, 10, 25, 393216, 1)], "
                        "[(0, Receive, 0, 1, Send, 28, 40, 401408, 1)])",
                        expected, actual));
  // A value nobody placed shows as None; an untouched address has no activities.
  EXPECT_EQ(mismatch_record(package, 2, 0x70000, 5, 6), "(458752, 5, 6, None, None, [], [], [], [])");
}

TEST(SelectReplayTransfers, WindowOfTheSnapshotPhase) {
  zaz_ozazoda::exchange::ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = 4;
  zaz_ozazoda::exchange::ExchangeScheduleProblem problem;
  // The phase's own number, 9, differs from its index in the snapshot, 0. Selection goes by index,
  // and the result keeps the 9.
  problem.phase = 9;
  for (std::uint16_t s = 0; s < 3; ++s) problem.transfers.push_back({s, {0x60000}, {{3, 0x61000}}, 2, {}});
  snapshot.phases = {problem};

  EXPECT_EQ(select_replay_transfers(snapshot, 1, {}).error().message(), "exchange phase 1 is out of range");
  // Skipping exactly as many transfers as there are, 3, gives an empty phase and is allowed; 4 is
  // refused below. A limit of zero is an error and does not mean unlimited.
  auto all_dropped = select_replay_transfers(snapshot, 0, {.first_transfer = 3});
  ASSERT_TRUE(all_dropped);
  EXPECT_TRUE(all_dropped->transfers.empty());
  EXPECT_EQ(all_dropped->phase, 9u);
  EXPECT_EQ(select_replay_transfers(snapshot, 0, {.first_transfer = 4}).error().message(),
            "--exchange-replay-first-transfer is beyond the selected phase");
  EXPECT_EQ(select_replay_transfers(snapshot, 0, {.transfer_limit = 0}).error().message(),
            "--exchange-replay-transfer-limit must be nonzero");
  auto window = select_replay_transfers(snapshot, 0, {.first_transfer = 1, .transfer_limit = 1});
  ASSERT_TRUE(window);
  ASSERT_EQ(window->transfers.size(), 1u);
  // Each transfer's source equals its index, so source 1 shows that the window started at the
  // second one.
  EXPECT_EQ(window->transfers[0].source, 1);
}

}  // namespace

namespace {

TEST(ExchangeScheduleFile, WrittenWholeAndReadBackOnlyAtSchema3) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path dir = fs::temp_directory_path() / fmt::format("korvel-schedule-{}", ::getpid());
  fs::create_directories(dir);
  zaz_ozazoda::exchange::ExchangeScheduleSnapshot snapshot;
  snapshot.tile_count = 4;
  // The second phase has no transfers. It still counts in the record's phases=2 and must survive
  // the round trip.
  snapshot.phases = {{2, {{0, {0x60000}, {{1, 0x61000}}, 2, {}}, {1, {0x60000}, {{2, 0x61000}}, 2, {}}}}, {3, {}}};
  auto record = export_exchange_schedule(dir / "s.json", snapshot);
  ASSERT_TRUE(record) << record.error().message();
  EXPECT_EQ(*record, fmt::format("exchangeSchedule={} tiles=4 phases=2 transfers=2", (dir / "s.json").string()));
  auto back = read_exchange_schedule(dir / "s.json");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, snapshot);

  // Export does not create a missing parent directory; it fails and names the file it could not
  // create.
  EXPECT_EQ(export_exchange_schedule(dir / "absent" / "s.json", snapshot).error().message(),
            fmt::format("create {}", (dir / "absent" / "s.json").string()));
  EXPECT_EQ(read_exchange_schedule(dir / "absent.json").error().message(),
            fmt::format("open {}", (dir / "absent.json").string()));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is read.
  std::ofstream(dir / "bad.json") << "{\"schema_version\":";
  auto bad = read_exchange_schedule(dir / "bad.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), fmt::format("read {}", (dir / "bad.json").string()));
  // The outer message names the file, and a second one below it in the chain carries the cause.
  EXPECT_EQ(bad.error().messages().size(), 2u);
  // The file is written by write_snapshot directly and is well formed apart from its schema
  // number, so the refusal comes from the schema check and not from parsing.
  snapshot.schema_version = 2;
  std::ofstream(dir / "old.json") << zaz_ozazoda::exchange::write_snapshot(snapshot);
  EXPECT_EQ(read_exchange_schedule(dir / "old.json").error().message(),
            "exchange schedule schema 2 does not match supported schema 3");
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A replay run on the simulated card, from the package file to the record.
class ReplayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together give each test a directory of its own, which TearDown can
    // remove whole.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("korvel-replay-{}-{}", ::getpid(),
                                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    args_.package = dir_ / "replay.ipuexe";
    args_.configuration = dir_ / "config.bin";
    args_.device = (dir_ / "no-ipu").string();
    // The length is passed explicitly because the 7 characters are followed by 5 zero bytes, and a
    // plain string write would stop at the first of them.
    std::ofstream(args_.configuration, std::ios::binary).write("DUDIZU1\0\0\0\0\0", 12);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  PhaseReplayPackage build(const PhysicalExchangePhase& phase) {
    // gtest allows one stderr capture at a time, so call build before a test starts its own.
    // Capturing here keeps the build's messages out of the test output.
    testing::internal::CaptureStderr();
    auto package = build_physical_phase_replay(phase, 0, ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR),
                                               KORVEL_DEFAULT_RUNTIME_SOURCE);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(package) << package.error().message();
    return std::move(*package);
  }
  std::expected<void, support::ErrorChain> run(const PhaseReplayPackage& package) {
    const runtime::DeviceOpener opener = [](std::string_view path) {
      // Each open creates a new simulated card, so a second run in the same test does not inherit
      // memory or stopped tiles from the first.
      return stand_ins::device::open_simulated(path, stand_ins::device::SimulatedD600::create());
    };
    return execute_exchange_replay(args_, package,
                                   std::filesystem::path(KORVEL_STAND_IN_SDK_DIR) /
                                       "bin/ipu/tile_bootloader_cc_ipu21.elf",
                                   opener);
  }
  std::filesystem::path dir_;
  korvel::options::Arguments args_;
};

TEST_F(ReplayRun, ReadsBackAtTheTrapAndReports) {
  // A phase without activities touches no words, so the run passes with sampledWords=0. It still
  // has to reach the trap, which is what this test exercises.
  const auto package = build(phase_of(2, {}));
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto r = run(package);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(out, fmt::format("package={} exchangeReplayPhase=0 hardwareTest=PASS\n", args_.package.string()));
  // stdout must match exactly, while stderr is searched, since the run may print other lines
  // there.
  EXPECT_NE(err.find("exchangeReplay phase=0 sampledWords=0\n"), std::string::npos);
}

TEST_F(ReplayRun, ACallThatNeverStopsAtTheTrapFails) {
  auto plan = plan_phase_replay(phase_of(2, {}), 0).value();
  // The last of the three steps is the trap, so each program now runs to its end without stopping
  // for the readback.
  for (auto& program : plan.programs) program.steps.pop_back();
  // Packages the changed programs directly, because build would plan the phase again and put the
  // trap back.
  auto application = zaz_ozazoda::package::tile_program::build_tile_program_package(
      plan.programs, plan.data, {}, ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR),
      KORVEL_DEFAULT_RUNTIME_SOURCE);
  ASSERT_TRUE(application) << application.error().message();
  PhaseReplayPackage package{std::move(*application), {}, {}, 0, {}};
  testing::internal::CaptureStdout();
  auto r = run(package);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r);
  // With no expected words there is nothing to compare, yet the run must fail: finishing without a
  // readback proves nothing.
  EXPECT_EQ(r.error().message(), "exchange replay completed without reaching its readback trap");
}

TEST_F(ReplayRun, AWordThatNeverArrivedFailsTheRun) {
  // The rows stay inactive, so tile 1 keeps its own fill words.
  const auto package = build(phase_of(2, {{0, activity(Kind::Send, 0, 10, 20, 25, 0x60000, 2)},
                                          {1, activity(Kind::Receive, 0, 12, 22, 30, 0x61000, 2)}}));
  // A fatal ASSERT returns from the function it stands in, here the lambda, so the test body
  // carries on after a failed check.
  const auto check = [&](const std::expected<void, support::ErrorChain>& r) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("device timeout: host call run phase ")) << r.error().message();
    // 397312 is 0x61000, the first word of the receiver. The readback's finding has to stay in the
    // message next to the timeout, or the cause of the failed call would be lost.
    EXPECT_NE(r.error().message().find("exchange replay phase 0 corrupted logical tile 1: [(397312, "),
              std::string::npos)
        << r.error().message();
  };
  {
    // The braces end this log capture before the filter is replaced further down.
    support::log::Capture capture;
    testing::internal::CaptureStdout();
    auto r = run(package);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    check(r);
    const auto events = capture.find("exchange replay failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "mirradine_test");
    EXPECT_TRUE(events[0].field("device").has_value());
  }
  // With error events filtered out nothing is logged, and the error is the same.
  support::log::install(support::log::Filter(support::log::Level::Off), support::log::Format::Text);
  testing::internal::CaptureStderr();
  auto quiet = run(package);
  const std::string err = testing::internal::GetCapturedStderr();
  // The log filter is shared by the whole process, so the settings from the environment are put
  // back before check can fail.
  support::log::install(support::log::filter_from_env(), support::log::format_from_env());
  check(quiet);
  EXPECT_EQ(err.find("exchange replay failed"), std::string::npos);
}

}  // namespace
