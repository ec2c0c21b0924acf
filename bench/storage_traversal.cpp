// Byte traversals stay the same size whatever the element count: their heap
// bytes (counter "heap_bytes") and build time should be flat across the sizes.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "zaz-ozazoda/storage/traversal.h"

namespace {

using namespace zaz_ozazoda;

// A block-major F16 shard of `elements` elements, 64 columns wide, and a view
// that cuts into it on both axes.
struct Fixture {
  storage::StoredShard shard;
  std::vector<tensor::ShardExtent> view;

  explicit Fixture(std::int64_t elements) {
    const auto rows = static_cast<std::uint32_t>(elements / 64);
    shard.format.precision = tensor::Precision::f16();
    shard.format.layout.order = tensor::ElementOrder::block_major(tensor::BlockMajorOrder::matrix(16, 16));
    shard.extents = {{0, 0, rows, rows}, {1, 0, 64, 64}};
    view = {{0, 1, rows - 1, rows - 1}, {1, 1, 63, 63}};
  }
};

void traversal_bench(benchmark::State& state, bool physical) {
  const Fixture f(state.range(0));
  std::uint64_t heap = 0;
  for (auto _ : state) {
    auto t = storage::traversal::byte_traversal(f.shard, f.view, physical);
    heap = t->heap_bytes();
    benchmark::DoNotOptimize(t);
  }
  state.counters["heap_bytes"] = static_cast<double>(heap);
  state.counters["elements"] = static_cast<double>(state.range(0));
}

void BM_SemanticTraversal(benchmark::State& state) { traversal_bench(state, false); }
void BM_PhysicalTraversal(benchmark::State& state) { traversal_bench(state, true); }

void BM_PanelTraversal(benchmark::State& state) {
  Fixture f(state.range(0));
  const std::uint32_t rows = f.shard.extents[0].physical_end;
  const std::uint32_t cut = rows >= 48 ? 16 : 0;  // whole panels only
  f.view = {{0, cut, rows - cut, rows - cut}, {1, 16, 48, 48}};
  std::uint64_t heap = 0;
  for (auto _ : state) {
    auto t = storage::traversal::panel_byte_traversal(f.shard, f.view);
    heap = t->heap_bytes();
    benchmark::DoNotOptimize(t);
  }
  state.counters["heap_bytes"] = static_cast<double>(heap);
}

// The regular case is answered from the two regular spans, without walking.
void BM_CopyFragmentsRegular(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const storage::ByteTraversal source{{storage::Node::run(n * 2)}};
  const storage::ByteTraversal destination{{storage::Node::repeated(storage::Node::run(128), n / 64, 256)}};
  for (auto _ : state) benchmark::DoNotOptimize(storage::ByteTraversal::copy_fragments(source, destination, 64));
}

// One root is summarised on the tree: a repetition of n costs O(log n) joins.
void BM_SummarySemantic(benchmark::State& state) {
  const Fixture f(state.range(0));
  const auto t = storage::traversal::byte_traversal(f.shard, f.view, false).value();
  for (auto _ : state) benchmark::DoNotOptimize(t.summary(4096));
}

// The physical roots of this view interleave (every block row holds bytes of
// every column box), so the summary walks the spans: linear in the span count.
void BM_SummaryInterleavedRoots(benchmark::State& state) {
  const Fixture f(state.range(0));
  const auto t = storage::traversal::byte_traversal(f.shard, f.view, true).value();
  for (auto _ : state) benchmark::DoNotOptimize(t.summary(4096));
}

}  // namespace

#define SIZES Arg(1 << 10)->Arg(1 << 14)->Arg(1 << 17)->Arg(1 << 20)->Arg(10 << 20)
BENCHMARK(BM_SemanticTraversal)->SIZES;
BENCHMARK(BM_PhysicalTraversal)->SIZES;
BENCHMARK(BM_PanelTraversal)->SIZES;
BENCHMARK(BM_CopyFragmentsRegular)->SIZES;
BENCHMARK(BM_SummarySemantic)->SIZES;
BENCHMARK(BM_SummaryInterleavedRoots)->SIZES;

BENCHMARK_MAIN();
