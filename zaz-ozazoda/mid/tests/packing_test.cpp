/*
 * Checks the rewrite that replaces one copy from row-major to block-major data by three steps: a
 * copy onto a row-major staging value spread over more tiles, a pack on those tiles, and a copy
 * that distributes the packed panels to the destination. packing_layout works out the panel
 * layout, packing_choices lists the row counts and workspaces that suit a copy, and apply_packing
 * carries out choices keyed by work site. The tests follow that order, using a [100, 64]
 * destination for which 32-row panels are the working case.
 */
#include "zaz-ozazoda/mid/packing.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zaz-ozazoda/mid/tests/fixture.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::mid::testing;
using zaz_ozazoda::graph::OperationId;
using zaz_ozazoda::kernel::TileKernelSpec;
using zaz_ozazoda::tensor::AxisTiling;
using zaz_ozazoda::tensor::BlockMajorOrder;
using zaz_ozazoda::tensor::ElementOrder;
using zaz_ozazoda::tensor::Layout;
using zaz_ozazoda::tensor::OwnerMap;
using zaz_ozazoda::tensor::Padding;
using zaz_ozazoda::tensor::TensorAxis;
using zaz_ozazoda::tensor::TensorTiling;
using zaz_ozazoda::tensor::TensorType;
namespace packing = zaz_ozazoda::mid::packing;

constexpr std::uint16_t kTiles = 64;
// Destination blocks are 64 rows by 16 columns. Panels have to be shorter than these 64 rows to
// spread the work further, which makes 32 the usable count in the tests.
const ElementOrder kBlocks = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));

TensorType destination(Dims dims = {100, 64}, ElementOrder order = kBlocks) {
  return tensor_type(std::move(dims), {.order = order});
}

// The 32-row panel layout of a [100, 64] destination: four panels.
Layout four_panels() {
  // 100 rows are padded to 128, which gives 128 / 32 = 4 partitions. The last panel holds rows 96
  // to 99 and is zero padding beyond them.
  return Layout{ElementOrder::block_major(BlockMajorOrder::matrix(32, 16)),
                TensorTiling{4, 1,
                             {AxisTiling{.axis = TensorAxis::from_start(0),
                                         .partitions = 4,
                                         .block_size = 32,
                                         .padding_multiple = 32,
                                         .padding = Padding::Zero,
                                         .tile_stride = 1}}}};
}

TEST(PackingLayout, CutsTheRowsIntoPanelsOnMoreOwners) {
  EXPECT_EQ(packing::packing_layout(destination(), kTiles, 32), four_panels());
  // Zero rows form no panel, 64 is the block height the destination already has, and larger counts
  // would be coarser still. The answer is an empty optional and not an error.
  for (std::uint16_t rows : {0, 64, 128, 256}) {
    SCOPED_TRACE(rows);
    EXPECT_EQ(packing::packing_layout(destination(), kTiles, rows), std::nullopt);
  }
  struct Case {
    std::string name;
    TensorType type;
    std::uint16_t tiles;
  };
  TensorType replicated = destination();
  replicated.format.layout.tiling.replicas = 2;
  // The rows are already cut into four partitions, as many as 32-row panels would give, so packing
  // would bring in no further owners.
  TensorType already_spread = destination();
  already_spread.format.layout.tiling = {4, 1, {AxisTiling{.axis = TensorAxis::from_start(0), .partitions = 4}}};
  // 32 columns padded to three 16-column partitions: the third holds padding only.
  TensorType empty_shard = destination({100, 32});
  empty_shard.format.layout.tiling = {
      3, 1, {AxisTiling{.axis = TensorAxis::from_end(1), .partitions = 3, .block_size = 16, .padding_multiple = 48,
                        .padding = Padding::Zero}}};
  // Confirms that the setup is what the row below claims: the third shard exists but has no real
  // columns.
  auto shards = empty_shard.format.layout.shard_extents(empty_shard.shape);
  ASSERT_TRUE(shards);
  ASSERT_EQ(shards->size(), 3u);
  EXPECT_EQ((*shards)[2].extents[1].logical_extent(), 0u);
  // The rows differ from the accepted destination in one respect, so a layout that appears for one
  // of them points at the condition that was lost. "more owners than tiles" keeps the type as it
  // is and offers 3 tiles for the four panels.
  const std::vector<Case> cases{
      {"column block", destination({100, 64}, ElementOrder::block_major(BlockMajorOrder::matrix(64, 32))), kTiles},
      {"transposed", destination({100, 64}, ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))),
       kTiles},
      {"row-major", destination({100, 64}, ElementOrder::row_major()), kTiles},
      {"one axis", destination({100}), kTiles},
      {"replicas", replicated, kTiles},
      {"more owners than tiles", destination(), 3},
      {"no more owners than before", already_spread, kTiles},
      {"a shard without real elements", empty_shard, kTiles},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(packing::packing_layout(c.type, c.tiles, 32), std::nullopt);
  }

  // Other tiled axes keep their tiling, strided over the panels.
  TensorType columns = destination({100, 64});
  columns.format.layout.tiling = {2, 1, {AxisTiling{.axis = TensorAxis::from_end(1), .partitions = 2, .block_size = 16}}};
  // Two column partitions times four row panels make eight tiles. The column axis stays first with
  // stride 1 and the row axis is added with stride 2, so column part c of panel p falls on tile c
  // + 2p.
  auto spread = packing::packing_layout(columns, kTiles, 32);
  ASSERT_TRUE(spread);
  EXPECT_EQ(spread->tiling.tile_count, 8);
  ASSERT_EQ(spread->tiling.axes.size(), 2u);
  EXPECT_EQ(spread->tiling.axes[0].axis, TensorAxis::from_end(1));
  EXPECT_EQ(spread->tiling.axes[0].tile_stride, 1);
  EXPECT_EQ(spread->tiling.axes[1].tile_stride, 2);
}

// in (row-major) -copy at OperationId(1) "copy"-> out (block-major).
struct PackingFixture : ProgramFixture {
  MidValueId in, out;
  // Key of the copy, used both to request a packing and to look up the choices listed for it.
  WorkSite site{OperationId(1), LocalSite::from("copy")};

  PackingFixture() : ProgramFixture(kTiles) {
    in = input({100, 64});
    out = value({100, 64}, {.order = kBlocks});
    program.operations = {copy_at(in, out, site)};
    program.yields = {out};
  }
  // Static and given the site as an argument, so a test can add a second copy under the same key.
  static MidOperation copy_at(MidValueId from, MidValueId to, const WorkSite& site) {
    MidOperation op = copy_op(from, to);
    op.source = site.source;
    op.site = site.local;
    return op;
  }
};

TEST(PackingChoices, ListsRowCountsOnTheWorkspaceThatCanHostThem) {
  // Five counts are offered, but just 32 gives a panel layout for this destination, so the copy's
  // list has a single entry.
  const std::vector<std::uint16_t> rows{0, 32, 64, 128, 256};
  PackingFixture f;
  EXPECT_EQ(f.program.packing_choices(rows, {}),
            (std::map<WorkSite, std::vector<PanelPacking>>{{f.site, {PanelPacking{32, OwnerMap()}}}}));

  // These four tiles can take four panels, so the destination's own map is proposed as the
  // workspace. The two-tile map further down cannot, and the default map is proposed in its place.
  const OwnerMap roomy = OwnerMap::with_embedding({10, 11, 12, 13});
  f[f.out].owners = roomy;
  EXPECT_EQ(f.program.packing_choices(rows, {}).at(f.site), std::vector{(PanelPacking{32, roomy})});
  f[f.out].owners = OwnerMap::with_embedding({10, 11});  // too few tiles for four panels
  EXPECT_EQ(f.program.packing_choices(rows, {}).at(f.site), std::vector{(PanelPacking{32, OwnerMap()})});
  // A choice already made for the site supplies the workspace and takes precedence over the
  // destination's map. Its row count of 64 is not carried over, as the listing still offers 32.
  const OwnerMap chosen(5, nullptr);
  EXPECT_EQ(f.program.packing_choices(rows, {{f.site, PanelPacking{64, chosen}}}).at(f.site),
            std::vector{(PanelPacking{32, chosen})});

  // The source is block-major as well, so the copy is no candidate. Its site is absent from the
  // result and is not listed with an empty vector.
  PackingFixture blocked;
  blocked[blocked.in].tensor_type.format.layout.order = kBlocks;
  EXPECT_TRUE(blocked.program.packing_choices(rows, {}).empty());
}

TEST(ApplyPacking, PutsCopyPackAndDistributeWhereTheCopyStood) {
  PackingFixture f;
  const OwnerMap workspace(2, nullptr);
  ASSERT_TRUE(f.program.apply_packing({{f.site, PanelPacking{32, workspace}}}));
  // The fixture has two values, in and out. The rewrite appends staging at index 2 and packed at
  // index 3.
  ASSERT_EQ(f.program.values.size(), 4u);
  const MidValue& staging = f.program.values[2];
  const MidValue& packed = f.program.values[3];
  // Staging has the tiling of the panels but keeps row-major order. The pack step therefore
  // changes element order within a tile, and movement between tiles is left to the copies around
  // it.
  Layout staged = four_panels();
  staged.order = ElementOrder::row_major();
  EXPECT_EQ(staging.tensor_type, (TensorType{f[f.out].tensor_type.shape, {Precision::f16(), staged}}));
  EXPECT_EQ(packed.tensor_type.format.layout, four_panels());
  for (const MidValue* v : {&staging, &packed}) {
    EXPECT_EQ(v->owners, workspace);
    EXPECT_EQ(v->storage_group, v->id);
    // Both new values trace back to the same graph value as the destination they lead to.
    EXPECT_EQ(v->origin, f[f.out].origin);
  }

  ASSERT_EQ(f.program.operations.size(), 3u);
  // std::tie makes a tuple of references, so the three names refer to the program's operations
  // themselves and not to copies.
  const auto& [copy, pack, distribute] =
      std::tie(f.program.operations[0], f.program.operations[1], f.program.operations[2]);
  EXPECT_EQ(copy.inputs, std::vector{f.in});
  EXPECT_EQ(copy.results, std::vector{staging.id});
  // The first copy keeps the original site, so looking up that key still finds an operation. The
  // other two get names derived from it.
  EXPECT_EQ(copy.work_site(), f.site);
  EXPECT_EQ(pack.inputs, std::vector{staging.id});
  EXPECT_EQ(pack.results, std::vector{packed.id});
  EXPECT_EQ(pack.site, LocalSite::from("copy/pack"));
  EXPECT_EQ(pack.source, OperationId(1));
  EXPECT_EQ(pack.kind, MidOperationKind(Compute(Compute::Kernel{TileKernelSpec::Rearrange{staged, four_panels()},
                                                                {OperandIndexing::Elementwise{0}},
                                                                {}})));
  EXPECT_EQ(distribute.inputs, std::vector{packed.id});
  EXPECT_EQ(distribute.results, std::vector{f.out});
  EXPECT_EQ(distribute.site, LocalSite::from("copy/distribute"));
  // The final step is an ordinary copy with automatic policies, and it writes the original result,
  // so users of out need no change.
  EXPECT_EQ(copy_of(distribute), (MidOperationKind::Copy{{}, true, CopyPolicy::Automatic, PackingPolicy::Automatic}));

  PackingFixture untouched;
  const MidProgram before = untouched.program;
  ASSERT_TRUE(untouched.program.apply_packing({}));
  EXPECT_EQ(untouched.program, before);
}

TEST(ApplyPacking, RewritesRepeatBodies) {
  PackingFixture f;
  MidRegion body;
  // The copy now exists inside the repeat's body alone, so the request succeeds if the search for
  // its site enters nested regions.
  body.operations = std::move(f.program.operations);
  f.program.operations = {repeat(1, 0, 0, {}, std::move(body), {}, {})};
  ASSERT_TRUE(f.program.apply_packing({{f.site, PanelPacking{32, {}}}}));
  EXPECT_EQ(f.program.operations[0].repeat()->body.operations.size(), 3u);
}

TEST(ApplyPacking, FailsWithoutChangingTheProgram) {
  const std::string site = "WorkSite { source: OperationId(1), local: LocalSite { role: \"copy\", coordinates: [] } }";
  struct Case {
    std::string name;
    std::function<void(PackingFixture&)> change;
    PanelPacking choice;
    std::string message;
  };
  // "cannot apply" means that the site was found but its copy does not suit the request, while
  // "unavailable" means that no operation has the site. The workspace {1, 1, 2, 3} repeats a tile
  // and is reported as an owner-map error, without the "invalid mid program" prefix.
  const std::vector<Case> cases{
      {"block-major source", [](PackingFixture& f) { f[f.in].tensor_type.format.layout.order = kBlocks; },
       {32, {}}, "invalid mid program: packing choice cannot apply at " + site},
      {"F32 destination", [](PackingFixture& f) { f[f.out].tensor_type.format.precision = Precision::f32(); },
       {32, {}}, "invalid mid program: packing choice cannot apply at " + site},
      {"no panel layout", [](PackingFixture&) {}, {64, {}},
       "invalid mid program: packing choice cannot apply at " + site},
      {"unknown site", [](PackingFixture& f) { f.program.operations[0].site = LocalSite::from("other"); },
       {32, {}}, "invalid mid program: packing choice is unavailable at " + site},
      {"workspace not an embedding", [](PackingFixture&) {}, {32, OwnerMap::with_embedding({1, 1, 2, 3})},
       "invalid owner embedding for 4 logical owners on 64 device tiles"},
      // Two copies at one site would share a panel layout made for one of them.
      {"two copies at one site",
       [](PackingFixture& f) {
         // 200 rows need seven panels of 32 where the first copy needs four, so one layout cannot
         // serve both copies.
         const MidValueId other = f.value({200, 64}, {.order = kBlocks});
         f.program.operations.push_back(PackingFixture::copy_at(f.in, other, f.site));
       },
       {32, {}}, "invalid mid program: packing choice cannot apply at " + site},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackingFixture f;
    c.change(f);
    // Copied after the change, so the last comparison shows that a refused packing leaves behind
    // no staging value and no partly rewritten operation list.
    const MidProgram before = f.program;
    auto applied = f.program.apply_packing({{f.site, c.choice}});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message(), c.message);
    EXPECT_EQ(f.program, before);
  }
}

}  // namespace
