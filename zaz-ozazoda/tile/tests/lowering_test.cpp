/*
 * Tests lowering in two stages. make takes the projected program, placement, kernel plan, exchange
 * phases, table base and number of execution tiles, and refuses too few tiles or tables that run
 * past the executable region. lower_tile then turns one tile's schedule into compute, exchange,
 * repeat and checkpoint steps, and faults in a repeat or an outgoing base surface only there. All
 * tests but the kernel operand one start from LoweringFixture and change its placement or phases
 * before make. Scheduled tiles get their own work, while a tile past them keeps just the shared
 * control flow.
 */
#include "zaz-ozazoda/tile/lowering.h"

#include <gtest/gtest.h>

#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"
#include "zaz-ozazoda/tile/tests/phase_fixture.h"

namespace zaz_ozazoda::tile {
namespace {

using namespace place::fixture;
using storage::TileAddress;

// The exchange tables lie in the executable region.
constexpr std::uint32_t kTables = memory::kExecutableRegion.start;
// Exclusive bound, 0x80000 in the messages below: tables may end exactly here.
constexpr std::uint32_t kTablesEnd = memory::kExecutableRegion.end;

// Four scheduled tiles; tile 0 copies, exchanges and repeats over an
// iterated value whose body exchanges again.
struct LoweringFixture {
  // The program gets its own copy of this graph, so a change made after construction does not
  // reach it.
  low::TileGraph graph;
  place::Placement placement;
  // Left default-constructed, since the fixture's schedule contains no kernel call.
  kernel::build::KernelBuildPlan plan;
  // The position in this vector matches the phase id: phase 0 runs outside the repeat, phase 1 in
  // its body.
  std::vector<exchange::PhysicalExchangePhase> phases;
  low::LowProgram program;
  low::BlockValueId argument;

  explicit LoweringFixture(bool nested = false) {
    graph.tile_count = 4;
    const auto placed = [&](std::uint32_t address) {
      const auto id = add_bytes(graph, 64, 0);
      placement.addresses[id] = address;
      return id;
    };
    const auto source = placed(0x60000);
    const auto destination = placed(0x61000);
    const auto m0 = placed(0x62000);
    const auto m1 = placed(0x62040);
    // The argument starts on m0 and its stride is the distance to m1: iteration 0 uses 0x62000 and
    // iteration 1 uses 0x62000 + 0x40 = 0x62040. Blocks, address and stride have to agree for the
    // repeat to walk them with one pointer.
    argument = placed(0x62000);
    placement.strides[argument] = 0x40;
    graph.schedule.operations.push_back(add_copy(graph, contiguous_copy(source, 4, destination, 8, 32)));
    graph.schedule.operations.push_back(low::BlockOperation::exchange(low::ExchangePhaseId(0)));
    auto binding = empty_binding(0);
    // One block for each of the two iterations, in the order they are visited.
    binding.iterated.push_back({{m0, m1}, argument});
    std::vector<low::BlockOperation> body{low::BlockOperation::exchange(low::ExchangePhaseId(1))};
    if (nested) body.push_back(repeat(2, {}, {empty_binding(0)}));
    graph.schedule.operations.push_back(repeat(2, body, {binding}));
    graph.schedule.operations.push_back(low::BlockOperation::checkpoint(1, graph::OperationId(9)));
    std::vector<ipu_exchange::EncodedRow> rows(4, ipu_exchange::EncodedRow::inactive());
    rows[0] = fixture::pointer_row(0x100);
    phases.push_back(fixture::phase(0, rows));
    // Phase 0 carries patch values although it runs outside the repeat. They still take 8 bytes in
    // the table area, but the lowered step must not list them.
    phases[0].row_patches[0] = {{{5, 9}, 0}};
    // The first word is 0x0D000100 here and 0x12340100 in phase 0, so the two rows differ in more
    // than their address.
    rows[0] = fixture::pointer_row(0x100, 0x0D000000);
    phases.push_back(fixture::phase(1, rows));
    phases[1].row_patches[0] = {{{5, 9}, 0}};
    // The base follows the iterated argument at offset 8, so it moves with the repeat's pointer
    // instead of being a fixed address.
    phases[1].outgoing_bases[0] = std::pair(argument, 8u);
    // This must come last, because it copies the graph with the schedule as it stands. Placement
    // and phases are passed to make separately and can still be changed by a test.
    program = low::LowProgram::project(std::make_shared<const low::TileGraph>(graph), true);
  }
};

TEST(TileProgramLowering, ConstructionChecksTilesAndTheTableArea) {
  LoweringFixture f;
  const auto few = TileProgramLowering::make(f.program, f.placement, f.plan, f.phases, kTables, 2, false);
  ASSERT_FALSE(few);
  EXPECT_EQ(few.error().message(), "execution has 2 tiles, fewer than the 4 scheduled tiles");
  // Tile 0 stores two rows of 8 bytes, each with a repeat table of 8.
  const auto exact =
      TileProgramLowering::make(f.program, f.placement, f.plan, f.phases, kTablesEnd - 0x20, 4, false);
  ASSERT_TRUE(exact) << exact.error().message();
  // The sum is 2 * (8 + 8) = 0x20 bytes, so the end falls on the limit itself and is accepted.
  EXPECT_EQ(exact->end(), kTablesEnd);
  // Starting 8 bytes later, at 0x7ffe8, the same 0x20 bytes end at 0x80008.
  const auto beyond =
      TileProgramLowering::make(f.program, f.placement, f.plan, f.phases, kTablesEnd - 0x18, 4, false);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "exchange rows occupy 0x7ffe8..0x80008, beyond executable tile SRAM at 0x80000");
  // An unaligned base starts the tables on the next multiple of 8.
  const auto unaligned =
      TileProgramLowering::make(f.program, f.placement, f.plan, f.phases, kTablesEnd - 0x1c, 4, false);
  // 0x7ffe4 is rounded up to 0x7ffe8 before the rows are placed, which again gives 0x80008. The
  // message still reports the base as it was passed in.
  ASSERT_FALSE(unaligned);
  EXPECT_EQ(unaligned.error().message(),
            "exchange rows occupy 0x7ffe4..0x80008, beyond executable tile SRAM at 0x80000");
  // The lowering was made for 4 execution tiles, so a tile number beyond them is refused on
  // request, with both numbers in the error.
  const auto later = exact->lower_tile(65535);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), TileLoweringError(TileLoweringError::MissingExecutionTiles{65535, 4}));
}

// Output 0 has its own register: a kernel's operands are its inputs and
// its further outputs, never output 0 again (a fill has none at all).
TEST(TileProgramLowering, KernelOperandsLeaveOutputZeroToItsRegister) {
  low::TileGraph graph;
  graph.tile_count = 1;
  place::Placement placement;
  const auto target = add_bytes(graph, 64, 0);
  placement.addresses[target] = 0x60000;
  graph.schedule.operations.push_back(
      add_kernel(graph, kernel::TileKernelSpec::FillZero{0, 64, false}, {}, {whole(graph, target)}));
  const auto program = low::LowProgram::project(std::make_shared<const low::TileGraph>(graph), true);
  const kernel::build::KernelBuildPlan plan;
  // No exchange is scheduled, so the table area stays empty.
  const std::vector<exchange::PhysicalExchangePhase> phases;
  const auto lowering = TileProgramLowering::make(program, placement, plan, phases, kTables, 1, false);
  ASSERT_TRUE(lowering) << lowering.error().message();
  const auto lowered = lowering->lower_tile(0);
  ASSERT_TRUE(lowered) << lowered.error().message();
  ASSERT_EQ(lowered->steps.size(), 1u);
  const auto* fill = lowered->steps[0].get_if<TileStep::Compute>();
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->symbol, "fill_zero_u64");
  // The target must appear as the output alone; listing it here as well would hand the kernel the
  // same address twice.
  EXPECT_TRUE(fill->inputs.empty());
  EXPECT_EQ(fill->output, TileAddress::absolute(0x60000));
  EXPECT_EQ(fill->immediates.size(), 2u);
}

TEST(TileProgramLowering, StepsOfAScheduledTile) {
  LoweringFixture f;
  const auto lowering = TileProgramLowering::make(f.program, f.placement, f.plan, f.phases, kTables, 6, false);
  ASSERT_TRUE(lowering) << lowering.error().message();
  const auto program = lowering->lower_tile(0);
  ASSERT_TRUE(program) << program.error().message();
  const auto& steps = program->steps;
  ASSERT_EQ(steps.size(), 4u);

  const auto* copy = steps[0].get_if<TileStep::Compute>();
  ASSERT_NE(copy, nullptr);
  // Expected values come from the fixture's own graph, whose copy run 0 is the one scheduled
  // first.
  const low::CopyRun& run = f.graph.local_copies.at(0);
  EXPECT_EQ(copy->symbol, low::routine_symbol(run.routine));
  // Byte offsets are folded into the addresses: 0x60000 + 4 for the source and 0x61000 + 8 for the
  // destination.
  EXPECT_EQ(copy->inputs, std::vector{TileAddress::absolute(0x60004)});
  EXPECT_EQ(copy->output, TileAddress::absolute(0x61008));
  EXPECT_EQ(copy->immediates, run.call().arguments);

  const auto* outside = steps[1].get_if<TileStep::Exchange>();
  ASSERT_NE(outside, nullptr);
  // There is no iteration to select a value by, so the patches of phase 0 are dropped.
  EXPECT_TRUE(outside->patches.empty());
  // Phase 0's row is the first thing stored, hence exactly at the aligned base.
  EXPECT_EQ(outside->address, kTables);
  EXPECT_TRUE(outside->active);
  const auto* repeat = steps[2].get_if<TileStep::Repeat>();
  ASSERT_NE(repeat, nullptr);
  EXPECT_EQ(repeat->count, 2u);
  // One pointer for the one iterated input: its first address and the bytes it advances per
  // iteration.
  EXPECT_EQ(repeat->pointers, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x62000, 0x40}}));
  ASSERT_EQ(repeat->body.size(), 1u);
  const auto* inside = repeat->body[0].get_if<TileStep::Exchange>();
  ASSERT_NE(inside, nullptr);
  ASSERT_EQ(inside->patches.size(), 1u);
  // Pointer 0 of the enclosing repeat plus 8 bytes, not an absolute address, because the argument
  // lies elsewhere in each iteration.
  EXPECT_EQ(inside->outgoing_base, TileAddress::relative(0, 8));
  EXPECT_EQ(steps[3], (TileStep{TileStep::Checkpoint{9, 1}}));
}

TEST(TileProgramLowering, FixedOutgoingBaseStridelessBindingAndNestedRepeatsFail) {
  LoweringFixture f;
  // Outside the repeat the base does not move: there is no pointer to give it.
  f.phases[0].outgoing_bases[0] = std::pair(f.argument, 0u);
  // Construction accepts this input; the error appears only when tile 0's steps are resolved.
  const auto lowering = TileProgramLowering::make(f.program, f.placement, f.plan, f.phases, kTables, 4, false);
  ASSERT_TRUE(lowering);
  EXPECT_EQ(lowering->lower_tile(0).error().message(), "repeat iterated input has no placed first block");

  LoweringFixture nested(true);
  const auto inner = TileProgramLowering::make(nested.program, nested.placement, nested.plan, nested.phases, kTables,
                                               4, false);
  ASSERT_TRUE(inner);
  const auto failed = inner->lower_tile(0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "nested finalized repeats are not yet supported");

  LoweringFixture strideless;
  // The argument still has its address 0x62000, but without a stride nothing says how far to
  // advance, so the binding fails with the same message as above.
  strideless.placement.strides.clear();
  const auto missing = TileProgramLowering::make(strideless.program, strideless.placement, strideless.plan,
                                                 strideless.phases, kTables, 4, false);
  EXPECT_EQ(missing->lower_tile(0).error().message(), "repeat iterated input has no placed first block");
}

TEST(TileProgramLowering, ExtraTilesFollowTileZeroOnTheInactiveRow) {
  LoweringFixture f;
  // Six execution tiles against four scheduled ones make tiles 4 and 5 the extra ones.
  const auto lowering = TileProgramLowering::make(f.program, f.placement, f.plan, f.phases, kTables, 6, false);
  ASSERT_TRUE(lowering);
  const auto extra = lowering->lower_tile(5);
  ASSERT_TRUE(extra) << extra.error().message();
  // Tile 0 has four steps; the copy is its own work and is missing here, while the exchange,
  // repeat and checkpoint remain.
  ASSERT_EQ(extra->steps.size(), 3u);
  // Checks the exchange outside the repeat and the one in its body, as both must fall back to the
  // end word alone.
  for (const TileStep* step : {&extra->steps[0], &extra->steps[1].get_if<TileStep::Repeat>()->body.at(0)}) {
    const auto* e = step->get_if<TileStep::Exchange>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->words, std::vector<std::uint32_t>{fixture::kEnd});
    EXPECT_FALSE(e->active);
    EXPECT_TRUE(e->patches.empty());
  }
  // The count must equal tile 0's so that this tile passes through as many exchanges; it has no
  // data to walk, so no pointers.
  EXPECT_EQ(extra->steps[1].get_if<TileStep::Repeat>()->count, 2u);
  EXPECT_TRUE(extra->steps[1].get_if<TileStep::Repeat>()->pointers.empty());
  EXPECT_EQ(extra->steps[2], (TileStep{TileStep::Checkpoint{9, 1}}));
}

}  // namespace
}  // namespace zaz_ozazoda::tile
