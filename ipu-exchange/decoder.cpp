/*
 * Turns the encoded words of an exchange row into typed operations with their timing, and prints
 * them as text. Decoding one operation yields its fields, the cycles it occupies and the words it
 * takes; the row walk steps forward by that word count and adds up the cycles, so each instruction
 * starts where the previous one ended. A word that matches no pattern still becomes an
 * instruction, while a truncated pair or a 32-bit overflow ends the walk with an error. The render
 * functions work only on the finished instruction list.
 */
#include "ipu-exchange/decoder.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/overloaded.h"

namespace ipu_exchange {
namespace {


IncomingControl xpic(std::uint32_t value) { return {IncomingControlStream::Xpic, value}; }
IncomingControl pic(std::uint32_t value) { return {IncomingControlStream::Pic, value}; }

// The six-bit field holds the count less one, so 0 means 1 item and 63 means 64.
std::uint32_t sendpicp_items(std::uint32_t w) { return ((w >> 21) & 0x3Fu) + 1; }

// The byte size of an instruction, for finding the one that holds an address.
std::uint64_t byte_size(const DecodedPlanInstruction& i) {
  // Must agree with the length `decode_operation` reports: `PicPair` alone takes two words, and an
  // address in its second word has to find the same instruction.
  const auto* send = i.operation.get<PlanOperation::Send>();
  return send != nullptr && send->encoding == SendEncoding::PicPair ? 8 : 4;
}

}  // namespace

void debug_write(std::string& out, const PlanOperation& op) {
  // There is no catch-all handler, so a new alternative in the variant will not compile until it
  // is given one here.
  std::visit(support::Overloaded{
                 [&](const PlanOperation::Delay&) { out += "Delay"; },
                 [&](const PlanOperation::SetImmediate& v) {
                   support::DebugStruct(out, "SetImmediate")
                       .field("register", v.base_register)
                       .field("value", v.value)
                       .finish();
                 },
                 [&](const PlanOperation::WriteBase& v) {
                   support::DebugStruct(out, "WriteBase")
                       .field("incoming", v.incoming)
                       .field("register", v.base_register)
                       .finish();
                 },
                 [&](const PlanOperation::IncomingControl& v) {
                   support::DebugTuple(out, "IncomingControl").field(v.control).finish();
                 },
                 [&](const PlanOperation::Send& v) {
                   support::DebugStruct(out, "Send")
                       .field("encoding", v.encoding)
                       .field("words", v.words)
                       .field("raw_operand", v.raw_operand)
                       .field("send_control", v.send_control)
                       .field("controls", v.controls)
                       .finish();
                 },
                 [&](const PlanOperation::Sync& v) { support::DebugTuple(out, "Sync").field(v.value).finish(); },
                 [&](const PlanOperation::Return&) { out += "Return"; },
                 [&](const PlanOperation::Unknown& v) {
                   support::DebugTuple(out, "Unknown").field(v.word).finish();
                 },
             },
             op.value);
}

std::expected<DecodedOperation, ExchangeError> decode_operation(std::span<const std::uint32_t> words,
                                                                std::size_t index) {
  KORVEL_INVARIANT(index < words.size(), "decode at word {} of {}", index, words.size());
  const std::uint32_t w = words[index];
  using Op = PlanOperation;
  // The word ranges overlap; the order of these tests is what tells them apart.
  if (w == kReturnWord) return DecodedOperation{{Op::Return{}}, 0};
  // The low 19 bits hold the cycles less one: 0x40A00009 is a delay of 10 cycles.
  if ((w & 0xFFF80000u) == 0x40A00000u) return DecodedOperation{{Op::Delay{}}, (w & 0x7FFFFu) + 1};
  if ((w & 0xFF000000u) == 0x19000000u) {
    return DecodedOperation{{Op::SetImmediate{static_cast<std::uint8_t>((w >> 20) & 0xFu), w & 0xFFFFFu}}, 1};
  }
  // The mask leaves out bits 20 to 23, which carry the register, and the low byte gives the
  // direction: 0x436080A7 reads as register 6 with `incoming` false.
  if ((w & 0xFF0FFFFFu) == 0x430080A7u || (w & 0xFF0FFFFFu) == 0x430080A4u) {
    return DecodedOperation{{Op::WriteBase{(w & 0xFFu) == 0xA4u, static_cast<std::uint8_t>((w >> 20) & 0xFu)}}, 13};
  }
  // Here 14 bits of value sit below 12 bits of duration; the form tested next has 19 bits of value
  // and only 7 of duration, so it spans at most 128 cycles against 4096.
  if ((w & 0xFC000000u) == 0x64000000u) {
    return DecodedOperation{{Op::IncomingControl{xpic(w & 0x3FFFu)}}, ((w >> 14) & 0xFFFu) + 1};
  }
  if ((w & 0xFC000000u) == 0x60000000u) {
    return DecodedOperation{{Op::IncomingControl{pic(w & 0x7FFFFu)}}, ((w >> 19) & 0x7Fu) + 1};
  }
  if (w >= 0xF0000000u) {
    if (index + 1 >= words.size()) return std::unexpected(ExchangeError::schedule("truncated SENDPICP payload"));
    const std::uint32_t second = words[index + 1];
    const std::uint32_t items = sendpicp_items(w);
    // The second word packs both controls, 14 bits above 18. The lower one needs a 19th bit, taken
    // from bit 27 of the first word: with that bit set, a second word of 0x00050003 gives xpic 1
    // and pic 0x50003.
    Op::Send send{SendEncoding::PicPair, items, (w >> 3) & 0x3FFFFu, static_cast<std::uint8_t>(w & 7u),
                  {xpic(second >> 18), pic((second & 0x3FFFFu) | (((w >> 27) & 1u) << 18))}};
    return DecodedOperation{{std::move(send)}, items, 2};
  }
  if ((w & 0xF8100000u) == 0x70100000u) {
    // Bit 19 picks the stream and bit 18 is the top bit of the value: select 3 with low bits 5
    // gives pic 0x40005, select 1 with the same bits gives xpic 0x2005.
    const std::uint32_t select = (w >> 18) & 3u;
    const IncomingControl control =
        select < 2 ? xpic((w & 0x1FFFu) | (select << 13)) : pic((w & 0x3FFFFu) | ((select & 1u) << 18));
    const std::uint32_t items = sendpicp_items(w);
    return DecodedOperation{{Op::Send{SendEncoding::Pic, items, w & 0x3FFFFu, std::nullopt, {control}}}, items};
  }
  if (w >= 0x78000000u && w <= 0x7FFFFFFFu) {
    const std::uint32_t items = sendpicp_items(w);
    return DecodedOperation{
        {Op::Send{SendEncoding::Explicit, items, (w >> 3) & 0x3FFFFu, static_cast<std::uint8_t>(w & 7u), {}}}, items};
  }
  if ((w & 0xF8100000u) == 0x70000000u) {
    // The count less one is split in two, low six bits at bit 21 and high six at bit 14: fields 2
    // and 1 give 2 + 64 + 1 = 67 items.
    const std::uint32_t items = ((w >> 21) & 0x3Fu) + ((w >> 14) & 0x3Fu) * 64 + 1;
    return DecodedOperation{
        {Op::Send{SendEncoding::Offset, items, (w >> 3) & 0x7FFu, static_cast<std::uint8_t>(w & 7u), {}}}, items};
  }
  if ((w & 0xFFFFFF00u) == 0x41800000u) return DecodedOperation{{Op::Sync{static_cast<std::uint8_t>(w & 0xFFu)}}, 0};
  return DecodedOperation{{Op::Unknown{w}}, 0};
}

std::expected<PlanProgramDiagnostic, ExchangeError> diagnose_plan_program(std::span<const std::uint32_t> words,
                                                                          std::optional<std::uint32_t> row_address) {
  // Keeps the narrowing of the word count and of each word index below lossless.
  if (words.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(ExchangeError::schedule("row word offset exceeds u32"));
  }
  PlanProgramDiagnostic diagnostic;
  diagnostic.word_count = static_cast<std::uint32_t>(words.size());
  std::uint32_t cycle = 0;
  std::size_t index = 0;
  while (index < words.size()) {
    auto decoded = decode_operation(words, index);
    if (!decoded) return std::unexpected(decoded.error());
    DecodedPlanInstruction instruction{std::move(decoded->operation), std::nullopt,
                                       static_cast<std::uint32_t>(index), cycle, 0};
    std::uint32_t end = 0;
    if (support::add_overflows(cycle, decoded->cycles, end)) {
      return std::unexpected(ExchangeError::schedule("diagnostic event horizon overflow"));
    }
    instruction.end = end;
    if (row_address) {
      // Computed in 64 bits so that an address past the 32-bit range is seen instead of wrapping.
      const std::uint64_t address = std::uint64_t{*row_address} + 4 * std::uint64_t{index};
      if (address > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(ExchangeError::schedule("diagnostic row address overflow"));
      }
      instruction.address = static_cast<std::uint32_t>(address);
    }
    diagnostic.instructions.push_back(std::move(instruction));
    cycle = end;
    // Steps over the payload of a two-word send, which would otherwise be decoded as an operation
    // of its own.
    index += decoded->length;
  }
  diagnostic.horizon = cycle;
  return diagnostic;
}

std::string DecodedPlanInstruction::text() const {
  std::string out = address ? fmt::format("0x{:05x}", *address) : fmt::format("word+{}", word_index);
  fmt::format_to(std::back_inserter(out), " cycles={}..{} {}", start, end, support::debug(operation));
  return out;
}

std::string PlanProgramDiagnostic::render() const {
  std::string out;
  for (const auto& instruction : instructions) {
    out += instruction.text();
    out += '\n';
  }
  return out;
}

std::string PlanProgramDiagnostic::render_around_address(std::uint32_t address, std::size_t context) const {
  if (instructions.empty()) return {};
  std::optional<std::size_t> target;
  for (std::size_t i = 0; i < instructions.size() && !target; ++i) {
    const auto& at = instructions[i].address;
    // The sum is 64-bit, so an instruction at 0xFFFFFFFC still contains its own last bytes.
    if (at && address >= *at && address < std::uint64_t{*at} + byte_size(instructions[i])) target = i;
  }
  if (!target) {
    // Where the address would fall: just after the last instruction below it.
    std::vector<std::size_t> addressed;
    for (std::size_t i = 0; i < instructions.size(); ++i) {
      if (instructions[i].address) addressed.push_back(i);
    }
    // The search relies on addresses rising in list order, as the row walk assigns them.
    const auto below = std::partition_point(addressed.begin(), addressed.end(),
                                            [&](std::size_t i) { return *instructions[i].address < address; });
    // With no addresses at all, or one below the first, the marker goes to instruction 0. Past the
    // end it is clamped: three instructions and a far higher address give 2 + 1 = 3, cut back to
    // 2.
    target = below == addressed.begin() ? 0 : *(below - 1) + 1;
    target = std::min(*target, instructions.size() - 1);
  }
  const std::size_t first = *target > context ? *target - context : 0;
  // Capping `context` at the instruction count keeps the addition from wrapping when a caller
  // passes a huge value to see everything. `last` is inclusive.
  const std::size_t last = std::min(instructions.size() - 1, *target + std::min(context, instructions.size()));
  std::string out;
  for (std::size_t i = first; i <= last; ++i) {
    out += i == *target ? "> " : "  ";
    out += instructions[i].text();
    out += '\n';
  }
  return out;
}

}  // namespace ipu_exchange
