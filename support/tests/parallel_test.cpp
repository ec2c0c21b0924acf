#include "support/parallel.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <thread>

#include "support/once.h"

namespace parallel = support::parallel;

TEST(Parallel, FirstRecordedErrorAfterRunningWorkFinished) {
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> started{0}, finished{0};
    auto r = parallel::try_for_each(64, [&](std::size_t i) -> std::expected<void, std::string> {
      ++started;
      if (i == 7) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++finished;
      if (i == 3 || i == 7) return std::unexpected("item " + std::to_string(i));
      return {};
    });
    ASSERT_FALSE(r);
    // Item 3 fails at once; 7 only after a pause, so 3 is recorded first whenever both ran.
    EXPECT_TRUE(r.error() == "item 3" || r.error() == "item 7");
    EXPECT_EQ(started.load(), finished.load());
  }
  auto one = parallel::try_for_each(16, [](std::size_t i) -> std::expected<void, std::size_t> {
    if (i == 3) return std::unexpected(i);
    return {};
  });
  EXPECT_EQ(one.error(), 3u);
}

TEST(Parallel, MapKeepsOrderAndFindFirstIsLowest) {
  auto squares = parallel::try_map(1000, [](std::size_t i) -> std::expected<std::size_t, int> { return i * i; });
  ASSERT_TRUE(squares);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ((*squares)[i], i * i);
  EXPECT_EQ(parallel::find_first(10000, [](std::size_t i) { return i % 977 == 976; }), 976u);
  EXPECT_EQ(parallel::find_first(100, [](std::size_t) { return false; }), std::nullopt);
  EXPECT_TRUE(parallel::try_map(0, [](std::size_t) -> std::expected<int, int> { return 1; })->empty());
}

// Sizes below, at and past the point where the list is split, with an odd
// split so that blocks differ in length; keys repeat where the items do not
// tell equals apart, and are unique where a comparator sees only a part.
TEST(Parallel, SortGivesTheSequentialOrder) {
  std::uint64_t state = 12345;
  const auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (const std::size_t n : {0u, 1u, 100u, 32767u, 32768u, 100003u, 400000u}) {
    std::vector<std::uint32_t> repeated(n);
    for (auto& v : repeated) v = static_cast<std::uint32_t>(next() % 1000);
    std::vector<std::uint32_t> expected = repeated;
    std::sort(expected.begin(), expected.end());
    parallel::sort(repeated);
    EXPECT_EQ(repeated, expected) << n;

    // Ordered by the key only, the index breaking ties: one sorted order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> keyed(n);
    for (std::size_t i = 0; i < n; ++i) keyed[i] = {static_cast<std::uint32_t>(next() % 50), static_cast<std::uint32_t>(i)};
    auto expected_keyed = keyed;
    const auto by_key_then_index = [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first > b.first : a.second < b.second;
    };
    std::sort(expected_keyed.begin(), expected_keyed.end(), by_key_then_index);
    parallel::sort(keyed, by_key_then_index);
    EXPECT_EQ(keyed, expected_keyed) << n;
  }
  std::vector<std::uint32_t> big(200000);
  for (auto& v : big) v = static_cast<std::uint32_t>(next());
  std::vector<std::uint32_t> expected = big;
  std::sort(expected.begin(), expected.end());
  auto sort_big = [&] { parallel::sort(big); };
  parallel::with_concurrency(3, sort_big);
  EXPECT_EQ(big, expected);
}

TEST(Parallel, FindFirstWithinRunsAtMostItsWidthAtOnce) {
  for (const std::size_t width : {1u, 3u, 64u}) {
    std::atomic<std::size_t> running{0};
    std::atomic<std::size_t> most{0};
    std::atomic<std::size_t> calls{0};
    const auto found = parallel::find_first_within(40, width, [&](std::size_t i) {
      const std::size_t now = running.fetch_add(1) + 1;
      for (std::size_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      calls.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      running.fetch_sub(1);
      return i == 25 || i == 31;
    });
    EXPECT_EQ(found, 25u) << width;
    EXPECT_LE(most.load(), width);
    // No wave starts after the one that found it.
    EXPECT_LE(calls.load(), (25 / width + 1) * width) << width;
  }
  EXPECT_EQ(parallel::find_first_within(7, 0, [](std::size_t) { return false; }), std::nullopt);
}

TEST(Parallel, WithinBudgetRunsEachItemOnceKeepingTheRunningWeightWithinIt) {
  // Weights 9 and 6 are over a budget of 5: each must run alone.
  const std::vector<std::uint64_t> weights = {9, 3, 2, 2, 1, 6, 1, 1, 4, 1, 1, 1, 0, 2};
  const std::uint64_t budget = 5;
  std::mutex mutex;
  std::uint64_t running = 0;
  std::size_t running_items = 0;
  bool over = false;
  std::vector<std::size_t> runs(weights.size(), 0);
  std::atomic<std::size_t> inner{0};
  auto weight = [&](std::size_t i) { return weights[i]; };
  auto item = [&](std::size_t i) {
    {
      std::lock_guard lock(mutex);
      running += weights[i];
      ++running_items;
      if (running > budget && running_items > 1) over = true;
      ++runs[i];
    }
    // Nested loops still run, on whichever threads are free.
    parallel::for_each(64, [&](std::size_t) { inner.fetch_add(1); });
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    std::lock_guard lock(mutex);
    running -= weights[i];
    --running_items;
  };
  parallel::for_each_within_budget(weights.size(), weight, budget, item);
  EXPECT_FALSE(over);
  EXPECT_EQ(runs, std::vector<std::size_t>(weights.size(), 1));
  EXPECT_EQ(inner.load(), 64 * weights.size());
  parallel::for_each_within_budget(0, weight, budget, item);
  EXPECT_EQ(runs, std::vector<std::size_t>(weights.size(), 1));

  // On one thread the items run one after the other in index order, as a
  // loop that stops at the first failure relies on.
  std::vector<std::size_t> order;
  auto serial = [&] {
    auto record = [&](std::size_t i) { order.push_back(i); };
    parallel::for_each_within_budget(weights.size(), weight, 100, record);
  };
  parallel::with_concurrency(1, serial);
  std::vector<std::size_t> expected(weights.size());
  std::iota(expected.begin(), expected.end(), std::size_t{0});
  EXPECT_EQ(order, expected);
}

TEST(Parallel, WithinBudgetItemsTakeMoreOnlyWhileItFits) {
  // On one thread: items 0 and 1 (4 each) are counted from the start, so
  // item 0 finds room for 2 more and no more; what it took goes back when it
  // ends, and item 1 then counts beside item 2.
  const std::vector<std::uint64_t> weights = {4, 4, 4};
  auto weight = [&](std::size_t i) { return weights[i]; };
  std::vector<std::vector<bool>> granted(weights.size());
  auto serial = [&] {
    auto take = [&](std::size_t i, parallel::BudgetShare& share) {
      for (const std::uint64_t more : {3, 2, 1}) granted[i].push_back(share.try_take(more));
    };
    parallel::for_each_within_budget(weights.size(), weight, 10, take);
  };
  parallel::with_concurrency(1, serial);
  EXPECT_EQ(granted[0], (std::vector<bool>{false, true, false}));
  EXPECT_EQ(granted[1], (std::vector<bool>{false, true, false}));
  // Item 2 runs alone: nothing is counted beside it.
  EXPECT_EQ(granted[2], (std::vector<bool>{true, true, true}));

  // Side by side, what the running items hold with what they took stays
  // within the budget; an item over it alone may still take nothing more.
  const std::vector<std::uint64_t> mixed = {9, 3, 2, 2, 1, 6, 1, 1, 4, 1, 1, 1, 0, 2};
  auto mixed_weight = [&](std::size_t i) { return mixed[i]; };
  const std::uint64_t budget = 5;
  std::mutex mutex;
  std::uint64_t held = 0;
  std::size_t running_items = 0;
  bool over = false;
  std::atomic<std::size_t> takes{0};
  auto item = [&](std::size_t i, parallel::BudgetShare& share) {
    {
      std::lock_guard lock(mutex);
      held += mixed[i];
      ++running_items;
      if (held > budget && running_items > 1) over = true;
    }
    std::uint64_t took = 0;
    for (std::uint64_t more = 1; more <= 2; ++more) {
      if (!share.try_take(more)) continue;
      takes.fetch_add(1);
      took += more;
      std::lock_guard lock(mutex);
      held += more;
      if (held > budget) over = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    std::lock_guard lock(mutex);
    held -= mixed[i] + took;
    --running_items;
  };
  parallel::for_each_within_budget(mixed.size(), mixed_weight, budget, item);
  EXPECT_FALSE(over);
  EXPECT_GT(takes.load(), 0u);
}

TEST(Parallel, WithConcurrencyLimitsTheThreads) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  auto loop = [&] {
    parallel::for_each(256, [&](std::size_t) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    });
  };
  parallel::with_concurrency(1, loop);
  EXPECT_EQ(threads.size(), 1u);
}

TEST(Parallel, TheProcessLimitHoldsEveryLoopToItsThreads) {
  // In a child process: the limit holds for the rest of the process.
  EXPECT_EXIT(
      {
        parallel::limit_threads_for_the_process(2);
        std::mutex mutex;
        std::set<std::thread::id> threads;
        parallel::for_each(256, [&](std::size_t) {
          std::this_thread::sleep_for(std::chrono::microseconds(50));
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        });
        std::exit(threads.size() <= 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Parallel, ThreadsWithinAnAddressSpace) {
  const std::uint64_t thread = parallel::kPoolThreadAddressSpace;
  struct Case {
    std::uint64_t spare;
    std::size_t hardware, threads;
  };
  for (const Case c : {Case{0, 8, 1}, Case{4 * thread - 1, 8, 1}, Case{8 * thread, 8, 2}, Case{400 * thread, 8, 8},
                       Case{400 * thread, 0, 1}}) {
    EXPECT_EQ(parallel::threads_within(c.spare, c.hardware), c.threads) << c.spare << " " << c.hardware;
  }
}

TEST(Parallel, ZeroedClearsEveryElementOfEveryBlock) {
  // Sizes around the blocks the pool clears, over memory that held other
  // values just before; a vector made without values leaves them unwritten.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{65536 * 3 + 5}}) {
    {
      support::parallel::Buffer<std::uint32_t> dirty(n);
      std::fill(dirty.begin(), dirty.end(), 0xA5A5A5A5u);
    }
    const auto zero = support::parallel::zeroed<std::uint32_t>(n);
    ASSERT_EQ(zero.size(), n);
    EXPECT_EQ(std::ranges::count(zero, 0u), static_cast<std::ptrdiff_t>(n)) << n;
  }
  support::parallel::Buffer<std::uint8_t> filled(3, 7);
  EXPECT_EQ(filled, (support::parallel::Buffer<std::uint8_t>{7, 7, 7}));
}

// Counts the values alive, so that a map which builds its values where they
// lie is seen to let go of each exactly once, on success and on failure.
struct Counted {
  static inline std::atomic<long> alive{0};
  std::string text;  // on the heap: a value moved twice or dropped shows
  explicit Counted(std::size_t i) : text(std::string(40, 'x') + std::to_string(i)) { ++alive; }
  Counted(const Counted& other) : text(other.text) { ++alive; }
  Counted(Counted&& other) noexcept : text(std::move(other.text)) { ++alive; }
  ~Counted() { --alive; }
};

TEST(Parallel, MapBuildsEachValueOnceAndLetsGoOfEveryOne) {
  // Sizes below and well past the point where the result's pages are first
  // written on the pool.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1000}, std::size_t{200003}}) {
    SCOPED_TRACE(n);
    {
      const auto made = parallel::map(n, [](std::size_t i) { return Counted(i); });
      ASSERT_EQ(made.size(), n);
      for (std::size_t i = 0; i < n; i += 997) EXPECT_EQ(made[i].text, std::string(40, 'x') + std::to_string(i));
      EXPECT_EQ(Counted::alive.load(), static_cast<long>(n));
    }
    EXPECT_EQ(Counted::alive.load(), 0);

    // A failure drops the values made before and beside it.
    const auto failed = parallel::try_map(n, [&](std::size_t i) -> std::expected<Counted, std::size_t> {
      if (i + 1 == n) return std::unexpected(i);
      return Counted(i);
    });
    if (n > 0) {
      EXPECT_EQ(failed.error(), n - 1);
    }
    EXPECT_EQ(Counted::alive.load(), 0);

    const auto made = parallel::try_map(n, [](std::size_t i) -> std::expected<std::uint64_t, int> { return i * 3; });
    ASSERT_TRUE(made);
    ASSERT_EQ(made->size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ((*made)[i], i * 3);
    const std::vector<bool> odd = parallel::map(n, [](std::size_t i) { return i % 2 == 1; });
    ASSERT_EQ(odd.size(), n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(odd[i], i % 2 == 1);
  }
}

TEST(Parallel, TouchedRoomTakesItsValuesAfterwards) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{10}, std::size_t{(1u << 20) + 7}}) {
    std::vector<std::uint32_t> out;
    out.reserve(n);
    parallel::touch_pages(out.data(), n * sizeof(std::uint32_t));
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(i * 7 + 1));
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i], i * 7 + 1) << n;
  }
}

TEST(Parallel, Nests) {
  auto sums = parallel::map(32, [](std::size_t i) {
    auto inner = parallel::map(100, [i](std::size_t j) { return i + j; });
    std::size_t s = 0;
    for (auto v : inner) s += v;
    return s;
  });
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(sums[i], 100 * i + 4950);
}

TEST(OnceCell, ComputedOnceUnderContention) {
  for (int round = 0; round < 10; ++round) {
    support::OnceCell<std::expected<int, std::string>> cell;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    std::atomic<int> sum{0};
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&] {
        const auto& v = cell.get_or_init([&]() -> std::expected<int, std::string> {
          ++calls;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
          return std::unexpected("remembered failure");
        });
        if (!v && v.error() == "remembered failure") ++sum;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(sum.load(), 16);
  }
}

TEST(KeyedMemo, EachKeyOnceAndKeysIndependent) {
  support::KeyedMemo<int, int> memo;
  std::atomic<int> calls{0};
  parallel::for_each(400, [&](std::size_t i) {
    const int key = static_cast<int>(i % 8);
    EXPECT_EQ(memo.get_or_compute(key, [&] {
      ++calls;
      // Nested parallel work inside a computation must not deadlock.
      return static_cast<int>(parallel::map(50, [key](std::size_t) { return key; }).size()) * key;
    }),
              50 * key);
  });
  EXPECT_EQ(calls.load(), 8);
  EXPECT_EQ(memo.size(), 8u);
}

// Lookups race with inserts that grow the table: every key is still
// computed once and every reader finds its own value.
TEST(KeyedMemo, GrowsWhileReadWithoutLosingKeys) {
  support::KeyedMemo<std::string, std::size_t, std::hash<std::string_view>, std::equal_to<>> memo;
  constexpr std::size_t kKeys = 3'000;
  std::vector<std::atomic<int>> calls(kKeys);
  parallel::for_each(4 * kKeys, [&](std::size_t i) {
    const std::size_t key = (i * 7919) % kKeys;
    const std::size_t& v = memo.get_or_compute("key " + std::to_string(key), [&] {
      ++calls[key];
      return key;
    });
    EXPECT_EQ(v, key);
  });
  for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
  EXPECT_EQ(memo.size(), kKeys);
  // A lookup may give a probe that only becomes a key when inserted.
  EXPECT_EQ(memo.get_or_compute(std::string_view("key 17"), [] { return std::size_t{0}; }), 17u);
  EXPECT_EQ(memo.get_or_compute(std::string_view("new"), [] { return std::size_t{5}; }), 5u);
  EXPECT_EQ(memo.size(), kKeys + 1);
  memo.clear();
  EXPECT_EQ(memo.size(), 0u);
  EXPECT_EQ(memo.get_or_compute(std::string("key 17"), [] { return std::size_t{1}; }), 1u);
}

// Clearing or destroying a memo frees every value it holds, whether few or
// so many that they are freed side by side.
TEST(KeyedMemo, ClearAndDestructionFreeEveryValue) {
  for (const std::size_t keys : {std::size_t{3}, std::size_t{5'000}}) {
    std::vector<std::weak_ptr<const int>> cleared(keys), destroyed(keys);
    {
      support::KeyedMemo<std::size_t, std::shared_ptr<const int>> memo;
      const auto fill = [&](std::vector<std::weak_ptr<const int>>& held) {
        for (std::size_t k = 0; k < keys; ++k) {
          held[k] = memo.get_or_compute(k, [&] { return std::make_shared<const int>(static_cast<int>(k)); });
        }
      };
      fill(cleared);
      memo.clear();
      fill(destroyed);
      EXPECT_EQ(*destroyed[keys - 1].lock(), static_cast<int>(keys - 1));
    }
    EXPECT_TRUE(std::ranges::all_of(cleared, [](const auto& w) { return w.expired(); })) << keys;
    EXPECT_TRUE(std::ranges::all_of(destroyed, [](const auto& w) { return w.expired(); })) << keys;
  }
}

TEST(OnceCell, ThrowingComputationLeavesCellEmpty) {
  support::OnceCell<int> cell;
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("out of memory"); }), std::runtime_error);
  EXPECT_EQ(cell.get(), nullptr);
  // Waiters of a failed computation are not stranded: one of them computes.
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      EXPECT_EQ(cell.get_or_init([&] {
        ++calls;
        return 5;
      }),
                5);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
}
