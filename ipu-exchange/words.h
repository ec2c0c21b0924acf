#pragma once
// The exchange supervisor's instruction words, as the encoder writes them.
//
// Every builder takes fields already known to be in range; a field out of
// range is a broken invariant of the caller, which checks (and reports) the
// ranges it can meet before building a word.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ipu_exchange {

inline constexpr std::uint32_t kReturnWord = 0x43A00000;         // end of a row, 0 cycles
inline constexpr std::uint32_t kHostSelectWord = 0x438080A0;     // host select write
inline constexpr std::uint32_t kHostTransferWord = 0x438080A6;   // host transfer write

inline constexpr std::uint32_t kMaxDelayCycles = 0x80000;
inline constexpr std::uint32_t kMaxPicControlCycles = 128;
inline constexpr std::uint32_t kMaxXpicControlCycles = 4096;
inline constexpr std::uint32_t kMaxSendpicpItems = 64;         // explicit, `Pic` and `PicPair` sends
inline constexpr std::uint32_t kMaxContinuationItems = 4096;   // `Offset` sends

// Address fields: a SENDPICP's source address (bits 3..20) and a receive
// pointer's address (bits 0..17).
inline constexpr std::uint32_t kSendAddressFieldMask = 0x1FFFF8;
inline constexpr std::uint32_t kReceiveAddressFieldMask = 0x3FFFF;
inline constexpr std::uint32_t kMaxAddressField = 0x3FFFF;

enum class IncomingControlStream : std::uint8_t { Pic, Xpic };
enum class SendEncoding : std::uint8_t { Explicit, Offset, Pic, PicPair };

// A receive control: its stream and its value bits (19 for PIC, 14 for XPIC).
struct IncomingControl {
  IncomingControlStream stream = IncomingControlStream::Pic;
  std::uint32_t value = 0;

  auto operator<=>(const IncomingControl&) const = default;  // `Pic` before `Xpic`, then value
};

void debug_write(std::string& out, IncomingControlStream stream);
void debug_write(std::string& out, SendEncoding encoding);
void debug_write(std::string& out, const IncomingControl& control);

// Waits `cycles` (1..=0x80000).
std::uint32_t delay_word(std::uint32_t cycles);
// Synchronises with `k` (0..=255); takes no cycles.
std::uint32_t sync_word(std::uint32_t k);
// Sets register 0..15 to a 20-bit value; 1 cycle.
std::uint32_t set_immediate_word(std::uint32_t base_register, std::uint32_t value);
// Writes the incoming or outgoing base register 0..15; 13 cycles.
std::uint32_t write_base_word(bool incoming, std::uint32_t base_register);
// A receive control that takes `cycles` (1..=128 PIC, 1..=4096 XPIC).
std::uint32_t incoming_control_word(IncomingControl control, std::uint32_t cycles);
// SENDPICP with an explicit source address field (18 bits): 1..=64 items.
std::uint32_t explicit_send_word(std::uint32_t items, std::uint32_t address_field, std::uint32_t control);
// A further payload chunk of 1..=4096 items; operand 11 bits.
std::uint32_t continuation_word(std::uint32_t items, std::uint32_t control, std::uint32_t operand = 0);
// A send of 1..=64 items that also issues one receive control.
std::uint32_t pic_send_word(std::uint32_t items, IncomingControl control);
// SENDPICP of 1..=64 items issuing a PIC (19-bit) and an XPIC (14-bit) control
// together; two words, the first at an even word offset of its row.
std::array<std::uint32_t, 2> pic_pair_words(std::uint32_t items, std::uint32_t address_field,
                                            std::uint32_t control, std::uint32_t xpic_value,
                                            std::uint32_t pic_value);

// The stream of a standalone receive control word, if it is one.
std::optional<IncomingControlStream> incoming_control_stream(std::uint32_t word);
// The value bits of a standalone receive control word of that stream.
std::uint32_t incoming_control_value(IncomingControlStream stream, std::uint32_t word);
// Whether a word is an explicit SENDPICP (0x78000000..=0x7FFFFFFF).
constexpr bool is_explicit_send_word(std::uint32_t word) { return (word & 0xF8000000u) == 0x78000000u; }
// The item shift of a send control: 3 for 8-byte items (bit 2 set), else 2.
constexpr std::uint32_t send_item_shift(std::uint32_t control) { return (control & 4u) != 0 ? 3 : 2; }

}  // namespace ipu_exchange
