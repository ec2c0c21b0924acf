#include "support/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <new>

namespace support::parallel {

void for_chunks(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  if (n == 1) {
    body(0, 1);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

void touch_pages(void* data, std::size_t bytes) {
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kBlock = std::size_t{1} << 18;
  if (data == nullptr || bytes < 4 * kBlock) return;
  // Volatile: the bytes are overwritten before they are read, and the writes must stay.
  auto* const first = static_cast<volatile unsigned char*>(data);
  for_each((bytes + kBlock - 1) / kBlock, [&](std::size_t b) {
    const std::size_t end = std::min(bytes, (b + 1) * kBlock);
    for (std::size_t at = b * kBlock; at < end; at += kPage) first[at] = 0;
  });
  first[bytes - 1] = 0;
}

void isolate(FunctionRef<void()> work) { tbb::this_task_arena::isolate([&] { work(); }); }

void with_concurrency(std::size_t threads, FunctionRef<void()> work) {
  tbb::task_arena arena(static_cast<int>(std::max<std::size_t>(threads, 1)));
  arena.execute([&] { work(); });
}

void for_each_within_budget(std::size_t n, FunctionRef<std::uint64_t(std::size_t)> weight, std::uint64_t budget,
                            FunctionRef<void(std::size_t, BudgetShare&)> f) {
  tbb::task_group group;
  std::mutex mutex;
  std::size_t reserved = 0;  // indices whose weight is counted in `running`
  std::size_t taken = 0;     // indices a task has begun
  std::uint64_t running = 0;
  const auto fits = [&](std::uint64_t w) { return w <= budget && running <= budget - w; };
  // What one running item took beyond its weight.
  struct Share final : BudgetShare {
    std::mutex& mutex;
    std::uint64_t& running;
    const decltype(fits)& fits_beside;
    std::uint64_t more = 0;
    Share(std::mutex& m, std::uint64_t& r, const decltype(fits)& f) : mutex(m), running(r), fits_beside(f) {}
    bool try_take(std::uint64_t extra) override {
      const std::lock_guard lock(mutex);
      if (!fits_beside(extra)) return false;
      running += extra;
      more += extra;
      return true;
    }
  };
  // Called under the lock. A task takes the next index only when it begins,
  // so that indices begin in order whatever order the pool runs tasks in;
  // one that ends starts those that now fit.
  std::function<void()> start_fitting = [&] {
    while (reserved < n) {
      const std::uint64_t w = weight(reserved);
      if (running != 0 && !fits(w)) return;
      ++reserved;
      running += w;
      group.run([&] {
        std::size_t i = 0;
        {
          const std::lock_guard lock(mutex);
          i = taken++;
        }
        Share share(mutex, running, fits);
        auto one = [&] { f(i, share); };
        isolate(one);
        const std::lock_guard lock(mutex);
        running -= weight(i) + share.more;
        start_fitting();
      });
    }
  };
  {
    const std::lock_guard lock(mutex);
    start_fitting();
  }
  group.wait();
}

void for_each_within_budget(std::size_t n, FunctionRef<std::uint64_t(std::size_t)> weight, std::uint64_t budget,
                            FunctionRef<void(std::size_t)> f) {
  auto with_share = [&](std::size_t i, BudgetShare&) { f(i); };
  for_each_within_budget(n, weight, budget, with_share);
}

void limit_threads_for_the_process(std::size_t threads) {
  // Never lifted: lifting it would start the threads it kept out, at exit,
  // where a thread that cannot start ends the program without a word.
  // Built in place in static storage, so that it is never destroyed.
  // Only the first call sets it.
  alignas(tbb::global_control) static unsigned char storage[sizeof(tbb::global_control)];
  static std::once_flag once;
  std::call_once(once, [&] {
    new (storage) tbb::global_control(tbb::global_control::max_allowed_parallelism, std::max<std::size_t>(threads, 1));
  });
}

std::size_t threads_within(std::uint64_t spare, std::size_t hardware) {
  const std::uint64_t fit = spare / 4 / kPoolThreadAddressSpace;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, std::max<std::size_t>(hardware, 1)));
}

std::size_t concurrency() { return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()); }

}  // namespace support::parallel
