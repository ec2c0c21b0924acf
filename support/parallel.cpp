#include "support/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>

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

void isolate(FunctionRef<void()> work) { tbb::this_task_arena::isolate([&] { work(); }); }

void with_concurrency(std::size_t threads, FunctionRef<void()> work) {
  tbb::task_arena arena(static_cast<int>(std::max<std::size_t>(threads, 1)));
  arena.execute([&] { work(); });
}

std::size_t concurrency() { return static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()); }

}  // namespace support::parallel
