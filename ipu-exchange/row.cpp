/*
 * Creates the idle row and works on the address fields of an encoded row without decoding it. The
 * send-address entries and the receive-pointer offsets say where those fields are, and clearing,
 * listing and patching all go through them, so both lists must stay in step with the words. An
 * offset outside the row counts as a broken invariant, while an unusable address is an ordinary
 * returned error.
 */
#include "ipu-exchange/row.h"

#include "ipu-exchange/words.h"
#include "support/debug.h"
#include "support/error.h"

namespace ipu_exchange {
namespace {

std::uint32_t word_at(const std::vector<std::uint32_t>& words, std::uint32_t offset) {
  KORVEL_INVARIANT(offset < words.size(), "row word offset {} outside 0..{}", offset, words.size());
  return words[offset];
}

}  // namespace

EncodedRow EncodedRow::inactive() { return EncodedRow{.words = {kReturnWord}}; }

std::vector<std::uint32_t> EncodedRow::normalized_words() const {
  std::vector<std::uint32_t> out = words;
  for (const SendAddress& a : send_addresses) {
    // Called only for its bounds check, because the indexing on the next line has none.
    word_at(out, a.word);
    out[a.word] &= ~kSendAddressFieldMask;
  }
  for (std::uint32_t offset : address_word_offsets) {
    word_at(out, offset);
    out[offset] &= ~kReceiveAddressFieldMask;
  }
  return out;
}

std::vector<AddressField> EncodedRow::address_fields() const {
  std::vector<AddressField> out;
  out.reserve(send_addresses.size() + address_word_offsets.size());
  for (const SendAddress& a : send_addresses) out.push_back({a.word, kSendAddressFieldMask});
  for (std::uint32_t offset : address_word_offsets) out.push_back({offset, kReceiveAddressFieldMask});
  return out;
}

std::vector<std::uint32_t> EncodedRow::nonzero_address_word_offsets() const {
  std::vector<std::uint32_t> out;
  for (const AddressField& f : address_fields()) {
    if ((word_at(words, f.offset) & f.mask) != 0) out.push_back(f.offset);
  }
  return out;
}

std::expected<void, ExchangeError> EncodedRow::set_send_address(std::size_t index, std::uint32_t address) {
  KORVEL_INVARIANT(index < send_addresses.size(), "send address {} outside 0..{}", index, send_addresses.size());
  const SendAddress& entry = send_addresses[index];
  const std::uint32_t shift = entry.shift & 31u;
  // With shift 3, address 0x1008 has its low three bits clear and becomes item number 0x201, while
  // 0x100C is refused as misaligned.
  const std::uint32_t misalignment = address & ((1u << shift) - 1u);
  if (misalignment != 0 || (address >> shift) > kMaxAddressField) {
    return std::unexpected(ExchangeError{ExchangeError::Address{address}});
  }
  const std::uint32_t word = word_at(words, entry.word);
  // The field starts at bit 3, so item number 0x201 is added as 0x1008. Clearing the old field
  // first lets the same entry be patched again.
  words[entry.word] = (word & ~kSendAddressFieldMask) + ((address >> shift) << 3);
  return {};
}

void debug_write(std::string& out, const SendAddress& a) {
  support::DebugStruct(out, "SendAddress")
      .field("word", a.word)
      .field("source", a.source)
      .field("offset", a.offset)
      .field("shift", a.shift)
      .finish();
}

void debug_write(std::string& out, const OutgoingBaseWrite& w) {
  support::DebugStruct(out, "OutgoingBaseWrite").field("word", w.word).field("register", w.base_register).finish();
}

void debug_write(std::string& out, const EncodedRow& row) {
  support::DebugStruct(out, "EncodedRow")
      .field("words", row.words)
      .field("send_addresses", row.send_addresses)
      .field("address_word_offsets", row.address_word_offsets)
      .field("outgoing_base_writes", row.outgoing_base_writes)
      .finish();
}

}  // namespace ipu_exchange
