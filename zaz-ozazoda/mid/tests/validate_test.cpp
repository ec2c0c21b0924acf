/*
 * Builds small mid programs, alters them and checks what validation answers, down to the exact
 * message. A two-copy chain covers the rules on values, definitions, work sites and yields, a
 * repeat covers nested regions and loop shape, and one-operation programs cover which compute
 * operations are executable. The last tests refresh the stored estimates, which are replaced when
 * the program can be priced and left as they were when it cannot. Cases name values by number, so
 * the order in which a fixture creates its values matters.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/estimate/mid.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::mid::testing;
using zaz_ozazoda::kernel::TileKernelSpec;
using zaz_ozazoda::tensor::OwnerMap;
using zaz_ozazoda::tensor::TensorAxis;

// Folds both outcomes into one string, so that a table can expect "ok" or an error message in the
// same column. The error is read just when validation failed.
std::string validation_message(const MidProgram& program) {
  auto result = program.validate();
  return result ? std::string("ok") : result.error().message();
}

// in0 [4, 8] -> copy (source 1, site "a") -> v1 -> copy (source 2, site "b") -> v2, yielded.
ProgramFixture chain() {
  // Creation order fixes the ids: the input is 0, v1 is 1 and v2 is 2. The cases below use these
  // numbers directly, and 3 is the first id past the table.
  ProgramFixture f;
  const MidValueId in = f.input({4, 8});
  const MidValueId v1 = f.value({4, 8});
  const MidValueId v2 = f.value({4, 8});
  f.program.operations = {operation(MidOperationKind::Copy{}, {in}, {v1}, 1, LocalSite::from("a")),
                          operation(MidOperationKind::Copy{}, {v1}, {v2}, 2, LocalSite::from("b"))};
  f.program.yields = {v2};
  return f;
}

TEST(MidValidate, ReportsTheFirstBrokenRule) {
  struct Case {
    std::string name;
    std::function<void(ProgramFixture&)> change;
    std::string message;
  };
  // Each case changes the valid chain and names the first message expected. Some plant two faults
  // at once to fix the order of the checks. The limits are tested one step outside: value 3 in a
  // table of three, 65 tiles for a program of 64, and a rotation of 64 on 64 device tiles.
  const std::vector<Case> cases{
      {"unchanged", [](ProgramFixture&) {}, "ok"},
      {"no operations, inputs yielded",
       [](ProgramFixture& f) {
         // The input alone is enough for a yield. Values 1 and 2 stay in the table without any
         // operation defining them, and that is accepted.
         f.program.operations.clear();
         f.program.yields = {MidValueId(0)};
       },
       "ok"},
      {"id differs from index", [](ProgramFixture& f) { f[MidValueId(1)].id = MidValueId(5); },
       "invalid mid program: invalid value binding MidValueId(5)"},
      {"storage group past the table", [](ProgramFixture& f) { f[MidValueId(2)].storage_group = MidValueId(3); },
       "invalid mid program: invalid value binding MidValueId(2)"},
      {"empty tile group before a bad owner map",
       [](ProgramFixture& f) {
         // Both the tiling and the owner map of this value are wrong. The message about the tile
         // group shows that the layout is checked before the owners.
         f[MidValueId(1)].tensor_type.format.layout.tiling.tile_count = 0;
         f[MidValueId(1)].owners = OwnerMap::with_embedding({7, 7});
       },
       "layout has an empty tile group"},
      {"more tiles than the program",
       [](ProgramFixture& f) { f[MidValueId(1)].tensor_type.format.layout.tiling.tile_count = 65; },
       "layout requires 65 tiles but the graph has 64"},
      {"value checks come before region checks",
       [](ProgramFixture& f) {
         // The yield of value 9 would fail too, but the value table is checked before the region
         // is walked.
         f[MidValueId(2)].tensor_type.format.layout.tiling.tile_count = 65;
         f.program.yields = {MidValueId(9)};
       },
       "layout requires 65 tiles but the graph has 64"},
      {"owner map outside the device", [](ProgramFixture& f) { f[MidValueId(0)].owners = OwnerMap(64, nullptr); },
       "invalid owner embedding for 1 logical owners on 64 device tiles"},
      {"input past the table", [](ProgramFixture& f) { f.program.inputs[0].value = MidValueId(3); },
       "invalid mid program: invalid or multiply defined value MidValueId(3)"},
      {"value defined twice", [](ProgramFixture& f) { f.program.operations[1].results = {MidValueId(1)}; },
       "invalid mid program: invalid or multiply defined value MidValueId(1)"},
      {"read before definition", [](ProgramFixture& f) { std::swap(f.program.operations[0], f.program.operations[1]); },
       "invalid mid program: operation Some(OperationId(2)) reads unavailable value MidValueId(1)"},
      {"sourceless reader",
       [](ProgramFixture& f) {
         // The operation now reads value 2, its own result. Inputs must be available before the
         // operation's results count as defined. With no source to name, the message prints None.
         f.program.operations[1].source.reset();
         f.program.operations[1].inputs = {MidValueId(2)};
       },
       "invalid mid program: operation None reads unavailable value MidValueId(2)"},
      {"two operations at one work site",
       [](ProgramFixture& f) {
         // The second copy takes over both the local site and the source of the first, so the pair
         // (1, "a") occurs twice.
         f.program.operations[1].site = LocalSite{"a", {}};
         f.program.operations[1].source = zaz_ozazoda::graph::OperationId(1);
       },
       "invalid mid program: ambiguous work site WorkSite { source: OperationId(1), local: LocalSite { role: \"a\", "
       "coordinates: [] } }"},
      {"same site without source is no work site",
       [](ProgramFixture& f) {
         // The local site repeats that of the first copy, but a work site needs a source as well,
         // so nothing collides.
         f.program.operations[1].site = LocalSite{"a", {}};
         f.program.operations[1].source.reset();
       },
       "ok"},
      {"yield never defined",
       [](ProgramFixture& f) {
         // Value 0 is available as an input, so the message must skip it and name value 7.
         f.program.yields = {MidValueId(0), MidValueId(7)};
       },
       "invalid mid program: region yields unavailable value MidValueId(7)"},
      {"copy changes precision",
       [](ProgramFixture& f) { f[MidValueId(2)].tensor_type.format.precision = Precision::f32(); },
       "invalid mid program: invalid executable operation Some(OperationId(2))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh chain for each case keeps one change from carrying over into the next.
    ProgramFixture f = chain();
    c.change(f);
    EXPECT_EQ(validation_message(f.program), c.message);
  }
}

// in0 [4, 8] and v1 are defined outside; the repeat carries in0 into the body
// argument v2 and yields v3 as its result v4.
struct RepeatFixture {
  ProgramFixture f;
  MidValueId in, outer, argument, inner, result;
  // The ids follow creation order: in is 0, outer 1, argument 2, inner 3 and result 4. The
  // expected messages rely on outer being 1.
  RepeatFixture() {
    in = f.input({4, 8});
    outer = f.value({4, 8});
    argument = f.value({4, 8});
    inner = f.value({4, 8});
    result = f.value({4, 8});
  }
  // Puts a copy from in to outer ahead of a repeat whose body holds the given operation. The body
  // must define inner, since the region yields it. The return value is a copy of the fixture's
  // program, so values added to the fixture afterwards are missing from it.
  MidProgram program(MidOperation body_op, std::optional<LocalSite> outer_site = std::nullopt) {
    MidRegion body{{argument}, {std::move(body_op)}, {inner}, 0, {}};
    // The repeat runs twice with one carried input, no invariant inputs and no iterated lists.
    // That gives one body argument and one result, the shape which the later cases disturb.
    f.program.operations = {operation(MidOperationKind::Copy{}, {in}, {outer}, 1, std::move(outer_site)),
                            repeat(2, 1, 0, {}, std::move(body), {in}, {result})};
    // Gives the repeat source 5, so a message about the repeat can be told from one about its body
    // operation, which most cases give source 7.
    f.program.operations[1].source = zaz_ozazoda::graph::OperationId(5);
    f.program.yields = {result};
    return f.program;
  }
};

TEST(MidValidate, RepeatBodiesSeeOnlyTheirOwnValues) {
  {
    RepeatFixture r;
    EXPECT_EQ(validation_message(r.program(operation(MidOperationKind::Copy{}, {r.argument}, {r.inner}, 7))), "ok");
  }
  {
    RepeatFixture r;  // the body reads a value of the enclosing region
    // Outer is defined by the copy before the repeat, yet the body cannot read it. Values enter a
    // body through its arguments.
    EXPECT_EQ(validation_message(r.program(operation(MidOperationKind::Copy{}, {r.outer}, {r.inner}, 7))),
              "invalid mid program: operation Some(OperationId(7)) reads unavailable value MidValueId(1)");
  }
  {
    RepeatFixture r;  // one work site outside and inside the body
    // Work sites must be unique across nested regions. Both copies have source 1 and site "x" at
    // 0, and being in different regions does not separate them.
    EXPECT_EQ(validation_message(
                  r.program(operation(MidOperationKind::Copy{}, {r.argument}, {r.inner}, 1, LocalSite::from("x").at(0)),
                            LocalSite::from("x").at(0))),
              "invalid mid program: ambiguous work site WorkSite { source: OperationId(1), local: LocalSite { role: "
              "\"x\", coordinates: [0] } }");
  }
  {
    RepeatFixture r;  // the body redefines a value of the enclosing region
    // Although the body cannot read outer, it may not define it again either, since a value has
    // one definition in the whole program. The yield of inner is left undefined here too, but the
    // second definition is reported first.
    EXPECT_EQ(validation_message(r.program(operation(MidOperationKind::Copy{}, {r.argument}, {r.outer}, 7))),
              "invalid mid program: invalid or multiply defined value MidValueId(1)");
  }
}

TEST(MidValidate, RepeatShapeRules) {
  struct Case {
    std::string name;
    // The change receives the repeat, the operation that holds it and the fixture, which it needs
    // for value ids and for creating more values.
    std::function<void(MidRepeat&, MidOperation&, RepeatFixture&)> change;
    bool valid;
  };
  // The carried inputs must match the results in number, and the body needs one argument for each
  // carried input, invariant input and iterated list. A list holds one value per iteration, so
  // with a count of 2 it needs two entries.
  const std::vector<Case> cases{
      {"as built", [](MidRepeat&, MidOperation&, RepeatFixture&) {}, true},
      {"zero iterations", [](MidRepeat& r, MidOperation&, RepeatFixture&) { r.count = 0; }, false},
      {"results differ from carried", [](MidRepeat& r, MidOperation&, RepeatFixture&) { r.carried_inputs = 0; }, false},
      {"one invariant too many", [](MidRepeat& r, MidOperation&, RepeatFixture&) { r.invariant_inputs = 1; }, false},
      {"iterated list without argument",
       [](MidRepeat& r, MidOperation&, RepeatFixture& f) {
         // The list has the right length of two, but the body still has its single argument, which
         // the carried input takes up.
         r.iterated_inputs = {{f.outer, f.outer}};
       },
       false},
      {"iterated list of the wrong length",
       [](MidRepeat& r, MidOperation&, RepeatFixture& f) {
         const MidValueId extra = f.f.value({4, 8});
         // The added argument matches the list this time, but one entry cannot serve two
         // iterations.
         r.iterated_inputs = {{f.outer}};
         r.body.arguments.push_back(extra);
       },
       false},
      {"iterated list read from the enclosing region",
       [](MidRepeat& r, MidOperation&, RepeatFixture& f) {
         const MidValueId extra = f.f.value({4, 8});
         // With two entries and an argument to receive them the repeat is valid. Naming outer here
         // is allowed because the lists are read in the enclosing region, and the same value may
         // fill both iterations.
         r.iterated_inputs = {{f.outer, f.outer}};
         r.body.arguments.push_back(extra);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RepeatFixture r;
    MidProgram program = r.program(operation(MidOperationKind::Copy{}, {r.argument}, {r.inner}, 7));
    // Values added by the change must exist in the program that is checked.
    MidOperation& op = program.operations[1];
    // The second operation is the repeat built by the fixture, so the lookup finds one and the
    // pointer can be used directly. The reference points into program, so the change edits the
    // copy that is validated.
    auto& rep = *op.kind.get_if<MidRepeat>();
    c.change(rep, op, r);
    // Creating a value through the fixture extends the fixture's own table, so it is copied over
    // after the change and before validation.
    program.values = r.f.program.values;
    EXPECT_EQ(program.validate().has_value(), c.valid) << validation_message(program);
    if (!c.valid) {
      // Every broken shape gives the same message, which names the repeat by its source 5 and not
      // the rule that failed.
      EXPECT_EQ(validation_message(program), "invalid mid program: invalid executable operation Some(OperationId(5))");
    }
  }
}

TEST(MidValidate, ExecutableComputeKinds) {
  using Elementwise = OperandIndexing::Elementwise;
  using Local = OperandIndexing::Local;
  const auto f8 = [](std::int8_t scale) { return Precision::f8f143(scale); };
  // The shapes and precisions become the values of a one-operation program, and kind builds its
  // operation when the case runs.
  struct Case {
    std::string name;
    std::vector<std::pair<Dims, Precision>> inputs;
    std::vector<std::pair<Dims, Precision>> results;
    std::function<MidOperationKind()> kind;
    bool executable;
  };
  // Summing removes the axis: over axis 1, {4, 8, 16} becomes {4, 16}, and {4, 1, 16} is refused.
  // The precision must stay the same. The inner lambda copies axis, because it runs after this
  // call has returned.
  const auto sum = [](std::uint16_t axis) {
    return [axis] { return MidOperationKind(Compute(Compute::Sum{axis, {}})); };
  };
  // Operands pair with inputs by position. An elementwise operand names a result and is aligned
  // with it at the last axis: against {4, 8}, both {8} and {4, 1} fit, while {4} would set 4
  // against 8. A local operand lists windows as axis, start and end, so {1, 0, 8} covers axis 1
  // fully and {0, 3, 3} is empty. An alias pairs a result index with an input index.
  const auto call = [](TileKernelSpec spec, std::vector<OperandIndexing> operands,
                       std::vector<OutputAlias> aliases = {}) {
    return [=] { return MidOperationKind(Compute(Compute::Kernel{spec, operands, aliases})); };
  };
  // Builds products that differ in axes, inner block and aliases. The 16 output columns agree with
  // the last dimension of the {4, 16} results used below.
  const auto product = [](TensorAxis left, TensorAxis right, TensorAxis column, std::uint32_t block = 16,
                          std::vector<OutputAlias> aliases = {}) {
    return [=] {
      Product p;
      p.inner_block = block;
      p.output_columns = 16;
      p.axes = ProductAxes{left, right, column, std::nullopt, std::nullopt};
      p.output_aliases = aliases;
      return MidOperationKind(Compute(p));
    };
  };
  const auto f16 = Precision::f16();
  const auto f32 = Precision::f32();
  const TileKernelSpec gelu = TileKernelSpec::Gelu{};
  const TileKernelSpec add = TileKernelSpec::Add{};
  // Counting from the end starts at 1, so end(1) is the last axis and end(0) names none. Counting
  // from the start begins at 0, which puts start(2) past the rank of a two-dimensional operand.
  const auto end = [](std::uint16_t k) { return TensorAxis::from_end(k); };
  const auto start = [](std::uint16_t k) { return TensorAxis::from_start(k); };
  // A copy may reshape, as {4, 2} and {8} both hold 8 elements, but it may not change the F8
  // scale. A cast must match its inputs and results in precision, scale and shape. In the valid
  // product, the last axis of {4, 32} and the first of {32, 16} are both 32, and the last axis of
  // the right side gives the 16 columns. Each refused product changes one thing about it.
  const std::vector<Case> cases{
      {"copy between differently scaled F8",
       {{{4}, f8(0)}},
       {{{4}, f8(1)}},
       [] { return MidOperationKind::Copy{}; },
       false},
      {"copy reshaping", {{{4, 2}, f16}}, {{{8}, f16}}, [] { return MidOperationKind::Copy{}; }, true},
      {"sum over the middle axis", {{{4, 8, 16}, f32}}, {{{4, 16}, f32}}, sum(1), true},
      {"sum keeping the axis", {{{4, 8, 16}, f32}}, {{{4, 1, 16}, f32}}, sum(1), false},
      {"sum past the rank", {{{4, 8}, f32}}, {{{4, 8}, f32}}, sum(2), false},
      {"sum changing precision", {{{4, 8}, f32}}, {{{4}, f16}}, sum(1), false},
      {"gemm kernel",
       {{{4, 4}, f16}, {{4, 4}, f16}},
       {{{4, 4}, f16}},
       call(TileKernelSpec::Gemm{}, {Elementwise{0}, Elementwise{0}}),
       false},
      {"broadcast operand",
       {{{4, 8}, f16}, {{8}, f16}},
       {{{4, 8}, f16}},
       call(add, {Elementwise{0}, Elementwise{0}}),
       true},
      {"operand of size one",
       {{{4, 8}, f16}, {{4, 1}, f16}},
       {{{4, 8}, f16}},
       call(add, {Elementwise{0}, Elementwise{0}}),
       true},
      {"operand aligned at the wrong end",
       {{{4, 8}, f16}, {{4}, f16}},
       {{{4, 8}, f16}},
       call(add, {Elementwise{0}, Elementwise{0}}),
       false},
      {"operand of higher rank", {{{2, 4, 8}, f16}}, {{{4, 8}, f16}}, call(gelu, {Elementwise{0}}), false},
      {"operand of a missing result", {{{4, 8}, f16}}, {{{4, 8}, f16}}, call(gelu, {Elementwise{1}}), false},
      {"more operands than inputs",
       {{{4, 8}, f16}},
       {{{4, 8}, f16}},
       call(gelu, {Elementwise{0}, Elementwise{0}}),
       false},
      {"inputs beyond the operands are not checked",
       {{{4, 8}, f16}, {{3}, f32}},
       {{{4, 8}, f16}},
       call(gelu, {Elementwise{0}}),
       true},
      {"kernel without result", {{{4, 8}, f16}}, {}, call(gelu, {}), false},
      {"local window", {{{4, 8}, f16}}, {{{4, 8}, f16}}, call(gelu, {Local{{{1, 0, 8}}}}), true},
      {"local window past the rank", {{{4, 8}, f16}}, {{{4, 8}, f16}}, call(gelu, {Local{{{2, 0, 8}}}}), false},
      {"empty local range", {{{4, 8}, f16}}, {{{4, 8}, f16}}, call(gelu, {Local{{{0, 3, 3}}}}), false},
      {"output alias", {{{4, 8}, f16}}, {{{4, 8}, f16}}, call(gelu, {Elementwise{0}}, {{0, 0}}), true},
      {"output alias past the inputs", {{{4, 8}, f16}}, {{{4, 8}, f16}}, call(gelu, {Elementwise{0}}, {{0, 1}}), false},
      {"cast", {{{4, 8}, f16}}, {{{4, 8}, f8(-2)}}, call(TileKernelSpec::Cast{f16, f8(-2)}, {Elementwise{0}}), true},
      {"cast to another scale",
       {{{4, 8}, f16}},
       {{{4, 8}, f8(-3)}},
       call(TileKernelSpec::Cast{f16, f8(-2)}, {Elementwise{0}}),
       false},
      {"cast from the wrong precision",
       {{{4, 8}, f32}},
       {{{4, 8}, f8(-2)}},
       call(TileKernelSpec::Cast{f16, f8(-2)}, {Elementwise{0}}),
       false},
      {"cast changing shape",
       {{{4, 8}, f16}},
       {{{4, 1}, f8(-2)}},
       call(TileKernelSpec::Cast{f16, f8(-2)}, {Elementwise{0}}),
       false},
      {"cast without operand", {{{4, 8}, f16}}, {{{4, 8}, f8(-2)}}, call(TileKernelSpec::Cast{f16, f8(-2)}, {}), false},
      {"product", {{{4, 32}, f16}, {{32, 16}, f16}}, {{{4, 16}, f32}}, product(end(1), start(0), end(1)), true},
      {"product with one input", {{{4, 32}, f16}}, {{{4, 16}, f32}}, product(end(1), start(0), end(1)), false},
      {"product with a zero block",
       {{{4, 32}, f16}, {{32, 16}, f16}},
       {{{4, 16}, f32}},
       product(end(1), start(0), end(1), 0),
       false},
      {"product axis from the end 0",
       {{{4, 32}, f16}, {{32, 16}, f16}},
       {{{4, 16}, f32}},
       product(end(0), start(0), end(1)),
       false},
      {"product axis past the rank",
       {{{4, 32}, f16}, {{32, 16}, f16}},
       {{{4, 16}, f32}},
       product(end(1), start(2), end(1)),
       false},
      {"product on a linear axis",
       {{{4, 32}, f16}, {{32, 16}, f16}},
       {{{4, 16}, f32}},
       product(end(1), start(0), TensorAxis::linear()),
       false},
      {"product alias past the results",
       {{{4, 32}, f16}, {{32, 16}, f16}},
       {{{4, 16}, f32}},
       product(end(1), start(0), end(1), 16, {{1, 0}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramFixture f;
    std::vector<MidValueId> inputs, results;
    // Inputs are created before results, so the ids run through the inputs first. The program
    // yields nothing, which leaves the single operation as the thing under test.
    for (const auto& [dims, precision] : c.inputs) inputs.push_back(f.input(dims, {.precision = precision}));
    for (const auto& [dims, precision] : c.results) results.push_back(f.value(dims, {.precision = precision}));
    f.program.operations = {operation(c.kind(), inputs, results, 3)};
    const std::string expected =
        c.executable ? "ok" : "invalid mid program: invalid executable operation Some(OperationId(3))";
    EXPECT_EQ(validation_message(f.program), expected);
  }
}

TEST(MidRefresh, StoresTheProgramAnalysis) {
  ProgramFixture f = chain();
  // Each copy costs 8 + 288 = 296 cycles, so the two together must store 592.
  ASSERT_TRUE(f.program.refresh_estimates());
  // Two local copies of 64 bytes, 64 / 8 + 288 cycles each; at most two of
  // the three values are live at once, on the one tile they share.
  EXPECT_EQ(f.program.estimated_cycles, 2u * (64 / 8 + 288));
  EXPECT_EQ(f.program.estimated_exchange_cycles, 0u);
  // During the first copy the input and v1 are live, and during the second v1 and v2, so the peak
  // is two values of 64 bytes, 128 in all.
  EXPECT_EQ(f.program.peak_memory, (zaz_ozazoda::estimate::memory::MemoryPeaks{128, 0, 128, 0, 64}));
  // Running the analysis separately shows that the stored peaks are its result, taken over
  // unchanged.
  const auto analysis = zaz_ozazoda::estimate::mid::analyze(f.program, {});
  ASSERT_TRUE(analysis.has_value());
  EXPECT_EQ(f.program.peak_memory, analysis->peaks);
}

TEST(MidRefresh, KeepsTheOldEstimatesWhenItCannotPrice) {
  // Five different numbers, so an overwritten or exchanged field would show.
  const zaz_ozazoda::estimate::memory::MemoryPeaks peaks{1, 2, 3, 4, 5};
  // Covers two ways to fail: a program that does not validate, and one that validates but is too
  // large to price. For the latter, 2^31 times 2^31 elements of 4 bytes make 2^64 bytes, one more
  // than 64 bits can hold.
  for (const bool valid : {false, true}) {
    SCOPED_TRACE(valid ? "valid" : "invalid");
    ProgramFixture f = chain();
    if (!valid) f.program.yields = {MidValueId(9)};
    // Valid, but its bytes do not fit 64 bits.
    if (valid) f.input({1u << 31, 1u << 31}, {.precision = zaz_ozazoda::tensor::Precision::f32()});
    // Confirms that each round fails for its intended reason, before the refresh is tried.
    ASSERT_EQ(f.program.validate().has_value(), valid);
    f.program.estimated_cycles = 11;
    f.program.estimated_exchange_cycles = 7;
    f.program.peak_memory = peaks;
    // The snapshot is taken after the marker estimates are set. Comparing whole programs then
    // shows that a failed refresh changes neither the estimates nor anything else in the program.
    const MidProgram before = f.program;
    EXPECT_FALSE(f.program.refresh_estimates());
    EXPECT_EQ(f.program, before);
  }
}

}  // namespace
