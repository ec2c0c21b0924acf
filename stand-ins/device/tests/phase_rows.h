#pragma once
// Exchange rows of one phase as the landed phase builder makes them, with
// each transfer's send and receive addresses written in.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ipu-exchange/phase_builder.h"
#include "ipu-exchange/row_builders.h"
#include "ipu-target/ipu21/topology.h"

namespace stand_ins::device::testing {

struct Transfer {
  std::uint16_t sender;
  std::vector<std::uint16_t> receivers;  // logical tiles
  std::uint32_t words;
  std::uint32_t source;                  // byte address on the sender
  std::vector<std::uint32_t> destinations;
};

// One phase built by the landed phase builder: a row per logical tile.
inline std::vector<std::vector<std::uint32_t>> build_phase(const ipu_target::Topology& topology,
                                                           std::uint16_t tiles,
                                                           const std::vector<Transfer>& transfers) {
  ipu_exchange::PhaseProgramBuilder builder(tiles);
  std::vector<ipu_exchange::MulticastPlan> plans;
  plans.reserve(transfers.size());
  for (std::uint32_t t = 0; t < transfers.size(); ++t) {
    const Transfer& x = transfers[t];
    auto plan = ipu_exchange::multicast(topology, x.sender, x.receivers, x.words, 0);
    EXPECT_TRUE(plan) << plan.error().message();
    EXPECT_TRUE(ipu_exchange::patch_sender_address(plan->sender, x.source));
    // The receive pointer of every receiver row names its destination.
    for (std::size_t j = 0; j < x.receivers.size(); ++j) {
      for (std::uint32_t& w : plan->receivers[j]) {
        if ((w & 0xfc040000u) == 0x60000000u) {
          w = (w & 0x63f80000u) | (x.destinations[j] / 4);
          break;
        }
      }
    }
    plans.push_back(std::move(*plan));
    auto prepared = plans.back().prepare(t);
    EXPECT_TRUE(prepared) << prepared.error().message();
    auto offset = builder.earliest_transfer_offset_deferred(x.sender, {}, x.receivers, *prepared, x.words, 0);
    EXPECT_TRUE(offset) << offset.error().message();
    auto placed = builder.append_transfer_at(x.sender, {}, x.receivers, *prepared, *offset, x.words);
    EXPECT_TRUE(placed) << placed.error().message();
  }
  auto finished = builder.finish();
  EXPECT_TRUE(finished) << finished.error().message();
  std::vector<std::vector<std::uint32_t>> rows;
  for (auto& row : finished->rows) {
    if (!row) {
      rows.push_back({});
      continue;
    }
    for (std::size_t i = 0; i < row->send_addresses.size(); ++i) {
      EXPECT_TRUE(row->set_send_address(i, transfers.at(row->send_addresses[i].source).source +
                                               row->send_addresses[i].offset));
    }
    rows.push_back(row->words);
  }
  return rows;
}

}  // namespace stand_ins::device::testing
