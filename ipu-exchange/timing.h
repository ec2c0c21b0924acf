#pragma once
// When the payload of a transfer leaves and arrives, read from the short
// sender and receiver rows the row builders make, and where a receiver row
// lands once its transfer is placed at an offset against the receive stream
// its tile already has.
//
// All cycles are unsigned 32-bit; every sum is checked and an overflow is a
// `Schedule` error.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ipu-exchange/error.h"
#include "ipu-exchange/records.h"
#include "ipu-exchange/row_builders.h"

namespace ipu_exchange {

// What a receiver row does, relative to the cycle it was read from.
struct ReceiveRowTiming {
  std::vector<ReceiveEvent> events;  // in row order
  std::optional<std::uint32_t> teardown;
  std::optional<std::uint32_t> source;
  std::optional<std::uint32_t> format_start;  // present exactly when the row is paired
  std::optional<std::uint32_t> format_end;
  std::optional<std::uint32_t> pointer;
  std::optional<std::uint32_t> pointer_address;  // the tile byte address the pointer names
  std::uint32_t end = 0;                         // the cycle after the last instruction
  bool paired = false;                           // receives 64-bit items

  bool operator==(const ReceiveRowTiming&) const = default;
};

// A sender row: first send word issued, cycle after the last one, row end.
// A placed receiver: pointer cycle, pointer cycle plus the count, horizon.
struct ScheduledPayloadTiming {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t horizon = 0;

  bool operator==(const ScheduledPayloadTiming&) const = default;
};

// A receiver row placed at an offset; absolute cycles.
struct ReceiveWindow {
  std::vector<ReceiveEvent> events;  // to add to the receiver's schedule, ascending by cycle
  std::optional<std::uint32_t> pointer_address;
  std::uint32_t source_start = 0;  // the source cycle, or the format start without a source
  std::uint32_t source_end = 0;    // source_start plus the count
  ScheduledPayloadTiming payload;
  bool format_continues = false;  // the format start continues the tile's previous paired stream

  bool operator==(const ReceiveWindow&) const = default;
};

// A receiver's timing as the stress program reads it.
struct ScheduledReceiverTiming {
  std::optional<std::uint32_t> pointer;
  std::uint32_t source = 0;    // the format start when the row has no source
  std::uint32_t teardown = 0;  // the format end when the row has no teardown
  std::uint32_t end = 0;

  bool operator==(const ScheduledReceiverTiming&) const = default;
};

// Rows are the nine-word rows of the row builders: the sync word 0x41800003,
// up to seven instructions, the end word, zeros after it.

// The receive controls of a receiver row read from cycle `start`.
std::expected<ReceiveRowTiming, ExchangeError> receive_row_timing(const ReceiverRow& row,
                                                                  std::uint32_t start);

// The payload timing of a sender row read from cycle `start`.
std::expected<ScheduledPayloadTiming, ExchangeError> scheduled_sender_timing(const SenderRow& row,
                                                                             std::uint32_t start);

// A receiver row (timing read at 0) placed at `offset` for `count` words,
// given the receiver tile's previous stream.
std::expected<ReceiveWindow, ExchangeError> scheduled_receive_window(const ReceiveRowTiming& timing,
                                                                     std::uint32_t offset, std::uint32_t count,
                                                                     const std::optional<ReceiveStream>& stream);
// The same written over `window`, whose event storage is kept: a search that
// tries a row at one offset after another then allocates nothing for it.
// After a failure `window` holds nothing of use.
std::expected<void, ExchangeError> scheduled_receive_window(ReceiveWindow& window, const ReceiveRowTiming& timing,
                                                            std::uint32_t offset, std::uint32_t count,
                                                            const std::optional<ReceiveStream>& stream);

std::expected<ScheduledReceiverTiming, ExchangeError> scheduled_receiver_timing(const ReceiverRow& row,
                                                                                std::uint32_t start);

// The value (1 or 2) of the row's format start, when it is paired.
std::optional<std::uint32_t> format_start_value(const ReceiveRowTiming& timing);

void debug_write(std::string& out, const ReceiveRowTiming& t);
void debug_write(std::string& out, const ScheduledPayloadTiming& t);
void debug_write(std::string& out, const ReceiveWindow& w);

}  // namespace ipu_exchange
