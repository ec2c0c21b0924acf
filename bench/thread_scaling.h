#pragma once
// Throughput of one call on one thread against all cores, in the same run.
// "speedup" is the all-core throughput over the one-thread one, to be
// compared with "needed" (half the core count). On a machine busy with other
// work the wall clock understates it; "cpu_per_call" (the CPU time of a call
// on all cores over that on one thread) stays near 1 whenever the calls do
// not contend, however busy the machine.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace bench {

struct Throughput {
  double calls_per_second = 0;
  double cpu_seconds_per_call = 0;
};

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// `threads` threads each make `calls` calls of `call(thread, i)` at once.
template <class F>
Throughput throughput(unsigned threads, std::uint64_t calls, const F& call) {
  using Clock = std::chrono::steady_clock;
  std::atomic<unsigned> ready{0};
  std::atomic<bool> go{false};
  std::vector<double> cpu(threads);
  Clock::time_point start;
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        ++ready;
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        const double begin = thread_cpu_seconds();
        for (std::uint64_t i = 0; i < calls; ++i) call(t, i);
        cpu[t] = thread_cpu_seconds() - begin;
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
    start = Clock::now();
    go.store(true, std::memory_order_release);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double total_calls = static_cast<double>(threads) * static_cast<double>(calls);
  double total_cpu = 0;
  for (double c : cpu) total_cpu += c;
  return {total_calls / wall, total_cpu / total_calls};
}

template <class F>
void report_scaling(benchmark::State& state, std::uint64_t calls, const F& call) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  Throughput one, all;
  for (auto _ : state) {
    const Throughput a = throughput(1, calls, call);
    const Throughput b = throughput(cores, calls, call);
    one.calls_per_second += a.calls_per_second;
    one.cpu_seconds_per_call += a.cpu_seconds_per_call;
    all.calls_per_second += b.calls_per_second;
    all.cpu_seconds_per_call += b.cpu_seconds_per_call;
  }
  state.counters["cores"] = cores;
  state.counters["needed"] = cores / 2.0;
  state.counters["speedup"] = all.calls_per_second / one.calls_per_second;
  state.counters["cpu_per_call"] = all.cpu_seconds_per_call / one.cpu_seconds_per_call;
}

}  // namespace bench
