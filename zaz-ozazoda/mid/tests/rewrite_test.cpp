/*
 * Checks the building blocks of program rewrites: editing an operation list by old index, counting
 * readers, searching back through copies for a producer, comparing storage, recognising the half
 * to eight-bit cast, and deciding by price whether a fusion pays. Most tests are tables whose rows
 * each start from fresh operations or a fresh value and change one thing. Several use literal
 * value ids, which works because the fixture numbers values from 0 in the order of the input() and
 * value() calls.
 */
#include "zaz-ozazoda/mid/rewrite.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/estimate/operation_cost.h"
#include "zaz-ozazoda/mid/tests/fixture.h"

namespace {

using namespace zaz_ozazoda::mid;
using namespace zaz_ozazoda::mid::testing;
using zaz_ozazoda::graph::OperationId;
using zaz_ozazoda::kernel::TileKernelSpec;
namespace rewrite = zaz_ozazoda::mid::rewrite;

// An operation told apart by its source number.
MidOperation labelled(std::uint32_t label) {
  // Adding 1000 keeps result ids apart from the small input ids, so no labelled operation reads
  // another's result.
  return operation(MidOperationKind::Copy{}, {MidValueId(label)}, {MidValueId(label + 1000)}, label);
}

// Reduces a list to its source numbers for comparison; each operation must have a source.
std::vector<std::uint32_t> labels(const std::vector<MidOperation>& operations) {
  std::vector<std::uint32_t> out;
  for (const auto& op : operations) out.push_back(op.source->value);
  return out;
}

TEST(RewriteApplyEdits, RemovesAndInsertsByOldIndex) {
  enum : std::uint32_t { A = 1, B, C, X, Y, Z };
  struct Case {
    std::string name;
    std::set<std::size_t> removed;
    // Keys are positions in the list before any edit, as are those in removed, so an edit never
    // shifts the index of another.
    std::map<std::size_t, std::vector<std::uint32_t>> replacements;
    std::vector<std::uint32_t> expected;
  };
  // In the first row B is removed at 1 and X, Y take its place, then Z goes in front of old index
  // 2, giving A, X, Y, Z, C. An index that is not removed keeps its operation behind the inserted
  // ones. Index 7 has no place in a list of three, so its replacement is dropped, not appended.
  const std::vector<Case> cases{
      {"replace and insert", {1}, {{1, {X, Y}}, {2, {Z}}}, {A, X, Y, Z, C}},
      {"insert only", {}, {{1, {X}}}, {A, X, B, C}},
      {"filter", {0, 2}, {}, {B}},
      {"replacement past the end", {}, {{7, {X}}}, {A, B, C}},
      {"nothing", {}, {}, {A, B, C}},
      {"everything removed", {0, 1, 2}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MidOperation> operations{labelled(A), labelled(B), labelled(C)};
    std::map<std::size_t, std::vector<MidOperation>> replacements;
    for (const auto& [index, list] : c.replacements) {
      // Indexing creates the list on first use; push_back keeps the order of the labels, which the
      // result must preserve.
      for (auto label : list) replacements[index].push_back(labelled(label));
    }
    rewrite::apply_edits(operations, c.removed, std::move(replacements));
    EXPECT_EQ(labels(operations), c.expected);
  }
}

TEST(RewriteApplyEdits, MovesOperationsInsteadOfCopyingThem) {
  // A moved operation keeps its input list's buffer; a copy would allocate a new one.
  for (const bool with_replacements : {false, true}) {
    SCOPED_TRACE(with_replacements ? "rebuilt" : "filtered");
    std::vector<MidOperation> operations{labelled(1), labelled(2), labelled(3)};
    MidOperation inserted = labelled(4);
    // Both addresses are taken before the edit. Moving a vector hands over its buffer, so the
    // addresses stay valid and identify the same operation afterwards.
    const MidValueId* kept = operations[2].inputs.data();
    const MidValueId* added = inserted.inputs.data();
    std::map<std::size_t, std::vector<MidOperation>> replacements;
    if (with_replacements) replacements[0].push_back(std::move(inserted));
    // Index 1 goes away, so operation 3 ends up last in both variants.
    rewrite::apply_edits(operations, {1}, std::move(replacements));
    EXPECT_EQ(operations.back().inputs.data(), kept);
    // Old index 0 is not removed, so the inserted operation lands in front of operation 1.
    if (with_replacements) EXPECT_EQ(operations.front().inputs.data(), added);
  }
}

TEST(RewriteUse, CountsReadersOncePerOperation) {
  const MidValueId a(0), b(1), c(2), d(3), e(4), g(5);
  // Left empty, so that the repeat reads nothing but its iterated list.
  MidRegion body;
  const std::vector<MidOperation> operations{
      operation(MidOperationKind::Copy{}, {a}, {b}),
      operation(Compute(Compute::Kernel{TileKernelSpec::Add{}, {}, {}}), {b, b}, {c}),  // reads b twice
      operation(MidOperationKind::Copy{}, {c}, {d}),
      operation(MidOperationKind::Copy{}, {d}, {g}),
      operation(MidRepeat{2, 0, 0, {{d, e}}, body}, {}, {}),  // reads d and e through an iterated list
  };
  const std::vector<MidValueId> yields{c};
  // Only readers count here: a has no producer in the list and still is single use.
  EXPECT_TRUE(rewrite::is_single_use(operations, yields, a));
  EXPECT_TRUE(rewrite::is_single_use(operations, yields, b));   // one reader, twice
  EXPECT_FALSE(rewrite::is_single_use(operations, yields, c));  // yielded
  EXPECT_FALSE(rewrite::is_single_use(operations, yields, d));  // a copy and the repeat
  EXPECT_TRUE(rewrite::is_single_use(operations, yields, e));   // the iterated list only
  // Single use means exactly one reader, so a value with none is refused too.
  EXPECT_FALSE(rewrite::is_single_use(operations, yields, g));  // nobody reads it

  // a is an argument (no producer), c is yielded, d has two readers, g none.
  const std::map<MidValueId, std::size_t> expected{{b, 0}};
  // Maps a value to the index of the operation that produces it. Both conditions must hold, so e
  // is absent as well: it has one reader but no producer.
  EXPECT_EQ(rewrite::single_use_producers(operations, yields), expected);

  // A later producer of the same value wins.
  std::vector<MidOperation> twice{operation(MidOperationKind::Copy{}, {a}, {b}),
                                  operation(MidOperationKind::Copy{}, {a}, {b}),
                                  operation(MidOperationKind::Copy{}, {b}, {c})};
  // Operations 0 and 1 both write b, and index 1 is reported. c is missing because it is neither
  // read nor yielded.
  EXPECT_EQ(rewrite::single_use_producers(twice, {}), (std::map<MidValueId, std::size_t>{{b, 1}}));
}

TEST(RewriteProducer, FollowsPlainCopiesOnly) {
  // x -(compute)-> p -(copy)-> q -(copy, variant)-> r
  struct Case {
    std::string name;
    std::function<void(ProgramFixture&, MidOperation&)> change;  // applied to the q -> r copy
    // True when the search gets past the q to r copy and reaches the compute; false when that copy
    // itself is the answer.
    bool passes_second_copy;
  };
  const std::vector<Case> cases{
      {"plain", [](ProgramFixture&, MidOperation&) {}, true},
      {"offset",
       [](ProgramFixture&, MidOperation& op) {
         // The second offset is not zero, so the copy picks out a shifted part and cannot be
         // skipped.
         op.kind = MidOperationKind::Copy{{{0, 1}, {}}};
       },
       false},
      {"zero offsets",
       [](ProgramFixture&, MidOperation& op) {
         // Offsets that are present but all zero shift nothing, so they must behave like absent
         // ones.
         op.kind = MidOperationKind::Copy{{{0, 0}, {}}};
       },
       true},
      {"view",
       [](ProgramFixture&, MidOperation& op) {
         op.kind = MidOperationKind::Copy{{{}, zaz_ozazoda::tensor::AxisFactorView{0, 1, 1, false}}};
       },
       false},
      {"local kernel",
       [](ProgramFixture&, MidOperation& op) {
         op.kind = MidOperationKind::Copy{{}, false, CopyPolicy::LocalKernel};
       },
       false},
      {"shape change",
       [](ProgramFixture& f, MidOperation&) {
         // Id 3 is r, the fourth value created. The copy operation is untouched here, so the
         // search has to compare the types of the two values as well.
         f[MidValueId(3)].tensor_type.shape.dims = {8, 4};
       },
       false},
      {"precision change",
       [](ProgramFixture& f, MidOperation&) { f[MidValueId(3)].tensor_type.format.precision = Precision::f32(); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramFixture f;
    // The declarators are evaluated in order, giving x, p, q and r the ids 0 to 3 that the rows
    // above rely on.
    const MidValueId x = f.input({4, 8}), p = f.value({4, 8}), q = f.value({4, 8}), r = f.value({4, 8});
    std::vector<MidOperation> operations{
        kernel(TileKernelSpec::Gelu{}, {x}, {p}, {OperandIndexing::Elementwise{0}}),
        operation(MidOperationKind::Copy{}, {p}, {q}),
        operation(MidOperationKind::Copy{}, {q}, {r}),
    };
    c.change(f, operations[2]);
    auto found = rewrite::producer_through_copies(r, operations, f.program.values, false);
    // A search that may not cross a copy still succeeds: it stops and reports that copy as the
    // producer.
    ASSERT_TRUE(found);
    if (c.passes_second_copy) {
      // Producer index, the value it writes, then the crossed copies from the one nearest r
      // backwards: first 2, then 1.
      EXPECT_EQ(*found, (rewrite::ProducerThroughCopies{0, p, {2, 1}}));
    } else {
      // Nothing was crossed, so the producer is the copy at index 2, its value is r itself and the
      // list of copies is empty.
      EXPECT_EQ(*found, (rewrite::ProducerThroughCopies{2, r, {}}));
    }
  }
}

TEST(RewriteProducer, AnswersNothingWithoutARealProducer) {
  ProgramFixture f;
  const MidValueId x = f.input({4, 8}), p = f.value({4, 8}), q = f.value({4, 8}), s = f.value({4, 8});
  // A chain back to a region argument.
  const std::vector<MidOperation> to_argument{operation(MidOperationKind::Copy{}, {x}, {p}),
                                              operation(MidOperationKind::Copy{}, {p}, {q})};
  // Both copies are plain, but the chain ends at x, which no operation in the list produces.
  EXPECT_FALSE(rewrite::producer_through_copies(q, to_argument, f.program.values, false));
  // A producer with two results does not count.
  const std::vector<MidOperation> two_results{
      kernel(TileKernelSpec::AddLayerNormMoments{}, {x, x}, {p, s}, {OperandIndexing::Elementwise{0}})};
  // p is the first of two results, and even that is refused.
  EXPECT_FALSE(rewrite::producer_through_copies(p, two_results, f.program.values, false));
  // Copies that feed each other in a loop end the search instead of running forever.
  const std::vector<MidOperation> loop{operation(MidOperationKind::Copy{}, {q}, {p}),
                                       operation(MidOperationKind::Copy{}, {p}, {q})};
  // From q the search goes to p and from there back to q, so it needs a limit of its own to end.
  EXPECT_FALSE(rewrite::producer_through_copies(q, loop, f.program.values, false));
}

TEST(RewriteProducer, EqualStorageWhenRequired) {
  ProgramFixture f;
  const MidValueId x = f.input({4, 8});
  const MidValueId p = f.value({4, 8});
  // Same shape and format as p, but rotated by one tile, so only the placement differs.
  const MidValueId q = f.value({4, 8}, {.owners = zaz_ozazoda::tensor::OwnerMap(1, nullptr)});
  const std::vector<MidOperation> operations{
      kernel(TileKernelSpec::Gelu{}, {x}, {p}, {OperandIndexing::Elementwise{0}}),
      operation(MidOperationKind::Copy{}, {p}, {q})};
  EXPECT_EQ(rewrite::producer_through_copies(q, operations, f.program.values, false),
            (rewrite::ProducerThroughCopies{0, p, {1}}));
  // With equal storage required, the rotated copy may not be crossed and becomes the producer
  // itself, at index 1.
  EXPECT_EQ(rewrite::producer_through_copies(q, operations, f.program.values, true),
            (rewrite::ProducerThroughCopies{1, q, {}}));
}

TEST(RewriteSameStorage, ComparesEveryPartOfTheStorage) {
  using zaz_ozazoda::tensor::AmpOrder;
  using zaz_ozazoda::tensor::ElementOrder;
  using zaz_ozazoda::tensor::MemoryClass;
  using zaz_ozazoda::tensor::OwnerMap;
  struct Case {
    std::string name;
    // Applied to a copy of the base value, so whatever a row leaves alone is equal by
    // construction.
    std::function<void(MidValue&)> change;
    bool same;
  };
  const std::vector<Case> cases{
      {"identical", [](MidValue&) {}, true},
      {"other id and origin",
       [](MidValue& v) {
         v.id = MidValueId(9);
         v.origin = zaz_ozazoda::graph::ValueId(9);
       },
       true},
      {"equal embedding in another list",
       [](MidValue& v) {
         // Builds a separate list with the same tiles and rotation: embeddings must be compared by
         // content, not by address.
         v.owners = OwnerMap::with_embedding({0, 1, 2, 3}, 1);
       },
       true},
      {"rotation",
       [](MidValue& v) {
         v.owners = OwnerMap::with_embedding({0, 1, 2, 3}, 2);
       },
       false},
      {"no embedding", [](MidValue& v) { v.owners = OwnerMap(1, nullptr); }, false},
      {"scale exponent", [](MidValue& v) { v.tensor_type.format.precision = Precision::f8f143(1); }, false},
      {"element order", [](MidValue& v) { v.tensor_type.format.layout.order = ElementOrder::amp(AmpOrder::Left); },
       false},
      {"memory class", [](MidValue& v) { v.tensor_type.format.layout.memory_class = MemoryClass::Ipu21Interleaved; },
       false},
      {"distribution",
       [](MidValue& v) {
         // Replaces the whole type but repeats shape and precision, leaving two tiles against four
         // as the difference. The owners stay those of the base.
         v.tensor_type = tensor_type({8, 8}, {.precision = Precision::f8f143(0), .tiles = 2});
       },
       false},
  };
  ProgramFixture f;
  // Sets precision, tiles, embedding and rotation explicitly, so that each row has something
  // definite to deviate from.
  const MidValueId base = f.value(
      {8, 8}, {.precision = Precision::f8f143(0), .tiles = 4, .owners = OwnerMap::with_embedding({0, 1, 2, 3}, 1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MidValue other = f[base];
    c.change(other);
    EXPECT_EQ(rewrite::same_storage(f[base], other), c.same);
  }
}

TEST(RewriteFp8Cast, RecognisesOnlyTheHalfToEightBitCast) {
  // The exponent differs from the 2 used in one row's kernel, to show that the two need not agree.
  const Precision f8 = Precision::f8f143(-3);
  struct Case {
    std::string name;
    // Kept apart from the precisions inside the cast kernel, so a row can let the two disagree. An
    // F16 kernel on an F32 input value is refused, for instance.
    Precision from, to;  // of the values
    MidOperation op;
    bool matches;
  };
  const MidValueId in(0), out(1);
  MidOperation aliased = cast(in, out, Precision::f16(), f8);
  // Starts from a cast that would match and adds an alias, so the alias alone causes the refusal.
  // std::get throws if the compute is not a kernel.
  std::get<Compute::Kernel>(aliased.kind.get_if<Compute>()->value).output_aliases = {{0, 0}};
  const std::vector<Case> cases{
      {"cast", Precision::f16(), f8, cast(in, out, Precision::f16(), f8), true},
      {"other scale in the cast kernel", Precision::f16(), f8, cast(in, out, Precision::f16(), Precision::f8f143(2)), true},
      {"from F32", Precision::f32(), f8, cast(in, out, Precision::f32(), f8), false},
      {"to F16", Precision::f16(), Precision::f16(), cast(in, out, Precision::f16(), Precision::f16()), false},
      {"operand indexes result 1", Precision::f16(), f8,
       kernel(TileKernelSpec::Cast{Precision::f16(), f8}, {in}, {out}, {OperandIndexing::Elementwise{1}}), false},
      {"local operand", Precision::f16(), f8,
       kernel(TileKernelSpec::Cast{Precision::f16(), f8}, {in}, {out}, {OperandIndexing::Local{}}), false},
      {"aliased", Precision::f16(), f8, aliased, false},
      {"input value not F16", Precision::f32(), f8, cast(in, out, Precision::f16(), f8), false},
      {"gelu", Precision::f16(), f8, kernel(TileKernelSpec::Gelu{}, {in}, {out}, {OperandIndexing::Elementwise{0}}),
       false},
      {"copy", Precision::f16(), f8, copy_op(in, out), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramFixture f;
    // The order of these two calls matters: they create ids 0 and 1, which the operations above
    // name as in and out.
    f.input({4, 8}, {.precision = c.from});
    f.value({4, 8}, {.precision = c.to});
    auto found = rewrite::fp8_cast(c.op, f.program.values);
    EXPECT_EQ(found.has_value(), c.matches);
    if (found && c.matches) {
      // The answer pairs the value before the cast with the value after it.
      EXPECT_EQ(*found, std::pair(in, out));
    }
  }
}

std::uint64_t cycles_of(const MidOperation& op, const std::vector<MidValue>& values) {
  // Pricing yields no cost for an operation that names an unknown value, so this helper is only
  // for operations whose values are all in the list.
  auto cost = zaz_ozazoda::estimate::mid::operation_cost(op, values);
  KORVEL_INVARIANT(cost.has_value(), "the test's operation must be priced");
  return cost->cycles;
}

TEST(RewriteFusionPays, KeepsOnlyFusionsPricedStrictlyCheaper) {
  ProgramFixture f;
  const MidValueId x = f.input({64, 64}), t = f.value({64, 64}), y = f.value({64, 64});
  // The separate form computes into t and then copies to y; the fused form writes y directly and
  // saves the copy.
  const MidOperation gelu = kernel(TileKernelSpec::Gelu{}, {x}, {t}, {OperandIndexing::Elementwise{0}});
  const MidOperation moved = copy_op(t, y);
  const MidOperation fused = kernel(TileKernelSpec::Gelu{}, {x}, {y}, {OperandIndexing::Elementwise{0}});
  const std::vector<MidOperation> separate{gelu, moved};
  const std::uint64_t separate_cycles = cycles_of(gelu, f.program.values) + cycles_of(moved, f.program.values);
  const std::uint64_t fused_cycles = cycles_of(fused, f.program.values);
  // The first expectation below depends on this gap, so a change in the cost estimate shows up
  // here first.
  ASSERT_LT(fused_cycles, separate_cycles);

  // Must exist before the calls below, since it is what collects their events.
  support::log::Capture capture;
  EXPECT_TRUE(rewrite::fusion_pays("BiasGelu", OperationId(4), separate, {&fused, 1}, f.program.values));
  // The same operation stands on both sides. Equal totals are no gain, so the fusion is refused.
  EXPECT_FALSE(rewrite::fusion_pays("AddLayerNorm", std::nullopt, {&fused, 1}, {&fused, 1}, f.program.values));
  const MidOperation unpriced = copy_op(x, MidValueId(99));  // names a value the program lacks
  // A fusion that cannot be priced is refused, however expensive the separate form is.
  EXPECT_FALSE(rewrite::fusion_pays("residual/statistics", std::nullopt, separate, {&unpriced, 1}, f.program.values));

  const auto events = capture.find("priced fusion");
  // Each call logs one event, refused or not, in call order; the checks below rely on these
  // positions.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].target, "zaz_ozazoda::mid::rewrite");
  EXPECT_EQ(events[0].level, support::log::Level::Debug);
  EXPECT_EQ(events[0].field("fusion"), "BiasGelu");
  EXPECT_EQ(events[0].field("source"), "Some(OperationId(4))");
  EXPECT_EQ(events[0].field("separate_cycles"), "Some(" + std::to_string(separate_cycles) + ")");
  EXPECT_EQ(events[0].field("fused_cycles"), "Some(" + std::to_string(fused_cycles) + ")");
  EXPECT_EQ(events[0].field("keep"), "true");
  EXPECT_EQ(events[1].field("keep"), "false");  // equal totals
  EXPECT_EQ(events[2].field("source"), "None");
  EXPECT_EQ(events[2].field("fused_cycles"), "None");
}

TEST(RewriteFusionPays, SeparateTotalsSaturate) {
  // A copy of an enormous tensor between tiles costs a good part of 2^64
  // cycles: enough of them overflow, and the saturated total must still
  // compare above one copy fewer instead of wrapping below it.
  ProgramFixture f;
  const Dims huge{0xFFFFFFFFu, 0xFFFFFFFFu};
  // The rotation puts y on other tiles than x, so that the copy has to move the data.
  const MidValueId x = f.input(huge), y = f.value(huge, {.owners = zaz_ozazoda::tensor::OwnerMap(1, nullptr)});
  const MidOperation moved = copy_op(x, y);
  const std::uint64_t cycles = cycles_of(moved, f.program.values);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Rounds down. If a copy cost 2^62 cycles, fit would be 3: three copies stay below the limit,
  // while four make 2^64, which would wrap to 0 and look cheaper than three.
  const std::uint64_t fit = kMax / cycles;  // this many copies stay below the limit
  ASSERT_GE(fit, 1u);
  ASSERT_LT(fit, 8u) << "the copy is too cheap to reach the limit in a few steps";
  // The fused total must be strictly below the limit; at the limit it would equal the saturated
  // separate total, and a tie is refused.
  ASSERT_LT(fit * cycles, kMax);
  // One copy more than fits, so the separate total passes the limit and stays at the maximum,
  // while the fused total is exact.
  const std::vector<MidOperation> separate(fit + 1, moved);
  const std::vector<MidOperation> fused(fit, moved);
  EXPECT_TRUE(rewrite::fusion_pays("source FP8 output", std::nullopt, separate, fused, f.program.values));
}

}  // namespace
