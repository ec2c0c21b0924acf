/*
 * Exercises how a value is brought into the format an operation wants, and how a selected
 * operator's fragment is spliced into a program. Binding holds a value builder, an operation list
 * and a fixed-price cost model; ensure_format appends casts and copies to the list and new values
 * to the builder, and the tests read both back. Emission adds the map from graph values to program
 * values and a fragment cache, so that emit_selected converts the operands, appends the fragment's
 * operations and rebinds the graph output. Expected prices and step orders rest on the stub
 * model's numbers.
 */
#include "zaz-ozazoda/planner/bind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zaz-ozazoda/mid/tests/fixture.h"
#include "zaz-ozazoda/planner/cache.h"
#include "zaz-ozazoda/planner/tests/plan_fixture.h"

namespace {

using namespace zaz_ozazoda;
using estimate::cycles::RearrangementCost;
using mid::MidOperation;
using mid::MidValueId;
using planner::bind::ValueBuilder;
using planner::plan::OperandMaterialization;
using tensor::AmpOrder;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::Precision;
using tensor::TensorFormat;
using tensor::TensorType;

// The source id handed to ensure_format; appended operations must carry it.
const graph::OperationId kSource(7);

// Prices every copy alike and a cast by the order it runs in, so tests can
// steer the early-cast choice.
struct StubModel {
  std::uint64_t copy = 10;
  // At 4 and 4 the two orders tie, and a tie keeps the cast in the required layout. A test has to
  // lower this one to move the cast to row-major.
  std::uint64_t cast_row_major = 4;
  std::uint64_t cast_other = 4;

  RearrangementCost rearrangement_cost(const tensor::TensorShape&, const Precision&, mid::CopyPolicy, const Layout&,
                                       const Layout&) const {
    // The first number comes back as an operation's estimated cycles and the second as its
    // exchange cycles, so a copy shows up as 10 and 3.
    return {copy, 3};
  }
  std::uint64_t cast_cycles(const TensorType&, const Precision&) const { return cast_other; }
  std::uint64_t cast_format_cycles(const TensorType& type, const TensorFormat&) const {
    // The order of the type being cast decides the price; the target format is ignored.
    return type.format.layout.order == ElementOrder::row_major() ? cast_row_major : cast_other;
  }
};
static_assert(estimate::cycles::CostModel<StubModel>);

// Keeps the tiling and swaps the element order, so two layouts can differ in tiles alone or in
// order alone.
Layout rows(std::uint16_t tiles, ElementOrder order = ElementOrder::row_major()) {
  Layout layout = planner::testing::row_major(tiles);
  layout.order = order;
  return layout;
}

// Operations name values by their index in builder.values, so the builder and the operation list
// belong together and must be passed as a pair.
struct Binding {
  ValueBuilder builder;
  std::vector<MidOperation> operations;
  StubModel model;

  MidValueId value(std::vector<std::uint32_t> dims, Precision precision, Layout layout) {
    // The id is the index the value is about to take, so it is read before the push_back. Origins
    // are offset by 40 (value 2 has origin 42) to keep them apart from ids, and the value starts
    // as its own storage group.
    const MidValueId id(static_cast<std::uint32_t>(builder.values.size()));
    builder.values.push_back(mid::MidValue{TensorType{{std::move(dims)}, {precision, std::move(layout)}},
                                           tensor::OwnerMap(2, nullptr), id, graph::ValueId(40 + id.value), id});
    return id;
  }
  MidValueId ensure(MidValueId v, TensorFormat required,
                    OperandMaterialization materialization = OperandMaterialization::Complete) {
    // Role input and coordinate 3 are what the step names, such as input/cast, and the coordinate
    // checks are built from.
    return planner::bind::ensure_format(v, std::move(required), materialization, kSource,
                                        mid::LocalSite::from("input").at(3), model, builder, operations);
  }
  // The reference points into builder.values, so use it before another value is added.
  const TensorFormat& format(MidValueId v) const { return builder.values[v.value].tensor_type.format; }
  // The step names of the appended operations, in order.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    // An operation without a site still takes a place in the list, as a dash, so the step count
    // stays equal to the operation count.
    for (const auto& op : operations) out.push_back(op.site ? op.site->role : "-");
    return out;
  }
};

using Steps = std::vector<std::string>;

// Derives twice in a row: p is value 0, d1 is 1 and d2 is 2. The storage group, origin and owners
// of d2 must reach back to p, not stop at d1.
TEST(ValueBuilder, DerivedValuesRepeatTheirSourceAndStayParameters) {
  Binding b;
  const MidValueId p = b.value({8, 8}, Precision::f16(), rows(4));
  b.builder.parameters.insert(p);
  const TensorType f32{{{8, 8}}, {Precision::f32(), rows(2)}};
  const MidValueId d1 = b.builder.derived_value(p, f32);
  const MidValueId d2 = b.builder.derived_value(d1, f32);
  EXPECT_EQ(d2, MidValueId(2));
  const auto& v = b.builder.values[d2.value];
  EXPECT_EQ(v.id, d2);
  EXPECT_EQ(v.tensor_type, f32);
  EXPECT_EQ(v.owners, b.builder.values[p.value].owners);
  EXPECT_EQ(v.origin, b.builder.values[p.value].origin);
  EXPECT_EQ(v.storage_group, p);
  EXPECT_TRUE(b.builder.parameters.contains(d1));
  EXPECT_TRUE(b.builder.parameters.contains(d2));

  // The parameter mark is inherited, not given by the derivation: a value outside the set yields
  // one outside it.
  const MidValueId host = b.value({8}, Precision::f16(), rows(1));
  EXPECT_FALSE(b.builder.parameters.contains(b.builder.derived_value(host, f32)));
}

// The first call uses up the automatic mark and so settles the layout. The second must return
// false and leave the whole value table as it was, since operations may by then read the value in
// that layout.
TEST(ValueBuilder, RetargetsAnAutomaticInputOnce) {
  Binding b;
  const MidValueId a = b.value({8, 8}, Precision::f16(), rows(4));
  b.builder.automatic.insert(a);
  EXPECT_TRUE(b.builder.retarget_automatic_input(a, rows(2)));
  EXPECT_EQ(b.format(a), (TensorFormat{Precision::f16(), rows(2)}));
  const auto before = b.builder.values;
  EXPECT_FALSE(b.builder.retarget_automatic_input(a, rows(8)));
  EXPECT_EQ(b.builder.values, before);
  EXPECT_TRUE(b.builder.automatic.empty());
}

// An equal format gives back the same id and appends nothing, so a caller can ask without
// comparing first.
TEST(EnsureFormat, ValueAlreadyInFormatIsReturnedAsItIs) {
  Binding b;
  const MidValueId v = b.value({8, 8}, Precision::f16(), rows(4));
  EXPECT_EQ(b.ensure(v, {Precision::f16(), rows(4)}), v);
  EXPECT_TRUE(b.operations.empty());
}

// One row per kind of request: the steps appended and the layout each runs in.
TEST(EnsureFormat, AppendsTheStepsOfEachKindOfRequest) {
  const Layout amp_left = Layout::amp_left(16, 4);
  const Layout transposed = rows(4, ElementOrder::amp(AmpOrder::TransposedLeft));
  // The tiling of amp_left with row-major elements, which is where the cast from FP8 to F16 runs
  // before its result is reordered.
  Layout amp_rows = amp_left;
  amp_rows.order = ElementOrder::row_major();
  struct Case {
    const char* name;
    Precision from;
    Layout from_layout;
    TensorFormat required;
    Steps steps;
    std::vector<TensorFormat> formats;  // of each step's result
  };
  // Casts between F16 and F32 run where the value lies and the copy follows. A cast to FP8 comes
  // after the copy, in the required layout, because the stub's prices tie. From FP8 to F16 in
  // another order takes three steps: copy to the new tiling, cast in row-major, then reorder. With
  // the layout already right, a cast is enough.
  const std::vector<Case> cases{
      {"f16 to f32 elsewhere", Precision::f16(), rows(4), {Precision::f32(), rows(2)},
       {"input/cast", "input/output.copy"},
       {{Precision::f32(), rows(4)}, {Precision::f32(), rows(2)}}},
      {"f32 to f16 elsewhere", Precision::f32(), rows(4), {Precision::f16(), rows(2)},
       {"input/cast", "input/output.copy"},
       {{Precision::f16(), rows(4)}, {Precision::f16(), rows(2)}}},
      {"same precision", Precision::f16(), rows(4), {Precision::f16(), rows(2)}, {"input/output.copy"},
       {{Precision::f16(), rows(2)}}},
      {"f16 to fp8", Precision::f16(), rows(4), {Precision::f8f143(1), transposed},
       {"input/input.copy", "input/cast"},
       {{Precision::f16(), transposed}, {Precision::f8f143(1), transposed}}},
      {"fp8 to f16 amp", Precision::f8f143(0), rows(2), {Precision::f16(), amp_left},
       {"input/input.copy", "input/cast", "input/output.copy"},
       {{Precision::f8f143(0), amp_rows}, {Precision::f16(), amp_rows}, {Precision::f16(), amp_left}}},
      {"fp8 rescaled", Precision::f8f143(0), rows(4), {Precision::f8f143(2), rows(4)}, {"input/cast"},
       {{Precision::f8f143(2), rows(4)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Binding b;
    const MidValueId v = b.value({64, 64}, c.from, c.from_layout);
    const MidValueId out = b.ensure(v, c.required);
    EXPECT_EQ(b.format(out), c.required);
    // Stops the row on a mismatch, since the loop below uses the operation index to read
    // c.formats.
    ASSERT_EQ(b.steps(), c.steps);
    for (std::size_t i = 0; i < b.operations.size(); ++i) {
      const MidOperation& op = b.operations[i];
      EXPECT_EQ(op.source, kSource);
      EXPECT_EQ(op.site->coordinates, std::vector<std::uint32_t>{3});
      const auto& result = b.format(op.results.front());
      EXPECT_EQ(result, c.formats[i]);
      // Intermediate results, like the final one, stay in the storage group of the value the
      // request began with.
      EXPECT_EQ(b.builder.values[op.results.front().value].storage_group, v);
    }
  }
}

TEST(EnsureFormat, CastAndCopyOperationsArePricedAndShaped) {
  Binding b;
  const MidValueId v = b.value({64, 64}, Precision::f16(), rows(4));
  // Precision, tiling and element order all change, so the cast is operation 0 and the copy is
  // operation 1.
  b.ensure(v, {Precision::f32(), rows(2, ElementOrder::amp(AmpOrder::Output))});
  ASSERT_EQ(b.operations.size(), 2u);
  const auto& cast = b.operations[0];
  const auto* kernel = std::get_if<mid::Compute::Kernel>(&cast.kind.get_if<mid::Compute>()->value);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(kernel->kernel, (kernel::TileKernelSpec::Cast{Precision::f16(), Precision::f32()}));
  EXPECT_EQ(kernel->operands, std::vector<mid::OperandIndexing>{mid::OperandIndexing::Elementwise{0}});
  // A cast has the stub's 4 cycles and no exchange share; only the copy is charged for exchange.
  EXPECT_EQ(cast.estimated_cycles, 4u);
  EXPECT_EQ(cast.estimated_exchange_cycles, 0u);
  const auto& copy = mid::testing::copy_of(b.operations[1]);
  // The copy goes from row-major to another element order, so the data is staged and then
  // transformed.
  EXPECT_EQ(copy.policy, mid::CopyPolicy::StageLogicalThenTransform);
  EXPECT_EQ(copy.mapping, mid::CoordinateMapping{});
  EXPECT_FALSE(copy.reuse_local);
  EXPECT_EQ(b.operations[1].estimated_cycles, 10u);
  EXPECT_EQ(b.operations[1].estimated_exchange_cycles, 3u);

  // Row-major on 4 tiles to row-major on 8 changes the tiling alone, so the copy can retile
  // directly.
  b.ensure(v, {Precision::f16(), rows(8)});
  EXPECT_EQ(mid::testing::copy_of(b.operations.back()).policy, mid::CopyPolicy::DirectRetile);
}

TEST(EnsureFormat, F16ToFp8NeverAppendsAnOutputCopy) {
  // Both orders differ from row-major, the case in which the opposite direction, FP8 to F16, ends
  // with an output copy. Here the cast itself delivers the required layout, so the steps end with
  // it.
  for (const Layout& required : {Layout::amp_left(16, 4), rows(2, ElementOrder::amp(AmpOrder::Output))}) {
    Binding b;
    const MidValueId v = b.value({64, 64}, Precision::f16(), rows(4));
    const MidValueId out = b.ensure(v, {Precision::f8f143(0), required});
    EXPECT_EQ(b.format(out), (TensorFormat{Precision::f8f143(0), required}));
    EXPECT_EQ(b.steps(), (Steps{"input/input.copy", "input/cast"}));
  }
}

TEST(EnsureFormat, EarlyCastLayoutIsChosenOnlyWhenStrictlyCheaper) {
  const Layout amp_left = Layout::amp_left(64, 4);
  Layout row_major_tiling = amp_left;
  row_major_tiling.order = ElementOrder::row_major();
  for (bool cheaper : {false, true}) {
    SCOPED_TRACE(cheaper);
    Binding b;
    // Row-major costs 4 against 4 in the first round and 3 against 4 in the second. The tie keeps
    // the cast in the required layout; only 3 < 4 moves it to the row-major form of the same
    // tiling.
    b.model.cast_row_major = cheaper ? 3 : 4;
    const MidValueId v = b.value({64, 64}, Precision::f16(), rows(4));
    b.ensure(v, {Precision::f8f143(0), amp_left});
    ASSERT_EQ(b.steps(), (Steps{"input/input.copy", "input/cast"}));
    EXPECT_EQ(b.format(b.operations[0].results.front()),
              (TensorFormat{Precision::f16(), cheaper ? row_major_tiling : amp_left}));
    // Moving the cast also simplifies the copy before it, which then goes from row-major to
    // row-major.
    EXPECT_EQ(mid::testing::copy_of(b.operations[0]).policy,
              cheaper ? mid::CopyPolicy::DirectRetile : mid::CopyPolicy::StageLogicalThenTransform);
    // The cast's result has the required layout in both rounds, so a cast that reads row-major
    // also does the reordering.
    EXPECT_EQ(b.format(b.operations[1].results.front()), (TensorFormat{Precision::f8f143(0), amp_left}));
  }
}

TEST(EnsureFormat, ReusesTheMostRecentMatchingCastOnlyWithoutInputCopy) {
  Binding b;
  const MidValueId v = b.value({64, 64}, Precision::f16(), rows(4));
  const MidValueId first = b.ensure(v, {Precision::f32(), rows(4)});
  const MidValueId second = b.ensure(v, {Precision::f32(), rows(4)});
  EXPECT_EQ(first, second);
  EXPECT_EQ(b.operations.size(), 1u);

  // A later equal cast is the one found.
  b.operations.push_back(mid::testing::cast(v, b.builder.derived_value(v, {{{64, 64}}, {Precision::f32(), rows(4)}}),
                                            Precision::f16(), Precision::f32()));
  const MidValueId later = b.operations.back().results.front();
  // The values so far are v 0, first 1 and later 2, so the copy's result must be 3. A needless new
  // cast would have taken 3 and pushed the copy to 4.
  EXPECT_EQ(b.ensure(v, {Precision::f32(), rows(2)}), MidValueId(later.value + 1));
  EXPECT_EQ(b.operations.back().inputs.front(), later);
  EXPECT_EQ(b.steps().back(), "input/output.copy");

  // With an input copy each binding has its own copy and cast.
  Binding c;
  const MidValueId w = c.value({64, 64}, Precision::f16(), rows(4));
  c.ensure(w, {Precision::f8f143(0), rows(2, ElementOrder::amp(AmpOrder::Output))});
  c.ensure(w, {Precision::f8f143(0), rows(2, ElementOrder::amp(AmpOrder::Output))});
  // Two requests of two steps each, with nothing shared.
  EXPECT_EQ(c.operations.size(), 4u);
}

// Operands several operations read in one layout are moved into it once,
// unless an operation in between writes over the moved value.
TEST(EnsureFormat, SharesAnEarlierCopyToTheSameFormatUnlessItWasWrittenOver) {
  Binding b;
  const MidValueId v = b.value({64, 64}, Precision::f16(), rows(4));
  // The precision is that of v, so the request comes down to a single copy.
  const TensorFormat amp{Precision::f16(), rows(2, ElementOrder::amp(AmpOrder::Left))};
  const MidValueId first = b.ensure(v, amp);
  EXPECT_EQ(b.ensure(v, amp), first);
  EXPECT_EQ(b.operations.size(), 1u);
  // Another layout is a copy of its own.
  EXPECT_NE(b.ensure(v, {Precision::f16(), rows(2)}), first);
  EXPECT_EQ(b.operations.size(), 2u);

  // The Gelu's output alias puts its result over its input, so the moved value no longer holds
  // what the copy placed there.
  const MidValueId out = b.builder.derived_value(first, b.builder.values[first.value].tensor_type);
  b.operations.push_back(
      mid::testing::kernel(kernel::TileKernelSpec::Gelu{}, {first}, {out}, {}, {mid::OutputAlias{0, 0}}));
  const MidValueId again = b.ensure(v, amp);
  EXPECT_NE(again, first);
  // The new copy starts from v, which nothing has written to, and not from the overwritten value.
  EXPECT_EQ(b.operations.back().inputs.front(), v);
}

TEST(EnsureFormat, RetargetsAutomaticInputs) {
  {
    Binding b;
    const MidValueId a = b.value({64, 64}, Precision::f16(), rows(4));
    b.builder.automatic.insert(a);
    const Layout amp_left = Layout::amp_left(64, 4);
    // With the precision already right, the input takes the required layout in place: same id, no
    // operation.
    EXPECT_EQ(b.ensure(a, {Precision::f16(), amp_left}), a);
    EXPECT_EQ(b.format(a).layout, amp_left);
    EXPECT_TRUE(b.operations.empty());
    // A second requirement converts from the layout the first one fixed.
    b.ensure(a, {Precision::f16(), rows(4)});
    EXPECT_EQ(b.steps(), Steps{"input/output.copy"});
    EXPECT_EQ(b.format(a).layout, amp_left);
  }
  {
    Binding b;
    const MidValueId a = b.value({64, 64}, Precision::f8f143(0), rows(4));
    b.builder.automatic.insert(a);
    const Layout amp_left = Layout::amp_left(64, 4);
    Layout row_major_tiling = amp_left;
    row_major_tiling.order = ElementOrder::row_major();
    // The input still needs its cast, so it is given the row-major form of the required tiling and
    // not the required layout itself. That spares the input copy; the cast and the output copy
    // remain.
    b.ensure(a, {Precision::f16(), amp_left});
    EXPECT_EQ(b.format(a), (TensorFormat{Precision::f8f143(0), row_major_tiling}));
    EXPECT_EQ(b.steps(), (Steps{"input/cast", "input/output.copy"}));
  }
}

TEST(EnsureFormat, DispatchSlicesOnlySettlesThePrecision) {
  Binding b;
  const MidValueId v = b.value({64, 64}, Precision::f16(), rows(4));
  // Tiling and order differ from what is asked, yet v comes back unmoved because its precision
  // matches.
  EXPECT_EQ(b.ensure(v, {Precision::f16(), Layout::amp_left(64, 2)}, OperandMaterialization::DispatchSlices), v);
  EXPECT_TRUE(b.operations.empty());

  const MidValueId w = b.value({64, 64}, Precision::f8f143(0), rows(4));
  const MidValueId out =
      b.ensure(w, {Precision::f16(), Layout::amp_left(64, 2)}, OperandMaterialization::DispatchSlices);
  // The same kind of request under Complete would end with an output copy into the required order;
  // DispatchSlices stops after the cast.
  EXPECT_EQ(b.steps(), (Steps{"input/input.copy", "input/cast"}));
  EXPECT_EQ(b.format(out).precision, Precision::f16());
}

TEST(EnsureFormat, RoleOnlySiteHasNoCoordinates) {
  // Built without Binding, whose ensure passes a site that has a coordinate.
  ValueBuilder builder;
  builder.values.push_back(mid::MidValue{TensorType{{{8}}, {Precision::f16(), rows(1)}}, {}, MidValueId(0),
                                         graph::ValueId(1), MidValueId(0)});
  std::vector<MidOperation> operations;
  planner::bind::ensure_format(MidValueId(0), {Precision::f32(), rows(1)}, OperandMaterialization::Complete, kSource,
                               "boundary", StubModel{}, builder, operations);
  ASSERT_EQ(operations.size(), 1u);
  // The step name is added to the role, and the coordinate list stays empty.
  EXPECT_EQ(*operations[0].site, (mid::LocalSite{"boundary/cast", {}}));
}

// --- emission ---

// A fragment per key: one Gelu of the first operand into the result.
planner::fragments::Fragment gelu_fragment(std::span<const TensorType> operands, const TensorType& result,
                                           std::uint16_t tiles) {
  auto program = std::make_shared<mid::MidProgram>();
  program->tile_count = tiles;
  // Operands take ids 0 to n-1 and the result takes n, so with two operands the result is value 2.
  // The Gelu reads value 0, so at least one operand is needed.
  for (const auto& type : operands) {
    const MidValueId id(static_cast<std::uint32_t>(program->values.size()));
    program->values.push_back(mid::MidValue{type, {}, id, graph::ValueId(0), id});
    program->inputs.push_back(mid::MidInput{"in", id, false});
  }
  const MidValueId out(static_cast<std::uint32_t>(program->values.size()));
  // The origin of 0 is a placeholder; emission has to replace it with the graph output's id.
  program->values.push_back(mid::MidValue{result, {}, out, graph::ValueId(0), out});
  program->operations.push_back(mid::testing::kernel(kernel::TileKernelSpec::Gelu{}, {MidValueId(0)}, {out},
                                                     {mid::OperandIndexing::Elementwise{0}}));
  program->operations.back().site = mid::LocalSite::from("gelu");
  program->yields = {out};
  return program;
}

struct Emission : Binding {
  planner::bind::Bindings bindings;
  // The tile count of the fragment's program. emit passes 64 for the whole program, so a larger
  // number makes the fragment unusable.
  std::uint16_t fragment_tiles = 64;
  bool build = true;
  // The callback reads build and fragment_tiles when it runs, so a test may set them after
  // construction but before emit. It captures this, so an Emission must not be copied or moved.
  planner::cache::FragmentCache fragments{[this](const planner::plan::OperatorPlan&, std::span<const TensorType> o,
                                                  const TensorType& r) -> planner::fragments::Fragment {
    return build ? gelu_fragment(o, r, fragment_tiles) : nullptr;
  }};

  // One operand requirement per given format; the result is F16, row-major on 4 tiles.
  planner::plan::OperatorPlan plan(std::vector<TensorFormat> inputs) {
    return planner::testing::pointwise_plan(planner::plan::family::Gelu{}, kernel::TileKernelSpec::Gelu{},
                                            std::move(inputs), {Precision::f16(), rows(4)});
  }
  auto emit(const graph::Operation& op, const planner::plan::OperatorPlan& p) {
    return planner::bind::emit_selected(op, {{64, 64}}, p, model, fragments, 64, bindings, builder, operations);
  }
};

// Has operation id 5 and graph output 9, which the tests below look up.
graph::Operation operation(graph::OperationKind kind, std::vector<graph::ValueId> inputs) {
  return graph::Operation{graph::OperationId(5), std::move(inputs), {graph::ValueId(9)}, std::move(kind)};
}

TEST(EmitSelected, ConvertsLeadingOperandsSplicesAndRebinds) {
  Emission e;
  const MidValueId x = e.value({64, 64}, Precision::f16(), rows(2));
  const MidValueId y = e.value({64, 64}, Precision::f16(), rows(4));
  // Graph value 9 is already bound to y, so the test shows that emission replaces an old binding.
  e.bindings = {{graph::ValueId(1), x}, {graph::ValueId(2), y}, {graph::ValueId(9), y}};
  const auto op = operation(graph::Add{}, {graph::ValueId(1), graph::ValueId(2)});
  // One requirement: the second operand takes no part.
  ASSERT_TRUE(e.emit(op, e.plan({{Precision::f32(), rows(4)}})));
  EXPECT_EQ(e.steps(), (Steps{"input/cast", "input/output.copy", "gelu"}));
  // The coordinate is the operand's position in the operation.
  EXPECT_EQ(e.operations[0].site->coordinates, std::vector<std::uint32_t>{0});
  for (const auto& o : e.operations) EXPECT_EQ(o.source, graph::OperationId(5));
  const MidValueId result = e.bindings.at(graph::ValueId(9));
  EXPECT_EQ(e.operations.back().results.front(), result);
  const auto& value = e.builder.values[result.value];
  EXPECT_EQ(value.tensor_type, (TensorType{{{64, 64}}, {Precision::f16(), rows(4)}}));
  // The result is a fresh value: it leads its own storage group and has no owners, and its origin
  // is the graph output, not 40 or 41 as for the operands.
  EXPECT_EQ(value.origin, graph::ValueId(9));
  EXPECT_EQ(value.storage_group, result);
  EXPECT_EQ(value.owners, tensor::OwnerMap{});
  EXPECT_EQ(e.fragments.size(), 1u);
}

TEST(EmitSelected, OperandInFormatNeedsNoConversion) {
  Emission e;
  const MidValueId x = e.value({64, 64}, Precision::f16(), rows(4));
  e.bindings = {{graph::ValueId(1), x}};
  ASSERT_TRUE(e.emit(operation(graph::Gelu{}, {graph::ValueId(1)}), e.plan({{Precision::f16(), rows(4)}})));
  EXPECT_EQ(e.steps(), Steps{"gelu"});
  // The fragment's input is replaced by the bound value itself, with no value in between.
  EXPECT_EQ(e.operations[0].inputs.front(), x);
}

TEST(EmitSelected, ViewOfAParameterIsAParameter) {
  for (bool parameter : {false, true}) {
    Emission e;
    const MidValueId x = e.value({64, 64}, Precision::f16(), rows(4));
    if (parameter) e.builder.parameters.insert(x);
    e.bindings = {{graph::ValueId(1), x}};
    // A view computes nothing new, so its result is a parameter exactly when its operand is.
    ASSERT_TRUE(e.emit(operation(tensor::AxisFactorView{}, {graph::ValueId(1)}), e.plan({{Precision::f16(), rows(4)}})));
    EXPECT_EQ(e.builder.parameters.contains(e.bindings.at(graph::ValueId(9))), parameter);
  }
  Emission e;
  const MidValueId x = e.value({64, 64}, Precision::f16(), rows(4));
  e.builder.parameters.insert(x);
  e.bindings = {{graph::ValueId(1), x}};
  // Gelu computes new data, so the mark is not passed on even though the operand has it.
  ASSERT_TRUE(e.emit(operation(graph::Gelu{}, {graph::ValueId(1)}), e.plan({{Precision::f16(), rows(4)}})));
  EXPECT_FALSE(e.builder.parameters.contains(e.bindings.at(graph::ValueId(9))));
}

TEST(EmitSelected, FailsWithoutAUsableFragment) {
  // Fault 0 makes the cache return no fragment, 1 adds an operand without a binding, and 2 builds
  // the fragment for too many tiles.
  for (int fault = 0; fault < 3; ++fault) {
    SCOPED_TRACE(fault);
    Emission e;
    e.build = fault != 0;
    e.fragment_tiles = fault == 2 ? 128 : 64;  // more tiles than the program has
    const MidValueId x = e.value({64, 64}, Precision::f16(), rows(4));
    e.bindings = {{graph::ValueId(1), x}};
    auto op = operation(graph::Gelu{}, {graph::ValueId(1)});
    // The plan has one requirement, yet the unbound second operand still fails: operands that need
    // no conversion are looked up too.
    if (fault == 1) op.inputs.push_back(graph::ValueId(3));  // unbound
    auto result = e.emit(op, e.plan({{Precision::f16(), rows(4)}}));
    ASSERT_FALSE(result);
    if (fault == 1) {
      EXPECT_EQ(result.error().message(), "internal lowering error: value ValueId(3) is unavailable");
    } else {
      EXPECT_EQ(result.error().message(), "selected operator implementation is invalid");
    }
    // A failed emission binds no output, so a later operation cannot read a result that was never
    // produced.
    EXPECT_FALSE(e.bindings.contains(graph::ValueId(9)));
  }
}

}  // namespace
