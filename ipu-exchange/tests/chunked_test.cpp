/*
 * Checks a chunked list against what a plain vector would hold, and also checks the chunk layout
 * and sharing that a vector does not have. Most lists come from a counting helper, so each value
 * equals its index and a misplaced element shows as a wrong number. Lengths such as 128 and 300
 * (chunks of 128, 128 and 44) put edits on or near chunk boundaries. Sharing is observed through
 * element addresses: equal addresses mean two lists read the same chunk. The random test applies
 * the same edits to a list and a vector, checking the layout after every step and saved copies at
 * the end.
 */
#include "ipu-exchange/chunked.h"

#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ipu_exchange::Chunked;

Chunked<int> counting(int n) {
  Chunked<int> list;
  for (int i = 0; i < n; ++i) list.push(i);
  return list;
}

std::vector<std::size_t> chunk_sizes(const Chunked<int>& list) {
  std::vector<std::size_t> sizes;
  for (std::size_t c = 0; c < list.chunk_count(); ++c) sizes.push_back(list.chunk(c).size());
  return sizes;
}

// Every chunk but the last is full, the last holds 1..128, none is empty.
void expect_well_formed(const Chunked<int>& list) {
  // A failed ASSERT returns from this function only, so a caller that must stop has to wrap the
  // call in ASSERT_NO_FATAL_FAILURE.
  const auto sizes = chunk_sizes(list);
  std::size_t total = 0;
  for (std::size_t c = 0; c < sizes.size(); ++c) {
    total += sizes[c];
    if (c + 1 < sizes.size()) ASSERT_EQ(sizes[c], 128u) << "chunk " << c;
    else ASSERT_TRUE(sizes[c] >= 1 && sizes[c] <= 128) << "last chunk holds " << sizes[c];
  }
  ASSERT_EQ(total, list.size());
}

TEST(Chunked, InsertAndRemoveCarryAcrossChunks) {
  auto list = counting(128);
  // The full chunk overflows: 127 moves into a new second chunk, and the removal below must pull
  // it back and drop that chunk.
  list.insert(0, -1);
  EXPECT_EQ(chunk_sizes(list), (std::vector<std::size_t>{128, 1}));
  EXPECT_EQ(list[0], -1);
  EXPECT_EQ(list[128], 127);
  EXPECT_EQ(list.remove(0), -1);
  EXPECT_EQ(chunk_sizes(list), (std::vector<std::size_t>{128}));
  EXPECT_EQ(list.to_vector(), counting(128).to_vector());

  Chunked<int> one{42};
  EXPECT_EQ(one.remove(0), 42);
  EXPECT_EQ(one.chunk_count(), 0u);
  one.push(7);
  EXPECT_EQ(chunk_sizes(one), (std::vector<std::size_t>{1}));

  auto long_list = counting(300);
  // 130 leaves two elements in the second chunk, while 128 ends exactly on the boundary and must
  // not leave an empty chunk behind.
  long_list.truncate(130);
  EXPECT_EQ(chunk_sizes(long_list), (std::vector<std::size_t>{128, 2}));
  long_list.truncate(128);
  EXPECT_EQ(chunk_sizes(long_list), (std::vector<std::size_t>{128}));
  long_list.truncate(0);
  EXPECT_EQ(long_list.chunk_count(), 0u);
}

TEST(Chunked, CopiesShareChunksUntilWritten) {
  const auto original = counting(300);
  auto copy = original;
  // Copying shares every chunk.
  for (std::size_t i : {0u, 150u, 299u}) EXPECT_EQ(&copy[i], &original[i]);

  copy.set(150, -150);
  EXPECT_EQ(original[150], 150);
  EXPECT_EQ(copy[150], -150);
  // Only the written chunk was copied.
  EXPECT_EQ(&copy[0], &original[0]);
  // Index 128 was not written itself, but it lies in the same chunk as 150 (128 to 255) and so
  // moves with it.
  EXPECT_NE(&copy[128], &original[128]);
  EXPECT_EQ(&copy[299], &original[299]);

  // Structural changes to the copy leave the original alone, and the other way round.
  copy.insert(5, 1000);
  copy.remove(200);
  copy.truncate(250);
  copy.push(9);
  EXPECT_EQ(original.to_vector(), counting(300).to_vector());
  auto snapshot = copy.to_vector();
  auto writable = original;
  // The reference must point into an unshared chunk, or 77 would show up in the original too.
  writable.get_mut(0) = 77;
  writable.truncate(10);
  EXPECT_EQ(copy.to_vector(), snapshot);
  EXPECT_EQ(original[0], 0);
}

TEST(Chunked, MatchesAPlainVectorUnderRandomEdits) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(12345);
  Chunked<int> list;
  std::vector<int> model;
  std::vector<std::pair<Chunked<int>, std::vector<int>>> snapshots;
  for (int step = 0; step < 6000; ++step) {
    const unsigned op = rng() % 10;
    // An empty model forces an insert, which keeps the modulo in the branches below from dividing
    // by zero.
    if (op < 4 || model.empty()) {
      const std::size_t at = rng() % (model.size() + 1);
      list.insert(at, step);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), step);
    } else if (op < 7) {
      const std::size_t at = rng() % model.size();
      ASSERT_EQ(list.remove(at), model[at]);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op < 8) {
      const std::size_t at = rng() % model.size();
      list.set(at, -step);
      model[at] = -step;
    } else if (op < 9) {
      // One in eight of these steps truncates, as a random cut drops about half the list on
      // average.
      if (rng() % 8 == 0) {
        const std::size_t length = rng() % (model.size() + 1);
        list.truncate(length);
        model.resize(length);
      } else {
        list.push(step);
        model.push_back(step);
      }
    } else if (snapshots.size() < 40) {
      snapshots.emplace_back(list, model);
    }
    ASSERT_NO_FATAL_FAILURE(expect_well_formed(list));
    ASSERT_EQ(list.size(), model.size());
  }
  EXPECT_EQ(list.to_vector(), model);
  EXPECT_TRUE(std::equal(list.begin(), list.end(), model.begin(), model.end()));
  for (const auto& [copy, expected] : snapshots) {
    EXPECT_EQ(copy.to_vector(), expected);
    // Element by element too: a copy reads its chunks where they were when it
    // was taken, however the list it came from went on.
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), expected.begin(), expected.end()));
  }
}

TEST(Chunked, SliceLendsWithinAChunkAndCopiesAcrossChunks) {
  const auto list = counting(300);
  EXPECT_TRUE(list.slice(40, 40).empty());
  // 130 to 139 sit in the second chunk, so the slice can point straight at the list's own storage.
  auto inside = list.slice(130, 140);
  EXPECT_FALSE(inside.is_copy());
  EXPECT_EQ(inside.view().data(), &list[130]);
  EXPECT_EQ(inside[9], 139);
  // This range touches all three chunks, so a contiguous view needs its own copy.
  auto across = list.slice(120, 260);
  EXPECT_TRUE(across.is_copy());
  ASSERT_EQ(across.size(), 140u);
  EXPECT_EQ(across[0], 120);
  EXPECT_EQ(across[139], 259);
  auto moved = std::move(across);
  // A copied slice must view its own buffer, not the one it was copied from; index 8 is 120 + 8 =
  // 128.
  auto copied = moved;
  EXPECT_EQ(copied[8], 128);
  EXPECT_NE(copied.view().data(), moved.view().data());
}

TEST(Chunked, PartitionPoint) {
  EXPECT_EQ(Chunked<int>().partition_point([](int) { return true; }), 0u);
  const auto list = counting(300);
  EXPECT_EQ(list.partition_point([](int) { return true; }), 300u);
  EXPECT_EQ(list.partition_point([](int) { return false; }), 0u);
  EXPECT_EQ(list.partition_point([](int v) { return v < 129; }), 129u);
  // Searching back from the end finds every boundary the halving search finds.
  EXPECT_EQ(Chunked<int>().partition_point_near_end([](int) { return true; }), 0u);
  // The range takes in both ends and the chunk boundaries at 128 and 256.
  for (int boundary = 0; boundary <= 300; ++boundary) {
    const auto below = [&](int v) { return v < boundary; };
    ASSERT_EQ(list.partition_point_near_end(below), list.partition_point(below)) << boundary;
  }
  // Searching on from any index at or before the boundary finds it too.
  EXPECT_EQ(Chunked<int>().partition_point_from(0, [](int) { return true; }), 0u);
  for (int boundary = 0; boundary <= 300; ++boundary) {
    const auto below = [&](int v) { return v < boundary; };
    // Starting at the boundary itself is included, where the first element tested already fails
    // or, at 300, none is left.
    for (int from = 0; from <= boundary; ++from) {
      ASSERT_EQ(list.partition_point_from(static_cast<std::size_t>(from), below), list.partition_point(below))
          << boundary << " from " << from;
    }
  }
}

}  // namespace
