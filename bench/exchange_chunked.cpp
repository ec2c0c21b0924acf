// Copying a schedule list and changing one element, as the phase builder does
// for every placement it tries: a chunked list against a plain vector.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ipu-exchange/chunked.h"
#include "ipu-exchange/records.h"

namespace {

using ipu_exchange::Chunked;
using ipu_exchange::ReceiveEvent;
using ipu_exchange::ReceiveEventKind;

ReceiveEvent event(std::uint32_t i) { return ReceiveEvent::control(i, 0x60000000u | i, ReceiveEventKind::Pointer); }

void BM_ChunkedCopyAndInsert(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  Chunked<ReceiveEvent> list;
  for (std::uint32_t i = 0; i < n; ++i) list.push(event(i));
  for (auto _ : state) {
    auto copy = list;
    copy.insert(n - 10, event(0));  // near the end, where placements usually land
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ChunkedCopyAndInsert)->Arg(256)->Arg(4096)->Arg(65536);

void BM_VectorCopyAndInsert(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  std::vector<ReceiveEvent> list;
  for (std::uint32_t i = 0; i < n; ++i) list.push_back(event(i));
  for (auto _ : state) {
    auto copy = list;
    copy.insert(copy.end() - 10, event(0));
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_VectorCopyAndInsert)->Arg(256)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
