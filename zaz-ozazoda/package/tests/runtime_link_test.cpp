// The runtime's symbols, its link configuration and the runtime routines a
// program keeps, and the reservations around the runtime's memory.
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipu-elf/toolchain.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/tests/static_runtime_fixture.h"
#include "zaz-ozazoda/kernel/build_plan.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/package/runtime_link.h"

namespace zaz_ozazoda::package {
namespace {

using memory::AddressRange;
using memory::TileMemoryMap;

// Host staging lies in the host exchange aperture.
constexpr std::uint32_t kStaging = memory::kHostExchangeAperture.start;

// Both per-tile values grow by eight bytes a tile: the sync context is tile * 8 and the seed lies
// eight bytes after it. Tile 1471 gives 11768 and 11776. The last case, 0x1ffffffe, is the highest
// index whose seed still fits in 32 bits, at 0xfffffff8.
TEST(RuntimeSymbols, FollowTheLogicalTile) {
  struct Case {
    std::uint32_t tile;
    std::uint32_t sync_context;
    std::uint32_t seed;
  };
  for (const Case c : {Case{0, 0, 8}, Case{1, 8, 16}, Case{1471, 11768, 11776}, Case{0x1ffffffe, 0xfffffff0, 0xfffffff8}}) {
    // The program address and the staging address must come back unchanged, so distinct values are
    // passed to show that they are not swapped.
    const auto symbols = runtime_symbols(c.tile, 0x61000, kStaging + 0x10);
    ASSERT_TRUE(symbols) << c.tile;
    EXPECT_EQ(*symbols, (RuntimeSymbols{{"tavrin_static_worker_sync_context", c.sync_context},
                                        {"tavrin_static_worker_stack_base", memory::kWorkerStackBase},
                                        {"tavrin_static_prng_seed", c.seed},
                                        {"tavrin_static_program", 0x61000},
                                        {"tavrin_static_completion", memory::kCompletionWord},
                                        {"tavrin_static_host_staging", kStaging + 0x10}}))
        << c.tile;
  }
}

// Two separate checks with separate messages. For 0x1fffffff the context is 0xfffffff8, which
// fits, but adding eight for the seed reaches 2^32. From 0x20000000 on, tile * 8 itself no longer
// fits, so the index is refused before a seed is considered.
TEST(RuntimeSymbols, RefuseIndicesWhoseSeedWouldWrap) {
  const auto seed = runtime_symbols(0x1fffffff, 0x61000, kStaging);
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().message(), "invalid package build: PRNG seed overflow");
  for (std::uint32_t tile : {0x20000000u, 0xffffffffu}) {
    const auto index = runtime_symbols(tile, 0x61000, kStaging);
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().message(), "invalid package build: tile index overflow");
  }
}

// The first job exports two symbols and the second one, so a test can see both the order of the
// jobs and the order inside a job.
kernel::build::KernelBuildPlan two_jobs() {
  kernel::build::KernelBuildPlan plan;
  plan.compilations.push_back({"gemm", "gemm.S", {}, {"gemm_a", "gemm_b"}});
  plan.compilations.push_back({"gelu", "gelu.S", {}, {"gelu_f16"}});
  return plan;
}

TEST(RuntimeLink, OptionsKeepTheCallersNamesThenThePlansInOrder) {
  const auto symbols = *runtime_symbols(3, 0x61000, kStaging);
  // Deliberately not in alphabetical order, so a sort in the options would show up in the expected
  // list below.
  const std::vector<std::string> retained = {"fill_zero_u64", "copy_u64"};
  const auto options = runtime_link_options(symbols, two_jobs(), retained);
  EXPECT_EQ(options.entry, "tavrin_static_start");
  EXPECT_EQ(options.relocation_base, memory::kTileMemoryStart);
  // The linker may place code in these two ranges only, the first link region being offered before
  // the executable region.
  EXPECT_EQ(options.regions, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{memory::kFirstLinkRegion.start, memory::kFirstLinkRegion.end},
                                                                                   {memory::kExecutableRegion.start, memory::kExecutableRegion.end}}));
  EXPECT_EQ(options.retained_symbols,
            (std::vector<std::string>{"fill_zero_u64", "copy_u64", "gemm_a", "gemm_b", "gelu_f16"}));
  // The per-tile values reach the linker as absolute symbols, which is why one set of objects can
  // serve different tiles.
  EXPECT_EQ(options.absolute_symbols, symbols);
}

// Gives the shared fixture a suite name of its own here; the compiled object is inherited as
// objects_.
class RuntimeObject : public fixture::StaticRuntimeObject {};

// Links the same objects twice with different tiles and addresses. Tile 0 has seed 0 * 8 + 8 = 8
// and tile 5 has 5 * 8 + 8 = 48, so a value carried over from the first link would be caught in
// the second.
TEST_F(RuntimeObject, EachTileIsLinkedWithItsOwnSymbols) {
  const kernel::build::KernelBuildPlan plan;
  const std::vector<std::string> retained = {"copy_u64", "fill_zero_u64"};
  const auto first = link_runtime(objects_, *runtime_symbols(0, 0x61000, kStaging), plan, retained);
  const auto second = link_runtime(objects_, *runtime_symbols(5, 0x62000, kStaging + 0x20), plan, retained);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->symbols.at("tavrin_static_prng_seed"), 8u);
  EXPECT_EQ(second->symbols.at("tavrin_static_prng_seed"), 48u);
  EXPECT_EQ(second->symbols.at("tavrin_static_program"), 0x62000u);
  EXPECT_EQ(first->entry, first->symbols.at("tavrin_static_start"));
  // Nothing in the empty plan names this routine; it is asked for through the caller's retained
  // list.
  EXPECT_TRUE(first->symbols.contains("copy_u64"));
  // A segment has to fit wholly inside one region. One that starts in the first region and ends in
  // the second fails both tests, since the start and the end are compared against the same region.
  for (const auto& segment : first->segments) {
    const bool first_region = segment.address >= memory::kFirstLinkRegion.start && segment.end <= memory::kFirstLinkRegion.end;
    const bool second_region = segment.address >= memory::kExecutableRegion.start && segment.end <= memory::kExecutableRegion.end;
    EXPECT_TRUE(first_region || second_region) << fmt::format("0x{:x}..0x{:x}", segment.address, segment.end);
  }
}

// Retaining a symbol that no object defines makes the link itself fail. The error must keep its
// Elf kind and still name the symbol, so that a caller can tell which routine was asked for in
// vain.
TEST_F(RuntimeObject, LinkerFailuresAreElfErrors) {
  const std::vector<std::string> retained = {"no_such_routine"};
  const auto linked = link_runtime(objects_, *runtime_symbols(0, 0x61000, kStaging), {}, retained);
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().is<PackageBuildError::Elf>()) << linked.error().message();
  EXPECT_NE(linked.error().message().find("no_such_routine"), std::string::npos) << linked.error().message();
}

// A program whose only tile copies with two routines, fills, runs a GEMM and
// repeats a body that copies and fills again, inside a nested repeat.
struct RoutineProgram {
  low::LowProgram program;

  RoutineProgram() {
    auto graph = std::make_shared<low::TileGraph>();
    // The position in this list is the LocalCopyId used below: 0 and 2 are both CopyU64, 1 is
    // StaticCopyU16 and 3 is CopyStridedU32. The repeated routine is there to show that its name
    // is collected once.
    for (auto routine : {low::CopyRoutine::CopyU64, low::CopyRoutine::StaticCopyU16, low::CopyRoutine::CopyU64,
                         low::CopyRoutine::CopyStridedU32}) {
      low::CopyRun run;
      run.routine = routine;
      graph->local_copies.push_back(run);
    }
    // Wraps a spec in the shared metadata a kernel run carries; the other metadata fields stay
    // empty because these tests need only the spec.
    auto run_of = [](kernel::TileKernelSpec spec) {
      kernel::KernelRun run;
      run.metadata = std::make_shared<kernel::KernelRunMetadata>(kernel::KernelRunMetadata{{}, spec, {}});
      return run;
    };
    // Kernel indices follow this order: 0 and 2 are zero fills, 1 is the GEMM.
    graph->kernel_runs = {run_of(kernel::TileKernelSpec::FillZero{0, 64, false}),
                          run_of(kernel::TileKernelSpec::Gemm{}), run_of(kernel::TileKernelSpec::FillZero{})};
    using W = low::TileWork;
    auto copy = [](std::uint32_t c) { return W{W::LocalCopy{low::LocalCopyId(c)}}; };
    auto kernel = [](std::uint32_t k) { return W{W::Kernel{k}}; };
    // Run 0 is nested in run 1.
    program.repeat_runs.push_back({{}, {{copy(3), kernel(2)}, 0}, {}, 2});
    // Reaches run 0 by its index in repeat_runs, so the order of these two calls matters: swapping
    // them would make this run refer to itself.
    program.repeat_runs.push_back({{}, {{copy(2), W{W::Repeat{0}}, kernel(0)}, 0}, {}, 4});
    // The tile names repeat run 1 only. Copy 3 and kernel 2 can therefore be found only by going
    // through run 1 into run 0, and both zero fills are out of reach without entering a repeat.
    program.tiles.push_back({{W{W::Exchange{low::ExchangePhaseId(0)}}, copy(0), kernel(1), copy(1),
                              W{W::Checkpoint{0, graph::OperationId(1)}}, W{W::Repeat{1}}},
                             0});
    program.graph = std::move(graph);
  }
};

// The set starts with copy_u64, which the program also uses, so collecting must add to the names
// already there and tolerate duplicates. The GEMM leaves no name behind, nor do the exchange and
// the checkpoint.
TEST(RuntimeRetainedSymbols, CollectsEveryRoutineOnceThroughRepeatBodies) {
  const RoutineProgram fixture;
  std::set<std::string> names = {"copy_u64"};
  runtime_retained_symbols::collect(fixture.program, fixture.program.tiles[0].work, names);
  EXPECT_EQ(names, (std::set<std::string>{"copy_strided_u32", "copy_u64", "fill_zero_u64", "static_copy_u16"}));

  std::set<std::string> none;
  // Kernel 1 is the GEMM, so neither of these items may contribute a name.
  const std::vector<low::TileWork> exchanges = {low::TileWork{low::TileWork::Exchange{low::ExchangePhaseId(0)}},
                                                low::TileWork{low::TileWork::Kernel{1}}};
  runtime_retained_symbols::collect(fixture.program, exchanges, none);
  EXPECT_TRUE(none.empty());
}

// The fixture has two repeat runs, 0 and 1, so index 7 has no entry. Such a program is a broken
// invariant and stops the process with a message instead of returning an error.
TEST(RuntimeRetainedSymbolsDeathTest, AWorkItemOutsideItsTableStops) {
  const RoutineProgram fixture;
  std::set<std::string> names;
  const std::vector<low::TileWork> missing = {low::TileWork{low::TileWork::Repeat{7}}};
  EXPECT_DEATH(runtime_retained_symbols::collect(fixture.program, missing, names), "repeat run index out of bounds");
}

TEST(RuntimeMemory, FixedReservationsLeaveTheRestFreeAndAreTakenOnce) {
  TileMemoryMap map;
  ASSERT_TRUE(reserve_fixed_runtime_memory(map));
  // The free list has one range below the aperture and one from the program data upwards. No free
  // gap is left between the two reservations.
  EXPECT_EQ(map.free(), (std::vector<AddressRange>{{memory::kTileMemoryStart, memory::kHostExchangeAperture.start}, {memory::kProgramData.start, memory::kTileMemoryEnd}}));
  ASSERT_EQ(map.regions().size(), 2u);
  EXPECT_EQ(map.regions()[0].label, "host exchange aperture");
  EXPECT_EQ(map.regions()[1].label, "runtime state");

  // The second call already fails on the aperture, the first of the two reservations, and the map
  // keeps the two regions it had.
  const auto again = reserve_fixed_runtime_memory(map);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is<PackageBuildError::Invalid>());
  EXPECT_EQ(again.error().message(),
            "invalid package build: tile-memory region host exchange aperture at 0x50000..0x58000 overlaps another "
            "allocation");
  EXPECT_EQ(map.regions().size(), 2u);  // the runtime state is not tried again
}

// Protection widens a range to whole 0x4000-byte elements, clips it to the window that starts at
// the executable region, and takes only what is still free. For example, an end of 0x61001 is
// rounded up to 0x64000, and the part below the window is dropped. An empty range protects
// nothing.
TEST(RuntimeMemory, ExecutableElementsAreProtectedWhole) {
  struct Case {
    const char* what;
    std::vector<AddressRange> taken;  // before protection
    std::vector<AddressRange> executable;
    std::vector<AddressRange> protected_ranges;
  };
  constexpr std::uint32_t x = memory::kExecutableRegion.start;
  constexpr std::uint32_t link = memory::kFirstLinkRegion.start;
  const std::vector<Case> cases = {
      {"one range", {}, {{x + 0x100, 0x61001}}, {{x, 0x64000}}},
      {"around code already reserved",
       {{x + 0x100, 0x61001}},
       {{x + 0x100, 0x61001}},
       {{x, x + 0x100}, {0x61001, 0x64000}}},
      {"starting below the window", {}, {{link, x + 0x10}}, {{x, 0x60000}}},
      {"wholly below the window", {}, {{link, 0x4d000}}, {}},
      {"empty", {}, {{0x60000, 0x60000}}, {}},
      {"two ranges in one element", {}, {{0x60000, 0x60010}, {0x60100, 0x60200}}, {{0x60000, 0x64000}}},
  };
  for (const Case& c : cases) {
    TileMemoryMap map;
    // Stands for code that was linked before protection; its label differs, so the loop below does
    // not count it as protected.
    for (const auto& range : c.taken) ASSERT_TRUE(map.reserve("code", range.start, range.end)) << c.what;
    ASSERT_TRUE(protect_executable_elements(map, c.executable)) << c.what;
    std::vector<AddressRange> protected_ranges;
    for (const auto& region : map.regions()) {
      // Several regions may carry this label: reserved code in the middle of an element leaves one
      // protected piece on either side of it.
      if (region.label == "executable memory elements") protected_ranges.push_back({region.start, region.end});
    }
    EXPECT_EQ(protected_ranges, c.protected_ranges) << c.what;
  }
}

TEST(RuntimeMemory, LinkedSegmentsAreReservedUntilTheFirstFailure) {
  TileMemoryMap map;
  // The third segment starts at 0x5c800, inside the second, which ends at 0x5d000. The fourth
  // overlaps no other segment, so its absence from the map shows that reserving stops at the
  // failure.
  const std::vector<ipu_elf::LinkedSegment> segments = {{memory::kFirstLinkRegion.start, 0x4c100, 0},
                                                        {memory::kExecutableRegion.start, 0x5d000, 0xe8},
                                                        {0x5c800, 0x5e000, 0x10e8}, {0x5e000, 0x5f000, 0x28e8}};
  const auto reserved = reserve_linked_image(map, segments, "linked runtime");
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().message(),
            "invalid package build: tile-memory region linked runtime at 0x5c800..0x5e000 overlaps another allocation");
  // The segments before the failing one stay reserved: there is no rollback, so a map is only
  // partly filled after an error.
  ASSERT_EQ(map.regions().size(), 2u);
  EXPECT_EQ(map.regions()[1].reserved, (AddressRange{memory::kExecutableRegion.start, 0x5d000}));
}

}  // namespace
}  // namespace zaz_ozazoda::package
