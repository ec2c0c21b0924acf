// The host reference of the MLP block (up projection, bias, GeLU, down
// projection, bias): time should at most double when the tokens double,
// with 1 and with 4 BLAS threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "korvel/diagnostic/gaussian.h"
#include "korvel/diagnostic/interpreter.h"

namespace {

using namespace korvel::diagnostic;
namespace graph = zaz_ozazoda::graph;

HostTensor drawn(std::vector<std::uint32_t> dims, std::uint64_t seed, float scale) {
  HostTensor t{{std::move(dims)}, {}};
  t.values.resize(t.shape.elements());
  for (std::size_t i = 0; i < t.values.size(); ++i) t.values[i] = gaussian(seed, i) * scale;
  return t;
}

void BM_MlpReference(benchmark::State& state) {
  const auto tokens = static_cast<std::uint32_t>(state.range(0));
  constexpr std::uint32_t width = 1152, hidden = 4304;
  graph::ComputeGraph g;
  const auto x = *g.host_input("x", {1, tokens, width});
  const auto up = *g.parameter("up", {width, hidden});
  const auto up_bias = *g.parameter("up.bias", {1, 1, hidden});
  const auto down = *g.parameter("down", {hidden, width});
  const auto down_bias = *g.parameter("down.bias", {1, 1, width});
  const auto h = *g.gelu(*g.add(*g.gemm(x, up), up_bias));
  const auto y = *g.add(*g.gemm(h, down), down_bias);
  benchmark::DoNotOptimize(y);

  ValueMap inputs;
  inputs[x] = drawn({1, tokens, width}, 1, 0.25f);
  inputs[up] = drawn({width, hidden}, 2, 0.03f);
  inputs[up_bias] = drawn({1, 1, hidden}, 3, 0.01f);
  inputs[down] = drawn({hidden, width}, 4, 0.015f);
  inputs[down_bias] = drawn({1, 1, width}, 5, 0.01f);

  // The first product settles the library's own configuration; then the
  // benchmark's thread count is imposed.
  std::vector<float> one(1);
  (void)host_sgemm(one, one, one, 1, 1, 1, 1, 1, false, false);
  set_host_blas_threads(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    ValueMap values = inputs;
    auto status = evaluate_operations(g.operations(), g, values, {}, {});
    if (!status) state.SkipWithError(status.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * tokens);
}
BENCHMARK(BM_MlpReference)->ArgsProduct({{128, 256}, {1, 4}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
