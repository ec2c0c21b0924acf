/*
 * Checks how host transfers are cut into chunks, given packet headers and turned into tile
 * programs. The plan tests look at chunk addresses, lengths and header bits; the program tests
 * compare the instruction words and the header data they send. The last tests check the frames
 * that select a tile, run such a program and deselect it again. Expected words are spelled out as
 * bit arithmetic, so a change of layout shows up field by field, and each group also pins which
 * error unencodable input returns.
 */
#include "ipu-exchange/host_packets.h"

#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace ipu_exchange;
using Words = std::vector<std::uint32_t>;

// Planning refuses input with this one error whatever the reason. Operands that do not fit an
// instruction give a schedule error instead, so the tests can tell the two stages apart.
const ExchangeError kHostPacket{ExchangeError::HostPacket{}};
ExchangeError schedule(std::string_view reason) { return ExchangeError::schedule(reason); }

std::vector<std::uint32_t> lengths(const std::vector<HostTransferChunk>& chunks) {
  std::vector<std::uint32_t> out;
  for (const auto& c : chunks) out.push_back(c.length);
  return out;
}

TEST(HostToTilePlan, SplitsAtPagesIntoLargeAndSmallChunks) {
  // 8 KiB from a page start: eight 1 KiB chunks, length code 0.
  const auto big = plan_host_to_tile(0x4C000, 7, 0x4C000, 0x10000, 8192);
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_EQ(lengths(*big), Words(8, 1024));
  for (std::size_t k = 0; k < big->size(); ++k) {
    // A large chunk stores its host address in 64-byte units above a four-bit length code, and its
    // tile address as an offset from the window in 32-byte units. 1024 bytes are 32 such units,
    // hence the step of 32 * k. Tile 7 sits from bit 15 up, and as an odd tile it also sets bit 31
    // of the second word.
    const auto& c = (*big)[k];
    EXPECT_EQ(c.tile_address, 0x4C000 + 1024 * k);
    EXPECT_EQ(c.host_address, 0x10000 + 1024 * k);
    EXPECT_EQ(c.header[1] & 0xF, 0u);
    EXPECT_EQ(c.header[1], (1u << 31) | (((0x10000u + 1024 * k) >> 6) << 4));
    EXPECT_EQ(c.header[0], 0xEC000200u | (7u << 15) | (32 * k));
  }

  // 12 bytes from the page start: one small chunk.
  const auto small = plan_host_to_tile(0x4C000, 2, 0x4C020, 0x1000, 12);
  ASSERT_TRUE(small) << small.error().message();
  ASSERT_EQ(small->size(), 1u);
  // The tile offset is (0x4C020 - 0x4C000) / 32 = 1. A small chunk counts in 4-byte words, so the
  // host address is shifted by 2 and the length field is 12 / 4 = 3. Tile 2 is even, which leaves
  // bit 31 clear.
  EXPECT_EQ((*small)[0].header[0], 0xCC000200u | (2u << 15) | 1);
  EXPECT_EQ((*small)[0].header[1], ((0x1000u >> 2) << 4) | 3);

  // Unaligned host start: a 32-byte chunk, then 64-byte aligned large ones.
  const auto mixed = plan_host_to_tile(0x4C000, 2, 0x4C000, 0x1020, 32 + 1024 + 64);
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(lengths(*mixed), (Words{32, 1024, 64}));
}

TEST(HostToTilePlan, RefusesWhatAHeaderCannotExpress) {
  // Several rows sit just past a limit. 4096 is the first tile number needing 13 bits, and 0x50000
  // is 0x4000 past the window. For host address 0xFFC the first chunk stops after 4 bytes at the
  // page end, so the next would start at 0x4C004, which is not a multiple of 32.
  const struct {
    std::uint32_t window, tile, tile_address, host_address, length;
  } cases[] = {
      {0x4C000, 2, 0x4C000, 0x1000, 0},        // nothing to move
      {0x4C000, 2, 0x4C010, 0x1000, 16},       // tile address not 32-byte aligned
      {0x4C000, 2, 0x4C000, 0x1002, 16},       // host address not 4-byte aligned
      {0x4C000, 2, 0x4C000, 0x1000, 18},       // length not 4-byte aligned
      {0x4C000, 4096, 0x4C000, 0x1000, 16},    // tile beyond 12 bits
      {0x4C000, 2, 0x4BFE0, 0x1000, 16},       // below the window
      {0x4C000, 2, 0x50000, 0x1000, 16},       // more than 0x3FFF past the window
      {0x4C010, 2, 0x4C020, 0x1000, 16},       // window not 32-byte aligned
      {0x4C000, 2, 0x4C000, 0xFFC, 12},        // second chunk lands 4 bytes into the window
      {0x4C000, 2, 0x4C000, 0x20000000, 16},   // host address beyond 27 bits (small)
      {0x4C000, 2, 0x4C000, 0xFFFFFFC0, 128},  // host address wraps
  };
  for (const auto& c : cases) {
    const auto plan = plan_host_to_tile(c.window, c.tile, c.tile_address, c.host_address, c.length);
    ASSERT_FALSE(plan) << c.tile_address << " " << c.host_address << " " << c.length;
    EXPECT_EQ(plan.error(), kHostPacket);
    EXPECT_EQ(plan.error().message(), "host exchange address or length is not encodable");
  }
}

TEST(TileToHostPlan, AlignsTheHostAddressBeforeGoingLarge) {
  const auto plan = plan_tile_to_host(5, 0x4C004, 0x1020, 100);
  // Host address 0x1020 is 32 bytes short of a 64-byte boundary, so 32 bytes go first, then one
  // 64-byte chunk from 0x1040, then the last 4 bytes from 0x1080.
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(lengths(*plan), (Words{32, 64, 4}));
  const std::uint32_t odd = 1u << 31;
  // Small chunks hold the host address and length in 4-byte words, 0x1020 >> 2 = 0x408 and 8. The
  // large chunk in the middle uses 64-byte units for both, 0x1040 >> 6 = 0x41 and 1.
  EXPECT_EQ((*plan)[0].header, (std::array<std::uint32_t, 2>{0x80000000u | (5u << 15), odd | (0x408u << 4) | 8}));
  EXPECT_EQ((*plan)[1].header, (std::array<std::uint32_t, 2>{0xA0000000u | (5u << 15), odd | (0x41u << 4) | 1}));
  EXPECT_EQ((*plan)[2].header, (std::array<std::uint32_t, 2>{0x80000000u | (5u << 15), odd | (0x420u << 4) | 1}));
  EXPECT_EQ((*plan)[2].tile_address, 0x4C004u + 96);

  // Large chunks stop at 256 bytes and at the host page.
  const auto long_plan = plan_tile_to_host(4, 0x4C000, 0x1F00, 600);
  ASSERT_TRUE(long_plan);
  // The first chunk ends exactly at host address 0x2000. The remaining 344 bytes split into 256,
  // then the 64 that still fill a large unit, then 24 as a small chunk.
  EXPECT_EQ(lengths(*long_plan), (Words{256, 256, 64, 24}));

  for (const auto& bad : {plan_tile_to_host(5, 0x4C000, 0x1000, 0), plan_tile_to_host(5, 0x4C002, 0x1000, 8),
                          plan_tile_to_host(5, 0x4C000, 0x1001, 8), plan_tile_to_host(5, 0x4C000, 0x1000, 6),
                          plan_tile_to_host(4096, 0x4C000, 0x1000, 8),
                          plan_tile_to_host(5, 0x4C000, 0x40000000, 8)}) {
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), kHostPacket);
  }
}

TEST(HostToTileProgram, SendsEveryHeaderAndKeepsTheLastFlag) {
  const auto p = assemble_host_to_tile_target_program(0x4C000, 7, 0x4C000, 0x10000, 8192, 0x4B000);
  ASSERT_TRUE(p) << p.error().message();
  // The first word carries 2048, the transfer's 8192 bytes in 4-byte words. The tile address of a
  // send is stored as a word index above three control bits, which is why it appears as address *
  // 2. One explicit send covers the first two-word header and seven continuations follow on from
  // it.
  Words program = {0x19800000u | 2048, 0x438080A6, 0x4B000 * 2 + 0x78200003};
  program.insert(program.end(), 7, 0x70200003);
  program.insert(program.end(), {0x41800000, 0x43A00000});
  EXPECT_EQ(p->program, program);
  ASSERT_EQ(p->data.size(), 16u);
  for (std::size_t k = 0; k < 8; ++k) {
    // Planned headers carry the 0x0C000000 bits on every chunk. The assembled data must keep them
    // on the last header only.
    EXPECT_EQ(p->data[2 * k] & 0x0C000000u, k == 7 ? 0x0C000000u : 0u) << k;
  }

  // 0x4B004 is word aligned but header data needs 8-byte alignment. 0x100000 is aligned, but its
  // word index 0x40000 no longer fits the 18-bit send operand, so it fails later with the schedule
  // error.
  EXPECT_EQ(assemble_host_to_tile_target_program(0x4C000, 7, 0x4C000, 0x10000, 64, 0x4B004).error(), kHostPacket);
  EXPECT_EQ(assemble_host_to_tile_target_program(0x4C000, 7, 0x4C000, 0x10000, 64, 0x100000).error(),
            schedule("send instruction operand"));
  EXPECT_EQ(assemble_host_to_tile_target_program(0x4C000, 7, 0x4C000, 0x10000, 0, 0x4B000).error(), kHostPacket);
}

TEST(TileToHostProgram, SendsHeaderPayloadAndPadForEveryChunkThenNotifies) {
  const auto p = assemble_tile_to_host_target_program(0x4C000, 5, 0x4C004, 0x1020, 100, 0x4B000, 0x4C040);
  ASSERT_TRUE(p) << p.error().message();
  // Each chunk sends its two-word header, then its payload, then waits. Payload and delay together
  // take 18 cycles for each chunk here: 8 + 10, 16 + 2 and 1 + 17, as both fields hold one less
  // than their count. Headers lie 8 bytes apart, so the notification header follows the three
  // chunk headers at 0x4B018.
  const Words program = {
      0x19800001, 0x438080A6,
      0x4B000 * 2 + 0x78200003, 0x78000003u | (7u << 21) | ((0x4C004u >> 2) << 3), 0x40A00000u | 9,  // 32 bytes
      0x4B008 * 2 + 0x78200003, 0x78000003u | (15u << 21) | ((0x4C024u >> 2) << 3), 0x40A00000u | 1,  // 64 bytes
      0x4B010 * 2 + 0x78200003, 0x78000003u | ((0x4C064u >> 2) << 3), 0x40A00000u | 16,              // 4 bytes
      0x4B018 * 2 + 0x78200003, 0x41800000, 0x43A00000};
  EXPECT_EQ(p->program, program);
  ASSERT_EQ(p->data.size(), 8u);
  // The notification targets 0x4C040, two 32-byte units into the window.
  EXPECT_EQ(p->data[6], 0xCC000200u | (5u << 15) | 2);
  EXPECT_EQ(p->data[7], 1u << 31);

  // A 256-byte chunk needs no pad.
  const auto large = assemble_tile_to_host_target_program(0x4C000, 4, 0x4C000, 0x1000, 256, 0x4B000, 0x4C000);
  ASSERT_TRUE(large);
  // Two opening words, the header and payload sends, then the notification send, sync and return.
  EXPECT_EQ(large->program.size(), 2u + 2 + 3);

  // In the last row the chunk header at 0xFFFF8 still fits the send operand, but the notification
  // header behind it lands on 0x100000 and does not. This shows that the range check covers the
  // final send too.
  const struct {
    std::uint32_t window, tile_address, header_address, notify_address;
    ExchangeError error;
  } cases[] = {
      {0x4C000, 0x4C000, 0x4B004, 0x4C000, kHostPacket},                                // header misaligned
      {0x4C000, 0x4C000, 0x4B000, 0x4C010, kHostPacket},                                // notify misaligned
      {0x4C000, 0x4C000, 0x4B000, 0x4BFE0, kHostPacket},                                // notify below window
      {0x4C000, 0x4C000, 0x4B000, 0x50000, kHostPacket},                                // notify too far
      {0x4C000, 0x4C000, 0xFFFFFFF8, 0x4C000, kHostPacket},                             // headers wrap
      {0x4C000, 0x4C000, 0x100000, 0x4C000, schedule("send instruction operand")},      // header address
      {0x4C000, 0x100000, 0x4B000, 0x4C000, schedule("send instruction operand")},      // payload address
      {0x4C000, 0x4C000, 0xFFFF8, 0x4C000, schedule("send instruction operand")},       // notification address
  };
  for (const auto& c : cases) {
    const auto r = assemble_tile_to_host_target_program(c.window, 4, c.tile_address, 0x1000, 16, c.header_address,
                                                        c.notify_address);
    ASSERT_FALSE(r) << c.header_address;
    EXPECT_EQ(r.error(), c.error) << c.header_address;
  }
}

TEST(HostXreq, SetsOneMaskBitPerTargetPair) {
  const std::uint32_t targets[] = {0, 2, 64, 768};
  const auto p = assemble_host_xreq_program_for_targets(targets, 0x4B000);
  ASSERT_TRUE(p) << p.error().message();
  // Four targets set four bits, three in the first mask and one in the second. The program then
  // needs only one send of these two words.
  EXPECT_EQ(p->data, (Words{0b111, 0b1}));
  EXPECT_EQ(p->program, (Words{0x4B000 * 2 + 0x78200003, 0x43A00000}));

  // Tiles differing only in bit 0 share a bit; the second mask's bits wrap around.
  const std::uint32_t shared_and_wrapped[] = {0, 1, 3, 27 * 64 + 2};
  EXPECT_EQ(assemble_host_xreq_program_for_targets(shared_and_wrapped, 0)->data, (Words{0b11, 1u << 31}));

  // An empty target list is refused as well, so a caller with nothing to request must not build
  // this program.
  const std::uint32_t too_high[] = {4096};
  EXPECT_EQ(assemble_host_xreq_program_for_targets({}, 0x4B000).error(), kHostPacket);
  EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x4B004).error(), kHostPacket);
  EXPECT_EQ(assemble_host_xreq_program_for_targets(too_high, 0x4B000).error(), kHostPacket);
  EXPECT_EQ(assemble_host_xreq_program_for_targets(targets, 0x100000).error(), schedule("send instruction operand"));
}

TEST(HostOperationFrame, WrapsTheProgramBetweenSelectAndDeselect) {
  // A body holding only the return contributes nothing, which leaves the bare frame: select, two
  // syncs, deselect and a single return.
  const Words end_only = {0x43A00000};
  EXPECT_EQ(*wrap_host_target_operation(5, end_only),
            (Words{0x19800605, 0x438080A0, 0x41800007, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
  // Bit 1 of the tile number does not reach the select word: tile 2 gives 0x19800600, and tile 3
  // in the next test gives 0x19800601.
  EXPECT_EQ((*wrap_host_target_operation(2, end_only))[0], 0x19800600u);
  // The body's own return is taken off and put back after the deselect words. Left in place it
  // would end the program while the tile is still selected, so a body without a final return is
  // refused.
  const Words body = {0x11, 0x22, 0x43A00000};
  EXPECT_EQ(*wrap_host_xreq_operation(64 + 1, body),
            (Words{0x19800601, 0x438080A0, 0x4180000F, 0x11, 0x22, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));

  EXPECT_EQ(wrap_host_target_operation(5, {}).error(), schedule("host target operation return"));
  EXPECT_EQ(wrap_host_target_operation(5, Words{0x11}).error(), schedule("host target operation return"));
  EXPECT_EQ(wrap_host_target_operation(4096, end_only).error(), kHostPacket);
}

TEST(HostOperationFrame, PutsTheRequestAfterTheTargetPrefix) {
  // The first two words are the prefix that must run before the request. The request send goes
  // directly behind them, then the rest of the body without its return.
  const Words program = {0x19800001, 0x438080A6, 0x11, 0x22, 0x43A00000};
  EXPECT_EQ(*wrap_combined_host_operation(3, program, 0x4B000),
            (Words{0x19800601, 0x438080A0, 0x4180000F, 0x19800001, 0x438080A6, 0x4B000 * 2 + 0x78200003, 0x11, 0x22,
                   0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));

  // A program too short to hold the prefix and a return fails with the prefix error. A misaligned
  // request address reports that same error here, not the HostPacket one used elsewhere.
  const Words two = {0x11, 0x43A00000};
  EXPECT_EQ(wrap_combined_host_operation(3, two, 0x4B000).error(), schedule("local host operation prefix"));
  EXPECT_EQ(wrap_combined_host_operation(3, program, 0x4B004).error(), schedule("local host operation prefix"));
  EXPECT_EQ(wrap_combined_host_operation(3, Words{0x11, 0x22, 0x33}, 0x4B000).error(),
            schedule("local host operation return"));
  EXPECT_EQ(wrap_combined_host_operation(4096, program, 0x4B000).error(), kHostPacket);
  EXPECT_EQ(wrap_combined_host_operation(3, program, 0xFFFF8 + 8).error(), schedule("send instruction operand"));
}

}  // namespace
