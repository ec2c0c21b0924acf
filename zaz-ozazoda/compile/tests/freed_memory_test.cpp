// Giving freed pages back, on the caller's thread or on one of its own.
#include "zaz-ozazoda/compile/freed_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zaz_ozazoda::compile {
namespace {

// Calls in quick succession each wait for the release the one before
// started (a second thread started over a running one would end the
// program), and the allocator stays usable beside and after them.
TEST(FreedMemory, BackgroundReleasesFollowOneAnother) {
  for (int round = 0; round < 4; ++round) {
    auto block = std::make_unique<std::vector<char>>(std::size_t{8} << 20, 'x');
    block.reset();
    release_freed_memory_in_background();
    release_freed_memory_in_background();
    const std::vector<char> beside(std::size_t{1} << 20, 'y');
    EXPECT_EQ(beside.back(), 'y');
  }
  finish_background_release();
  finish_background_release();
  release_freed_memory();
}

}  // namespace
}  // namespace zaz_ozazoda::compile
