/*
 * Checks the progress observer that reporting threads share. A test installs a lambda that writes
 * to its own locals, sends reports, then installs an empty observer before those locals go out of
 * scope.
 */
#include "support/progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/parallel.h"

namespace {

TEST(Progress, ReachesTheObserverUntilItIsRemoved) {
  std::vector<std::string> seen;
  support::progress::set_observer([&](std::string_view step, std::size_t done, std::size_t total) {
    seen.push_back(std::string(step) + " " + std::to_string(done) + "/" + std::to_string(total));
  });
  EXPECT_TRUE(support::progress::observed());
  support::progress::report("place_storage");
  support::progress::report("exchange phases", 3, 7);
  support::progress::set_observer({});
  EXPECT_FALSE(support::progress::observed());
  support::progress::report("lost");
  EXPECT_EQ(seen, (std::vector<std::string>{"place_storage 0/0", "exchange phases 3/7"}));
}

TEST(Progress, ReportsFromManyThreadsReachTheObserverOneAtATime) {
  int inside = 0;
  int most = 0;
  std::size_t calls = 0;
  support::progress::set_observer([&](std::string_view, std::size_t, std::size_t) {
    // The counters are plain integers, so the test relies on observer calls being serialised. Two
    // overlapping calls could raise inside to 2 and leave most above 1.
    most = std::max(most, ++inside);
    ++calls;
    --inside;
  });
  support::parallel::for_each(1000, [](std::size_t i) { support::progress::report("parts", i + 1, 1000); });
  support::progress::set_observer({});
  EXPECT_EQ(calls, 1000u);
  EXPECT_EQ(most, 1);
}

}  // namespace
