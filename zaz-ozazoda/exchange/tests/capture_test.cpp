/*
 * Captures one small four-tile graph in three states: without phases, with two phases, and with
 * the address of one block taken away. The middle capture is checked for labels, traffic sums and
 * a JSON round trip, and the traffic model is built from the same program. The steps share and
 * change one graph and one placement, so their order matters.
 */
#include <gtest/gtest.h>

#include "zaz-ozazoda/exchange/snapshot.h"
#include "zaz-ozazoda/exchange/traffic.h"
#include "zaz-ozazoda/place/tests/place_fixture.h"

namespace zaz_ozazoda::exchange {
namespace {

using namespace place::fixture;

TEST(CaptureExchangeSchedule, LabelsAndTrafficPerPhase) {
  low::TileGraph graph;
  graph.tile_count = 4;
  place::Placement placement;
  const auto placed = [&](std::uint16_t tile, std::uint32_t address) {
    const auto id = add_bytes(graph, 64, tile);
    placement.addresses[id] = address;
    return id;
  };
  {
    // Taken before a block or phase is added, so both phase maps are empty and their keys must be
    // missing from the text.
    const auto empty = capture_exchange_schedule(project(graph), placement);
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(write_snapshot(*empty), R"({"schema_version":3,"tile_count":4,"phases":[]})");
  }
  const auto a = placed(0, 0x60000);
  const auto b = placed(1, 0x60000);
  const auto c = placed(2, 0x60000);
  const auto d = placed(3, 0x60000);
  low::fixture::add_phase(graph,
                          {low::fixture::exchange(whole(graph, a), {whole(graph, b)}),
                           low::fixture::exchange(whole(graph, c), {whole(graph, d)})},
                          3, low::WorkReason::LayoutRearrangement);
  // A phase without exchanges or an operation must still get its entries: a label that stops after
  // the colon and an empty traffic map. Looking them up with at() throws if the entry itself is
  // missing.
  low::fixture::add_phase(graph, {}, std::nullopt, low::WorkReason::Repeat);
  const auto program = project(graph);
  const auto snapshot = capture_exchange_schedule(program, placement);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(snapshot->tile_count, 4);
  ASSERT_EQ(snapshot->phases.size(), 2u);
  EXPECT_EQ(snapshot->phases[0].phase, 0u);
  ASSERT_EQ(snapshot->phases[0].transfers.size(), 2u);
  // 64 bytes make 16 words of 4 bytes.
  EXPECT_EQ(snapshot->phases[0].transfers[0].words, 16u);
  EXPECT_TRUE(snapshot->phase_labels.at(0).starts_with("op Some(3) LayoutRearrangement: ")) << snapshot->phase_labels.at(0);
  EXPECT_NE(snapshot->phase_labels.at(0).find(" -> "), std::string::npos);
  EXPECT_EQ(snapshot->phase_labels.at(1), "op None Repeat: ");
  ASSERT_EQ(snapshot->phase_traffic.at(0).size(), 1u);
  const auto& [key, summary] = *snapshot->phase_traffic.at(0).begin();
  EXPECT_TRUE(key.starts_with("Semantic: ") || key.starts_with("Physical: ")) << key;
  // Two exchanges of 64 bytes give 128 bytes sent; with one destination each, the same number is
  // received.
  EXPECT_EQ(summary.logical_transfers, 2u);
  EXPECT_EQ(summary.transmitted_bytes, 128u);
  EXPECT_EQ(summary.received_bytes, 128u);
  EXPECT_EQ(summary.source_tiles, (std::set<std::uint16_t>{0, 2}));
  EXPECT_EQ(summary.destination_tiles, (std::set<std::uint16_t>{1, 3}));
  EXPECT_TRUE(snapshot->phase_traffic.at(1).empty());
  const auto back = read_snapshot(write_snapshot(*snapshot));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, *snapshot);

  const auto model = traffic::MappingTraffic::make(program, placement);
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->phases.size(), 2u);
  EXPECT_EQ(model->phases[0].transfers.size(), 2u);
  EXPECT_EQ(model->multiplicities.size(), 2u);

  // The second exchange loses the address of its destination, so the unchanged program can no
  // longer be captured.
  placement.addresses.erase(d);
  EXPECT_FALSE(capture_exchange_schedule(program, placement));
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
