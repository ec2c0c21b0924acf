/*
 * Packs instruction fields into 32-bit words and takes the stream and value back out of standalone
 * receive control words. The builders check their fields, then OR them into a fixed opcode. Cycle
 * and item counts are stored less one, so a field of n bits covers 1 to 2^n and a count of zero
 * has no encoding. The range checks also keep a field from spilling into its neighbour or into the
 * opcode bits, which incoming_control_stream depends on.
 */
#include "ipu-exchange/words.h"

#include "support/debug.h"
#include "support/error.h"

namespace ipu_exchange {

void debug_write(std::string& out, IncomingControlStream stream) {
  out += stream == IncomingControlStream::Pic ? "Pic" : "Xpic";
}

void debug_write(std::string& out, SendEncoding encoding) {
  switch (encoding) {
    case SendEncoding::Explicit: out += "Explicit"; return;
    case SendEncoding::Offset: out += "Offset"; return;
    case SendEncoding::Pic: out += "Pic"; return;
    case SendEncoding::PicPair: out += "PicPair"; return;
  }
  // Reached only by a value outside the enumerators, since each case returns.
  KORVEL_INVARIANT(false, "unknown send encoding {}", static_cast<int>(encoding));
}

void debug_write(std::string& out, const IncomingControl& control) {
  support::DebugStruct(out, "IncomingControl").field("stream", control.stream).field("value", control.value).finish();
}

std::uint32_t delay_word(std::uint32_t cycles) {
  KORVEL_INVARIANT(cycles >= 1 && cycles <= kMaxDelayCycles, "delay of {} cycles", cycles);
  // 1 cycle gives 0x40A00000 and the maximum, 0x80000, gives 0x40A7FFFF.
  return 0x40A00000u | (cycles - 1);
}

std::uint32_t sync_word(std::uint32_t k) {
  KORVEL_INVARIANT(k <= 0xFF, "sync operand {}", k);
  return 0x41800000u | k;
}

std::uint32_t set_immediate_word(std::uint32_t base_register, std::uint32_t value) {
  KORVEL_INVARIANT(base_register < 16 && value <= 0xFFFFF, "set immediate r{} = {:#x}", base_register, value);
  // The register sits in bits 20 to 23, above the value: register 3 set to 0x12345 is 0x19312345.
  return 0x19000000u | (base_register << 20) | value;
}

std::uint32_t write_base_word(bool incoming, std::uint32_t base_register) {
  KORVEL_INVARIANT(base_register < 16, "base register {}", base_register);
  return (incoming ? 0x430080A4u : 0x430080A7u) | (base_register << 20);
}

// Both forms share 26 bits between duration and value: PIC has 7 and 19, XPIC 12 and 14. That is
// why the longest duration differs by stream, and why the top six bits stay free to tell the
// streams apart.
std::uint32_t incoming_control_word(IncomingControl control, std::uint32_t cycles) {
  if (control.stream == IncomingControlStream::Pic) {
    KORVEL_INVARIANT(cycles >= 1 && cycles <= kMaxPicControlCycles && control.value <= 0x7FFFF,
                     "PIC control {:#x} over {} cycles", control.value, cycles);
    return 0x60000000u | ((cycles - 1) << 19) | control.value;
  }
  KORVEL_INVARIANT(cycles >= 1 && cycles <= kMaxXpicControlCycles && control.value <= 0x3FFF,
                   "XPIC control {:#x} over {} cycles", control.value, cycles);
  return 0x64000000u | ((cycles - 1) << 14) | control.value;
}

std::uint32_t explicit_send_word(std::uint32_t items, std::uint32_t address_field, std::uint32_t control) {
  KORVEL_INVARIANT(items >= 1 && items <= kMaxSendpicpItems && address_field <= kMaxAddressField && control < 8,
                   "SENDPICP of {} items, address field {:#x}, control {}", items, address_field, control);
  // 4 items from address field 0x10 with control 1 give 0x78600081.
  return 0x78000000u | ((items - 1) << 21) | (address_field << 3) | control;
}

std::uint32_t continuation_word(std::uint32_t items, std::uint32_t control, std::uint32_t operand) {
  KORVEL_INVARIANT(items >= 1 && items <= kMaxContinuationItems && operand <= 0x7FF && control < 8,
                   "continuation of {} items, operand {:#x}, control {}", items, operand, control);
  // The 12-bit count is split: its low six bits go to bit 21, where the other sends keep their
  // count, and its high six to bit 14. For 100 items n is 99, split into 35 and 1, and the word is
  // 0x74604000 with operand and control 0.
  const std::uint32_t n = items - 1;
  return 0x70000000u | ((n & 0x3Fu) << 21) | ((n >> 6) << 14) | (operand << 3) | control;
}

std::uint32_t pic_send_word(std::uint32_t items, IncomingControl control) {
  KORVEL_INVARIANT(items >= 1 && items <= kMaxSendpicpItems, "PIC send of {} items", items);
  // Bit 19 of the word names the stream and bit 18 takes the value's top bit, which does not fit
  // in `field`. A PIC value of 0x40005 gives select 3 and field 5, so one item makes 0x701C0005.
  std::uint32_t select = 0, field = 0;
  if (control.stream == IncomingControlStream::Xpic) {
    KORVEL_INVARIANT(control.value <= 0x3FFF, "XPIC control value {:#x}", control.value);
    select = (control.value >> 13) & 1u;
    field = control.value & 0x1FFFu;
  } else {
    KORVEL_INVARIANT(control.value <= 0x7FFFF, "PIC control value {:#x}", control.value);
    select = 2u | ((control.value >> 18) & 1u);
    field = control.value & 0x3FFFFu;
  }
  return 0x70100000u | ((items - 1) << 21) | (select << 18) | field;
}

std::array<std::uint32_t, 2> pic_pair_words(std::uint32_t items, std::uint32_t address_field,
                                            std::uint32_t control, std::uint32_t xpic_value,
                                            std::uint32_t pic_value) {
  KORVEL_INVARIANT(items >= 1 && items <= kMaxSendpicpItems && address_field <= kMaxAddressField && control < 8 &&
                       xpic_value <= 0x3FFF && pic_value <= 0x7FFFF,
                   "SENDPICP pair of {} items, address field {:#x}, control {}, XPIC {:#x}, PIC {:#x}", items,
                   address_field, control, xpic_value, pic_value);
  // The second word has room for 14 XPIC bits and 18 PIC bits, so the PIC value's top bit moves to
  // bit 27 of the first. XPIC 1 with PIC 0x40002 gives a second word of 0x00040002 and sets that
  // bit.
  const std::uint32_t p18 = (pic_value >> 18) & 1u;
  return {0xF0000000u | (p18 << 27) | ((items - 1) << 21) | (address_field << 3) | control,
          (xpic_value << 18) | (pic_value & 0x3FFFFu)};
}

std::optional<IncomingControlStream> incoming_control_stream(std::uint32_t word) {
  if ((word & 0xFC000000u) == 0x64000000u) return IncomingControlStream::Xpic;
  if ((word & 0xFC000000u) == 0x60000000u) return IncomingControlStream::Pic;
  return std::nullopt;
}

// Does not check that `word` is a control of this stream; with the wrong stream the mask would
// keep duration bits or drop value bits.
std::uint32_t incoming_control_value(IncomingControlStream stream, std::uint32_t word) {
  return stream == IncomingControlStream::Pic ? word & 0x7FFFFu : word & 0x3FFFu;
}

}  // namespace ipu_exchange
