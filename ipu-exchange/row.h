#pragma once
// One tile's exchange row for one phase, with the points where later stages
// patch addresses into it without decoding it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "ipu-exchange/error.h"

namespace ipu_exchange {

// A SENDPICP whose source address is still to be filled in.
struct SendAddress {
  std::uint32_t word = 0;    // offset of the send word in the row
  std::uint32_t source = 0;  // source tag of the message it belongs to
  std::uint32_t offset = 0;  // byte offset within that source
  std::uint8_t shift = 0;    // 2 for 4-byte items, 3 for 8-byte items (low five bits used)

  bool operator==(const SendAddress&) const = default;
};

struct OutgoingBaseWrite {
  std::uint32_t word = 0;          // offset of the base write word in the row
  std::uint8_t base_register = 0;  // register 0..15 written by it

  bool operator==(const OutgoingBaseWrite&) const = default;
};

// An address-bearing word and the mask of its address field.
struct AddressField {
  std::uint32_t offset = 0;
  std::uint32_t mask = 0;

  bool operator==(const AddressField&) const = default;
};

// The four lists are in increasing word-offset order.
struct EncodedRow {
  std::vector<std::uint32_t> words;  // ends with the end word
  std::vector<SendAddress> send_addresses;
  std::vector<std::uint32_t> address_word_offsets;  // words whose bits 0..17 hold a receive address
  std::vector<OutgoingBaseWrite> outgoing_base_writes;

  // The row of a tile that takes no part in a phase: just the end word.
  static EncodedRow inactive();

  std::vector<std::uint32_t> into_words() && { return std::move(words); }
  // The words with every address field cleared: rows equal here differ only in addresses.
  std::vector<std::uint32_t> normalized_words() const;
  // Every address-bearing word with its field mask: send words first, then receive pointers.
  std::vector<AddressField> address_fields() const;
  // The offsets of the address-bearing words whose field is not zero, in
  // `address_fields` order (a word may appear twice).
  std::vector<std::uint32_t> nonzero_address_word_offsets() const;
  // Patches the source byte address of send-address entry `index`; an
  // address that is misaligned for the item size or too large is refused
  // and the row left unchanged.
  std::expected<void, ExchangeError> set_send_address(std::size_t index, std::uint32_t address);

  bool operator==(const EncodedRow&) const = default;
};

void debug_write(std::string& out, const SendAddress& a);
void debug_write(std::string& out, const OutgoingBaseWrite& w);
void debug_write(std::string& out, const EncodedRow& row);

}  // namespace ipu_exchange
