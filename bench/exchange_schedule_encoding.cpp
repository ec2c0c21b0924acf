// Encoding a tile's exchange row after one more message is appended, as a
// placement does: copy the schedule, append, encode. Resumed from the cached
// encoding this re-encodes only the tail, so its cost stays nearly flat as
// the row grows (what remains is sharing the untouched chunks, one reference
// per 128 elements); encoding the same schedule from scratch grows with the row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <stdexcept>

#include "ipu-exchange/phase_builder.h"
#include "ipu-exchange/row_builders.h"

namespace {

using namespace ipu_exchange;

constexpr std::uint32_t kPeriod = 40;

ScheduledSenderRow message(std::uint32_t index) {
  return {index, *primitive_sender_row(20, 3, -1), index * kPeriod, index * kPeriod + 20};
}

// `n` messages, each followed by a receive pointer, already encoded.
TileProgramSchedule schedule_of(std::uint32_t n) {
  TileProgramSchedule s;
  for (std::uint32_t i = 0; i < n; ++i) {
    s.insert_sender(i, message(i));
    s.insert_event(i, ReceiveEvent::control(i * kPeriod + 30, 0x60000100 + i % 64, ReceiveEventKind::Pointer));
  }
  s.raise_horizon(n * kPeriod);
  if (!s.encoded()) throw std::runtime_error("benchmark schedule does not encode");
  return s;
}

void BM_EncodeAfterAppend(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const TileProgramSchedule base = schedule_of(n);
  for (auto _ : state) {
    TileProgramSchedule next = base;
    next.insert_sender(n, message(n));
    next.raise_horizon((n + 1) * kPeriod);
    auto encoded = next.encoded();
    benchmark::DoNotOptimize(encoded);
  }
  state.counters["row_words"] = static_cast<double>((*base.encoded())->row.size());
}
BENCHMARK(BM_EncodeAfterAppend)->RangeMultiplier(4)->Range(256, 16384);

void BM_EncodeFromScratch(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  TileProgramSchedule next = schedule_of(n);
  next.insert_sender(n, message(n));
  next.raise_horizon((n + 1) * kPeriod);
  for (auto _ : state) {
    auto encoded = build_scheduled_program(next.senders(), next.events(), next.horizon());
    benchmark::DoNotOptimize(encoded);
  }
}
BENCHMARK(BM_EncodeFromScratch)->RangeMultiplier(4)->Range(256, 16384);

}  // namespace

BENCHMARK_MAIN();
