/*
 * Pins down the bit layout of the instruction words and the behaviour of an encoded row, which
 * keeps its words together with lists saying which of them hold addresses. Those lists drive the
 * rest: patching writes a send address through its entry, normalising clears the listed fields so
 * that rows can be compared without their addresses, and reporting returns the fields or the words
 * where they are set.
 */
#include "ipu-exchange/row.h"

#include <gtest/gtest.h>

#include "ipu-exchange/words.h"

namespace {

using namespace ipu_exchange;

TEST(InstructionWords, Forms) {
  // Durations are stored minus one, so one cycle is 0 and the largest, 0x80000, fills the 19-bit
  // field.
  EXPECT_EQ(delay_word(1), 0x40A00000u);
  EXPECT_EQ(delay_word(0x80000), 0x40A7FFFFu);
  EXPECT_EQ(sync_word(3), 0x41800003u);
  EXPECT_EQ(set_immediate_word(5, 0xABCDE), 0x195ABCDEu);
  // The register number sits in bits 20 to 23; the flag changes only the low bits.
  EXPECT_EQ(write_base_word(false, 6), 0x436080A7u);
  EXPECT_EQ(write_base_word(true, 15), 0x43F080A4u);
  // The two streams divide the word differently: PIC has a 19-bit value and up to 128 cycles, XPIC
  // a 14-bit value and up to 4096.
  EXPECT_EQ(incoming_control_word({IncomingControlStream::Pic, 0x4C123}, 128), 0x63FCC123u);
  EXPECT_EQ(incoming_control_word({IncomingControlStream::Xpic, 0x640}, 4096), 0x67FFC640u);
  EXPECT_EQ(incoming_control_word({IncomingControlStream::Xpic, 0}, 113), 0x641C0000u);
  EXPECT_EQ(explicit_send_word(32, 0, 3), 0x7BE00003u);
  EXPECT_EQ(explicit_send_word(1, 0x3FFFF, 7), 0x781FFFFFu);
  // A continuation splits its count minus one into two six-bit halves.
  EXPECT_EQ(continuation_word(4096, 2), 0x77EFC002u);
  // 65 - 1 = 64 has a zero low half and a high half of 1, which lands at bit 14.
  EXPECT_EQ(continuation_word(65, 3), 0x70004003u);
  EXPECT_EQ(continuation_word(1, 1), 0x70000001u);
  EXPECT_EQ(continuation_word(64, 0, 0x7FF), 0x77E03FF8u);
  // One receive control rides in a `Pic` send: XPIC selects 0/1 by bit 13, PIC 2/3 by bit 18.
  EXPECT_EQ(pic_send_word(1, {IncomingControlStream::Xpic, 0xABC}), 0x70100ABCu);
  EXPECT_EQ(pic_send_word(1, {IncomingControlStream::Xpic, 0x2ABC}), 0x70140ABCu);
  EXPECT_EQ(pic_send_word(1, {IncomingControlStream::Pic, 0xABC}), 0x70180ABCu);
  EXPECT_EQ(pic_send_word(64, {IncomingControlStream::Pic, 0x40ABC}), 0x77FC0ABCu);
  // The second word has room for the 14-bit XPIC value at bit 18 and only 18 bits of the PIC
  // value. Bit 18 of 0x4C123 therefore moves to bit 27 of the first word, turning 0xF7 into 0xFF
  // at its top.
  EXPECT_EQ(pic_pair_words(64, 0x12345, 3, 0x3FFF, 0x4C123),
            (std::array<std::uint32_t, 2>{0xFFE91A2Bu, 0xFFFCC123u}));
  EXPECT_EQ(pic_pair_words(2, 0, 0, 0x640, 0x13), (std::array<std::uint32_t, 2>{0xF0200000u, 0x19000013u}));

  EXPECT_EQ(incoming_control_stream(0x6000C123), IncomingControlStream::Pic);
  EXPECT_EQ(incoming_control_stream(0x67FFC640), IncomingControlStream::Xpic);
  EXPECT_EQ(incoming_control_stream(0x68000000), std::nullopt);
  EXPECT_EQ(incoming_control_value(IncomingControlStream::Pic, 0x63FCC123), 0x4C123u);
  EXPECT_EQ(incoming_control_value(IncomingControlStream::Xpic, 0x67FFC640), 0x640u);
}

TEST(EncodedRow, Inactive) {
  const EncodedRow row = EncodedRow::inactive();
  EXPECT_EQ(row.words, std::vector<std::uint32_t>{0x43A00000});
  EXPECT_EQ(row.normalized_words(), row.words);
  EXPECT_TRUE(row.nonzero_address_word_offsets().empty());
  EXPECT_EQ(EncodedRow(row).into_words(), std::vector<std::uint32_t>{0x43A00000});
}

TEST(EncodedRow, SetSendAddress) {
  EncodedRow row{.words = {0x7BE00003, 0x43A00000}, .send_addresses = {{0, 9, 0, 2}}};
  ASSERT_TRUE(row.set_send_address(0, 0x4C010));
  // The address is stored in items from bit 3 up: 0x4C010 >> 2 is 0x13004, which shifted left by 3
  // gives 0x98020.
  EXPECT_EQ(row.words[0], 0x7BE98023u);
  // Patching again replaces the field rather than adding to it.
  ASSERT_TRUE(row.set_send_address(0, 0x4C010));
  EXPECT_EQ(row.words[0], 0x7BE98023u);

  // One address is not a multiple of four, one is the first past the 18-bit field, and one is
  // aligned but far out of range.
  for (std::uint32_t bad : {0x4C012u, 0x100000u, 0xFFFFFFFCu}) {
    const auto r = row.set_send_address(0, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), (ExchangeError{ExchangeError::Address{bad}}));
    EXPECT_EQ(row.words[0], 0x7BE98023u) << "a refused address leaves the row unchanged";
  }
  EXPECT_EQ(row.set_send_address(0, 0x4C012).error().message(), "tile address 0x4c012 is not encodable");

  EncodedRow wide{.words = {0x7BE00007, 0x43A00000}, .send_addresses = {{0, 0, 0, 3}}};
  // Refused for four-byte items above, this address fits with shift 3, since the field counts
  // eight-byte items.
  ASSERT_TRUE(wide.set_send_address(0, 0x100000));
  EXPECT_EQ((wide.words[0] & kSendAddressFieldMask) >> 3, 0x20000u);
  EXPECT_FALSE(wide.set_send_address(0, 0x4C004));
  ASSERT_TRUE(wide.set_send_address(0, 0x1FFFF8));
  EXPECT_FALSE(wide.set_send_address(0, 0x200000));
  // Only the low five bits of the shift count.
  EncodedRow odd{.words = {0x78000000, 0x43A00000}, .send_addresses = {{0, 0, 0, 34}}};
  // 34 & 31 is 2, so this row takes multiples of four.
  EXPECT_FALSE(odd.set_send_address(0, 0x4C002));
  ASSERT_TRUE(odd.set_send_address(0, 0x4C004));
  EXPECT_EQ(odd.words[0], 0x78000000u | (0x13001u << 3));
}

TEST(EncodedRow, AddressFieldsNormaliseAndReport) {
  const EncodedRow row{
      .words = {0x40A00009, 0x78098023, 0x6000C123, 0x7BE00003, 0xF0000000, 0x19000123, 0x436080A7, 0x43A00000},
      .send_addresses = {{1, 0, 0, 2}, {3, 1, 0, 2}, {4, 0, 128, 2}},
      .address_word_offsets = {2, 5},
      .outgoing_base_writes = {{6, 6}},
  };
  // Send words lose the 18 bits from bit 3, listed control words their low 18 bits. The delay and
  // the base write stay, so rows that differ in timing or base register still compare unequal.
  EXPECT_EQ(row.normalized_words(),
            (std::vector<std::uint32_t>{0x40A00009, 0x78000003, 0x60000000, 0x7BE00003, 0xF0000000, 0x19000000,
                                        0x436080A7, 0x43A00000}));
  // Send fields come first, then the control words, so the list is not in word order.
  EXPECT_EQ(row.address_fields(),
            (std::vector<AddressField>{{1, 0x1FFFF8}, {3, 0x1FFFF8}, {4, 0x1FFFF8}, {2, 0x3FFFF}, {5, 0x3FFFF}}));
  // The unpatched send words (3, 4) are left out.
  EXPECT_EQ(row.nonzero_address_word_offsets(), (std::vector<std::uint32_t>{1, 2, 5}));

  // Rows that differ only in addresses normalise equal.
  EncodedRow other = row;
  other.words[1] = 0x78000003;
  other.words[2] = 0x60000001;
  EXPECT_NE(other.words, row.words);
  EXPECT_EQ(other.normalized_words(), row.normalized_words());
}

}  // namespace
