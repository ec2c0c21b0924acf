/*
 * Turns the selected workload into a compute graph with the compiler settings that graph needs,
 * and adapts operator candidates and input precisions to an FP8 scale. `build_workload_graph`
 * picks one builder, which creates inputs and parameters, joins them with operators, sets the
 * output and records formats or precisions in the same `WorkloadGraph`. Failures of the graph
 * builder travel back as `RunError` through `built`. The FP8 step has to follow the build, since
 * it walks the finished graph's inputs and replaces precisions set there. The candidate filters
 * change the caller's list in place.
 */
#include "korvel/run/workload.h"

#include <algorithm>
#include <array>
#include <limits>

#include "korvel/vit/encoder_graph.h"
#include "zaz-ozazoda/graph/region_builder.h"
#include "zaz-ozazoda/tensor/layout.h"

namespace korvel::run {

using options::Arguments;
using options::Workload;
using zaz_ozazoda::graph::ComputeGraph;
using zaz_ozazoda::graph::GraphError;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::planner::catalogue::OperatorCandidate;
using zaz_ozazoda::tensor::Layout;
using zaz_ozazoda::tensor::Precision;
using zaz_ozazoda::tensor::TensorFormat;

// Erasing before appending keeps one entry per value, which lets `apply_fp8_scale` override a
// builder's F16. A value set again moves to the end of the list.
void WorkloadGraph::set_automatic_input(ValueId value, Precision precision) {
  std::erase_if(automatic_inputs, [&](const auto& entry) { return entry.first == value; });
  automatic_inputs.emplace_back(value, precision);
}

// Zero needs its own tests because 0 % 64 and 0 % 16 are both 0. An inner size of 128 with 48
// columns passes, 128 with 40 does not; the row count only has to be nonzero.
std::expected<void, RunError> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
  if (rows == 0 || inner == 0 || columns == 0 || inner % 64 != 0 || columns % 16 != 0)
    return std::unexpected(RunError::BenchmarkShape{});
  return {};
}

// Only the model dimension must be a multiple of 64. A model dimension of 1152 (18 x 64) with a
// hidden dimension of 4304 passes, although 4304 is no such multiple.
std::expected<void, RunError> validate_mlp_benchmark_shape(std::uint32_t batch, std::uint32_t tokens,
                                                           std::uint32_t model_dim, std::uint32_t hidden_dim) {
  if (batch == 0 || tokens == 0 || model_dim == 0 || hidden_dim == 0 || model_dim % 64 != 0)
    return std::unexpected(RunError::MlpShape{});
  return {};
}

// `mlp_benchmark` uses index 0 for the up weights and 1 for the down weights, so block 2's down
// weights are "right.2.1". The one-block names equal those of `mlp_smoke`.
std::string mlp_weight_name(std::uint32_t blocks, std::uint32_t block, std::uint32_t index) {
  return blocks == 1 ? fmt::format("right.{}", index) : fmt::format("right.{}.{}", block, index);
}

namespace {

// A graph builder's result, or the run's error with the builder's message.
template <class T>
std::expected<T, RunError> built(std::expected<T, GraphError> r) {
  if (!r) return std::unexpected(RunError::Graph{std::move(r.error())});
  // A void result has no value to move out, so the branch is chosen at compile time and the
  // dereference is never instantiated for it.
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Evaluates `expr` once, returns its error from the enclosing function or declares `name` with the
// value. It expands to several statements and also declares `name_result`, so it needs a braced
// scope and a function returning a `RunError`. The region bodies and block helpers return
// `GraphError` and therefore check by hand.
#define KORVEL_TRY_ASSIGN(name, expr)   \
  auto name##_result = built(expr);     \
  if (!name##_result) return std::unexpected(std::move(name##_result.error())); \
  auto name = std::move(*name##_result)

// Null for a candidate that is not concrete and for a concrete one of another operator family. The
// pointer refers into `c`, so it must not outlive the candidate or a change of the list holding
// it.
const zaz_ozazoda::planner::plan::OperatorFamily::Gemm* concrete_gemm(const OperatorCandidate& c) {
  const auto* concrete = c.get_if<OperatorCandidate::Concrete>();
  return concrete ? concrete->plan.family.get_if<zaz_ozazoda::planner::plan::OperatorFamily::Gemm>() : nullptr;
}

std::expected<void, RunError> finish(ComputeGraph& graph, ValueId output) {
  return built(graph.set_outputs({output}));
}

// Multiplies batch x tiles x 64 by 1 x 64 x (64 x tiles), so the work grows with the machine: 64
// tiles give 64 left rows and 4096 right columns. Both operands get a fixed layout as well as a
// precision, leaving the planner no choice for them.
std::expected<WorkloadGraph, RunError> gemm_smoke(std::uint16_t tiles, std::uint32_t batch) {
  WorkloadGraph w;
  auto& g = w.graph;
  KORVEL_TRY_ASSIGN(left, g.host_input("left", {batch, tiles, 64}));
  KORVEL_TRY_ASSIGN(right, g.parameter("right", {1, 64, std::uint32_t{tiles} * 64}));
  KORVEL_TRY_ASSIGN(out, g.gemm(left, right));
  if (auto r = finish(g, out); !r) return std::unexpected(r.error());
  w.fixed_inputs.emplace_back(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)});
  w.fixed_inputs.emplace_back(right, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
  return w;
}

// Two 64 x 64 weights keep the value at tiles x 64 throughout. Unlike `mlp_benchmark`, a GELU also
// follows the second multiplication.
std::expected<WorkloadGraph, RunError> mlp_smoke(std::uint16_t tiles) {
  WorkloadGraph w;
  auto& g = w.graph;
  KORVEL_TRY_ASSIGN(left, g.host_input("left", {tiles, 64}));
  KORVEL_TRY_ASSIGN(right0, g.parameter("right.0", {64, 64}));
  KORVEL_TRY_ASSIGN(right1, g.parameter("right.1", {64, 64}));
  KORVEL_TRY_ASSIGN(up, g.gemm(left, right0));
  KORVEL_TRY_ASSIGN(hidden, g.gelu(up));
  KORVEL_TRY_ASSIGN(down, g.gemm(hidden, right1));
  KORVEL_TRY_ASSIGN(out, g.gelu(down));
  if (auto r = finish(g, out); !r) return std::unexpected(r.error());
  w.fixed_inputs.emplace_back(left, TensorFormat{Precision::f16(), Layout::amp_left(64, tiles)});
  for (ValueId weight : {right0, right1})
    w.fixed_inputs.emplace_back(weight, TensorFormat{Precision::f16(), Layout::block_major_matrix(64, tiles)});
  return w;
}

// Runs 4 batches of 17 query rows against 19 key and value rows, all 72 wide. Fewer than 4 tiles
// would make the query part count below zero parts per batch, so they are refused before a graph
// exists.
std::expected<WorkloadGraph, RunError> attention_smoke(std::uint16_t tiles, bool no_profile) {
  constexpr std::uint16_t kMinimumTiles = 4;
  if (tiles < kMinimumTiles) return std::unexpected(RunError::AttentionTiles{kMinimumTiles});
  WorkloadGraph w;
  auto& g = w.graph;
  KORVEL_TRY_ASSIGN(query, g.host_input("query", {4, 17, 72}));
  KORVEL_TRY_ASSIGN(key, g.host_input("key", {4, 19, 72}));
  KORVEL_TRY_ASSIGN(value, g.host_input("value", {4, 19, 72}));
  KORVEL_TRY_ASSIGN(out, g.flash_attention(query, key, value));
  if (auto r = finish(g, out); !r) return std::unexpected(r.error());
  // Query parts per batch, at most one per query row: 4 tiles give 1, 64 give 16, and 68 or more
  // give 17. Input and output formats share this number, so both are cut the same way.
  const auto query_tiles = static_cast<std::uint16_t>(std::min(tiles / 4, 17));
  w.fixed_inputs.emplace_back(query, TensorFormat{Precision::f16(), Layout::attention_output(4, query_tiles)});
  w.fixed_inputs.emplace_back(key, TensorFormat{Precision::f16(), Layout::attention_output(4, 1)});
  w.fixed_inputs.emplace_back(value, TensorFormat{Precision::f16(), Layout::attention_output(4, 1)});
  // The smoke check reads the package alone: single-precision rows of 80 in
  // one slice per query part, as the flash attention computes them.
  w.fixed_outputs.emplace_back(out, TensorFormat{Precision::f32(), Layout::attention_output(4, query_tiles)});
  // These settings go beyond what the other smoke graphs ask for; those also leave `profiling`
  // empty, while this one decides it.
  w.clear_operator_candidates = true;
  w.never_stream_conversions = true;
  w.profiling = !no_profile;
  return w;
}

// The shape is checked before any graph call, so a refused shape reports `BenchmarkShape` and not
// a graph error. The inputs get a precision only, which leaves their layouts to the planner.
std::expected<WorkloadGraph, RunError> gemm_benchmark(const Arguments& a) {
  if (auto r = validate_benchmark_shape(a.benchmark_rows, a.benchmark_inner, a.benchmark_columns); !r)
    return std::unexpected(r.error());
  WorkloadGraph w;
  auto& g = w.graph;
  KORVEL_TRY_ASSIGN(left, g.host_input("left", {a.benchmark_rows, a.benchmark_inner}));
  KORVEL_TRY_ASSIGN(right, g.parameter("right", {a.benchmark_inner, a.benchmark_columns}));
  KORVEL_TRY_ASSIGN(out, g.gemm(left, right));
  if (auto r = finish(g, out); !r) return std::unexpected(r.error());
  w.profiling = !a.no_profile;
  w.set_automatic_input(left, Precision::f16());
  w.set_automatic_input(right, Precision::f16());
  return w;
}

// `hidden` comes from the derived values, not straight from the options. The shape check runs
// before the block count check, so when both are wrong the shape error is reported.
std::expected<WorkloadGraph, RunError> mlp_benchmark(const Arguments& a, std::uint32_t hidden) {
  if (auto r = validate_mlp_benchmark_shape(a.mlp_batch, a.mlp_tokens, a.mlp_dim, hidden); !r)
    return std::unexpected(r.error());
  const std::uint32_t blocks = a.mlp_blocks;
  if (blocks == 0) return std::unexpected(RunError::MlpBlocks{});
  WorkloadGraph w;
  auto& g = w.graph;
  KORVEL_TRY_ASSIGN(left, g.host_input("left", {a.mlp_batch, a.mlp_tokens, a.mlp_dim}));
  // Both lists are in block order, since a value sequence hands element i to iteration i of the
  // repeat.
  std::vector<ValueId> ups;
  std::vector<ValueId> downs;
  for (std::uint32_t block = 0; block < blocks; ++block) {
    KORVEL_TRY_ASSIGN(up, g.parameter(mlp_weight_name(blocks, block, 0), {1, a.mlp_dim, hidden}));
    KORVEL_TRY_ASSIGN(down, g.parameter(mlp_weight_name(blocks, block, 1), {1, hidden, a.mlp_dim}));
    ups.push_back(up);
    downs.push_back(down);
  }
  ValueId out;
  // A single block is written straight into the graph; more blocks share one repeated body, so the
  // operators appear once however many blocks there are.
  if (blocks == 1) {
    KORVEL_TRY_ASSIGN(h, g.gemm(left, ups[0]));
    KORVEL_TRY_ASSIGN(act, g.gelu(h));
    KORVEL_TRY_ASSIGN(o, g.gemm(act, downs[0]));
    out = o;
  } else {
    KORVEL_TRY_ASSIGN(up_sequence, g.value_sequence("MLP up weights", ups));
    KORVEL_TRY_ASSIGN(down_sequence, g.value_sequence("MLP down weights", downs));
    // `iterated` follows the order of the sequences given to `repeat`: 0 is this block's up
    // weights, 1 its down weights. The down multiplication brings the width back to the model
    // dimension, so the result can be carried into the next block.
    auto body = [](zaz_ozazoda::graph::RegionBuilder& b, const zaz_ozazoda::graph::RepeatArguments& args)
        -> std::expected<std::vector<ValueId>, GraphError> {
      auto h = b.gemm(args.carried[0], args.iterated[0]);
      if (!h) return std::unexpected(h.error());
      auto act = b.gelu(*h);
      if (!act) return std::unexpected(act.error());
      auto o = b.gemm(*act, args.iterated[1]);
      if (!o) return std::unexpected(o.error());
      return std::vector<ValueId>{*o};
    };
    KORVEL_TRY_ASSIGN(results, g.repeat(blocks, {left}, {}, {up_sequence, down_sequence}, body));
    out = results.at(0);
  }
  if (auto r = finish(g, out); !r) return std::unexpected(r.error());
  w.profiling = !a.no_profile;
  w.set_automatic_input(left, Precision::f16());
  for (ValueId v : ups) w.set_automatic_input(v, Precision::f16());
  for (ValueId v : downs) w.set_automatic_input(v, Precision::f16());
  return w;
}

// The projections of one block: query, key and value from the input `x`.
template <class Builder>
std::expected<std::array<ValueId, 3>, GraphError> project(Builder& b, ValueId x, std::span<const ValueId> weights,
                                                          bool fused, std::uint32_t width, std::uint32_t heads) {
  // The result order is query, key, value on both paths, and `attention_block` relies on it.
  std::array<ValueId, 3> projected{};
  if (fused) {
    auto qkv = b.gemm(x, weights[0]);
    if (!qkv) return std::unexpected(qkv.error());
    // The fused weights produce three times `width` columns, cut into equal thirds. With 16 heads
    // the width is 1152 and the slices start at 0, 1152 and 2304.
    for (std::uint32_t i = 0; i < 3; ++i) {
      auto s = b.slice(*qkv, zaz_ozazoda::graph::AxisSlice{.axis = 2, .start = i * width, .length = width});
      if (!s) return std::unexpected(s.error());
      projected[i] = *s;
    }
  } else {
    for (std::size_t i = 0; i < 3; ++i) {
      auto p = b.gemm(x, weights[i]);
      if (!p) return std::unexpected(p.error());
      projected[i] = *p;
    }
  }
  for (auto& v : projected) {
    auto split = b.split_heads(v, heads);
    if (!split) return std::unexpected(split.error());
    v = *split;
  }
  return projected;
}

// Serves both the graph itself and a repeat's region builder. `weights` must hold one entry when
// fused and three otherwise. The result stays split by heads; nothing merges it here.
template <class Builder>
std::expected<ValueId, GraphError> attention_block(Builder& b, ValueId x, std::span<const ValueId> weights, bool fused,
                                                   std::uint32_t width, std::uint32_t heads) {
  auto p = project(b, x, weights, fused, width, heads);
  if (!p) return std::unexpected(p.error());
  return b.flash_attention((*p)[0], (*p)[1], (*p)[2]);
}

std::expected<WorkloadGraph, RunError> attention_benchmark(const Arguments& a) {
  // Each head is 72 wide. The product is formed in 64 bits because 59,652,324 heads would give
  // 4,294,967,328, which wraps to 32 in 32 bits and would pass unnoticed.
  const std::uint64_t wide_width = std::uint64_t{a.attention_heads} * 72;
  if (wide_width > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(RunError::AttentionWidth{});
  const auto width = static_cast<std::uint32_t>(wide_width);
  const std::uint32_t blocks = a.attention_blocks;
  const std::uint32_t heads = a.attention_heads;
  WorkloadGraph w;
  auto& g = w.graph;
  KORVEL_TRY_ASSIGN(input, g.host_input("input", {a.attention_batch, 729, width}));

  const std::vector<std::string_view> names =
      a.fuse_qkv ? std::vector<std::string_view>{"qkv"} : std::vector<std::string_view>{"query", "key", "value"};
  // Indexed first by name, then by block: `lists[1][3]` is the key weight of block 3 when the
  // projections are separate.
  std::vector<std::vector<ValueId>> lists(names.size());
  for (std::uint32_t block = 0; block < blocks; ++block) {
    for (std::size_t n = 0; n < names.size(); ++n) {
      std::uint32_t columns = width;
      if (names[n] == "qkv") {
        // The fused weight is three widths wide, so a width that fits 32 bits can still overflow
        // here. The check also covers the slice starts in `project`, which reach twice the width.
        if (wide_width * 3 > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(RunError::QkvWidth{});
        columns = width * 3;
      }
      const auto name =
          blocks == 1 ? fmt::format("{}.weight", names[n]) : fmt::format("{}.{}.weight", names[n], block);
      KORVEL_TRY_ASSIGN(weight, g.parameter(name, {width, columns}));
      w.set_automatic_input(weight, Precision::f16());
      lists[n].push_back(weight);
    }
  }

  ValueId out;
  if (blocks == 1) {
    std::vector<ValueId> weights;
    for (const auto& list : lists) weights.push_back(list[0]);
    KORVEL_TRY_ASSIGN(o, attention_block(g, input, weights, a.fuse_qkv, width, heads));
    out = o;
  } else {
    // A carried value needs the shape the body yields. Attention yields head-split values, so the
    // input is split once before the loop and each iteration begins by merging the heads again.
    KORVEL_TRY_ASSIGN(carried, g.split_heads(input, heads));
    std::vector<zaz_ozazoda::graph::ValueSequenceId> sequences;
    // Sequences keep the order of `names`, because `project` picks its weights by position.
    // Without blocks the lists are empty and add no sequence.
    for (std::size_t n = 0; n < lists.size(); ++n) {
      if (lists[n].empty()) continue;
      KORVEL_TRY_ASSIGN(s, g.value_sequence(fmt::format("attention weights {}", n), lists[n]));
      sequences.push_back(s);
    }
    const bool fused = a.fuse_qkv;
    auto body = [&](zaz_ozazoda::graph::RegionBuilder& b, const zaz_ozazoda::graph::RepeatArguments& args)
        -> std::expected<std::vector<ValueId>, GraphError> {
      // Undoes the head split: for batch 1 and 16 heads, 16 x 729 x 72 becomes 1 x 729 x 1152, the
      // width the projection weights expect.
      auto merged = b.view(args.carried[0], zaz_ozazoda::tensor::AxisFactorView{
                                                .split_axis = 2, .merge_axis = 0, .factor = heads, .reversed = true});
      if (!merged) return std::unexpected(merged.error());
      auto o = attention_block(b, *merged, args.iterated, fused, width, heads);
      if (!o) return std::unexpected(o.error());
      return std::vector<ValueId>{*o};
    };
    KORVEL_TRY_ASSIGN(results, g.repeat(blocks, {carried}, {}, sequences, body));
    out = results.at(0);
  }
  if (auto r = finish(g, out); !r) return std::unexpected(r.error());
  // F16 for any block count: a repeat carries "input" from block to block,
  // every attention plan yields F16, and the device has no F16 to F32 cast,
  // so an F32 carried value could not take the body's yield.
  w.set_automatic_input(input, Precision::f16());
  w.keep_only_f16_gemms = true;
  w.profiling = !a.no_profile;
  return w;
}

// Errors from the encoder's own builder are reported as `Vit`, apart from `Graph`. Weights are
// graph inputs too, so the loop makes them F16 along with the image data.
std::expected<WorkloadGraph, RunError> vit_benchmark(const Arguments& a) {
  auto graph = vit::build(a.vit, a.fuse_qkv);
  if (!graph) return std::unexpected(RunError::Vit{std::move(graph.error())});
  WorkloadGraph w;
  w.graph = std::move(*graph);
  w.profiling = !a.no_profile;
  for (const auto& input : w.graph.inputs()) w.set_automatic_input(input.value, Precision::f16());
  return w;
}

}  // namespace

// Smoke graphs take their size from the derived tile count, benchmarks from the options. The
// switch has no default, so a compiler can warn when a new workload is not handled.
std::expected<WorkloadGraph, RunError> build_workload_graph(const Arguments& a, const Derived& d) {
  switch (a.workload) {
    case Workload::Diagnostic:
      return WorkloadGraph{};
    case Workload::GemmSmoke:
      return gemm_smoke(d.tile_count, 1);
    case Workload::BatchedGemmSmoke:
      return gemm_smoke(d.tile_count, 3);
    case Workload::MlpSmoke:
      return mlp_smoke(d.tile_count);
    case Workload::AttentionSmoke:
      return attention_smoke(d.tile_count, a.no_profile);
    case Workload::GemmBenchmark:
      return gemm_benchmark(a);
    case Workload::SiglipMlpBenchmark:
      return mlp_benchmark(a, d.mlp_hidden_dim);
    case Workload::SiglipVitBenchmark:
      return vit_benchmark(a);
    case Workload::SiglipAttentionBenchmark:
      return attention_benchmark(a);
    case Workload::ExchangeStress:
      break;
  }
  // Exchange stress has a `Road` of its own, so arriving here with it breaks the caller's
  // contract.
  KORVEL_INVARIANT(false, "the exchange-stress workload has no compiled graph");
  return std::unexpected(RunError::NotBuilt{"exchange-stress"});
}

// Looks at the multiply precision alone, not at the accumulation. GEMMs come in two forms,
// parallel and concrete, and both must be tested; for other candidates `concrete_gemm` is null and
// they stay.
void keep_f16_gemms(std::vector<OperatorCandidate>& candidates) {
  std::erase_if(candidates, [](const OperatorCandidate& c) {
    if (const auto* parallel = c.get_if<zaz_ozazoda::planner::catalogue::ParallelGemm>())
      return parallel->multiply != Precision::f16();
    const auto* gemm = concrete_gemm(c);
    return gemm && gemm->multiply != Precision::f16();
  });
}

// Removes both forms of GEMM whatever their precision. The remaining candidates keep their order.
void remove_gemms(std::vector<OperatorCandidate>& candidates) {
  std::erase_if(candidates, [](const OperatorCandidate& c) {
    return c.is<zaz_ozazoda::planner::catalogue::ParallelGemm>() || concrete_gemm(c) != nullptr;
  });
}

// Without a scale nothing changes. Running `keep_f16_gemms` on the list afterwards would drop the
// candidate added here, because it multiplies in F143.
std::expected<void, RunError> apply_fp8_scale(const Arguments& a, std::uint16_t tile_count,
                                              std::vector<OperatorCandidate>& candidates, WorkloadGraph& w) {
  if (!a.fp8_scale) return {};
  const std::int8_t scale = *a.fp8_scale;
  // Both ends are allowed: -16 and 15 pass, -17 and 16 fail. The test comes before the first
  // change, so a refused scale leaves the candidates and the workload untouched.
  if (scale < -16 || scale > 15) return std::unexpected(RunError::Fp8Scale{});
  remove_gemms(candidates);
  candidates.push_back(zaz_ozazoda::planner::catalogue::ParallelGemm{
      .tile_count = tile_count,
      .multiply = Precision::f8f143(scale),
      .options = {},
      .accumulate = zaz_ozazoda::kernel::AccumulationPrecision::F16,
  });
  // The vision encoder's other inputs keep the F16 that `vit_benchmark` gave them; for the other
  // workloads the activations change to F143 as well.
  const bool weights_only = a.workload == Workload::SiglipVitBenchmark;
  for (const auto& input : w.graph.inputs()) {
    if (weights_only && !input.name.ends_with(".weight")) continue;
    w.set_automatic_input(input.value, Precision::f8f143(scale));
  }
  return {};
}

}  // namespace korvel::run
