/*
 * Exercises the two fragment functions: append_fragment, which splices a small planned program
 * into a region under construction, and remap_operations, which renumbers the values of a list of
 * operations. Target is the receiving side and Piece the fragment, each with its own numbering
 * from zero. A splice binds fragment inputs to operands and the yield to the result, then appends
 * the remaining values to the target's table. Owner rotations move by the difference between an
 * operand and the fragment input bound to it. A refused splice must leave the table and the region
 * as they were.
 */
#include "zaz-ozazoda/mid/fragment.h"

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
using zaz_ozazoda::tensor::OwnerMap;
namespace fragment = zaz_ozazoda::mid::fragment;

// Set on spliced operations as their source; the operation already in the region has none.
const OperationId kOperation(9);

MidOperation gelu(MidValueId from, MidValueId to) {
  return kernel(TileKernelSpec::Gelu{}, {from}, {to}, {OperandIndexing::Elementwise{0}});
}

// The program being built: operands a (rotation 3) and b, result r, and one
// operation already in the region.
struct Target {
  ProgramFixture p;
  MidValueId a, b, r;
  std::vector<MidOperation> region;
  // Placement for fragment storage that belongs to neither an operand nor the result, such as
  // Piece's f3.
  OwnerMap default_owners = OwnerMap(1, nullptr);

  Target() {
    // The ids come out as a = 0, b = 1 and r = 2, so the first value a splice adds is number 3.
    a = p.input({4, 8}, {.owners = OwnerMap(3, nullptr)});
    b = p.input({4, 8}, {.owners = OwnerMap(3, nullptr)});
    r = p.value({4, 8});
    region = {copy_op(a, b)};
  }
  // Operands match the fragment's inputs by position. On success the table and the region are
  // extended in place, and the return value tells whether that happened.
  bool splice(const MidProgram& piece, std::vector<MidValueId> operands, MidValueId result, std::uint16_t tiles = 64) {
    return fragment::append_fragment(piece, operands, result, default_owners, kOperation, tiles, p.program.values,
                                     region);
  }
};

// in f0 (rotation 5) -> copy (site "a") -> f1 (f0's storage, rotation 0) -> gelu (site "b") -> f2 (yielded),
// plus f3, a scratch value of its own group with rotation 2 read by nothing.
struct Piece {
  ProgramFixture f;
  MidValueId f0, f1, f2, f3;
  Piece() {
    f0 = f.input({4, 8}, {.owners = OwnerMap(5, nullptr)});
    f1 = f.value({4, 8});
    // Joining f0's group ties f1 to whatever operand f0 is bound to, so the splice has to shift f1
    // with that operand instead of placing it on the default owners.
    f.program.values[f1.value].storage_group = f0;
    f2 = f.value({4, 8});
    f3 = f.value({4, 8}, {.owners = OwnerMap(2, nullptr)});
    MidOperation moved = copy_op(f0, f1);
    moved.site = LocalSite::from("a");
    MidOperation computed = gelu(f1, f2);
    computed.site = LocalSite::from("b");
    // The scratch kernel has no inputs and no site, and its result is not yielded. It still has to
    // be carried over with a value of its own.
    MidOperation scratch = kernel(TileKernelSpec::FillZero{0, 4, false}, {}, {f3});
    f.program.operations = {moved, computed, scratch};
    f.program.yields = {f2};
  }
};

TEST(FragmentSplice, RenumbersValuesAndCarriesStorageGroups) {
  Target t;
  Piece piece;
  ASSERT_TRUE(piece.f.program.validate());
  ASSERT_TRUE(t.splice(piece.f.program, {t.a}, t.r));

  // f1 and f3 are new, numbered in fragment order after the existing values.
  const MidValueId n1(3), n3(4);
  // Three values existed. f0 became a and f2 became r, so only f1 and f3 add entries.
  ASSERT_EQ(t.p.program.values.size(), 5u);
  // New values take the origin of the result, 102 here, and not the 101 and 103 they had in the
  // fragment.
  const auto& values = t.p.program.values;
  // f1 shares the operand's storage and moves with it: 3 - 5 = 62 modulo 64 tiles.
  EXPECT_EQ(values[n1.value],
            (MidValue{tensor_type({4, 8}), OwnerMap(62, nullptr), n1, values[t.r.value].origin, t.a}));
  // f3 is a storage of its own on the default owners, moved by its own rotation.
  EXPECT_EQ(values[n3.value], (MidValue{tensor_type({4, 8}), OwnerMap(3, nullptr), n3, values[t.r.value].origin, n3}));

  // The copy that was there stays at index 0 and the fragment's three operations follow in their
  // own order, hence the i + 1 below.
  ASSERT_EQ(t.region.size(), 4u);
  const std::vector<std::pair<std::vector<MidValueId>, std::vector<MidValueId>>> io{
      {{t.a}, {n1}}, {{n1}, {t.r}}, {{}, {n3}}};
  for (std::size_t i = 0; i < io.size(); ++i) {
    const MidOperation& op = t.region[i + 1];
    EXPECT_EQ(op.inputs, io[i].first);
    EXPECT_EQ(op.results, io[i].second);
    EXPECT_EQ(op.source, kOperation);
    // Copies and kernels hold no value ids in their kind, so the kind must come through unchanged.
    EXPECT_EQ(op.kind, piece.f.program.operations[i].kind);
  }
  EXPECT_EQ(t.region[1].site, LocalSite::from("a"));
  EXPECT_EQ(t.region[2].site, LocalSite::from("b"));
}

TEST(FragmentSplice, ShiftsWithinAnEmbeddingDomain) {
  Target t;
  std::vector<std::uint16_t> tiles(16);
  for (std::uint16_t i = 0; i < 16; ++i) tiles[i] = static_cast<std::uint16_t>(40 + i);
  // The operand now rotates within 16 listed tiles, 40 to 55, and no longer over the whole program
  // of 64.
  t.p[t.a].owners = OwnerMap::with_embedding(tiles, 3);
  Piece piece;
  // The scratch value brings an embedding of three tiles: the default
  // rotation 4 is reduced to 1 within it before f3's own rotation 2 is added.
  piece.f[piece.f3].owners = OwnerMap::with_embedding({5, 6, 7}, 2);
  t.default_owners = OwnerMap(4, nullptr);
  ASSERT_TRUE(t.splice(piece.f.program, {t.a}, t.r));
  const auto& values = t.p.program.values;
  // 3 - 5 modulo the 16 tiles of the operand's embedding, which the new value shares.
  EXPECT_EQ(values[3].owners, OwnerMap::with_embedding(tiles, 14));
  EXPECT_EQ(values[3].owners.embedding, values[t.a.value].owners.embedding);
  // The reduced default 1 plus f3's own 2 is 3, which wraps to 0 among three tiles.
  EXPECT_EQ(values[4].owners, OwnerMap::with_embedding({5, 6, 7}, 0));
}

TEST(FragmentSplice, PureViewBecomesAnAliasCopy) {
  Target t;
  ProgramFixture view;
  const MidValueId f0 = view.input({4, 8}, {.owners = OwnerMap(5, nullptr)});
  // The input is yielded directly, so the fragment has no operation that could write the result;
  // the splice has to supply one.
  view.program.yields = {f0};
  ASSERT_TRUE(t.splice(view.program, {t.a}, t.r));
  EXPECT_EQ(t.p.program.values.size(), 3u);
  ASSERT_EQ(t.region.size(), 2u);
  // Written out by hand because copy_op leaves the second field of the copy false, while a view
  // needs it true.
  MidOperation expected;
  expected.source = kOperation;
  expected.inputs = {t.a};
  expected.results = {t.r};
  expected.kind = MidOperationKind::Copy{{}, true, CopyPolicy::Automatic, PackingPolicy::Automatic};
  EXPECT_EQ(t.region[1], expected);
}

TEST(FragmentSplice, OperandsOfOneStorageGroupMustMoveAlike) {
  // Fragment inputs f0 (rotation 5) and f1 (rotation 6) share storage; f2 joins them.
  auto piece = [] {
    ProgramFixture f;
    const MidValueId f0 = f.input({4, 8}, {.owners = OwnerMap(5, nullptr)});
    const MidValueId f1 = f.input({4, 8}, {.owners = OwnerMap(6, nullptr)});
    const MidValueId f2 = f.value({4, 8}, {.owners = OwnerMap(10, nullptr)});
    f[f1].storage_group = f0;
    // With f2 in the group, the result is a third member whose shift has to agree with the two
    // operands: 5, 6 and 10 in the fragment must all move by the same amount.
    f[f2].storage_group = f0;
    f.program.operations = {kernel(TileKernelSpec::Add{}, {f0, f1}, {f2},
                                   {OperandIndexing::Elementwise{0}, OperandIndexing::Elementwise{0}})};
    f.program.yields = {f2};
    return f.program;
  }();
  {
    // a at 3, b at 4 and the result at 8 all move by 62 within one storage group.
    Target t;
    t.p[t.b].owners = OwnerMap(4, nullptr);
    // The target values have to share a group as well, since the fragment treats them as one
    // storage.
    t.p[t.b].storage_group = t.a;
    t.p[t.r].storage_group = t.a;
    t.p[t.r].owners = OwnerMap(8, nullptr);
    EXPECT_TRUE(t.splice(piece, {t.a, t.b}, t.r));
    // Every fragment value is bound to an operand or the result, so just the Add is appended to
    // the one operation already there.
    EXPECT_EQ(t.region.size(), 2u);
  }
  {
    // b moved by 61 instead: refused.
    Target t;
    // b keeps rotation 3, so it moves by 3 - 6 = -3, or 61, while a moves by 3 - 5 = -2, or 62.
    // One storage group cannot follow two shifts.
    t.p[t.b].storage_group = t.a;
    t.p[t.r].storage_group = t.a;
    // Taken after the test's own edits, so the comparison covers what the splice does and nothing
    // else.
    const auto before = t.p.program.values;
    EXPECT_FALSE(t.splice(piece, {t.a, t.b}, t.r));
    EXPECT_EQ(t.p.program.values, before);
    EXPECT_EQ(t.region.size(), 1u);
  }
}

TEST(FragmentSplice, RefusedSplicesChangeNothing) {
  struct Case {
    std::string name;
    // Breaks one precondition on a fresh target or fragment, then returns what the splice
    // returned; false is expected throughout.
    std::function<bool(Target&, MidProgram&)> splice;
  };
  const std::vector<Case> cases{
      {"operand shape differs",
       [](Target& t, MidProgram& piece) {
         // The element count is still 32, so the shapes have to be compared dimension by
         // dimension.
         t.p[t.a].tensor_type.shape.dims = {8, 4};
         return t.splice(piece, {t.a}, t.r);
       }},
      {"operand precision differs",
       [](Target& t, MidProgram& piece) {
         t.p[t.a].tensor_type.format.precision = Precision::f32();
         return t.splice(piece, {t.a}, t.r);
       }},
      {"operand layout differs",
       [](Target& t, MidProgram& piece) {
         // Precision, shape and tiling still agree; the memory class alone has to be enough for a
         // refusal.
         t.p[t.a].tensor_type.format.layout.memory_class = zaz_ozazoda::tensor::MemoryClass::Ipu21Interleaved;
         return t.splice(piece, {t.a}, t.r);
       }},
      {"result type differs",
       [](Target& t, MidProgram& piece) {
         // The fragment yields a [4, 8] value, which the result can no longer take.
         t.p[t.r].tensor_type.shape.dims = {4, 9};
         return t.splice(piece, {t.a}, t.r);
       }},
      {"operand owners invalid for the program",
       [](Target& t, MidProgram& piece) {
         // Rotations over 64 tiles run from 0 to 63, so 64 is the first one out of range.
         t.p[t.a].owners = OwnerMap(64, nullptr);
         return t.splice(piece, {t.a}, t.r);
       }},
      {"operand storage group outside the table",
       [](Target& t, MidProgram& piece) {
         // The table holds three values, so group 40 names no entry.
         t.p[t.a].storage_group = MidValueId(40);
         return t.splice(piece, {t.a}, t.r);
       }},
      {"operand id not in the table",
       [](Target& t, MidProgram& piece) { return t.splice(piece, {MidValueId(40)}, t.r); }},
      {"operand entry with another id",
       [](Target& t, MidProgram& piece) {
         // Each entry's id has to equal its index. Here the entry at a's index claims to be b.
         t.p[t.a].id = t.b;
         return t.splice(piece, {t.a}, t.r);
       }},
      {"result is an operand", [](Target& t, MidProgram& piece) { return t.splice(piece, {t.a}, t.a); }},
      {"fragment planned for more tiles",
       [](Target& t, MidProgram& piece) {
         // The target is spliced for 64 tiles, fewer than the fragment now expects.
         piece.tile_count = 128;
         return t.splice(piece, {t.a}, t.r);
       }},
      {"no tiles", [](Target& t, MidProgram& piece) { return t.splice(piece, {t.a}, t.r, 0); }},
      {"operand count",
       [](Target& t, MidProgram& piece) {
         // The fragment has a single input, so the second operand has nothing to bind to.
         return t.splice(piece, {t.a, t.b}, t.r);
       }},
      {"two yields",
       [](Target& t, MidProgram& piece) {
         // Even a repeat of the same yield is refused, because a splice has one result to bind.
         piece.yields.push_back(piece.yields[0]);
         return t.splice(piece, {t.a}, t.r);
       }},
      {"invalid fragment",
       [](Target& t, MidProgram& piece) {
         std::swap(piece.operations[0], piece.operations[1]);  // reads f1 before it is defined
         return t.splice(piece, {t.a}, t.r);
       }},
      {"new owners invalid for their layout",
       [](Target& t, MidProgram& piece) {
         // f1 shares f0's storage on an embedding of one tile but needs two owners.
         piece.values[1].tensor_type = tensor_type({4, 8}, {.tiles = 2});
         piece.values[1].owners = OwnerMap::with_embedding({0, 1});
         // f1 has two owners in its own embedding {0, 1}. The shortage appears once its placement
         // follows f0 into a's embedding, which holds tile 7 alone.
         t.p[t.a].owners = OwnerMap::with_embedding({7});
         piece.values[0].owners = OwnerMap::with_embedding({9});
         return t.splice(piece, {t.a}, t.r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Target t;
    // Each case gets a new fragment and a new target, so the edits of one cannot affect the next.
    MidProgram piece = Piece().f.program;
    // This snapshot is older than the case's edits to the table, so the values are compared by
    // count. No case edits the region, which is compared in full.
    const auto values = t.p.program.values;
    const auto region = t.region;
    EXPECT_FALSE(c.splice(t, piece));
    // A refused splice leaves both lists as they were (test edits to the operands aside).
    EXPECT_EQ(t.p.program.values.size(), values.size());
    EXPECT_EQ(t.region, region);
  }
}

TEST(FragmentRemap, RewritesEveryValueAndTheSource) {
  const MidValueId f0(0), f1(1), f2(2), f3(3), f4(4);
  // f1 is the carried argument and f3 the iterated one. f3 is also the result of the repeat below,
  // so the same id has to be rewritten both inside and outside the body.
  MidRegion body{{f1, f3}, {copy_op(f1, f2)}, {f2}, 0, {}};
  std::vector<MidOperation> operations{repeat(1, 1, 0, {{f4}}, body, {f0}, {f3})};
  // The index is the old id and the entry the new one, here old + 10 for ids 0 to 4.
  const std::vector<std::optional<MidValueId>> mapping{MidValueId(10), MidValueId(11), MidValueId(12), MidValueId(13),
                                                       MidValueId(14)};
  ASSERT_TRUE(fragment::remap_operations(operations, mapping, OperationId(6)));
  const MidOperation& op = operations[0];
  EXPECT_EQ(op.source, OperationId(6));
  EXPECT_EQ(op.inputs, std::vector{MidValueId(10)});
  EXPECT_EQ(op.results, std::vector{MidValueId(13)});
  const MidRepeat& r = *op.repeat();
  EXPECT_EQ(r.iterated_inputs, (std::vector<std::vector<MidValueId>>{{MidValueId(14)}}));
  EXPECT_EQ(r.body.arguments, (std::vector{MidValueId(11), MidValueId(13)}));
  EXPECT_EQ(r.body.yields, std::vector{MidValueId(12)});
  EXPECT_EQ(r.body.operations[0].inputs, std::vector{MidValueId(11)});
  // The new source reaches operations nested in the body too, not just the repeat itself.
  EXPECT_EQ(r.body.operations[0].source, OperationId(6));

  // Without an operation the sources stay; a value without mapping fails.
  std::vector<MidOperation> plain{copy_op(f0, f1)};
  plain[0].source = OperationId(2);
  ASSERT_TRUE(fragment::remap_operations(plain, mapping, std::nullopt));
  EXPECT_EQ(plain[0].source, OperationId(2));
  // Id 7 lies past the end of the five-entry mapping.
  std::vector<MidOperation> unmapped{copy_op(f0, MidValueId(7))};
  EXPECT_FALSE(fragment::remap_operations(unmapped, mapping, std::nullopt));
  // Here id 1 is within the mapping but its entry is empty, the other way a value can lack a new
  // number.
  const std::vector<std::optional<MidValueId>> partial{MidValueId(10), std::nullopt};
  std::vector<MidOperation> hole{copy_op(f0, f1)};
  EXPECT_FALSE(fragment::remap_operations(hole, partial, std::nullopt));
}

}  // namespace
