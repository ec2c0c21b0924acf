/*
 * Checks how a tile's work list and its finalized steps become a profile plan, and which sample
 * addresses end up on those steps. The instrumentation tests build a small low program, take or
 * write matching tile steps, and pass both to instrument_profile, which changes the steps in
 * place. Samples are 4-byte slots counted from a base address, and neighbouring profile steps
 * share the slot between them, so n steps need n + 1 slots. The later tests cover what surrounds
 * this: the binding that gathers the tiles' samples, the kernels' cycle estimates and the text
 * form of cycle figures. Edits to steps have to come before instrumentation, because that call
 * reads their arguments and writes their samples.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/kernel/cost.h"
#include "zaz-ozazoda/package/profile_instrumentation.h"
#include "zaz-ozazoda/package/profile_work.h"
#include "zaz-ozazoda/package/tests/profile_program_fixture.h"

namespace {

using namespace zaz_ozazoda;
using namespace zaz_ozazoda::package::fixture;
using ipu_package::profile::ProfileMetadata;
using ipu_package::profile::ProfileStep;
using ipu_package::profile::ProfileStepKind;
using kernel::TileKernelSpec;
using package::profile::instrument_profile;
using package::profile::profile_step_count;

// Address of the first sample slot in nearly every plan here; slot i is expected at kBase + 4 * i.
constexpr std::uint32_t kBase = 0x60000;

// Returns the value of the first entry with this key. An absent key gives nullopt rather than an
// empty string, so a test can assert that a figure was left out.
std::optional<std::string> metadata(const ProfileStep& step, std::string_view key) {
  for (const auto& m : step.metadata) {
    if (m.key == key) return m.value;
  }
  return std::nullopt;
}

// Collects the repeat number of each plan step in plan order. Steps outside a repeat carry 0, and
// the body steps of the outermost repeats carry 1, 2 and so on.
std::vector<std::uint32_t> repeat_numbers(const ipu_package::TileProfilePlan& plan) {
  std::vector<std::uint32_t> numbers;
  for (const auto& step : plan.steps) numbers.push_back(step.repeat);
  return numbers;
}

// Instruments tile 0 of a one-tile program and checks the count agrees.
struct Instrumented {
  low::LowProgram program;
  // Carries the sample addresses after instrumentation, since instrument_profile writes
  // sample_before and sample_after into the steps it is given.
  tile::TileProgram tile;
  ipu_package::TileProfilePlan plan;
};

// Uses logical tile 0 for the lookup of work and 9 as the tile number reported in the plan. A
// failed instrumentation is recorded but does not stop the test: the plan then stays empty, and
// the count check below fails too if the work calls for steps.
Instrumented instrument(const ProgramBuilder& builder, std::vector<TileWork> work) {
  Instrumented result{builder.program({std::move(work)}), {}, {}};
  result.tile = tile_program(result.program, 0);
  auto plan = instrument_profile(result.program, {}, 0, 9, result.tile, kBase);
  EXPECT_TRUE(plan) << (plan ? "" : plan.error().message());
  if (plan) result.plan = std::move(*plan);
  // The count is worked out from the work list alone, without tile steps, so it has to agree with
  // the plan that instrumentation really produced.
  EXPECT_EQ(profile_step_count(result.program, result.program.tiles[0]), result.plan.steps.size());
  // Each step's index must equal its position, also where body steps and remainders of repeats are
  // flattened into the one list.
  for (std::size_t i = 0; i < result.plan.steps.size(); ++i) EXPECT_EQ(result.plan.steps[i].index, i);
  return result;
}

TEST(ProfileInstrumentation, EqualKernelRunsShareOneStepWithExactMetadata) {
  ProgramBuilder b;
  const auto origin = provenance(5, 9);
  KernelShape shape{matrix(4, 6, 8), tensor::Precision::f16(), {matrix(4, 8)}, std::nullopt};
  // Each call adds a new kernel run with its own metadata object, so the three runs have different
  // indices and pointers. They can merge only because their contents are equal.
  auto run = [&] { return b.kernel(kernel::TileKernelSpec::Gelu{}, origin, shape); };
  Instrumented t = [&] {
    Instrumented r{b.program({{run(), run(), run()}}), {}, {}};
    r.tile = tile_program(r.program, 0);
    // The fixture passes each run's own index as its argument, here 0, 1 and 2. Equal immediates
    // are needed for uniformInvocations to be true, and they must be set before the call that
    // reads them.
    for (auto& step : r.tile.steps) step.get_if<tile::TileStep::Compute>()->immediates = {3, 0, 16};
    auto plan = instrument_profile(r.program, {}, 0, 9, r.tile, kBase);
    EXPECT_TRUE(plan);
    if (plan) r.plan = *plan;
    return r;
  }();
  ASSERT_EQ(t.plan.steps.size(), 1u);
  // The plan reports the fourth argument, 9, and not the logical tile 0 whose work was profiled.
  EXPECT_EQ(t.plan.tile, 9u);
  EXPECT_EQ(profile_step_count(t.program, t.program.tiles[0]), 1u);
  const auto& step = t.plan.steps[0];
  EXPECT_EQ(step.operation, "operation.5");
  EXPECT_EQ(step.label, "kernel");
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  // 24 logical and 32 stored output elements at 3 cycles each, three times.
  const std::vector<ProfileMetadata> expected{
      {"reason", "OperatorKernel"},  {"value", "9"},
      {"kernelSpec", "Gelu"},        {"outputElements", "24"},
      {"input0Elements", "32"},      {"usefulCycles", "216"},
      {"physicalWorkCycles", "288"}, {"workEstimateBasis", "GeLU arithmetic and optional FP8 conversion"},
      {"invocations", "3"},          {"uniformInvocations", "true"},
      {"arguments", "[3, 0, 16]"}};
  EXPECT_EQ(step.metadata, expected);
  // The merged step is timed as one span: the first call takes slot 0 before it, the last takes
  // slot 1 after it, and the calls between them carry no sample.
  EXPECT_EQ(t.tile.steps[0].sample_before, kBase);
  EXPECT_EQ(t.tile.steps[1].sample_before, std::nullopt);
  EXPECT_EQ(t.tile.steps[2].sample_before, std::nullopt);
  EXPECT_EQ(t.tile.steps[0].sample_after, std::nullopt);
  EXPECT_EQ(t.tile.steps[2].sample_after, kBase + 4);
}

TEST(ProfileInstrumentation, RunsOfOtherOperationsOrSpecsStaySeparate) {
  ProgramBuilder b;
  // Neighbours differ in one respect at a time: the first two share a spec but not an operation,
  // the last two share an operation but not a spec. Either difference is enough to keep them
  // apart.
  const auto t = instrument(b, {b.kernel(TileKernelSpec::Gelu{}, provenance(1)),
                                b.kernel(TileKernelSpec::Gelu{}, provenance(2)),
                                b.kernel(TileKernelSpec::Add{}, provenance(2))});
  ASSERT_EQ(t.plan.steps.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(t.plan.steps[i].work, i);
    // Each step starts at the slot that ends the one before it, so the three starts lie at offsets
    // 0, 4 and 8. Only the end of the last step needs a slot of its own, at offset 12.
    EXPECT_EQ(t.tile.steps[i].sample_before, kBase + 4 * i);
  }
  EXPECT_EQ(t.tile.steps[2].sample_after, kBase + 12);
}

TEST(ProfileInstrumentation, CopiesAreChargedToTheWorkTheyPrepare) {
  ProgramBuilder b;
  const auto pattern = low::CopyPattern::strided(2, 16, 32, 16);
  // The first copy precedes a kernel of operation 7 and value 4 and takes over both. The kernel
  // also separates the two copies, so they cannot merge.
  const auto t = instrument(b, {b.copy(32, pattern), b.kernel(TileKernelSpec::Gelu{}, provenance(7, 4)),
                                b.copy(64)});
  ASSERT_EQ(t.plan.steps.size(), 3u);
  const auto& before = t.plan.steps[0];
  EXPECT_EQ(before.operation, "operation.7");
  EXPECT_EQ(before.label, "copy_u64");
  EXPECT_EQ(before.metadata.front(), (ProfileMetadata{"reason", "LocalCopy"}));
  EXPECT_EQ(metadata(before, "value"), "4");
  EXPECT_EQ(metadata(before, "bytes"), "32");
  EXPECT_EQ(metadata(before, "pattern"), support::debug(pattern));
  // Copies have no work estimate, so the key is absent instead of being present with a zero.
  EXPECT_EQ(metadata(before, "usefulCycles"), std::nullopt);
  // The fixture passes the copy's id as its argument: 0 for this first copy and 1 for the last
  // one.
  EXPECT_EQ(metadata(before, "arguments"), "[0]");
  // Nothing follows the last copy: it has no operation to be charged to.
  const auto& after = t.plan.steps[2];
  EXPECT_EQ(after.operation, "");
  const std::vector<ProfileMetadata> expected{{"reason", "LocalCopy"},       {"bytes", "64"},
                                              {"pattern", "Contiguous"},     {"invocations", "1"},
                                              {"uniformInvocations", "true"}, {"arguments", "[1]"}};
  EXPECT_EQ(after.metadata, expected);
  // Position of the copy in the tile's work list, where the two copies and the kernel hold 0, 1
  // and 2.
  EXPECT_EQ(after.work, 2u);
}

TEST(ProfileInstrumentation, EqualCopiesOfOtherOperandsMergeAsNonUniform) {
  ProgramBuilder b;
  // The first two copies agree in size and pattern and differ in source offset, which does not
  // stop them merging. The third has 32 bytes instead of 64 and starts a step of its own.
  low::LowProgram program = b.program({{b.copy(64, low::CopyPattern::contiguous(), 0),
                                        b.copy(64, low::CopyPattern::contiguous(), 8), b.copy(32)}});
  auto tile = tile_program(program, 0);
  tile.steps[1].get_if<tile::TileStep::Compute>()->inputs = {storage::TileAddress::absolute(0x70000)};
  // The fixture would give the second copy the argument 1. Setting it to 0 leaves the inputs as
  // the difference between the two calls, so a false uniformInvocations cannot come from the
  // immediates.
  tile.steps[1].get_if<tile::TileStep::Compute>()->immediates = {0};
  const auto plan = instrument_profile(program, {}, 0, 0, tile, kBase);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(metadata(plan->steps[0], "invocations"), "2");
  EXPECT_EQ(metadata(plan->steps[0], "uniformInvocations"), "false");
  EXPECT_EQ(tile.steps[1].sample_before, std::nullopt);
  // The third copy opens the second profile step, so its start is slot 1, which also ends the
  // merged pair.
  EXPECT_EQ(tile.steps[2].sample_before, kBase + 4);
}

// One repeat to instrument: how many kernels its body holds, from 0 to 2, how often it runs, and
// the labels and repeat numbers expected of the plan in order.
struct RepeatCase {
  const char* name;
  std::size_t body;
  std::uint32_t iterations;
  std::vector<std::string> labels;
  std::vector<std::uint32_t> repeats;
};

class RepeatSteps : public testing::TestWithParam<RepeatCase> {};

TEST_P(RepeatSteps, BodyStepsThenTheRemainingIterations) {
  const auto& c = GetParam();
  ProgramBuilder b;
  std::vector<TileWork> body;
  // The two kernels differ in operation and spec, so each body kernel gives one profile step and
  // none are merged.
  if (c.body > 0) body.push_back(b.kernel(TileKernelSpec::Gelu{}, provenance(1)));
  if (c.body > 1) body.push_back(b.kernel(TileKernelSpec::Add{}, provenance(2)));
  const auto t = instrument(b, {b.repeat(body, c.iterations, provenance(3, std::nullopt, low::WorkReason::Repeat))});
  std::vector<std::string> labels;
  for (const auto& step : t.plan.steps) labels.push_back(step.label);
  EXPECT_EQ(labels, c.labels);
  EXPECT_EQ(repeat_numbers(t.plan), c.repeats);
  const auto& repeat = t.tile.steps[0];
  if (c.body == 0) {
    // A repeat without body work has nothing to sample inside, so it becomes a single idle step
    // with samples on both sides of the repeat and the full iteration count in its metadata.
    EXPECT_EQ(t.plan.steps[0].kind, ProfileStepKind::Idle);
    EXPECT_EQ(metadata(t.plan.steps[0], "iterations"), std::to_string(c.iterations));
    EXPECT_EQ(repeat.sample_before, kBase);
  } else {
    // Body steps are sampled in the body; the repeat only ends the last step.
    EXPECT_EQ(repeat.sample_before, std::nullopt);
    const auto& steps = repeat.get_if<tile::TileStep::Repeat>()->body;
    for (std::size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].sample_before, kBase + 4 * i);
    // The last body step closes at the slot after the body's own steps, offset 8 for two kernels.
    // With more than one iteration the same slot also starts the remainder.
    EXPECT_EQ(steps.back().sample_after, kBase + 4 * c.body);
  }
  // The repeat ends the plan's last slot. Four iterations give two body steps and a remainder, so
  // offset 12; one iteration has no remainder, so offset 8, the slot that the last body step also
  // writes.
  EXPECT_EQ(repeat.sample_after, kBase + 4 * t.plan.steps.size());
  // The body steps account for one iteration and the remainder for the others, so four iterations
  // leave 3. A single iteration leaves nothing, and no remainder step is made.
  if (c.iterations > 1 && c.body > 0) {
    const auto& remainder = t.plan.steps.back();
    EXPECT_EQ(remainder.kind, ProfileStepKind::Compute);
    EXPECT_EQ(remainder.operation, "operation.3");
    // The remainder is tied to the repeat's own place in the tile's work list, not to an item of
    // its body.
    EXPECT_EQ(remainder.work, 0u);
    const std::vector<ProfileMetadata> expected{{"reason", "Repeat"},
                                                {"iterations", std::to_string(c.iterations - 1)}};
    EXPECT_EQ(remainder.metadata, expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    ProfileInstrumentation, RepeatSteps,
    testing::Values(RepeatCase{"FourIterations", 2, 4, {"kernel", "kernel", "repeat-remainder"}, {1, 1, 0}},
                    RepeatCase{"OneIteration", 2, 1, {"kernel", "kernel"}, {1, 1}},
                    RepeatCase{"EmptyBody", 0, 4, {"repeat"}, {0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProfileInstrumentation, OutermostRepeatsAreNumberedInOrder) {
  ProgramBuilder b;
  // The nested repeat has to be built first because its item is placed in the body of the outer
  // one. It gets no number of its own: its steps carry the number of the outermost repeat around
  // them.
  const auto inner = b.repeat({b.kernel(TileKernelSpec::Add{}, provenance(2))}, 2);
  const auto first = b.repeat({b.kernel(TileKernelSpec::Gelu{}, provenance(1)), inner}, 2);
  const auto second = b.repeat({b.kernel(TileKernelSpec::Gelu{}, provenance(4))}, 3);
  const auto t = instrument(b, {b.kernel(TileKernelSpec::Add{}, provenance(0)), first, second});
  // Outside, the first body with its nested repeat and remainder, the first
  // remainder, the second body and its remainder.
  EXPECT_EQ(repeat_numbers(t.plan), (std::vector<std::uint32_t>{0, 1, 1, 1, 0, 2, 0}));
  EXPECT_EQ(t.plan.steps[4].label, "repeat-remainder");
  // The first repeat is item 1 of the work list, after the single kernel at 0.
  EXPECT_EQ(t.plan.steps[4].work, 1u);
}

TEST(ProfileInstrumentation, ExchangeStepsCarryTheTilesActivities) {
  ProgramBuilder b;
  const auto program = b.program({{b.exchange(0, provenance(6, std::nullopt, low::WorkReason::OperatorInputs)),
                                   b.exchange(1)},
                                  {}});
  exchange::PhysicalExchangePhase phase;
  phase.id = low::ExchangePhaseId(0);
  phase.horizon = 40;
  // Activities are listed per tile: tile 0 has one transfer and tile 1 has none.
  phase.activities = {{exchange::ExchangeActivity{.start = 3, .end = 10, .fanout = 2,
                                                  .width = exchange::ExchangeItemWidth::Paired64}},
                      {}};
  auto tile = tile_program(program, 0);
  // An inactive exchange moves no data on this tile and is profiled as a sync. No physical phase 1
  // is supplied below, so this flag is also what lets the call succeed.
  tile.steps[1].get_if<tile::TileStep::Exchange>()->active = false;
  const std::vector phases{phase};
  const auto plan = instrument_profile(program, phases, 0, 0, tile, kBase);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->steps.size(), 2u);
  const auto& moved = plan->steps[0];
  EXPECT_EQ(moved.label, "exchange");
  EXPECT_EQ(moved.kind, ProfileStepKind::Exchange);
  EXPECT_EQ(moved.operation, "operation.6");
  // Exchange steps are identified by phase, not by place in the work list: the top bit is set and
  // the phase id fills the low bits, so phase 1 gives 0x80000001.
  EXPECT_EQ(moved.work, 0x80000000u);
  // Taken from the horizon of the whole phase, 40, although this tile's transfer already ends at
  // 10.
  EXPECT_EQ(moved.exchange_cycles, 40u);
  // Start, end and fanout are carried over unchanged, and the Paired64 width becomes the final
  // true.
  EXPECT_EQ(moved.exchange, (std::vector{ipu_package::profile::ProfileExchangeActivity{
                                3, 10, 2, ipu_package::profile::ExchangeActivityKind::Send, true}}));
  EXPECT_EQ(moved.metadata, (std::vector<ProfileMetadata>{{"reason", "OperatorInputs"}, {"invocations", "1"}}));
  // A tile that only synchronises needs no physical phase.
  const auto& barrier = plan->steps[1];
  EXPECT_EQ(barrier.label, "sync");
  EXPECT_EQ(barrier.kind, ProfileStepKind::Sync);
  EXPECT_EQ(barrier.work, 0x80000001u);
  EXPECT_EQ(barrier.metadata.front().value, "ExchangeBarrier");
  EXPECT_TRUE(barrier.exchange.empty());

  // A fresh tile program has both exchanges active again, so phase 0 is looked up in an empty list
  // and the call is refused.
  auto again = tile_program(program, 0);
  const auto missing_phase = instrument_profile(program, {}, 0, 0, again, kBase);
  ASSERT_FALSE(missing_phase);
  EXPECT_EQ(missing_phase.error().message(), "invalid package build: profile exchange phase is missing");
  auto on_tile_one = tile_program(program, 0);
  auto short_phase = phase;
  // Here phase 0 is found, but its activity list has no entry for tile 0. That is a different
  // error from an entry that is present and empty.
  short_phase.activities.resize(0);
  const std::vector short_phases{short_phase};
  const auto missing_tile = instrument_profile(program, short_phases, 0, 0, on_tile_one, kBase);
  ASSERT_FALSE(missing_tile);
  EXPECT_EQ(missing_tile.error().message(), "invalid package build: profile exchange tile is missing");
  // A plan that only places the samples needs no activities: the steps and
  // their samples are those of the described plan, without activities.
  auto sized = tile_program(program, 0);
  sized.steps[1].get_if<tile::TileStep::Exchange>()->active = false;
  // The final false asks for sample placement without activities. The same shortened phase that
  // was refused above is accepted, and its horizon still supplies the exchange cycles.
  const auto placing = instrument_profile(program, short_phases, 0, 0, sized, kBase, false);
  ASSERT_TRUE(placing) << placing.error().message();
  ASSERT_EQ(placing->steps.size(), plan->steps.size());
  EXPECT_TRUE(placing->steps[0].exchange.empty());
  EXPECT_EQ(placing->steps[0].label, moved.label);
  EXPECT_EQ(placing->steps[0].exchange_cycles, moved.exchange_cycles);
  // Compares whole steps, so placement alone must give exactly the samples that the full plan
  // gave.
  EXPECT_EQ(sized.steps, tile.steps);
}

TEST(ProfileInstrumentation, CheckpointsAreSyncSteps) {
  ProgramBuilder b;
  // The checkpoint and the kernel belong to the same operation but are different kinds of work, so
  // they remain two steps.
  const auto t = instrument(b, {ProgramBuilder::checkpoint(12), b.kernel(TileKernelSpec::Gelu{}, provenance(12))});
  ASSERT_EQ(t.plan.steps.size(), 2u);
  EXPECT_EQ(t.plan.steps[0].operation, "operation.12");
  EXPECT_EQ(t.plan.steps[0].label, "diagnostic-checkpoint");
  EXPECT_EQ(t.plan.steps[0].kind, ProfileStepKind::Sync);
  EXPECT_EQ(metadata(t.plan.steps[0], "invocations"), "1");
}

TEST(ProfileInstrumentation, InactiveTilesFollowTileZerosExchangesAndRepeats) {
  ProgramBuilder b;
  const auto program =
      b.program({{b.exchange(3), b.kernel(TileKernelSpec::Gelu{}, provenance(1)), b.exchange(4, provenance(2))}});
  // The kernel is left out: of tile 0's three items, only the two exchanges concern a tile that
  // has no work itself.
  EXPECT_EQ(package::profile::inactive_profile_work(program).size(), 2u);
  // Logical tile 5 lies beyond the program's single work list, so its steps are written by hand
  // instead of being derived by tile_program.
  tile::TileProgram tile{{tile::TileStep{tile::TileStep::Exchange{}}, tile::TileStep{tile::TileStep::Exchange{}}}, 5};
  const auto plan = instrument_profile(program, {}, 5, 77, tile, kBase);
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->steps.size(), 2u);
  EXPECT_EQ(plan->tile, 77u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& step = plan->steps[i];
    EXPECT_EQ(step.label, "idle");
    EXPECT_EQ(step.kind, ProfileStepKind::Idle);
    EXPECT_EQ(step.index, i);
    EXPECT_EQ(step.metadata.front(), (ProfileMetadata{"reason", "InactiveTile"}));
    EXPECT_EQ(tile.steps[i].sample_before, kBase + 4 * i);
  }
  // Idle steps keep the phase encoding of exchanges, here for phases 3 and 4, so they can be
  // matched with the exchange steps of active tiles.
  EXPECT_EQ(plan->steps[0].work, 0x80000003u);
  EXPECT_EQ(plan->steps[1].work, 0x80000004u);
  EXPECT_EQ(plan->steps[1].operation, "operation.2");
  EXPECT_EQ(tile.steps[1].sample_after, kBase + 8);  // three samples

  // The number of steps is right but the second is a call, which an inactive tile may not contain.
  tile::TileProgram calls{{tile::TileStep{tile::TileStep::Exchange{}}, tile::TileStep{tile::TileStep::Compute{}}}, 5};
  const auto executable = instrument_profile(program, {}, 5, 77, calls, kBase);
  ASSERT_FALSE(executable);
  EXPECT_EQ(executable.error().message(), "invalid package build: inactive tile contains executable work");
  // One step against the two exchanges taken from tile 0, so the lengths disagree.
  tile::TileProgram longer{{tile::TileStep{tile::TileStep::Exchange{}}}, 5};
  const auto mismatch = instrument_profile(program, {}, 5, 77, longer, kBase);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "invalid package build: inactive tile profile does not match finalized steps");
}

TEST(ProfileInstrumentation, RefusesStepsThatDoNotMatchTheWork) {
  ProgramBuilder b;
  const auto program = b.program({{b.kernel(TileKernelSpec::Gelu{}, provenance(1)),
                                   b.repeat({b.kernel(TileKernelSpec::Add{}, provenance(2))}, 2)}});
  // An edit that breaks the match between work and steps, with the error it must cause. The
  // captureless lambdas convert to plain function pointers.
  struct Case {
    const char* what;
    void (*edit)(tile::TileProgram&);
    const char* message;
  };
  const Case cases[] = {
      {"a step too many", [](tile::TileProgram& t) { t.steps.push_back(t.steps.front()); },
       "tile profile work does not match finalized steps"},
      {"an exchange for a kernel run", [](tile::TileProgram& t) { t.steps[0].kind = tile::TileStep::Exchange{}; },
       "tile profile work kind does not match finalized step"},
      {"a call for a repeat", [](tile::TileProgram& t) { t.steps[1].kind = tile::TileStep::Compute{}; },
       "tile profile work kind does not match finalized step"},
      {"a shorter body",
       [](tile::TileProgram& t) { t.steps[1].get_if<tile::TileStep::Repeat>()->body.clear(); },
       "repeat profile work does not match finalized steps"},
  };
  for (const auto& c : cases) {
    // Each case starts from fresh matching steps, so an earlier edit cannot cause a later error.
    auto tile = tile_program(program, 0);
    c.edit(tile);
    const auto plan = instrument_profile(program, {}, 0, 0, tile, kBase);
    ASSERT_FALSE(plan) << c.what;
    EXPECT_EQ(plan.error().message(), std::string("invalid package build: ") + c.message) << c.what;
  }
}

TEST(ProfileInstrumentation, SampleAddressesMustFitThirtyTwoBits) {
  ProgramBuilder b;
  const auto program = b.program({{b.kernel(TileKernelSpec::Gelu{}, provenance(1)),
                                   b.kernel(TileKernelSpec::Add{}, provenance(1)),
                                   b.kernel(TileKernelSpec::Gelu{}, provenance(2)),
                                   b.kernel(TileKernelSpec::Add{}, provenance(2))}});
  auto tile = tile_program(program, 0);
  // The four kernels do not merge and need five slots. The fourth lies at 0xFFFFFFFC and still
  // fits; the fifth would be at 0xFFFFFFF0 + 16, one past the 32-bit range.
  const auto plan = instrument_profile(program, {}, 0, 0, tile, 0xFFFFFFF0u);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "invalid package build: profile address overflow");
  // Index 0x40000000 fits 32 bits itself, but times 4 it is 0x100000000, so the multiplication is
  // what overflows.
  EXPECT_EQ(package::profile::profile_address(0, 0x40000000u).error().message(),
            "invalid package build: profile address overflow");
  // This index does not fit 32 bits at all, so the conversion fails first and gives a different
  // message.
  EXPECT_EQ(package::profile::profile_address(0, 0x100000000u).error().message(),
            "integer conversion failed: out of range integral type conversion attempted");
  // The largest index that works from base 0: 0x3FFFFFFF * 4 is 0xFFFFFFFC.
  EXPECT_EQ(package::profile::profile_address(0, 0x3FFFFFFF), 0xFFFFFFFCu);
}

TEST(ProfileInstrumentation, EmptyProgramsGetEmptyPlans) {
  ProgramBuilder b;
  const auto program = b.program({{}});
  tile::TileProgram tile{{}, 0};
  const auto plan = instrument_profile(program, {}, 0, 3, tile, kBase);
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->steps.empty());
  // No steps means no samples either, not even a single starting slot, so the tile program stays
  // as it was.
  EXPECT_EQ(tile, (tile::TileProgram{{}, 0}));
}

TEST(ProfileBinding, OneSliceOfSamplesPerProfiledPhysicalTile) {
  ProgramBuilder b;
  const auto program = b.program({{b.exchange(0), b.kernel(TileKernelSpec::Gelu{}, provenance(1))}, {}});
  // Physical 0 runs an inactive tile, physical 2 a tile without work.
  const std::vector<std::uint16_t> logical{2, 0, 1};
  const std::vector<std::uint32_t> addresses{0x60000, 0x61000, 0x62000};
  const auto binding = package::profile::profile_binding(program, logical, addresses);
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->name, "profile.cycles");
  EXPECT_EQ(binding->element_type, "u32");
  EXPECT_EQ(binding->shape, (std::vector<std::uint32_t>{5}));
  // Addresses are looked up by logical tile, so physical 0 gets entry 2, 0x62000. Its one step
  // needs two samples, 8 bytes; physical 1 has two steps and three samples, 12 bytes from offset
  // 8. Together they make the 5 elements of the shape. Physical 2 has no steps and gets no slice.
  EXPECT_EQ(binding->slices, (std::vector<ipu_package::RegionSlice>{{0, 0x62000, 0, 8}, {1, 0x60000, 8, 12}}));
}

// A kernel spec and shape with the estimate they must give. An expected nullopt means that no
// estimate exists, which is different from an estimate of zero cycles.
struct EstimateCase {
  const char* name;
  TileKernelSpec spec;
  KernelShape shape;
  std::optional<package::profile::WorkEstimate> expected;
};

class WorkEstimates : public testing::TestWithParam<EstimateCase> {};

TEST_P(WorkEstimates, FollowTheKernelModel) {
  ProgramBuilder b;
  const auto item = b.kernel(GetParam().spec, provenance(1), GetParam().shape);
  // The work item holds only an index, so the kernel run itself is fetched from the builder's
  // graph.
  const auto& run = b.graph->kernel_runs[item.get_if<TileWork::Kernel>()->run];
  EXPECT_EQ(package::profile::kernel_work_estimate(run), GetParam().expected);
}

const auto f8 = tensor::Precision::f8f143(-2);
const auto f16 = tensor::Precision::f16();
const auto f32 = tensor::Precision::f32();

// The softmax figures depend on whether the F16 kernel splits its rows.
package::profile::WorkEstimate softmax_estimate() {
  // 2 rows of 48 (32 padded keys + 16): 20 keys are one block of 16 and 4 more.
  const double a = kernel::cost::f16_softmax_split_rows(2, 20, 32) ? 15 : 5;
  return {2 * (a + 29 + 16), 2 * (a + 29 + 16),
          "softmax: arithmetic/conversion issue slots, excluding loads and row addressing"};
}

// The first figure of an estimate counts useful work and the second physical work. The cast shows
// the difference: 2 by 8 elements are two vectors of 8, while 2 by 16 stored ones are four.
// Figures are not rounded, so 89 F32 elements at two per cycle give 44.5. The moments case has a 2
// by 2 output but is charged for its 2 by 10 input, without the padding to 12, giving 45. A
// padding fill has an estimate of zero, while a plain fill has none.
INSTANTIATE_TEST_SUITE_P(
    ProfileInstrumentation, WorkEstimates,
    testing::Values(
        EstimateCase{"GemmFromFlops", TileKernelSpec::Gemm{}, {matrix(4, 8), f32, {matrix(4, 8)}, {{2560, 3840}}},
                     {{20, 30, "AMP FLOPs / IPU21 peak"}}},
        EstimateCase{"Fp8GemmFromFlops", TileKernelSpec::Gemm{.multiply = f8},
                     {matrix(4, 8), f16, {matrix(4, 8)}, {{2560, 2560}}}, {{10, 10, "AMP FLOPs / IPU21 peak"}}},
        EstimateCase{"GemmWithoutFlops", TileKernelSpec::Gemm{}, {}, std::nullopt},
        EstimateCase{"PaddingFill", TileKernelSpec::FillZero{0, 64, true}, {},
                     {{0, 0, "padding initialization: no useful tensor work"}}},
        EstimateCase{"PlainFill", TileKernelSpec::FillZero{0, 64, false}, {}, std::nullopt},
        EstimateCase{"F32Add", TileKernelSpec::Add{}, {{{0, 0, 89, 89}}, f32, {}, {}},
                     {{44.5, 44.5, "vector add issue slots"}}},
        EstimateCase{"F8Add", TileKernelSpec::Add{}, {{{0, 0, 89, 89}}, f8, {}, {}}, std::nullopt},
        EstimateCase{"WideF16LayerNorm", TileKernelSpec::LayerNorm{}, {matrix(2, 96), f16, {matrix(2, 96)}, {}},
                     {{2.375 * 192, 2.375 * 192,
                       "layernorm: FP32 statistics/normalization and affine arithmetic"}}},
        EstimateCase{"MomentsCountTheirInput", TileKernelSpec::AddLayerNormMoments{},
                     {matrix(2, 2), f32, {matrix(2, 10, 12)}, {}},
                     {{2.25 * 20, 2.25 * 20,
                       "layernorm: FP32 sum and centered squares, including vector accumulation"}}},
        EstimateCase{"F16ReductionSum", TileKernelSpec::ReductionSum{5}, {matrix(2, 8), f16, {}, {}},
                     {{16, 16, "vector reduction add issue slots"}}},
        EstimateCase{"Fp16ToFp8Cast", TileKernelSpec::Cast{f16, f8}, {matrix(2, 8, 16), f8, {}, {}},
                     {{2, 4, "one vector conversion / 8 elements"}}},
        EstimateCase{"Fp32ToFp8Cast", TileKernelSpec::Cast{f32, f8}, {matrix(2, 8), f8, {}, {}}, std::nullopt},
        EstimateCase{"F16Softmax", TileKernelSpec::AttentionSoftmax{64, 20, 32}, {matrix(2, 48), f16, {}, {}},
                     softmax_estimate()}),
    [](const auto& info) { return std::string(info.param.name); });

// A missing estimate drops the cycle keys and their basis but not the step, which still counts its
// invocations.
TEST(ProfileInstrumentation, KernelsWithoutAModelGetNoCycleFigures) {
  ProgramBuilder b;
  const auto t = instrument(b, {b.kernel(TileKernelSpec::Cast{f32, f8}, provenance(1), {matrix(2, 8), f8, {}, {}})});
  ASSERT_EQ(t.plan.steps.size(), 1u);
  EXPECT_EQ(metadata(t.plan.steps[0], "invocations"), "1");
  EXPECT_EQ(metadata(t.plan.steps[0], "usefulCycles"), std::nullopt);
  EXPECT_EQ(metadata(t.plan.steps[0], "workEstimateBasis"), std::nullopt);
}

TEST(ProfileInstrumentation, CycleFiguresAreShortestDecimalsWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},   {192.0, "192"}, {44.5, "44.5"}, {0.1, "0.1"}, {1e20, "100000000000000000000"},
      {1.25e-7, "0.000000125"}};
  // Covers both ends where an exponent would be the usual short form, 1e20 and 1.25e-7, and 0.1,
  // which must not show the digits of its inexact binary value.
  for (const auto& [value, text] : cases) EXPECT_EQ(package::profile::format_cycles(value), text) << text;
}

}  // namespace
