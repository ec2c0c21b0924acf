/*
 * Tests moving F16-to-F8 casts ahead of the copies that feed them, together with the two layout
 * queries that go with the move. The query tests hand a tensor type to cast_layout or
 * producer_layout and expect a layout or nullopt. The rewrite tests build a small program, pass
 * reorder_casts the work sites to move, and check both the sites it returns and the edited
 * operation list. Values are numbered in creation order, so expected ids depend on the order in
 * which a test creates its values.
 */
#include "zaz-ozazoda/mid/cast_order.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::mid::testing;
using zaz_ozazoda::kernel::TileKernelSpec;
using zaz_ozazoda::tensor::AmpOrder;
using zaz_ozazoda::tensor::AxisTiling;
using zaz_ozazoda::tensor::BlockMajorOrder;
using zaz_ozazoda::tensor::ElementOrder;
using zaz_ozazoda::tensor::Layout;
using zaz_ozazoda::tensor::Padding;
using zaz_ozazoda::tensor::TensorAxis;
using zaz_ozazoda::tensor::TensorFormat;
using zaz_ozazoda::tensor::TensorType;
namespace cast_order = zaz_ozazoda::mid::cast_order;

const Precision kF8 = Precision::f8f143(0);

// A [4, 2c] matrix on four tiles: rows and columns each split in two, so
// every last-axis shard is c long.
TensorType split_matrix(std::uint32_t c, ElementOrder order = {}) {
  TensorType t = tensor_type({4, 2 * c}, {.order = order});
  t.format.layout.tiling.tile_count = 4;
  t.format.layout.tiling.axes = {AxisTiling{.axis = TensorAxis::from_start(0), .partitions = 2},
                                 AxisTiling{.axis = TensorAxis::from_start(1), .partitions = 2}};
  return t;
}

// The tiling is left empty, so a target states an element order and a precision, F8 unless a case
// asks for another.
TensorFormat target(ElementOrder order, Precision precision = kF8) {
  return TensorFormat{precision, Layout{order, {}}};
}

// A returned layout means the type can be cast where it stands; nullopt means it cannot. Row-major
// and TransposedOutput come back unchanged even for the odd shape [3, 5], while the block-major
// and other AMP answers depend on sizes.
TEST(CastLayout, AnswersByElementOrder) {
  // The shape stays [64, 64] and the block height alone varies: blocks of 16 rows are refused,
  // blocks of 64 rows keep their layout.
  const auto block = [](std::uint16_t rows) {
    return tensor_type({64, 64}, {.order = ElementOrder::block_major(BlockMajorOrder::matrix(rows, 16))});
  };
  EXPECT_EQ(cast_order::cast_layout(block(16)), std::nullopt);
  EXPECT_EQ(cast_order::cast_layout(block(64)), block(64).format.layout);
  const auto row_major = tensor_type({3, 5});
  EXPECT_EQ(cast_order::cast_layout(row_major), row_major.format.layout);
  const auto output = tensor_type({3, 5}, {.order = ElementOrder::amp(AmpOrder::TransposedOutput)});
  EXPECT_EQ(cast_order::cast_layout(output), output.format.layout);

  // Amp(Left): whole panels pass; a ragged tail gets its last-axis shards padded.
  const auto left = ElementOrder::amp(AmpOrder::Left);
  EXPECT_EQ(cast_order::cast_layout(split_matrix(64, left)), split_matrix(64, left).format.layout);
  TensorType tail = tensor_type({4, 40}, {.order = left});
  // The 40-long last axis is tiled but not split, so a single shard holds it. 40 is not a multiple
  // of 32, so the answer asks for padding, which brings that shard to 64.
  tail.format.layout.tiling = {1, 1, {AxisTiling{.axis = TensorAxis::from_end(1)}}};
  auto padded = cast_order::cast_layout(tail);
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->tiling.axes[0].shard_padding_multiple, 32u);
  // The padding mode is Reject here, whereas producer_layout below answers Zero for a ragged
  // shard.
  EXPECT_EQ(padded->tiling.axes[0].padding, Padding::Reject);
  EXPECT_EQ(cast_order::cast_layout(split_matrix(40, left)), std::nullopt);  // the first shard is ragged

  // Transposed operands need whole panels along their panel axis.
  const auto tl = ElementOrder::amp(AmpOrder::TransposedLeft);
  // The panel axis is the first one for TransposedLeft and the last one for TransposedRight. A
  // length of 64 passes on either; 40 leaves 8 over after one panel of 32 and is refused, not
  // padded as under Amp(Left).
  EXPECT_EQ(cast_order::cast_layout(tensor_type({64, 8}, {.order = tl})), tensor_type({64, 8}, {.order = tl}).format.layout);
  EXPECT_EQ(cast_order::cast_layout(tensor_type({40, 8}, {.order = tl})), std::nullopt);
  const auto tr = ElementOrder::amp(AmpOrder::TransposedRight);
  EXPECT_EQ(cast_order::cast_layout(tensor_type({8, 40}, {.order = tr})), std::nullopt);
  EXPECT_TRUE(cast_order::cast_layout(tensor_type({8, 64}, {.order = tr})));
}

TEST(ProducerLayout, TurnsRowMajorIntoPaddedLeftPanels) {
  const auto left = ElementOrder::amp(AmpOrder::Left);
  // The row-major source is [4, 80] with two shards of 40 along the last axis, so each is padded
  // with zeros to 64, the next multiple of 32. Unlike cast_layout, this query accepts a ragged
  // first shard.
  auto layout = cast_order::producer_layout(split_matrix(40), target(left));
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->order, left);
  EXPECT_EQ(layout->tiling.axes[1].shard_padding_multiple, 32u);
  EXPECT_EQ(layout->tiling.axes[1].padding, Padding::Zero);
  // The padding belongs to the last axis; the row tiling must come through untouched.
  EXPECT_EQ(layout->tiling.axes[0], split_matrix(40).format.layout.tiling.axes[0]);

  EXPECT_EQ(cast_order::producer_layout(split_matrix(6), target(left)), std::nullopt);  // not a multiple of 4
  EXPECT_EQ(cast_order::producer_layout(tensor_type({64}), target(left)), std::nullopt);  // one axis

  // A last axis nobody tiles gets a padded tiling of its own.
  auto appended = cast_order::producer_layout(tensor_type({2, 40}), target(left));
  ASSERT_TRUE(appended);
  ASSERT_EQ(appended->tiling.axes.size(), 1u);
  EXPECT_EQ(appended->tiling.axes[0], (AxisTiling{.axis = TensorAxis::from_end(1),
                                                  .shard_padding_multiple = 32,
                                                  .padding = Padding::Zero}));

  // Other targets take the left panels when they share their orientation.
  struct Case {
    std::string name;
    TensorFormat format;
    bool answers;
  };
  // The source is row-major with 64-long shards, so no padding question clouds these answers. The
  // two F32 rows show that precision counts too: transposed right answers for F8 but not for F32,
  // while left answers for both.
  const std::vector<Case> cases{
      {"row-major target keeps the layout", target(ElementOrder::row_major()), true},
      {"transposed right", target(ElementOrder::amp(AmpOrder::TransposedRight)), true},
      {"transposed matrix", target(ElementOrder::block_major(BlockMajorOrder::transposed_matrix(64, 16))), true},
      {"matrix", target(ElementOrder::block_major(BlockMajorOrder::matrix(64, 16))), false},
      {"transposed left", target(ElementOrder::amp(AmpOrder::TransposedLeft)), false},
      {"output", target(ElementOrder::amp(AmpOrder::Output)), false},
      {"F32 transposed right", target(ElementOrder::amp(AmpOrder::TransposedRight), Precision::f32()), false},
      {"F32 left", target(left, Precision::f32()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This compares whether a layout exists, not what it contains.
    EXPECT_EQ(cast_order::producer_layout(split_matrix(64), c.format).has_value(), c.answers);
  }
}

// in -> copy -> mid -> copy -> near -> cast -> out, the cast at a work site.
struct ChainFixture : ProgramFixture {
  // The constructor creates these in order, so they take ids 0 to 3 and the first value a rewrite
  // adds is id 4.
  MidValueId in, middle, near, out;
  WorkSite site{zaz_ozazoda::graph::OperationId(5), LocalSite::from("cast")};

  // Tests vary the head and the middle value to make one depth of the chain fail; near and out
  // keep their [64, 64] shape.
  ChainFixture(Dims in_dims = {64, 64}, Dims middle_dims = {64, 64}, ValueSpec middle_spec = {}) {
    in = input(in_dims);
    middle = value(middle_dims, middle_spec);
    near = value({64, 64});
    out = value({64, 64}, {.precision = kF8});
    // The cast is operation 2. Tests that insert or edit operations by index rely on this order.
    program.operations = {copy_op(in, middle), copy_op(middle, near), cast_at(near, out, site)};
    program.yields = {out};
  }

  // Static so that tests with their own programs can place such a cast too. Source and site are
  // both set because together they form the work site that reorder_casts matches.
  static MidOperation cast_at(MidValueId from, MidValueId to, const WorkSite& site) {
    MidOperation op = zaz_ozazoda::mid::testing::cast(from, to, Precision::f16(), kF8);
    op.source = site.source;
    op.site = site.local;
    return op;
  }
};

TEST(ReorderCasts, ReportsWithoutChangingAndMovesChosenCasts) {
  ChainFixture f;
  const MidProgram before = f.program;
  // With no site chosen the call is a query: it names the cast that could move and leaves the
  // program equal to its copy.
  EXPECT_EQ(f.program.reorder_casts({}), std::set<WorkSite>{f.site});
  EXPECT_EQ(f.program, before);

  EXPECT_EQ(f.program.reorder_casts({f.site}), std::set<WorkSite>{f.site});
  // The middle and near values stay in the table although no operation mentions them afterwards,
  // so existing ids remain valid and the count grows by one.
  ASSERT_EQ(f.program.values.size(), before.values.size() + 1);
  const MidValue& early = f.program.values.back();
  EXPECT_EQ(early.id, MidValueId(4));
  // The early value starts a storage group of its own; it does not share the head's storage.
  EXPECT_EQ(early.storage_group, early.id);
  EXPECT_EQ(early.origin, f[f.in].origin);
  EXPECT_EQ(early.tensor_type.shape, f[f.in].tensor_type.shape);
  // The shape and layout come from the head, and the precision from the cast's result.
  EXPECT_EQ(early.tensor_type.format, (TensorFormat{kF8, f[f.in].tensor_type.format.layout}));

  // Three operations become two: the cast now reads the head, and one copy from the early value to
  // out replaces both copies.
  ASSERT_EQ(f.program.operations.size(), 2u);
  const MidOperation& cast = f.program.operations[0];
  EXPECT_EQ(cast.inputs, std::vector{f.in});
  EXPECT_EQ(cast.results, std::vector{early.id});
  EXPECT_EQ(cast.work_site(), f.site);
  EXPECT_EQ(cast.kind, before.operations[2].kind);  // the same F16-to-F8 cast kernel
  const MidOperation& distribute = f.program.operations[1];
  EXPECT_EQ(distribute.inputs, std::vector{early.id});
  EXPECT_EQ(distribute.results, std::vector{f.out});
  // The cast keeps its own site, so the copy needs a different one, formed by adding a suffix to
  // the cast's role.
  EXPECT_EQ(distribute.site, LocalSite::from("cast/distribute"));
  // A default Copy has no offsets and no view: the crossed copies were plain, so nothing has to be
  // carried over.
  EXPECT_EQ(copy_of(distribute), MidOperationKind::Copy{});
}

TEST(ReorderCasts, TheDeepestPassingDepthWins) {
  // The middle value cannot be cast where it stands, but the head can.
  ChainFixture layouts({64, 64}, {64, 64},
                       {.order = ElementOrder::block_major(BlockMajorOrder::matrix(16, 16))});
  // Blocks of 16 rows are the order cast_layout refuses above, so stopping at middle would fail.
  // The search must go on past a failing depth to reach the head.
  layouts.program.reorder_casts({layouts.site});
  ASSERT_EQ(layouts.program.operations.size(), 2u);
  EXPECT_EQ(layouts.program.operations[0].inputs, std::vector{layouts.in});

  // A narrow middle copy rejects the deeper depth: the early cast starts there.
  ChainFixture narrow({64, 64}, {32, 64});
  narrow.program.reorder_casts({narrow.site});
  // One copy is crossed instead of two: in to middle stays, the cast reads middle, and a new copy
  // fills out, which makes three operations again.
  ASSERT_EQ(narrow.program.operations.size(), 3u);
  EXPECT_EQ(narrow.program.operations[0].results, std::vector{narrow.middle});
  EXPECT_EQ(narrow.program.operations[1].inputs, std::vector{narrow.middle});
  EXPECT_EQ(narrow.program.operations[1].work_site(), narrow.site);

  // An aliasing compute between the chain and the cast rejects every depth.
  ChainFixture blocked;
  // The scratch value has no link to the chain; the in-place write of the kernel is enough to
  // block the move.
  const MidValueId scratch = blocked.value({4});
  blocked.program.operations.insert(blocked.program.operations.begin() + 2,
                                    kernel(TileKernelSpec::Gelu{}, {scratch}, {scratch}, {}, {OutputAlias{0, 0}}));
  // The site is missing from the result, so a blocked cast is not even reported as movable.
  EXPECT_TRUE(blocked.program.reorder_casts({blocked.site}).empty());
}

TEST(ReorderCasts, ChainsStopAtCopiesThatAreNotPlainFp16) {
  struct Case {
    std::string name;
    std::function<void(ChainFixture&)> change;  // applied to the in -> middle copy
  };
  // Each change spoils the first copy or its source and leaves the second copy plain, so the cast
  // can still move, but by one step. The rank case keeps the element count, 64 x 64 x 1, and
  // differs in the number of axes alone.
  const std::vector<Case> cases{
      {"view", [](ChainFixture& f) {
         // A factor of 1 would leave the shape as it is, so the mere presence of a view ends the
         // chain.
         std::get<MidOperationKind::Copy>(f.program.operations[0].kind.value).mapping.view =
             zaz_ozazoda::tensor::AxisFactorView{0, 1, 1, false};
       }},
      {"offset", [](ChainFixture& f) {
         std::get<MidOperationKind::Copy>(f.program.operations[0].kind.value).mapping.offsets = {1};
       }},
      {"local kernel", [](ChainFixture& f) {
         std::get<MidOperationKind::Copy>(f.program.operations[0].kind.value).policy = CopyPolicy::LocalKernel;
       }},
      {"F32 source", [](ChainFixture& f) { f[f.in].tensor_type.format.precision = Precision::f32(); }},
      {"rank", [](ChainFixture& f) { f[f.in].tensor_type.shape.dims = {64, 64, 1}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the change and the rewrite edit the program, so each case needs a fresh one.
    ChainFixture f;
    c.change(f);
    f.program.reorder_casts({f.site});
    ASSERT_EQ(f.program.operations.size(), 3u);
    EXPECT_EQ(f.program.operations[1].inputs, std::vector{f.middle});  // the early cast reads the middle value
  }
}

TEST(ReorderCasts, CastsOfOneHeadShareTheirEarlyCast) {
  ProgramFixture f;
  const MidValueId x = f.input({64, 64});
  const MidValueId y1 = f.value({64, 64}), o1 = f.value({64, 64}, {.precision = kF8});
  const MidValueId y2 = f.value({64, 64}), o2 = f.value({64, 64}, {.precision = kF8});
  // The two sites share a role and differ in their source, which is enough to keep them apart.
  const WorkSite s1{zaz_ozazoda::graph::OperationId(1), LocalSite::from("cast")};
  const WorkSite s2{zaz_ozazoda::graph::OperationId(2), LocalSite::from("cast")};
  f.program.operations = {copy_op(x, y1), ChainFixture::cast_at(y1, o1, s1), copy_op(x, y2),
                          ChainFixture::cast_at(y2, o2, s2)};
  f.program.yields = {o1, o2};
  // Copied before the rewrite, because the second half of the test starts again from the same
  // program.
  MidProgram separate = f.program;

  EXPECT_EQ(f.program.reorder_casts({s1, s2}), (std::set<WorkSite>{s1, s2}));
  ASSERT_EQ(f.program.values.size(), 6u);
  // One cast followed by two copies, one for each result.
  ASSERT_EQ(f.program.operations.size(), 3u);
  // x, y1, o1, y2 and o2 hold ids 0 to 4, so the shared early value is 5.
  const MidValueId early(5);
  EXPECT_EQ(f.program.operations[0].results, std::vector{early});
  EXPECT_EQ(f.program.operations[1].inputs, std::vector{early});
  EXPECT_EQ(f.program.operations[2].inputs, std::vector{early});
  EXPECT_EQ(f.program.operations[2].results, std::vector{o2});

  // A repeat between them is not harmless: the second cast gets its own.
  separate.operations.insert(separate.operations.begin() + 2, repeat(1, 0, 0, {}, MidRegion{}, {}, {}));
  separate.reorder_casts({s1, s2});
  // Five original values plus an early value for each cast.
  EXPECT_EQ(separate.values.size(), 7u);
  // Cast and copy, the repeat, then cast and copy again.
  EXPECT_EQ(separate.operations.size(), 5u);
}

TEST(ReorderCasts, RewritesRepeatBodiesOnTheirOwnAndLogsWhy) {
  ChainFixture f;
  // The same chain once more inside a repeat body; the top-level cast reads a yielded value.
  const MidValueId a = f.value({64, 64}), b = f.value({64, 64}), c = f.value({64, 64}, {.precision = kF8});
  const WorkSite inner{zaz_ozazoda::graph::OperationId(9), LocalSite::from("body/cast")};
  MidRegion body;
  body.arguments = {a};
  body.operations = {copy_op(a, b), ChainFixture::cast_at(b, c, inner)};
  body.yields = {c};
  // The repeat goes after the chain, so it is operation 3. Yielding near as well keeps the
  // top-level cast from crossing the copy that writes it.
  f.program.operations.push_back(repeat(2, 0, 1, {}, body, {f.in}, {}));
  f.program.yields = {f.out, f.near};

  // The capture must exist before the rewrite runs, or the messages searched for below would be
  // missed.
  support::log::Capture capture;
  // Both sites are requested and one comes back: a failure at the top level does not hold back the
  // body.
  EXPECT_EQ(f.program.reorder_casts({inner, f.site}), std::set<WorkSite>{inner});
  ASSERT_EQ(f.program.operations.size(), 4u);  // the top level unchanged
  const auto& moved = f.program.operations[3].repeat()->body.operations;
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].inputs, std::vector{a});
  EXPECT_EQ(moved[1].site, LocalSite::from("body/cast/distribute"));

  // A movable cast logs the value its early cast would read, here the body argument a.
  const auto available = capture.find("available mid cast motion");
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0].target, "zaz_ozazoda::mid::cast_order");
  EXPECT_EQ(available[0].field("site"), support::debug(inner));
  EXPECT_EQ(available[0].field("input"), support::debug(a));
  // A refused cast logs the value it reads now and the chain found behind it, which is empty
  // because near is yielded.
  const auto none = capture.find("no early cast layout");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].field("site"), support::debug(f.site));
  EXPECT_EQ(none[0].field("input"), support::debug(f.near));
  EXPECT_EQ(none[0].field("chain"), "[]");
  EXPECT_EQ(none[0].field("tensor"), support::debug(f[f.near].tensor_type));
}

}  // namespace
