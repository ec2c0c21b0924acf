// Support sizing and package emission: what the linked runtime keeps, the
// support regions and their sizes, and the package built at the final
// addresses, checked against what sizing reserved.
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/emit_package.h"

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipu-elf/toolchain.h"
#include "support/log.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/package/package_support.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"
#include "zaz-ozazoda/tile/tests/phase_fixture.h"

namespace zaz_ozazoda::package {
namespace {

using namespace place::fixture;
using memory::AddressRange;
using Objects = std::vector<std::vector<std::uint8_t>>;

TEST(RepeatPatchBytes, OnlyArithmeticSeriesOfThreeOrMoreAreElided) {
  // The two expected numbers are the bytes of all patch values, at 4 per value, and the part of
  // them that arithmetic series make up. {7, 7, 7} is a series of step 0, and {0xFFFFFFFF, 0, 1}
  // one of step 1 that wraps around 32 bits. {1, 2} is too short and {1, 2, 4} has no constant
  // step, so nothing of them is elided.
  struct Case {
    std::vector<std::uint32_t> values;
    RepeatPatchBytes bytes;
  };
  const std::vector<Case> cases = {
      {{7, 7, 7}, {12, 12}},
      {{0xFFFFFFFF, 0, 1}, {12, 12}},
      {{1, 2}, {8, 0}},
      {{1, 2, 4}, {12, 0}},
  };
  for (const auto& c : cases) {
    auto phase = tile::fixture::phase(0, std::vector(2, ipu_exchange::EncodedRow::inactive()));
    // The patches sit on tile 1 and tile 0 has none, so the result must come from looking at every
    // tile.
    phase.row_patches[1] = {{c.values, 0}};
    EXPECT_EQ(repeat_patch_bytes(std::vector{phase}, 2), c.bytes) << support::debug(c.values);
  }
  // The largest tile wins, and tiles sum their own patches.
  auto phase = tile::fixture::phase(0, std::vector(2, ipu_exchange::EncodedRow::inactive()));
  phase.row_patches[0] = {{{1, 2}, 0}, {{3, 3, 3}, 1}};
  phase.row_patches[1] = {{{5, 6, 7, 8}, 0}};
  // Tile 0 holds 2 + 3 values, 20 bytes, of which the three 3s give 12 elided. Tile 1 holds 4
  // values, 16 bytes, all elided. The two maxima are taken separately, so 20 comes from tile 0 and
  // 16 from tile 1.
  EXPECT_EQ(repeat_patch_bytes(std::vector{phase}, 2), (RepeatPatchBytes{20, 16}));
  EXPECT_EQ(repeat_patch_bytes({}, 0), (RepeatPatchBytes{0, 0}));
}

TEST(D600LogicalTiles, InvertTheDeviceOrder) {
  const auto logical = d600_logical_tiles();
  ASSERT_EQ(logical.size(), 1472u);
  // Each pair is a logical tile and the physical tile it lies on. The table is indexed by physical
  // tile, so logical[64] must be 2.
  const std::vector<std::pair<std::uint16_t, std::uint16_t>> placed = {{0, 0}, {1, 2}, {2, 64}, {3, 66}, {46, 1409}};
  for (const auto& [l, p] : placed) EXPECT_EQ(logical[p], l) << p;
}

// A program of two tiles whose tile 0 holds one yielded 64-byte value;
// optionally it exchanges, and optionally inside a repeat.
struct ProgramFixture {
  low::TileGraph graph;
  place::Placement placement;
  std::vector<exchange::PhysicalExchangePhase> phases;
  low::LowProgram program;

  explicit ProgramFixture(bool output = true, bool exchange = false, bool repeats = false) {
    graph.tile_count = 2;
    const auto value = add_bytes(graph, 64, 0);
    placement.addresses[value] = 0x60000;
    const auto scratch = add_bytes(graph, 64, 1);
    // The same address as the first value is no clash, because this block lies on the other tile.
    placement.addresses[scratch] = 0x60000;
    // The copy stays inside one block, between its two 32-byte halves, so tile 0 has local work
    // even when nothing is exchanged.
    graph.schedule.operations.push_back(add_copy(graph, contiguous_copy(value, 0, value, 32, 32)));
    if (output) {
      // The view added first becomes index 0 of value_views, which is the mid-level value the
      // yield names.
      graph.value_views.push_back({low::ShardView{value, graph.values[value.value].extents}});
      graph.yields.push_back(mid::MidValueId(0));
    }
    // The repeat is an entry of its own in the schedule and comes before the exchange when both
    // are asked for.
    if (repeats) graph.schedule.operations.push_back(repeat(2, {}, {empty_binding(0)}));
    if (exchange) {
      graph.exchange_phases.emplace_back();
      graph.schedule.operations.push_back(low::BlockOperation::exchange(low::ExchangePhaseId(0)));
      std::vector<ipu_exchange::EncodedRow> rows(2, ipu_exchange::EncodedRow::inactive());
      // Only tile 0 gets an active row; tile 1 keeps an inactive one.
      rows[0] = tile::fixture::pointer_row(0x100);
      phases.push_back(tile::fixture::phase(0, rows));
    }
    // One entry per tile of the graph, each leaving 64 KiB spare for what is allocated later.
    placement.spare_ranges.assign(2, {AddressRange{0x70000, 0x80000}});
    // The program gets its own copy of the graph, so a later change to the graph member does not
    // reach it. A test that needs another graph has to give the program a new one.
    program = low::LowProgram::project(std::make_shared<const low::TileGraph>(graph), false);
  }
};

TEST(SupportRetainedSymbols, FollowWhatTheProgramNeeds) {
  // The flags build the fixture and the expected list is compared in order. A repeat without
  // phases adds no symbol over the bare program; the repeat patch routines show up only in the
  // case that has phases as well.
  struct Case {
    const char* name;
    bool output, exchange, repeats, profiling;
    std::vector<std::string> expected;
  };
  const std::string copy = "static_copy_u32";
  const std::vector<Case> cases = {
      {"bare", false, false, false, false, {"tavrin_static_complete", copy}},
      {"repeats without phases", false, false, true, false, {"tavrin_static_complete", copy}},
      {"phases",
       false,
       true,
       false,
       false,
       {"tavrin_static_complete", "tavrin_static_worker_barrier", "tavrin_static_patch_row", copy}},
      {"everything",
       true,
       true,
       true,
       true,
       {"tavrin_static_complete", "tavrin_static_worker_barrier", "tavrin_static_patch_row",
        "static_patch_repeat_tables", "static_patch_repeat_arithmetic", "tavrin_static_sample_cycle",
        "tavrin_static_host_run", "tavrin_static_repeat_call", copy}},
  };
  for (const auto& c : cases) {
    ProgramFixture f(c.output, c.exchange, c.repeats);
    auto names = support_retained_symbols(f.program, c.profiling);
    // The copy routine depends on the copy's shape; it always comes last.
    ASSERT_FALSE(names.empty()) << c.name;
    EXPECT_TRUE(names.back().starts_with("static_copy") || names.back().starts_with("copy")) << c.name;
    // The name is overwritten with a fixed one after its prefix was checked, so the whole list can
    // be compared exactly without depending on which copy routine was picked.
    names.back() = copy;
    EXPECT_EQ(names, c.expected) << c.name;
  }
}

TEST(AssembleApplication, CompletionLastOneEntryAndDebugMapsInOrder) {
  constexpr std::uint32_t link = memory::kFirstLinkRegion.start;
  constexpr std::uint32_t code = memory::kExecutableRegion.start;
  ipu_elf::LinkedImage linked;
  linked.segments = {{link, link + 0x8, 0}, {code, code + 0x10, 8}};
  // The symbols are listed out of order on purpose. "outside" lies in neither segment, and "end"
  // sits on the exclusive end of the code segment, so both must be dropped.
  linked.symbols = {{"b", code + 0x4}, {"a", link}, {"outside", 0x60000}, {"end", code + 0x10}};
  host::HostPackagePlan plan;
  plan.tile_segments.resize(3);
  // The index is the physical tile. Of the three segments only the first becomes a debug region:
  // the second has no bytes, and the third carries 3 where the first has 5.
  plan.tile_segments[2] = {{0x5d000, 16, 5, {}}, {0x5e000, 0, 5, {}}, {0x60000, 8, 3, {}}};
  plan.exchange.calls = {{.name = "run"}};
  std::vector<ipu_package::TileImage> images(3);
  // The images arrive as 2, 0, 1 and must leave sorted by physical tile.
  images[0].physical_tile = 2;
  images[1].physical_tile = 0;
  images[2].physical_tile = 1;
  const auto app = assemble_application(images, {{"output.0", "f16", {2}, {}}}, linked, plan);
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_EQ(app->tiles[0].physical_tile, 0u);
  EXPECT_EQ(app->tiles[2].physical_tile, 2u);
  ASSERT_EQ(app->outputs.size(), 2u);
  // The completion word is appended after the caller's outputs: one u32 of 4 bytes on tile 0, at
  // the start of the runtime state.
  EXPECT_EQ(app->outputs[1],
            (ipu_package::Binding{"completion", "u32", {1}, {{0, memory::kRuntimeState.start, 0, 4}}}));
  EXPECT_EQ(app->entry_points, (std::vector<ipu_package::EntryPoint>{{"run", 0, 0}}));
  EXPECT_EQ(app->debug_symbols, (std::vector<ipu_package::DebugSymbol>{{"a", link}, {"b", code + 0x4}}));

  tile::emit::GeneratedProgram generated;
  generated.code = {1, 2, 3, 4};
  // The first row has no words, so it must leave no region; the second has two words, which gives
  // 8 bytes. The code is counted in bytes, so its region is 4 long.
  generated.rows = {{{}, 0x61000}, {{1, 2}, 0x62000}};
  auto with_code = *app;
  ASSERT_TRUE(add_generated_debug_map(with_code, 7, 0x5f000, generated));
  // A tile with neither code nor rows succeeds and adds nothing, so tile 8 is absent from the
  // regions below.
  ASSERT_TRUE(add_generated_debug_map(with_code, 8, 0x5f000, {}));
  EXPECT_EQ(with_code.debug_regions, (std::vector<ipu_package::DebugRegion>{
                                         {"linked executable", ipu_package::kEveryTile, link, 8},
                                         {"linked executable", ipu_package::kEveryTile, code, 16},
                                         {"host exchange program", 2, 0x5d000, 16},
                                         {"generated tile program", 7, 0x5f000, 4},
                                         {"exchange row", 7, 0x62000, 8},
                                     }));
}

// The stand-in runtime compiled once for the whole suite.
class Emission : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process ID in the path keeps test processes that run at the same time from sharing this
    // directory, which matters because the teardown deletes it whole.
    cache_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                       fmt::format("emit-package-{}", ::getpid()));
    ::setenv("IPU_KERNEL_CACHE", cache_->c_str(), 1);
    const auto tools = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
    auto artifact = tools.compile(std::filesystem::path(KORVEL_STAND_IN_DEVICE_DIR) / "static_runtime.S",
                                  "static_runtime", {});
    ASSERT_TRUE(artifact) << artifact.error().message();
    auto bytes = artifact->object_bytes();
    ASSERT_TRUE(bytes) << bytes.error().message();
    objects_ = new Objects{std::move(*bytes)};
  }
  static void TearDownTestSuite() {
    ::unsetenv("IPU_KERNEL_CACHE");
    std::filesystem::remove_all(*cache_);
    delete cache_;
    delete objects_;
  }

  // Sizes the fixture with the current config_, so a test has to change config_ before it calls
  // this. The empty braces stand for the kernel plan.
  std::expected<PackageSupport, PackageBuildError> size(const ProgramFixture& f, std::uint32_t invocations = 1) {
    return size_support(f.program, f.placement, f.phases, config_, *objects_, {}, invocations);
  }

  // Static because the suite setup runs without a fixture object; the raw pointers are owned by
  // the suite and freed in its teardown.
  static std::filesystem::path* cache_;
  static Objects* objects_;
  // GoogleTest builds a new fixture object for each test, so a changed budget or profiling flag
  // does not carry over.
  compile::config::PipelineConfig config_;
};
std::filesystem::path* Emission::cache_ = nullptr;
Objects* Emission::objects_ = nullptr;

TEST_F(Emission, SizingWithoutPhasesOrHostData) {
  support::log::Capture capture;
  ProgramFixture f(false, false);
  const auto support = size(f);
  ASSERT_TRUE(support) << support.error().message();
  // Without phases no table is allocated, yet the address still has a defined value, the start of
  // the program data.
  EXPECT_EQ(support->exchange_table_address, memory::kProgramData.start);
  EXPECT_FALSE(support->exchange_table_allocation);
  EXPECT_FALSE(support->host_data_allocation);
  EXPECT_EQ(support->host_code_bytes, 0u);
  EXPECT_TRUE(support->profile_requests.empty());
  ASSERT_FALSE(support->available_ranges.empty());
  EXPECT_EQ(support->available_ranges.front(), memory::kHostExchangeAperture);
  for (const auto& region : support->memory_map.regions()) EXPECT_NE(region.label, "host programs");
  // The host programs would start at the first free word of the code window.
  const auto linked_end = std::ranges::max(support->linked_image.segments, {}, &ipu_elf::LinkedSegment::end).end;
  // Adding 3 and clearing the low two bits rounds up to a word: an end of 0x101 becomes 0x104, and
  // 0x104 stays. The maximum with the region start covers linked segments that all end below the
  // code window.
  EXPECT_EQ(support->host_code_base, (std::max(linked_end, memory::kExecutableRegion.start) + 3) & ~3u);
  EXPECT_GT(support->generated_code_bytes, 0u);
  EXPECT_EQ(support->logical_tiles.size(), 1472u);

  const auto patches = capture.find("exchange table and repeat patch storage");
  // Each message must appear exactly once, and its fields must agree with the returned support, so
  // the log can be relied on when sizing is studied.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].field("exchange_table_bytes"), "0");
  EXPECT_EQ(patches[0].field("maximum_uncompressed_repeat_patch_bytes"), "0");
  EXPECT_EQ(patches[0].field("maximum_elided_arithmetic_patch_bytes"), "0");
  const auto placing = capture.find("placing generated tile programs");
  ASSERT_EQ(placing.size(), 1u);
  EXPECT_EQ(placing[0].field("generated_code_bytes"), std::to_string(support->generated_code_bytes));
  EXPECT_TRUE(placing[0].field("executable_ranges"));
  const auto allocated = capture.find("allocated package support memory");
  ASSERT_EQ(allocated.size(), 1u);
  EXPECT_EQ(allocated[0].field("code_address"), std::to_string(support->code_address));
  EXPECT_EQ(allocated[0].field("profile_bytes"), "0");
  EXPECT_TRUE(allocated[0].field("available_ranges"));
}

TEST_F(Emission, SizingFailuresComeBackAsTheirCases) {
  ProgramFixture f(true, true);
  // Every tile's emission fails; one error comes back once the pool is done.
  const auto never = size(f, 0);
  // An invocation count of zero reaches the code emitter as an error of its own, and sizing passes
  // it on as a Codegen case.
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is<PackageBuildError::Codegen>()) << never.error().message();
  EXPECT_NE(never.error().message().find("invocation count must be nonzero"), std::string::npos);

  // The program's graph is const and shared, so an altered copy is put into a second program and
  // the fixture keeps its own.
  auto graph = *f.program.graph;
  graph.tile_count = 0;
  auto empty = f.program;
  empty.graph = std::make_shared<const low::TileGraph>(graph);
  const auto none = size_support(empty, f.placement, f.phases, config_, *objects_, {}, 1);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is<PackageBuildError::Topology>()) << none.error().message();
}

TEST_F(Emission, TheExchangeTableBudgetHoldsAtEquality) {
  ProgramFixture f(true, true);
  // Asking the same size function for the byte count keeps the test free of a fixed number. 1472
  // is the device's tile count and 2 the graph's.
  const auto table = tile::compact_exchange_table_bytes(f.phases, 1472, 2);
  ASSERT_TRUE(table);
  ASSERT_GT(*table, 0u);
  config_.exchange_table_budget_bytes = *table;
  const auto exact = size(f);
  ASSERT_TRUE(exact) << exact.error().message();
  ASSERT_TRUE(exact->exchange_table_allocation);
  EXPECT_EQ(exact->exchange_table_address, exact->exchange_table_allocation->start);
  // The table has to start on a multiple of 0x4000, 16 KiB, wherever the allocator finds room.
  EXPECT_EQ(exact->exchange_table_address % 0x4000, 0u);
  EXPECT_TRUE(exact->host_data_allocation);
  EXPECT_GT(exact->host_code_bytes, 0u);

  // One byte less than needed is refused, and the error carries both the need and the budget.
  // Together with the exact fit above, this fixes the comparison as "larger than", not "at least".
  config_.exchange_table_budget_bytes = *table - 1;
  const auto over = size(f);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), PackageBuildError(PackageBuildError::ExchangeBudgetExceeded{*table, *table - 1}));
}

TEST_F(Emission, APackageOfEveryDeviceTileValidatesAndRoundTrips) {
  ProgramFixture f(true, true);
  // Sizing and emission are both given 3 invocations.
  auto support = size(f, 3);
  ASSERT_TRUE(support) << support.error().message();
  const auto app = emit_package(f.program, f.placement, f.phases, *support, config_, 3);
  ASSERT_TRUE(app) << app.error().message();

  ASSERT_EQ(app->tiles.size(), 1472u);
  // The graph has two tiles but the package has an image for each device tile, and the index
  // equals the physical tile.
  for (std::size_t p = 0; p < app->tiles.size(); ++p) EXPECT_EQ(app->tiles[p].physical_tile, p);
  ASSERT_EQ(app->outputs.size(), 2u);
  EXPECT_EQ(app->outputs[0].name, "output.0");
  EXPECT_EQ(app->outputs[0].slices.at(0).physical_tile, 0u);
  EXPECT_EQ(app->outputs.back(),
            (ipu_package::Binding{"completion", "u32", {1}, {{0, memory::kRuntimeState.start, 0, 4}}}));
  EXPECT_EQ(app->entry_points, (std::vector<ipu_package::EntryPoint>{{"run", 0, 0}}));
  EXPECT_TRUE(app->profile_tiles.empty());
  bool run = false;
  for (const auto& call : app->host_exchange.calls) {
    // Only the "run" call repeats with the invocation count; other host calls happen once. The
    // flag proves that the loop met a "run" call at all.
    EXPECT_EQ(call.invocations, call.name == "run" ? 3u : 1u) << call.name;
    run = run || call.name == "run";
  }
  EXPECT_TRUE(run);

  // Linked executable, host exchange programs, then per tile its program and rows.
  const auto& regions = app->debug_regions;
  ASSERT_FALSE(regions.empty());
  EXPECT_EQ(regions.front().name, "linked executable");
  std::size_t rank = 0;
  std::uint32_t last_tile = 0;
  for (const auto& region : regions) {
    // The region kinds are ranked 0, 1 and 2, and the rank may never fall along the list. Rank 2
    // takes any other name, so a tile's program and its rows count as one group, in which tile
    // numbers may not fall either.
    const std::size_t r = region.name == "linked executable" ? 0 : region.name == "host exchange program" ? 1 : 2;
    EXPECT_GE(r, rank) << region.name;
    rank = r;
    if (r == 2) {
      EXPECT_GE(region.physical_tile, last_tile);
      last_tile = region.physical_tile;
    }
  }
  EXPECT_EQ(rank, 2u);

  const auto encoded = app->encode();
  ASSERT_TRUE(encoded) << encoded.error().message();
  const auto decoded = ipu_package::Application::decode(*encoded);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // A full comparison after encoding and decoding catches any field that the format would lose.
  EXPECT_EQ(*decoded, *app);
}

TEST_F(Emission, FinalSizesAreCheckedAgainstTheReservations) {
  ProgramFixture f(true, true);
  auto support = size(f);
  ASSERT_TRUE(support) << support.error().message();

  // Host code that grew by a byte.
  auto host = *support;
  // Lowering the reservation by one byte has the same effect as code growing by one: reserved n -
  // 1, required n.
  host.host_code_bytes -= 1;
  const auto grown = emit_package(f.program, f.placement, f.phases, host, config_, 1);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().message(),
            fmt::format("invalid package build: host program grew after tensor placement: reserved {}, requires {} bytes",
                        host.host_code_bytes, support->host_code_bytes));

  // Rows may end 64 bytes short of the reserved end, not 4 bytes later.
  const auto rows = tile::compact_exchange_table_bytes(f.phases, 1472, 2);
  ASSERT_TRUE(rows);
  auto tables = *support;
  auto& allocation = *tables.exchange_table_allocation;
  // The last 64 bytes of the reservation are not usable for rows. If the rows need 100 bytes, the
  // reserved length here is 160 and the capacity 96, which is 4 too few.
  allocation.reserved.end = allocation.start + *rows + 64 - 4;
  const auto tight = emit_package(f.program, f.placement, f.phases, tables, config_, 1);
  ASSERT_FALSE(tight);
  EXPECT_EQ(tight.error().message(),
            fmt::format("invalid package build: final exchange rows require {} bytes; planned {}, reserved capacity {}",
                        *rows, allocation.end - allocation.start, *rows - 4));

  // Code one byte longer than reserved.
  const auto generated = generate_tile_code(f.program, f.placement, f.phases, *support, config_, 1);
  ASSERT_TRUE(generated) << generated.error().message();
  auto code = *support;
  // The largest tile decides, so a reservation one byte below its length must be refused even if
  // the other tiles would fit.
  code.generated_code_bytes = generated->largest_code_bytes - 1;
  const auto longer = emit_package(f.program, f.placement, f.phases, code, config_, 1);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(),
            fmt::format("invalid package build: generated tile code requires {} bytes; reserved {}",
                        generated->largest_code_bytes, code.generated_code_bytes));
}

// The code space keeps a spare past the longest tile's code, so code that the
// final schedules lengthen by a few words still fits without sizing again.
TEST_F(Emission, CodeSpaceKeepsASpareForLongerFinalCode) {
  ProgramFixture f(true, true);
  const auto support = size(f);
  ASSERT_TRUE(support) << support.error().message();
  const auto code = generate_tile_code(f.program, f.placement, f.phases, *support, config_, 1);
  ASSERT_TRUE(code) << code.error().message();
  ASSERT_LT(code->largest_code_bytes, 64 * kMinimumCodeSpareBytes);  // the least spare applies
  EXPECT_EQ(support->generated_code_bytes, code->largest_code_bytes + kMinimumCodeSpareBytes);

  // Only the recorded length is raised and no real code is added, which is enough because the fit
  // is judged by that figure. The growth uses up the whole spare, so an exact fit is accepted.
  auto grown = *code;
  grown.largest_code_bytes += kMinimumCodeSpareBytes;
  const auto linked = link_tile_code(std::move(grown), *support);
  EXPECT_TRUE(linked) << linked.error().message();
}

// Final schedules can lengthen the tile code past what the provisional ones
// sized: generation reports the length before linking, and a support sized
// again with it as the floor takes the code.
TEST_F(Emission, CodeOutgrowingItsSizingFitsASupportSizedWithItsLength) {
  ProgramFixture f(true, true);
  auto sized = size(f);
  ASSERT_TRUE(sized) << sized.error().message();
  const auto measured = generate_tile_code(f.program, f.placement, f.phases, *sized, config_, 1);
  ASSERT_TRUE(measured) << measured.error().message();
  auto provisional = *sized;
  // The reservation is made one word too small, which is how a tile program lengthened by its
  // final schedule looks to the linker step.
  provisional.generated_code_bytes = measured->largest_code_bytes - 4;

  auto code = generate_tile_code(f.program, f.placement, f.phases, provisional, config_, 1);
  ASSERT_TRUE(code) << code.error().message();
  // Generating succeeds and reports the true length although it exceeds the reservation; only
  // linking refuses. A caller can therefore read the length and size again.
  EXPECT_EQ(code->largest_code_bytes, measured->largest_code_bytes);
  const auto refused = link_tile_code(*code, provisional);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), fmt::format("invalid package build: generated tile code requires {} bytes; reserved {}",
                                                   code->largest_code_bytes, provisional.generated_code_bytes));

  // The floor lies 64 bytes above the real length, so the size checked below can only come from
  // the floor and not from measuring the code again.
  const std::uint32_t floor = code->largest_code_bytes + 64;
  // The objects and kernel plan of the first sizing are handed in again, so only the floor differs
  // between the two.
  auto resized = size_support(f.program, f.placement, f.phases, config_, provisional.link_objects,
                              provisional.kernel_plan, 1, floor);
  ASSERT_TRUE(resized) << resized.error().message();
  // The spare is added on top of the floor, not absorbed by it.
  EXPECT_EQ(resized->generated_code_bytes, floor + kMinimumCodeSpareBytes);
  const auto linked = emit_package(f.program, f.placement, f.phases, *resized, config_, 1);
  ASSERT_TRUE(linked) << linked.error().message();
}

TEST_F(Emission, ProfilingRequestsABufferOnEveryTile) {
  config_.profiling = true;
  ProgramFixture f(true, true);
  auto support = size(f);
  ASSERT_TRUE(support) << support.error().message();
  ASSERT_EQ(support->profile_requests.size(), 1472u);
  // Tile 0 copies and exchanges: two profile steps, three samples; an
  // inactive tile only exchanges.
  EXPECT_EQ(support->profile_requests[0],
            (std::vector<place::AuxiliaryRequest>{{"cycle profile samples", 12, 4, 0, 0xFFFFFFFF}}));
  // Samples are taken around the steps, so n steps need n + 1 of them at 4 bytes: two steps give
  // 12 bytes, one step gives 8. Tile 1000 is outside the two-tile graph but still needs its
  // buffer.
  EXPECT_EQ(support->profile_requests[1000].at(0).bytes, 8u);
  EXPECT_TRUE(std::ranges::find(support->retained_symbols, "tavrin_static_sample_cycle") !=
              support->retained_symbols.end());
}

TEST_F(Emission, AProfiledPackageCarriesPlansAndCycleBindings) {
  config_.profiling = true;
  ProgramFixture f(true, true);
  auto support = size(f);
  ASSERT_TRUE(support) << support.error().message();
  // Placement puts every tile's sample buffer at the same address here.
  f.placement.auxiliary.assign(1472, {place::AuxiliaryAllocation{"cycle profile samples", 0x70000, 12, 0, 0xFFFFFFFF}});
  // Emission takes the buffer addresses from the placement, so the auxiliary entries have to be
  // filled between sizing and this call, one for each device tile.
  const auto app = emit_package(f.program, f.placement, f.phases, *support, config_, 1);
  ASSERT_TRUE(app) << app.error().message();
  std::vector<std::string> names;
  for (const auto& binding : app->outputs) names.push_back(binding.name);
  // The profile bindings go between the program's outputs and the completion word, which stays
  // last.
  EXPECT_EQ(names, (std::vector<std::string>{"output.0", "profile.start-cycle", "profile.cycles", "profile.end-cycle",
                                             "completion"}));
  ASSERT_EQ(app->profile_tiles.size(), 1472u);
  // Strictly rising tile numbers also rule out a tile that is listed twice.
  for (std::size_t i = 1; i < app->profile_tiles.size(); ++i)
    EXPECT_LT(app->profile_tiles[i - 1].tile, app->profile_tiles[i].tile);
  EXPECT_EQ(app->profile_tiles[0].tile, 0u);
  // The two steps are the copy and the exchange, the same two that the sample buffer was sized
  // for.
  EXPECT_EQ(app->profile_tiles[0].steps.size(), 2u);
}

TEST_F(Emission, ReleasedActivitiesGoOnlyAfterTheirTileReadThem) {
  config_.profiling = true;
  ProgramFixture f(true, true);
  // Tile 0 sends once and receives once in the phase; the receive's data
  // lies clear of the row, which the final lowering checks against it.
  const auto activity = [](std::uint32_t transfer, std::uint32_t start, std::uint32_t address,
                            exchange::ExchangeActivityKind kind) {
    exchange::ExchangeActivity a;
    a.transfer = transfer;
    a.start = start;
    // Both ends are derived from the start: a start of 3 gives a payload end of 7 and an end of 9.
    a.payload_end = start + 4;
    a.end = start + 6;
    a.address = address;
    a.fanout = 1;
    a.words = 8;
    a.kind = kind;
    return a;
  };
  auto& activities = f.phases[0].activities;
  // The activities are indexed by tile and set before sizing, so sizing and both generations see
  // the same phase. Transfer 0 is sent by tile 0 and received by tile 1. The received block is 8
  // words, 32 bytes, from 0x74040, and the sent one ends at 0x74020, so the two do not overlap.
  activities[0] = {activity(0, 3, 0x74000, exchange::ExchangeActivityKind::Send),
                   activity(1, 10, 0x74040, exchange::ExchangeActivityKind::Receive)};
  activities[1] = {activity(0, 5, 0x74000, exchange::ExchangeActivityKind::Receive)};
  auto support = size(f);
  ASSERT_TRUE(support) << support.error().message();
  f.placement.auxiliary.assign(1472, {place::AuxiliaryAllocation{"cycle profile samples", 0x70000, 12, 0, 0xFFFFFFFF}});
  const auto kept = generate_tile_code(f.program, f.placement, f.phases, *support, config_, 1);
  ASSERT_TRUE(kept) << kept.error().message();
  // The plain variant must leave its input alone, or the comparison with the releasing variant
  // would start from emptied phases.
  EXPECT_EQ(f.phases[0].activities[0].size(), 2u);

  // The releasing variant changes the phases it is given, so it gets a copy and the fixture's own
  // remain for comparison.
  std::vector<exchange::PhysicalExchangePhase> phases = f.phases;
  const auto released =
      generate_tile_code_releasing_activities(f.program, f.placement, phases, *support, config_, 1);
  ASSERT_TRUE(released) << released.error().message();
  // The same code and plans: each tile read its activities before they went.
  EXPECT_EQ(released->programs, kept->programs);
  EXPECT_EQ(released->profile_tiles, kept->profile_tiles);
  EXPECT_EQ(released->largest_code_bytes, kept->largest_code_bytes);
  ASSERT_FALSE(released->profile_tiles.empty());
  const auto& steps = released->profile_tiles[0].steps;
  const auto exchange_step = std::ranges::find(steps, ipu_package::profile::ProfileStepKind::Exchange,
                                               &ipu_package::profile::ProfileStep::kind);
  ASSERT_NE(exchange_step, steps.end());
  // Both activities of tile 0 reached its exchange step. Releasing them before the tile was
  // generated would leave this list short.
  EXPECT_EQ(exchange_step->exchange.size(), 2u);
  // Gone, their memory with them; the rows stay.
  ASSERT_EQ(phases[0].activities.size(), 2u);
  // Capacity is checked rather than size because a cleared vector is empty but may still hold its
  // memory. The outer vector keeps one entry per tile.
  for (const auto& tile : phases[0].activities) EXPECT_EQ(tile.capacity(), 0u);
  EXPECT_EQ(phases[0].rows, f.phases[0].rows);
}

}  // namespace
}  // namespace zaz_ozazoda::package
