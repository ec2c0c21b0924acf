#include <gtest/gtest.h>

#include <array>

#include "ipu-exchange/row_builders.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/error.h"
#include "korvel/exchange_stress/single_phase.h"

namespace {

using ipu_exchange::ExchangeError;
using korvel::exchange_stress::patch_receive_address;
using Row = std::array<std::uint32_t, 9>;

TEST(ReceivePatch, WritesTheFirstPointerOfTheRow) {
  struct Case {
    const char* name;
    Row row;
    Row patched;
  };
  const std::vector<Case> table{
      // A standalone pointer keeps its duration bits and loses its old field.
      {"pointer", {0x41800003, 0x641C0000, 0x6038FFFF, 0x60000000, 0x43A00000},
       {0x41800003, 0x641C0000, 0x60398000, 0x60000000, 0x43A00000}},
      // A format control (bit 18) is not a pointer.
      {"after a format control", {0x41800003, 0x60040001, 0x60080000, 0x43A00000},
       {0x41800003, 0x60040001, 0x60098000, 0x43A00000}},
      // A pair without an address is skipped whole; one with an address takes it in its second word.
      {"pair", {0x41800003, 0xF8000000, 0x60000000, 0xF0000000, 0x1234FFFF, 0x43A00000},
       {0x41800003, 0xF8000000, 0x60000000, 0xF0000000, 0x12358000, 0x43A00000}},
  };
  for (const auto& c : table) {
    Row row = c.row;
    ASSERT_TRUE(patch_receive_address(row, 0x60000)) << c.name;
    EXPECT_EQ(row, c.patched) << c.name;
  }
}

TEST(ReceivePatch, RowsWithoutAPointerAreRefusedWithTheirTexts) {
  Row truncated{0x41800003, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000, 0x40A00000,
                0xF0000000};
  const Row before = truncated;
  auto refused = patch_receive_address(truncated, 0x60000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExchangeError::schedule("truncated SENDPICP payload"));
  EXPECT_EQ(refused.error().message(), "exchange schedule is not encodable: truncated SENDPICP payload");
  EXPECT_EQ(truncated, before);

  Row none{0x41800003, 0x641C0000, 0x40A00000, 0x43A00000};
  refused = patch_receive_address(none, 0x6D400);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExchangeError(ExchangeError::Address{0x6D400}));
  EXPECT_EQ(korvel::exchange_stress::StressError(refused.error()).message(), "tile address 0x6d400 is not encodable");
}

// Every receiver row the encoder prepares has a pointer the patch finds.
TEST(ReceivePatch, FindsThePointerOfEveryPreparedReceiverRow) {
  const auto topology = ipu_target::Topology::d600();
  const std::vector<std::uint16_t> pair{2, 3};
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
      EXPECT_EQ(row[i] & 0x3FFFFu, 0x6D000u >> 2);
    }
    EXPECT_EQ(changed, 1u);
  }
}

TEST(RowBody, DropsTheEndWord) {
  EXPECT_EQ(korvel::exchange_stress::row_body({0x40A00000, 0x43A00000}), std::vector<std::uint32_t>{0x40A00000});
  EXPECT_TRUE(korvel::exchange_stress::row_body({0x43A00000}).empty());
}

TEST(RowBodyDeathTest, ARowWithoutItsEndWordIsABrokenInvariant) {
  EXPECT_DEATH(korvel::exchange_stress::row_body({0x40A00000, 0x40A00000}), "does not end with 0x43a00000");
  EXPECT_DEATH(korvel::exchange_stress::row_body({}), "does not end with 0x43a00000");
}

}  // namespace
