/*
 * Checks which zero fills of padding may be dropped from a tile graph and which have to stay.
 * Small graphs are built by hand from shards, padding clears and a kernel, then varied by one
 * extra step or property per case. A pass edits the schedule in place, and the tests compare what
 * is left with the count of removed clears that the pass logs. The log capture therefore has to be
 * opened before the pass runs. The last test covers the collection of storage that is read by
 * something other than a kernel.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/low/initialization.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"

namespace zaz_ozazoda::low {
namespace {

using namespace fixture;
using kernel::TileKernelSpec;
using tensor::ShardExtent;
using Op = BlockOperation;

// Both messages are searched for in the captured log, so they have to match what the passes emit.
constexpr const char* kFp8Event = "eliminated unread FP8 cast input padding clears";
constexpr const char* kGemmEvent = "eliminated finite GEMM padding clears using load-time SRAM initialization";

// Descends into repeat bodies and counts a clear there once, whatever the number of iterations.
// Fills that are not padding_only are left out, since they set whole values and are not what the
// passes remove.
std::size_t count_clears(const BlockRegion& region, const TileGraph& graph) {
  std::size_t clears = 0;
  for (const Op& step : region.operations) {
    if (const auto* k = step.get_if<Op::Kernel>()) {
      const auto* fill = graph.kernel_runs.at(k->run).spec().get_if<TileKernelSpec::FillZero>();
      if (fill != nullptr && fill->padding_only) ++clears;
    } else if (const auto* r = step.get_if<Op::Repeat>()) {
      clears += count_clears(r->repeat->body, graph);
    }
  }
  return clears;
}

// Trouble is returned as text, for example "events: 0" when the pass logged nothing, so the
// caller's comparison fails and shows the cause. A pass that ran and removed nothing still has to
// log one event with the value 0.
std::string removed_field(const support::log::Capture& capture, const char* message) {
  const auto events = capture.find(message);
  if (events.size() != 1) return "events: " + std::to_string(events.size());
  EXPECT_EQ(events[0].target, "zaz_ozazoda::low::initialization");
  EXPECT_EQ(events[0].level, support::log::Level::Info);
  return events[0].field("removed").value_or("missing");
}

// An F16 row-major input x, cleared twice, read by one kernel that writes y;
// z is a spare F16 shard on tile 0, and r one on tile 1.
struct Fp8Graph {
  TileGraph graph;
  BlockValueId x, y, z, r;
};

// The defaults describe a graph whose two clears are both removed; a case overrides only what it
// varies.
struct Fp8Case {
  const char* name;
  // 64 full rows with 40 valid columns of 48, so the padding lies on the last axis alone.
  std::vector<ShardExtent> input{axis(0, 64, 64), axis(1, 40, 48)};
  TileKernelSpec spec = TileKernelSpec::Gelu{};
  tensor::ElementOrder output_order = tensor::ElementOrder::row_major();
  tensor::Precision output_precision = tensor::Precision::f8f143(0);
  // Builds further steps, which are placed after the kernel; it may also change the graph itself,
  // as the program output case does.
  std::function<std::vector<Op>(Fp8Graph&)> extra = [](Fp8Graph&) { return std::vector<Op>{}; };
  bool removed = true;
};

// A clear may go only if the kernel does not need the zeros and nothing else touches the shard.
// The cases break one condition at a time: the kernel's formats, the shape of the padding, or a
// second reader or writer of x.
TEST(Fp8InputPadding, RemovesClearsOnlyNothingElseNeeds) {
  const TileKernelSpec cast = TileKernelSpec::Cast{tensor::Precision::f16(), tensor::Precision::f8f143(0)};
  const auto amp_left = tensor::ElementOrder::amp(tensor::AmpOrder::Left);
  const std::vector<ShardExtent> padded_rows{axis(0, 60, 64), axis(1, 40, 48)};
  const std::vector<Fp8Case> cases{
      {.name = "GeLU input padded on the last axis"},
      {.name = "GeLU writing an FP8 left operand", .output_order = amp_left},
      {.name = "GeLU writing F16", .output_precision = tensor::Precision::f16(), .removed = false},
      {.name = "copied elsewhere",
       .extra = [](Fp8Graph& g) { return std::vector{add_copy(g.graph, contiguous_copy(g.x, 0, g.z, 0, 64))}; },
       .removed = false},
      {.name = "sent by an exchange",
       .extra =
           [](Fp8Graph& g) {
             // The exchange carries all of x, padding included, to the shard on tile 1, which
             // makes it a second reader.
             return std::vector{
                 Op::exchange(add_phase(g.graph, {exchange(whole(g.graph, g.x), {whole(g.graph, g.r)})}))};
           },
       .removed = false},
      {.name = "bound by a repeat",
       .extra = [](Fp8Graph& g) { return std::vector{repeat(2, {}, {{{}, {{g.x, g.z}}, {}, 0}})}; },
       .removed = false},
      {.name = "a program output",
       .extra =
           [](Fp8Graph& g) {
             // The yield is a value id that indexes value_views, so view 0 has to be x for x to
             // become an output.
             g.graph.value_views = {{whole(g.graph, g.x)}};
             g.graph.yields = {mid::MidValueId(0)};
             return std::vector<Op>{};
           },
       .removed = false},
      {.name = "read by another kernel",
       .extra =
           [](Fp8Graph& g) {
             return std::vector{add_kernel(g.graph, TileKernelSpec::Add{}, {whole(g.graph, g.x), whole(g.graph, g.z)},
                                           {whole(g.graph, g.z)})};
           },
       .removed = false},
      {.name = "written by another kernel",
       .extra =
           [](Fp8Graph& g) {
             // Here x is the output of the added kernel and not an input: a second writer keeps
             // the clears just as a second reader does.
             return std::vector{add_kernel(g.graph, TileKernelSpec::Add{}, {whole(g.graph, g.z), whole(g.graph, g.z)},
                                           {whole(g.graph, g.x)})};
           },
       .removed = false},
      {.name = "last axis of 42", .input = {axis(0, 64, 64), axis(1, 42, 48)}, .removed = false},
      {.name = "GeLU input padded on the rows", .input = padded_rows, .removed = false},
      {.name = "cast input padded on the rows", .input = padded_rows, .spec = cast, .output_order = amp_left},
      {.name = "cast to a row-major output", .input = padded_rows, .spec = cast, .removed = false},
      {.name = "cast with 65536 padded rows",
       .input = {axis(0, 65530, 65536), axis(1, 4, 8)},
       .spec = cast,
       .output_order = amp_left,
       .removed = false},
      {.name = "padded outer axis", .input = {axis(0, 2, 3), axis(1, 64, 64), axis(2, 40, 48)}, .removed = false},
  };
  for (const Fp8Case& c : cases) {
    Fp8Graph g;
    g.x = add_value(g.graph, {c.input});
    std::vector<ShardExtent> output = c.input;
    // The output has the input's valid shape without its padding.
    for (auto& e : output) e.physical_end = e.logical_end;
    g.y = add_value(g.graph, {output, c.output_precision, c.output_order});
    g.z = add_value(g.graph, {c.input});
    g.r = add_value(g.graph, {c.input, tensor::Precision::f16(), tensor::ElementOrder::row_major(),
                              ShardDefinition::staging(), 1});
    // A reference into the graph, so the size read after the pass shows what the pass removed.
    std::vector<Op>& steps = g.graph.schedule.operations;
    // A row is 48 F16 values, 96 bytes, of which 40 * 2 = 80 are valid. The padding of row 0 is
    // thus bytes 80 to 96, and that of row 1 starts at 96 + 80 = 176.
    steps = {clear_padding(g.graph, g.x, 80, 16), clear_padding(g.graph, g.x, 176, 16),
             add_kernel(g.graph, c.spec, {whole(g.graph, g.x)}, {whole(g.graph, g.y)})};
    for (Op& step : c.extra(g)) steps.push_back(std::move(step));
    const std::size_t before = steps.size();

    support::log::Capture capture;
    initialization::omit_unread_fp8_input_padding(g.graph);
    // Both clears share one fate, because the decision rests on the shard and its uses and not on
    // the single clear.
    const std::size_t removed = c.removed ? 2 : 0;
    EXPECT_EQ(steps.size(), before - removed) << c.name;
    EXPECT_EQ(count_clears(g.graph.schedule, g.graph), 2 - removed) << c.name;
    EXPECT_EQ(removed_field(capture, kFp8Event), std::to_string(removed)) << c.name;
    EXPECT_FALSE(g.graph.load_time_padding) << c.name;
  }
}

// The clear is taken out of the body while the repeat keeps its four iterations and its kernel.
TEST(Fp8InputPadding, ClearsInsideRepeatBodies) {
  TileGraph graph;
  const BlockValueId x = add_value(graph, {{axis(0, 64, 64), axis(1, 40, 48)}});
  const BlockValueId y = add_value(graph, {{axis(0, 64, 64), axis(1, 40, 40)}, tensor::Precision::f8f143(0)});
  const Op gelu = add_kernel(graph, TileKernelSpec::Gelu{}, {whole(graph, x)}, {whole(graph, y)});
  graph.schedule.operations = {repeat(4, {clear_padding(graph, x, 80, 16), gelu})};
  initialization::omit_unread_fp8_input_padding(graph);
  EXPECT_EQ(graph.schedule.operations, (std::vector<Op>{repeat(4, {gelu})}));
}

// A GEMM of the F16 left operand l, 2 x (12 of 16 rows) x (20 of 32
// columns), by a 32 x 32 parameter w into o; z is a spare shard on tile 0 and
// w1 a parameter shard on tile 1. The rows l's kernel reads span bytes
// [0, 768) and [1024, 1792).
struct GemmGraph {
  TileGraph graph;
  BlockValueId l, w, o, z, w1;

  // l has to be the F16 left operand with padding on both rows and columns; the other shards have
  // none. Everything sits on tile 0 except w1.
  GemmGraph() {
    graph.tile_count = 2;
    // A row takes 32 * 2 = 64 bytes, so the 12 valid rows end at 768 and the second matrix starts
    // at 16 * 64 = 1024.
    l = add_value(graph, {{axis(0, 2, 2), axis(1, 12, 16), axis(2, 20, 32)}});
    w = add_value(graph, {{axis(0, 32, 32), axis(1, 32, 32)}});
    o = add_value(graph, {{axis(0, 2, 2), axis(1, 12, 12), axis(2, 32, 32)}});
    z = add_value(graph, {{axis(0, 32, 32), axis(1, 32, 32)}});
    w1 = add_value(graph, {{axis(0, 32, 32), axis(1, 32, 32)}, tensor::Precision::f16(),
                           tensor::ElementOrder::row_major(), ShardDefinition::staging(), 1});
    // The flag marks value 0 as a parameter, and view 0 ties that value to the shard w. Cases
    // change one or the other to alter where the weights come from.
    graph.inputs = {{"w", mid::MidValueId(0), true}};
    graph.value_views = {{whole(graph, w)}};
  }
  ShardView all(BlockValueId shard) const { return whole(graph, shard); }
  // The left operand and the output are fixed; only the shard used as weights varies.
  Op gemm(BlockValueId right) {
    return add_kernel(graph, TileKernelSpec::Gemm{}, {all(l), all(right)}, {all(o)});
  }
  Op copy(BlockValueId from, BlockValueId to, std::uint32_t bytes) {
    return add_copy(graph, contiguous_copy(from, 0, to, 0, bytes));
  }
  Op add(BlockValueId a, BlockValueId out) { return add_kernel(graph, TileKernelSpec::Add{}, {all(a), all(a)}, {all(out)}); }
};

// The GEMM reads its left operand's row padding against the weight's zero
// rows, and nothing but the clears puts zeros there: memory nobody loaded and
// leftovers of storage that earlier shared the range may hold NaNs. Every
// clear stays, whatever fills the operands.
TEST(FiniteGemmPadding, KeepsRowPaddingClearsOfParameterGemms) {
  struct Case {
    const char* name;
    std::function<std::vector<Op>(GemmGraph&)> steps;
  };
  // The steps differ in how the weights arrive and in who else uses l, but the expected result is
  // the same for all of them.
  const std::vector<Case> cases{
      {"a parameter right operand", [](GemmGraph& g) { return std::vector{g.gemm(g.w)}; }},
      {"not a parameter",
       [](GemmGraph& g) {
         g.graph.inputs[0].parameter = false;
         return std::vector{g.gemm(g.w)};
       }},
      {"a parameter staged by a copy", [](GemmGraph& g) { return std::vector{g.copy(g.w, g.z, 2048), g.gemm(g.z)}; }},
      {"a staged parameter a kernel also writes",
       [](GemmGraph& g) { return std::vector{g.copy(g.w, g.z, 2048), g.add(g.o, g.z), g.gemm(g.z)}; }},
      {"a parameter something overwrites",
       [](GemmGraph& g) { return std::vector{g.copy(g.z, g.w, 2048), g.gemm(g.w)}; }},
      {"a parameter delivered by an exchange",
       [](GemmGraph& g) {
         // Moves the parameter to the shard on tile 1, so that z on tile 0 receives it only
         // through the exchange.
         g.graph.value_views = {{g.all(g.w1)}};
         const Op send = Op::exchange(add_phase(g.graph, {exchange(g.all(g.w1), {g.all(g.z)})}));
         return std::vector{send, g.gemm(g.z)};
       }},
      {"left operand copied elsewhere", [](GemmGraph& g) { return std::vector{g.copy(g.l, g.z, 64), g.gemm(g.w)}; }},
      {"left operand read by another kernel", [](GemmGraph& g) { return std::vector{g.add(g.l, g.o), g.gemm(g.w)}; }},
      {"left operand written by a kernel", [](GemmGraph& g) { return std::vector{g.add(g.z, g.l), g.gemm(g.w)}; }},
      {"left operand is a program output",
       [](GemmGraph& g) {
         // The new view gets index 1, which is the id yielded on the next line, and so l becomes a
         // program output.
         g.graph.value_views.push_back({g.all(g.l)});
         g.graph.yields = {mid::MidValueId(1)};
         return std::vector{g.gemm(g.w)};
       }},
      {"a GEMM with three inputs",
       [](GemmGraph& g) {
         return std::vector{
             add_kernel(g.graph, TileKernelSpec::Gemm{}, {g.all(g.l), g.all(g.w), g.all(g.z)}, {g.all(g.o)})};
       }},
      {"inside a repeat body", [](GemmGraph& g) { return std::vector{repeat(2, {g.gemm(g.w)})}; }},
  };
  for (const Case& c : cases) {
    // The first clear below covers bytes 40 to 64, the end of row 0 after its 20 * 2 = 40 valid
    // bytes. The second runs from 760 to 1060 and touches both row spans; the third is exactly the
    // gap from 768 to 1024.
    GemmGraph g;
    // Inside a row span, across two row spans, and the padding rows between them.
    g.graph.schedule.operations = {clear_padding(g.graph, g.l, 40, 24), clear_padding(g.graph, g.l, 760, 300),
                                   clear_padding(g.graph, g.l, 768, 256)};
    for (Op& step : c.steps(g)) g.graph.schedule.operations.push_back(std::move(step));
    // A copy, because the pass works on the graph's own schedule.
    const BlockRegion before = g.graph.schedule;
    support::log::Capture capture;
    initialization::reuse_finite_padding(g.graph);
    EXPECT_EQ(g.graph.schedule, before) << c.name;
    EXPECT_EQ(count_clears(g.graph.schedule, g.graph), 3u) << c.name;
    EXPECT_FALSE(g.graph.load_time_padding) << c.name;
    // The event with a count of 0 shows that the pass did run over the graph and kept the clears,
    // unlike the next test, where it logs nothing.
    EXPECT_EQ(removed_field(capture, kGemmEvent), "0") << c.name;
  }
}

// One shard of another precision anywhere in the graph is enough to make the GEMM pass stand
// aside.
TEST(FiniteGemmPadding, OnlyAllF16Graphs) {
  for (const tensor::Precision other : {tensor::Precision::f32(), tensor::Precision::f8f143(0)}) {
    GemmGraph g;
    // No step uses this shard; its presence alone decides the outcome.
    add_value(g.graph, {{axis(0, 4, 4)}, other});
    g.graph.schedule.operations = {clear_padding(g.graph, g.l, 40, 24), g.gemm(g.w)};
    const BlockRegion before = g.graph.schedule;
    support::log::Capture capture;
    initialization::omit_unread_fp8_input_padding(g.graph);
    initialization::reuse_finite_padding(g.graph);
    EXPECT_EQ(g.graph.schedule, before);
    EXPECT_FALSE(g.graph.load_time_padding);
    // No event at all, where an F16 graph would have logged a count of 0. The FP8 pass does log
    // its 0 for the same graph.
    EXPECT_TRUE(capture.find(kGemmEvent).empty());
    EXPECT_EQ(removed_field(capture, kFp8Event), "0");
  }
}

// Each shard gets into the set by its own route: w as a program output, w1 as the source of an
// exchange, z through a copy, and o through the repeat's binding. l is missing because only the
// GEMM reads it.
TEST(NonKernelReads, CollectsEveryReaderButKernels) {
  GemmGraph g;
  // The copy in the repeat body reads this alias, but the result names z, so reads are charged to
  // the shard that owns the storage.
  const BlockValueId alias = add_value(g.graph, {{axis(0, 32, 32), axis(1, 32, 32)}, tensor::Precision::f16(),
                                                 tensor::ElementOrder::row_major(), ShardDefinition::alias(g.z)});
  g.graph.yields = {mid::MidValueId(0)};  // w
  const Op send = Op::exchange(add_phase(g.graph, {exchange(g.all(g.w1), {g.all(g.o)})}));
  // Names o both as a carried and as an iterated shard; a binding counts as a read even though no
  // step performs one.
  const BlockRepeatBinding binding{{{g.o, g.o, g.o, g.o}}, {}, {{{g.o}, g.o}}, 0};
  g.graph.schedule.operations = {send, g.gemm(g.w), repeat(2, {g.copy(alias, g.o, 64)}, {binding})};
  EXPECT_EQ(initialization::non_kernel_read_storage(g.graph), (std::set<BlockValueId>{g.w, g.o, g.z, g.w1}));
}

}  // namespace
}  // namespace zaz_ozazoda::low
