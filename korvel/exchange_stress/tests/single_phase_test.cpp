/*
 * Tests two helpers that work on exchange rows: one writes a receive address into a prepared
 * receiver row, the other strips the end word. The rows to patch come from three encoders (point
 * to point, multicast and paired multicast) at several payload sizes. They are gathered first and
 * then patched one by one, so a single loop holds the rule for all of them.
 */
#include <gtest/gtest.h>

#include <array>

#include "ipu-exchange/row_builders.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/random_cases.h"
#include "korvel/exchange_stress/single_phase.h"

namespace {

using korvel::exchange_stress::patch_receive_address;
using Row = std::array<std::uint32_t, 9>;

// Every receiver row the encoder prepares has a pointer the patch finds.
TEST(ReceivePatch, FindsThePointerOfEveryPreparedReceiverRow) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<std::uint16_t> pair{2, 3};
  // Tile 0 is the sender as well, so this multicast also delivers to its own source.
  const std::vector<std::uint16_t> loop{0, 2};
  std::vector<Row> rows;
  for (const std::uint32_t words : {1u, 51u, 52u, 128u}) {
    auto point = ipu_exchange::point_to_point(topology, 0, 2, words);
    ASSERT_TRUE(point);
    rows.push_back(*ipu_exchange::finalize_point_receiver_row(point->receiver, topology[0]));
    for (const auto& receivers : {pair, loop}) {
      auto plan = ipu_exchange::multicast(topology, 0, receivers, words, 0);
      ASSERT_TRUE(plan);
      rows.insert(rows.end(), plan->receivers.begin(), plan->receivers.end());
    }
    auto paired = ipu_exchange::paired_multicast(topology, 0, pair, words);
    ASSERT_TRUE(paired);
    rows.insert(rows.end(), paired->receivers.begin(), paired->receivers.end());
  }
  for (Row row : rows) {
    const Row before = row;
    ASSERT_TRUE(patch_receive_address(row, 0x6D000));
    std::size_t changed = 0;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row[i] == before[i]) continue;
      ++changed;
      // The low 18 bits hold the address in words, so 0x6D000 is stored as 0x1B400.
      EXPECT_EQ(row[i] & 0x3FFFFu, 0x6D000u >> 2);
    }
    EXPECT_EQ(changed, 1u);
  }
}

TEST(RowBody, DropsTheEndWord) {
  EXPECT_EQ(korvel::exchange_stress::row_body({0x40A00000, 0x43A00000}), std::vector<std::uint32_t>{0x40A00000});
  EXPECT_TRUE(korvel::exchange_stress::row_body({0x43A00000}).empty());
}

// An empty row must die with the same message as a row with a wrong last word.
TEST(RowBodyDeathTest, ARowWithoutItsEndWordIsABrokenInvariant) {
  EXPECT_DEATH(korvel::exchange_stress::row_body({0x40A00000, 0x40A00000}), "does not end with 0x43a00000");
  EXPECT_DEATH(korvel::exchange_stress::row_body({}), "does not end with 0x43a00000");
}

}  // namespace
