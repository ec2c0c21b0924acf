#pragma once
// The timing of one transfer's rows, computed once and independent of where
// the transfer is placed, and what placing it at an offset would give.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipu-exchange/row_builders.h"
#include "ipu-exchange/timing.h"

namespace ipu_exchange {

// Made by `MulticastPlan::prepare`.
struct PreparedTransfer {
  std::vector<ReceiveRowTiming> receive_timings;  // one per receiver row, relative to the row start
  const MulticastPlan* plan = nullptr;            // supplies the row words; outlives this
  std::uint32_t source = 0;                       // the source tag of the sender's message
  ScheduledPayloadTiming sender_timing;           // relative to the sender row's start

  // Whether receiver `receiver` (an index below the receiver count) issues a
  // control one cycle after the send starts, where the sender's own row
  // cannot take one; the scheduler splits such a transfer.
  bool receiver_conflicts_with_send_start(std::size_t receiver) const;
};

// Placing a transfer at an offset; absolute cycles.
struct TransferTiming {
  std::vector<ScheduledPayloadTiming> payloads;  // per receiver: pointer cycle, payload end, horizon
  std::uint32_t send_start = 0;
  std::uint32_t send_end = 0;
  std::uint32_t sender_horizon = 0;
  std::uint32_t horizon = 0;  // the latest of the sender's and the receivers' horizons

  bool operator==(const TransferTiming&) const = default;
};

void debug_write(std::string& out, const TransferTiming& t);

}  // namespace ipu_exchange
