#pragma once
// The short fixed rows that the sender and receivers of one transfer run,
// timed against the fabric: point-to-point, multicast, and multicast of
// 64-bit items to complete physical receiver pairs.
//
// Every row is nine words that start with the sync word 0x41800003 and end
// with the end word 0x43A00000, zero after it. Tiles are logical indices,
// converted to physical numbers through the topology; counts are items.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "ipu-exchange/error.h"
#include "ipu-target/ipu21/topology.h"

namespace ipu_exchange {

using SenderRow = std::array<std::uint32_t, 9>;
using ReceiverRow = std::array<std::uint32_t, 9>;

// The receiver side of a point-to-point transfer before its source is known:
// `patch_index` names the word whose low 13 bits still take it.
struct PointReceiver {
  std::uint32_t patch_index = 0;
  std::array<std::uint32_t, 8> words{};

  bool operator==(const PointReceiver&) const = default;
};

struct PointToPoint {
  SenderRow sender{};
  PointReceiver receiver;

  bool operator==(const PointToPoint&) const = default;
};

struct PreparedTransfer;

// The rows of a one-to-many transfer: one receiver row per receiver, in the
// order the receivers were given, and the sender row.
struct MulticastPlan {
  std::vector<ReceiverRow> receivers;
  SenderRow sender{};

  // The rows' timing, read once for every placement the transfer is tried
  // at; `source` tags the sender's message. The result refers to this plan.
  std::expected<PreparedTransfer, ExchangeError> prepare(std::uint32_t source) const&;
  std::expected<PreparedTransfer, ExchangeError> prepare(std::uint32_t source) const&& = delete;

  bool operator==(const MulticastPlan&) const = default;
};

// Sender and receiver rows of a one-to-one transfer of `words` words.
std::expected<PointToPoint, ExchangeError> point_to_point(const ipu_target::Topology& topology,
                                                          std::uint16_t sender, std::uint16_t receiver,
                                                          std::uint32_t words);

// A one-to-many transfer whose send starts no earlier than `schedule_offset`
// cycles after the sender row's sync.
std::expected<MulticastPlan, ExchangeError> multicast(const ipu_target::Topology& topology, std::uint16_t sender,
                                                      std::span<const std::uint16_t> receivers,
                                                      std::uint32_t words, std::uint32_t schedule_offset);

// A multicast of `items` 64-bit items to receivers that form complete
// physical pairs.
std::expected<MulticastPlan, ExchangeError> paired_multicast(const ipu_target::Topology& topology,
                                                             std::uint16_t sender,
                                                             std::span<const std::uint16_t> receivers,
                                                             std::uint32_t items);

// A sender row sending `words` items with send control `control`, after a
// delay of `delay` + 1 cycles (none when `delay` is negative). The row spans
// at least six cycles from its sync to its end word.
std::expected<SenderRow, ExchangeError> primitive_sender_row(std::uint32_t words, std::uint32_t control,
                                                             std::int32_t delay);

// Replaces the send control of every send word of a sender row.
std::expected<void, ExchangeError> set_sender_control(SenderRow& row, std::uint32_t control);

// Writes a source byte address into the row's SENDPICP.
std::expected<void, ExchangeError> patch_sender_address(SenderRow& row, std::uint32_t address);

// The receiver words with the sender's physical tile number in the low 13
// bits of the patched word (the source its receive control selects). The
// receiver itself is left as it was.
std::expected<std::array<std::uint32_t, 8>, ExchangeError> finalize_point_receiver(const PointReceiver& receiver,
                                                                                   std::uint16_t sender_physical);
// The same as a full nine-word receiver row.
std::expected<ReceiverRow, ExchangeError> finalize_point_receiver_row(const PointReceiver& receiver,
                                                                      std::uint16_t sender_physical);

// The four closing words of an ordinary receiver row for `words` words,
// `k` being twice the receiver's physical column.
std::array<std::uint32_t, 4> ordinary_receiver_tail(std::uint32_t words, std::uint32_t k);

// One receiver row of a paired multicast; `earliest` is the least paired
// time to mux over all receivers of the transfer.
std::expected<ReceiverRow, ExchangeError> paired_receiver_row(const ipu_target::Topology& topology,
                                                              std::uint16_t sender, std::uint16_t receiver,
                                                              std::uint32_t items, std::int32_t earliest);

}  // namespace ipu_exchange
