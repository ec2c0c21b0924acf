/*
 * Checks how exchange program words are decoded, timed and printed. Rows of raw words, written as
 * hex or built with the encoder helpers, go through diagnose_plan_program, usually by way of the
 * local decode helper, and the resulting instructions are compared by operation, cycles, position
 * and text. One test calls decode_operation directly, to look at a single instruction without a
 * row around it. The remaining tests cover the errors returned, the limits of 32-bit cycles and
 * addresses, and the excerpt rendered around an address.
 */
#include "ipu-exchange/decoder.h"

#include <vector>

#include <gtest/gtest.h>

#include "ipu-exchange/words.h"
#include "support/debug.h"

namespace ipu_exchange {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// PlanOperation. Without it a failed comparison would not show the operation in its debug form.
void PrintTo(const PlanOperation& op, std::ostream* os) { *os << support::debug(op); }
}  // namespace ipu_exchange

namespace {

using namespace ipu_exchange;
using Op = PlanOperation;

IncomingControl pic(std::uint32_t v) { return {IncomingControlStream::Pic, v}; }
IncomingControl xpic(std::uint32_t v) { return {IncomingControlStream::Xpic, v}; }

// Fatal assertions need a function returning void, so a decoding error is recorded with
// ADD_FAILURE and the caller gets a default-constructed diagnostic. Tests that need a certain
// number of instructions assert the size themselves.
PlanProgramDiagnostic decode(const std::vector<std::uint32_t>& words, std::optional<std::uint32_t> address = {}) {
  auto d = diagnose_plan_program(words, address);
  if (!d) {
    ADD_FAILURE() << "decoding failed: " << d.error().message();
    return {};
  }
  return *d;
}

TEST(RowDecoder, DecodesAndRendersARow) {
  // The delay operand holds one less than its length: 0x40A00009 carries 9 and lasts 10 cycles.
  const std::vector<std::uint32_t> words = {0x41800003, 0x40A00009, 0x78000003, 0x43A00000};
  const auto d = decode(words);
  ASSERT_EQ(d.instructions.size(), 4u);
  EXPECT_EQ(d.horizon, 11u);
  EXPECT_EQ(d.word_count, 4u);
  EXPECT_EQ(d.instructions[0].operation, (Op{Op::Sync{3}}));
  EXPECT_EQ(d.instructions[1].operation, (Op{Op::Delay{}}));
  EXPECT_EQ(d.instructions[2].operation, (Op{Op::Send{SendEncoding::Explicit, 1, 0, 3, {}}}));
  EXPECT_EQ(d.instructions[3].operation, (Op{Op::Return{}}));
  // Start and end cycle of each word. An instruction starts where the one before it ended, and
  // Sync and Return take no cycles, so the horizon is 10 for the delay plus 1 for the one-word
  // send, 11 in total.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> cycles = {{0, 0}, {0, 10}, {10, 11}, {11, 11}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.instructions[i].start, cycles[i].first) << i;
    EXPECT_EQ(d.instructions[i].end, cycles[i].second) << i;
    EXPECT_EQ(d.instructions[i].word_index, i);
    EXPECT_EQ(d.instructions[i].address, std::nullopt);
  }
  EXPECT_EQ(d.render(),
            "word+0 cycles=0..0 Sync(3)\n"
            "word+1 cycles=0..10 Delay\n"
            "word+2 cycles=10..11 Send { encoding: Explicit, words: 1, raw_operand: 0, send_control: Some(3), "
            "controls: [] }\n"
            "word+3 cycles=11..11 Return\n");

  // With a base address, each instruction reports base plus four bytes per word: the third one is
  // at 0x4C010 + 4 * 2 = 0x4C018, and that address replaces the word+N prefix in the text.
  const auto addressed = decode(words, 0x4C010);
  EXPECT_EQ(addressed.instructions[2].address, 0x4C018u);
  EXPECT_EQ(addressed.instructions[2].text(),
            "0x4c018 cycles=10..11 Send { encoding: Explicit, words: 1, raw_operand: 0, send_control: Some(3), "
            "controls: [] }");
  // Short addresses are padded to five digits.
  EXPECT_EQ(decode({0x43A00000}, 0x10).instructions[0].text(), "0x00010 cycles=0..0 Return");

  const auto empty = decode({});
  EXPECT_TRUE(empty.instructions.empty());
  EXPECT_EQ(empty.horizon, 0u);
  EXPECT_EQ(empty.render(), "");
  EXPECT_EQ(empty.render_around_address(0, 3), "");
}

// Each word form decodes to the fields it was built from, with its cycles.
TEST(RowDecoder, ClassifiesEveryWordForm) {
  // The decoded length is not listed separately: it must equal the size of words, so a form that
  // consumed one word too few or too many fails.
  struct Case {
    std::vector<std::uint32_t> words;
    Op operation;
    std::uint32_t cycles;
  };
  // The arguments are the word count, raw operand, send control, Xpic value and Pic value. Both
  // control values differ from the operand, so a mix-up of the fields would show in the
  // comparison.
  const auto pair = pic_pair_words(64, 0x12345, 3, 0x3FFF, 0x4C123);
  const std::vector<Case> cases = {
      {{0x43A00000}, {Op::Return{}}, 0},
      {{delay_word(1)}, {Op::Delay{}}, 1},
      {{delay_word(0x80000)}, {Op::Delay{}}, 0x80000},
      {{sync_word(255)}, {Op::Sync{255}}, 0},
      {{set_immediate_word(5, 0xABCDE)}, {Op::SetImmediate{5, 0xABCDE}}, 1},
      {{write_base_word(false, 6)}, {Op::WriteBase{false, 6}}, 13},
      {{write_base_word(true, 15)}, {Op::WriteBase{true, 15}}, 13},
      {{incoming_control_word(pic(0x4C123), 128)}, {Op::IncomingControl{pic(0x4C123)}}, 128},
      {{incoming_control_word(xpic(0x2640), 4096)}, {Op::IncomingControl{xpic(0x2640)}}, 4096},
      {{explicit_send_word(64, 0x3FFFF, 7)}, {Op::Send{SendEncoding::Explicit, 64, 0x3FFFF, 7, {}}}, 64},
      {{continuation_word(4096, 2)}, {Op::Send{SendEncoding::Offset, 4096, 0, 2, {}}}, 4096},
      {{continuation_word(65, 3, 0x7FF)}, {Op::Send{SendEncoding::Offset, 65, 0x7FF, 3, {}}}, 65},
      {{pic_send_word(7, xpic(0x2ABC))}, {Op::Send{SendEncoding::Pic, 7, 0xABC, std::nullopt, {xpic(0x2ABC)}}}, 7},
      {{pic_send_word(64, pic(0x7FFFF))},
       {Op::Send{SendEncoding::Pic, 64, 0x3FFFF, std::nullopt, {pic(0x7FFFF)}}},
       64},
      {{pair[0], pair[1]}, {Op::Send{SendEncoding::PicPair, 64, 0x12345, 3, {xpic(0x3FFF), pic(0x4C123)}}}, 64},
      // Host writes, near-misses of the families above.
      {{kHostSelectWord}, {Op::Unknown{kHostSelectWord}}, 0},
      {{kHostTransferWord}, {Op::Unknown{kHostTransferWord}}, 0},
      {{0x40A80000}, {Op::Unknown{0x40A80000}}, 0},
      {{0x41800100}, {Op::Unknown{0x41800100}}, 0},
      {{0x430080A5}, {Op::Unknown{0x430080A5}}, 0},
      {{0x68000000}, {Op::Unknown{0x68000000}}, 0},
      {{0}, {Op::Unknown{0}}, 0},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_operation(c.words, 0);
    ASSERT_TRUE(decoded) << support::debug(c.operation);
    EXPECT_EQ(decoded->operation, c.operation) << support::debug(decoded->operation);
    EXPECT_EQ(decoded->cycles, c.cycles) << support::debug(c.operation);
    EXPECT_EQ(decoded->length, c.words.size()) << support::debug(c.operation);
  }
}

TEST(RowDecoder, PicSendSelectBits) {
  // Bit 19 selects Pic over Xpic, and bit 18 then belongs to the Pic value: 0x701C0ABC gives
  // 0x40ABC while raw_operand stays 0xABC. In the continuation the same low bits split
  // differently: 0xABC is 0x157 above its low three bits and 4 within them.
  const std::pair<std::uint32_t, Op> cases[] = {
      {0x70100ABC, {Op::Send{SendEncoding::Pic, 1, 0xABC, std::nullopt, {xpic(0xABC)}}}},
      {0x70180ABC, {Op::Send{SendEncoding::Pic, 1, 0xABC, std::nullopt, {pic(0xABC)}}}},
      {0x701C0ABC, {Op::Send{SendEncoding::Pic, 1, 0xABC, std::nullopt, {pic(0x40ABC)}}}},
      // Bit 20 clear: a continuation instead.
      {0x70200ABC, {Op::Send{SendEncoding::Offset, 2, 0x157, 4, {}}}},
  };
  for (const auto& [word, op] : cases) {
    EXPECT_EQ(decode({word}).instructions[0].operation, op) << std::hex << word;
  }
}

TEST(RowDecoder, Failures) {
  // The last word opens a two-word paired send, and the row ends before its second word.
  EXPECT_EQ(diagnose_plan_program(std::vector<std::uint32_t>{0x40A00000, 0xF0000000}).error(),
            ExchangeError::schedule("truncated SENDPICP payload"));

  // 8191 delays of 0x80000 cycles make 0xFFF80000, and 0x7FFFF more reach the largest 32-bit
  // horizon exactly. That sum must still decode; one further cycle must be reported as an overflow
  // and not wrap to 0.
  std::vector<std::uint32_t> longest(8191, delay_word(0x80000));
  EXPECT_EQ(decode(longest).horizon, 0xFFF80000u);
  longest.push_back(delay_word(0x7FFFF));
  EXPECT_EQ(decode(longest).horizon, 0xFFFFFFFFu);
  longest.push_back(delay_word(1));
  EXPECT_EQ(diagnose_plan_program(longest).error(), ExchangeError::schedule("diagnostic event horizon overflow"));

  // The second word of the first row lands on 0xFFFFFFFC, the last aligned 32-bit address.
  // Starting four bytes later would put it at 2^32, so the whole row is refused.
  const std::vector<std::uint32_t> two = {0x43A00000, 0x43A00000};
  EXPECT_EQ(decode(two, 0xFFFFFFF8).instructions[1].address, 0xFFFFFFFCu);
  EXPECT_EQ(diagnose_plan_program(two, 0xFFFFFFFC).error(), ExchangeError::schedule("diagnostic row address overflow"));
}

TEST(RowDecoder, UnknownWordText) {
  // Unknown words are printed in decimal: 1132495008 is 0x438080A0.
  EXPECT_EQ(decode({0x438080A0}).instructions[0].text(), "word+0 cycles=0..0 Unknown(1132495008)");
  EXPECT_EQ(decode({write_base_word(false, 6)}).instructions[0].text(),
            "word+0 cycles=0..13 WriteBase { incoming: false, register: 6 }");
  EXPECT_EQ(decode({set_immediate_word(1, 2)}).instructions[0].text(),
            "word+0 cycles=0..1 SetImmediate { register: 1, value: 2 }");
  EXPECT_EQ(decode({0x60000005}).instructions[0].text(),
            "word+0 cycles=0..1 IncomingControl(IncomingControl { stream: Pic, value: 5 })");
  const auto pair = pic_pair_words(2, 0, 0, 1, 2);
  EXPECT_EQ(decode({pair[0], pair[1]}).instructions[0].text(),
            "word+0 cycles=0..2 Send { encoding: PicPair, words: 2, raw_operand: 0, send_control: Some(0), controls: "
            "[IncomingControl { stream: Xpic, value: 1 }, IncomingControl { stream: Pic, value: 2 }] }");
}

TEST(RowDecoder, RenderAroundAddress) {
  const auto pair = pic_pair_words(2, 0, 0, 1, 2);
  // Word offsets 0, 1, 2..3 (pair), 4, 5, 6 at 0x4C000 + 4 * offset.
  const std::vector<std::uint32_t> words = {sync_word(3), delay_word(4), pair[0], pair[1],
                                            delay_word(1), delay_word(2), kReturnWord};
  // Seven words give six instructions because the pair counts as one. After it, instruction
  // indices run one behind word offsets: instruction 3 is at word offset 4.
  const auto d = decode(words, 0x4C000);
  ASSERT_EQ(d.instructions.size(), 6u);
  const auto line = [&](std::size_t i, bool marked) {
    return std::string(marked ? "> " : "  ") + d.instructions[i].text() + "\n";
  };
  // Inside the second word of the pair: the pair is marked.
  EXPECT_EQ(d.render_around_address(0x4C00C, 1), line(1, false) + line(2, true) + line(3, false));
  EXPECT_EQ(d.render_around_address(0x4C008, 0), line(2, true));
  // 0x4C013 is the last byte of the word at 0x4C010, so an address need not be aligned to find its
  // instruction.
  EXPECT_EQ(d.render_around_address(0x4C013, 0), line(3, true));
  // Before the row: the first; past its end: the last; the window is clipped.
  EXPECT_EQ(d.render_around_address(0x100, 1), line(0, true) + line(1, false));
  EXPECT_EQ(d.render_around_address(0x4D000, 2), line(3, false) + line(4, false) + line(5, true));
  // The largest possible window must be clipped at both ends of the row. Adding it to the target
  // index without a limit would wrap around.
  EXPECT_EQ(d.render_around_address(0x4C018, static_cast<std::size_t>(-1)),
            line(0, false) + line(1, false) + line(2, false) + line(3, false) + line(4, false) + line(5, true));

  // Without addresses nothing holds the address: the first line is the target.
  EXPECT_EQ(decode(words).render_around_address(0x4C00C, 0), "> " + decode(words).instructions[0].text() + "\n");
}

}  // namespace
