#pragma once
// The records of one tile's exchange schedule: its outgoing messages, its
// timed receive controls and base writes, and its last receive stream.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ipu_exchange {

// One outgoing message of a tile.
struct ScheduledSenderRow {
  std::uint32_t source = 0;             // the transfer's source tag, copied into its send-address patch points
  std::array<std::uint32_t, 9> words{};  // the prepared sender row
  std::uint32_t start = 0;              // cycle at which the send starts
  std::uint32_t end = 0;                // cycle just after the last payload word leaves

  bool operator==(const ScheduledSenderRow&) const = default;
};

// Declaration order is the sort order the row builders use.
enum class ReceiveEventKind : std::uint8_t {
  Source = 0,          // XPIC control selecting the receive source
  Teardown = 1,        // XPIC control with low 13 bits 0x640
  PairedSource = 2,    // `Source` with the paired bit (13) set
  PairedTeardown = 3,  // `Teardown` with the paired bit set
  PairedPointer = 4,   // `Pointer` of a paired receive row
  Pointer = 5,         // PIC control holding the receive address (in 4-byte units)
  Format = 6,          // PIC control with bit 18 set: paired format start (1, 2) or end (0)
  BaseWrite = 7,       // outgoing-base write
};

std::string_view kind_name(ReceiveEventKind kind);
// The XPIC kinds: `Source`, `Teardown`, `PairedSource`, `PairedTeardown`.
constexpr bool is_xpic_kind(ReceiveEventKind k) { return static_cast<std::uint8_t>(k) <= 3; }
// The PIC kinds: `PairedPointer`, `Pointer`, `Format`.
constexpr bool is_pic_kind(ReceiveEventKind k) {
  return k == ReceiveEventKind::PairedPointer || k == ReceiveEventKind::Pointer || k == ReceiveEventKind::Format;
}
// The kinds whose word carries a receive address in bits 0..17.
constexpr bool is_pointer_kind(ReceiveEventKind k) {
  return k == ReceiveEventKind::PairedPointer || k == ReceiveEventKind::Pointer;
}

// One timed control on a receiving tile. `cycle` is absolute within a
// schedule. `base_register` (0..15) belongs to `BaseWrite` and is 0 otherwise.
struct ReceiveEvent {
  std::uint32_t cycle = 0;
  std::uint32_t word = 0;
  ReceiveEventKind kind = ReceiveEventKind::Source;
  std::uint8_t base_register = 0;

  static ReceiveEvent control(std::uint32_t cycle, std::uint32_t word, ReceiveEventKind kind) {
    return {cycle, word, kind, 0};
  }
  static ReceiveEvent base_write(std::uint32_t cycle, std::uint32_t word, std::uint8_t base_register) {
    return {cycle, word, ReceiveEventKind::BaseWrite, base_register};
  }

  bool operator==(const ReceiveEvent&) const = default;
};

// The last receive stream placed on a tile.
struct ReceiveStream {
  std::optional<std::uint32_t> format;       // paired-format value (1 or 2) of the stream's format start
  std::optional<std::uint32_t> format_end;   // cycle of the format-end event
  std::optional<std::uint32_t> address_end;  // tile address just past the last byte received
  std::uint32_t source_end = 0;              // source cycle plus the word count
  std::uint32_t payload_end = 0;             // pointer cycle plus the word count
  bool paired = false;                       // a paired (64-bit) receive

  bool operator==(const ReceiveStream&) const = default;
};

void debug_write(std::string& out, ReceiveEventKind kind);
void debug_write(std::string& out, const ScheduledSenderRow& row);
void debug_write(std::string& out, const ReceiveEvent& event);
void debug_write(std::string& out, const ReceiveStream& stream);

}  // namespace ipu_exchange
