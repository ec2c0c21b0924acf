/*
 * Splits a host transfer into chunks that fit the packet header, then builds the short tile
 * programs that carry it out. The planners check the request and yield chunks with their two
 * header words; the assemblers turn those chunks into a program plus the data words it sends, in
 * matching order. The wrap functions take a finished program, drop its closing return word and put
 * the host's select, sync and deselect words around it. Bad addresses, lengths or tiles come back
 * as HostPacket errors, while operands or programs of the wrong shape come back as Schedule errors
 * with a reason.
 */
#include "ipu-exchange/host_packets.h"

#include <algorithm>

#include "ipu-exchange/words.h"
#include "support/arith.h"
#include "support/debug.h"

namespace ipu_exchange {

namespace {

// Must stay a power of two, because page_room uses the size minus one as a mask.
constexpr std::uint32_t kHostPage = 4096;
constexpr std::uint32_t kMaxWindowOffset = 0x3FFF;  // 9 bits of 32-byte units
// The small header form keeps the length in words in the low four bits of h1, and 60 bytes is 15
// words, the largest value that fits there.
constexpr std::uint32_t kMaxSmallChunk = 60;
// Register 8 carries the host operation's parameters: the transfer length
// in words, or the selected tile.
constexpr std::uint32_t kHostRegister = 8;
constexpr std::uint32_t kHostSelectBase = 0x600;
// Keeps the low six tile bits except bit 1. Bit 1 and the bits from 6 upwards are the ones that
// choose the mask bit in assemble_host_xreq_program_for_targets. Tile 7, for example, selects with
// 0x600 | 5 = 0x605.
constexpr std::uint32_t kHostSelectTileMask = 0x3D;
constexpr std::uint32_t kHostDeselect = 0x640;
// Host transfer sends use send control 3.
constexpr std::uint32_t kHostSendControl = 3;
// The highest word-aligned address that fits in 20 bits.
constexpr std::uint32_t kMaxSendOperandAddress = 0xFFFFC;
// Every chunk of a tile-to-host transfer takes at least this long after its header.
constexpr std::uint32_t kMinChunkCycles = 18;

std::unexpected<ExchangeError> host_packet() { return std::unexpected(ExchangeError{ExchangeError::HostPacket{}}); }
std::unexpected<ExchangeError> fail(std::string_view reason) {
  return std::unexpected(ExchangeError::schedule(reason));
}

bool aligned(std::uint32_t v, std::uint32_t to) { return v % to == 0; }
// The host address field of h1 sits between the four length bits and the parity in bit 31, which
// leaves bits 4 to 30. A larger value would spill into the parity bit.
bool fits_27_bits(std::uint32_t v) { return v < (1u << 27); }

// The SENDPICP of two 4-byte items (a header or the request masks) from an
// address at most 0xFFFFC.
std::uint32_t two_word_send(std::uint32_t address) { return explicit_send_word(2, address >> 2, kHostSendControl); }

// The bytes up to the end of the host page, capped by what remains.
std::uint32_t page_room(std::uint32_t host_address, std::uint32_t remaining) {
  // At host address 0x1FC0 the page has 4096 - 0xFC0 = 64 bytes left. The room is at least one
  // byte, so a transfer with bytes remaining gets a nonzero answer.
  return std::min(kHostPage - (host_address & (kHostPage - 1)), remaining);
}

// Walks a transfer chunk by chunk; `next` sizes and checks one chunk from the
// current addresses and the room `m` and appends it.
template <class Next>
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_chunks(std::uint32_t tile_address,
                                                                         std::uint32_t host_address,
                                                                         std::uint32_t length, Next next) {
  std::vector<HostTransferChunk> chunks;
  std::uint32_t remaining = length;
  // The loop relies on next returning a length between 1 and the room it was given: zero would not
  // advance, and more than the room would wrap the unsigned remaining count. Both planners keep to
  // this, since their checks make the room a multiple of 4.
  while (remaining > 0) {
    auto chunk = next(tile_address, host_address, page_room(host_address, remaining));
    if (!chunk) return std::unexpected(chunk.error());
    const auto next_tile = support::checked_add(tile_address, chunk->length);
    const auto next_host = support::checked_add(host_address, chunk->length);
    // The end address of the last chunk is checked too, so a transfer that ends exactly at 2^32 is
    // refused.
    if (!next_tile || !next_host) return host_packet();
    tile_address = *next_tile;
    host_address = *next_host;
    remaining -= chunk->length;
    chunks.push_back(*chunk);
  }
  return chunks;
}

// The 32-byte unit offset of a tile address from the receive window.
std::expected<std::uint32_t, ExchangeError> window_units(std::uint32_t window, std::uint32_t tile_address) {
  // The first comparison has to come before the subtractions, which would wrap for an address
  // below the window. With a window at 0x10000, address 0x10040 gives unit 2, and the highest unit
  // is 0x3FE0 >> 5 = 511.
  if (tile_address < window || tile_address - window > kMaxWindowOffset || !aligned(window, 32) ||
      !aligned(tile_address - window, 32)) {
    return host_packet();
  }
  return (tile_address - window) >> 5;
}

// The program must be longer than from, or the range would run backwards. The callers make sure of
// this by testing for an empty program, or for fewer than three words, beforehand.
std::vector<std::uint32_t> without_end_word(std::span<const std::uint32_t> program, std::size_t from) {
  return {program.begin() + static_cast<std::ptrdiff_t>(from), program.end() - 1};
}

std::vector<std::uint32_t> open_host_operation(std::uint32_t tile, std::uint32_t sync) {
  return {set_immediate_word(kHostRegister, kHostSelectBase | (tile & kHostSelectTileMask)), kHostSelectWord, sync};
}

// Supplies the return word of the whole framed program, which is why the wrapped body has to lose
// its own first.
void close_host_operation(std::vector<std::uint32_t>& out) {
  out.insert(out.end(),
             {kHostTargetSyncWord, set_immediate_word(kHostRegister, kHostDeselect), kHostSelectWord, kReturnWord});
}

}  // namespace

// Takes 64 to 1024 bytes at a time where the host address is 64-byte aligned, and up to 60 bytes
// otherwise. For example, 200 bytes from host address 0x1FC0 become 64 bytes up to the page end,
// then 128, then the last 8. A zero length is refused, so a successful plan holds at least one
// chunk.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint32_t window,
                                                                               std::uint32_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t length) {
  if (length == 0 || !aligned(tile_address, 32) || !aligned(length, 4) || !aligned(host_address, 4) ||
      tile >= kMaxHostPacketTiles) {
    return host_packet();
  }
  const std::uint32_t parity = (tile & 1u) << 31;
  return plan_chunks(tile_address, host_address, length,
                     [&](std::uint32_t at, std::uint32_t host, std::uint32_t m)
                         -> std::expected<HostTransferChunk, ExchangeError> {
                       std::uint32_t len = 0;
                       if (aligned(host, 64) && m >= 64) {
                         len = std::min(m, 1024u) & ~63u;
                       } else {
                         // When more than 60 bytes are left the step is 32, not 60, because
                         // window_units needs the next tile address on a 32-byte boundary. A host
                         // address 32 bytes past a 64-byte boundary reaches the next boundary this
                         // way, and large chunks can take over.
                         len = m <= kMaxSmallChunk ? m : 32;
                       }
                       const auto units = window_units(window, at);
                       if (!units || len < 4) return host_packet();
                       HostTransferChunk c{{}, at, host, len};
                       if (len > kMaxSmallChunk || !aligned(len, 4) || !aligned(host, 4)) {
                         if (len < 64 || !aligned(len, 64) || !aligned(host, 64)) return host_packet();
                         if (!fits_27_bits(host >> 6)) return host_packet();
                         c.header = {0xEC000200u | (tile << 15) | *units,
                                     parity | ((host >> 6) << 4) | ((len >> 6) & 0xFu)};  // 1024 is code 0
                       } else {
                         if (!fits_27_bits(host >> 2)) return host_packet();
                         c.header = {0xCC000200u | (tile << 15) | *units, parity | ((host >> 2) << 4) | (len >> 2)};
                       }
                       return c;
                     });
}

// Works like plan_host_to_tile with other header forms and a limit of 256 bytes per chunk. The
// headers carry no tile address, since the program names the source in its own send word; word
// alignment is therefore enough here and no window is needed.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint32_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t length) {
  if (length == 0 || !aligned(tile_address, 4) || !aligned(host_address, 4) || !aligned(length, 4) ||
      tile >= kMaxHostPacketTiles) {
    return host_packet();
  }
  const std::uint32_t parity = (tile & 1u) << 31;
  return plan_chunks(tile_address, host_address, length,
                     [&](std::uint32_t at, std::uint32_t host, std::uint32_t m)
                         -> std::expected<HostTransferChunk, ExchangeError> {
                       HostTransferChunk c{{}, at, host, 0};
                       if (m >= 64 && aligned(host, 64)) {
                         // At 256 bytes the length code is 4, so it fits the four low bits without
                         // the wrap to 0 that 1024 has in the other direction.
                         c.length = std::min(m, 256u) & ~63u;
                         if (!fits_27_bits(host >> 6)) return host_packet();
                         c.header = {0xA0000000u | (tile << 15), parity | ((host >> 6) << 4) | (c.length >> 6)};
                       } else {
                         c.length = m <= kMaxSmallChunk ? m : 32;
                         if (c.length < 4 || !aligned(c.length, 4) || !aligned(host, 4)) return host_packet();
                         if (!fits_27_bits(host >> 2)) return host_packet();
                         c.header = {0x80000000u | (tile << 15), parity | ((host >> 2) << 4) | (c.length >> 2)};
                       }
                       return c;
                     });
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint32_t window, std::uint32_t tile, std::uint32_t tile_address, std::uint32_t host_address,
    std::uint32_t length, std::uint32_t header_address) {
  auto chunks = plan_host_to_tile(window, tile, tile_address, host_address, length);
  if (!chunks) return std::unexpected(chunks.error());
  if (!aligned(header_address, 8)) return host_packet();
  if (header_address >= 0xFFFFD) return fail("send instruction operand");

  TileToHostProgram out;
  // Every chunk lies within the 16 KiB window, so the word count fits the
  // 20-bit immediate.
  out.program = {set_immediate_word(kHostRegister, length >> 2), kHostTransferWord, two_word_send(header_address)};
  out.program.insert(out.program.end(), chunks->size() - 1, continuation_word(2, kHostSendControl));
  out.program.insert(out.program.end(), {sync_word(0), kReturnWord});
  // Only the last packet of the transfer keeps bits 26 and 27 of h0.
  for (std::size_t k = 0; k < chunks->size(); ++k) {
    const auto& header = (*chunks)[k].header;
    const bool last = k + 1 == chunks->size();
    out.data.push_back(last ? header[0] : header[0] & ~0x0C000000u);
    out.data.push_back(header[1]);
  }
  return out;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint32_t window, std::uint32_t tile, std::uint32_t tile_address, std::uint32_t host_address,
    std::uint32_t length, std::uint32_t header_address, std::uint32_t notify_address) {
  auto chunks = plan_tile_to_host(tile, tile_address, host_address, length);
  if (!chunks) return std::unexpected(chunks.error());
  if (!aligned(header_address, 8)) return host_packet();

  TileToHostProgram out;
  for (const auto& c : *chunks) out.data.insert(out.data.end(), c.header.begin(), c.header.end());
  const auto header_bytes = support::checked_mul(static_cast<std::uint32_t>(out.data.size()), 4);
  // The notification header follows the chunk headers directly: with three chunks it lies at
  // header_address + 24.
  const auto notify_header = header_bytes ? support::checked_add(header_address, *header_bytes) : std::nullopt;
  if (!notify_header) return host_packet();
  const auto units = window_units(window, notify_address);
  if (!units) return host_packet();
  // This has the small host-to-tile form, with the host address and length fields of h1 left at
  // zero. The window offset comes from window_units, so notify_address has to be 32-byte aligned
  // and inside the receive window.
  out.data.push_back(0xCC000200u | (tile << 15) | *units);
  out.data.push_back((tile & 1u) << 31);
  if (chunks->empty()) return host_packet();

  out.program = {set_immediate_word(kHostRegister, 1), kHostTransferWord};
  for (std::size_t k = 0; k < chunks->size(); ++k) {
    const auto& c = (*chunks)[k];
    // Computed in 64 bits so that a high header address is caught by the comparison instead of
    // wrapping to a low one.
    const std::uint64_t headers = header_address + 8ull * k;
    if (headers > kMaxSendOperandAddress) return fail("send instruction operand");
    out.program.push_back(two_word_send(static_cast<std::uint32_t>(headers)));
    if (c.tile_address > 0xFFFFF || c.length < 4 || c.length > 259) return fail("send instruction operand");
    out.program.push_back(explicit_send_word(c.length / 4, (c.tile_address & 0xFFFFCu) >> 2, kHostSendControl));
    // One word counts as one cycle here. A 64-byte chunk sends 16 words and needs a delay of 2,
    // and a 4-byte chunk needs 17. The next larger size, 128 bytes, already takes 32, and the
    // bound of 71 keeps the subtraction from going below 1.
    if (c.length <= 71) out.program.push_back(delay_word(kMinChunkCycles - c.length / 4));
  }
  // The header address is a multiple of 8 by now, so passing this test means it is at most
  // 0xFFFF8, within the range two_word_send expects.
  if (*notify_header > 0xFFFFF) return fail("send instruction operand");
  out.program.insert(out.program.end(), {two_word_send(*notify_header), sync_word(0), kReturnWord});
  return out;
}

std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program_for_targets(
    std::span<const std::uint32_t> targets, std::uint32_t address) {
  if (targets.empty() || !aligned(address, 8)) return host_packet();
  std::array<std::uint32_t, 2> masks{};
  for (const std::uint32_t t : targets) {
    if (t >= kMaxHostPacketTiles) return host_packet();
    const std::uint32_t group = t >> 6;
    // Bit 1 of the tile picks one of two mask bits in its group of 64, so tiles that differ just
    // in bit 0 or bits 2 to 5 share a bit, and duplicates change nothing. Tile 2 sets bit 1 of the
    // first mask. Tile 770 is in group 12 with bit 25, which becomes (25 + 8) & 31 = bit 1 of the
    // second mask.
    const std::uint32_t bit = 2 * group + ((t >> 1) & 1u);
    if (group < 12) {
      masks[0] |= 1u << bit;
    } else {
      masks[1] |= 1u << ((bit + 8) & 31u);
    }
  }
  if (address > kMaxSendOperandAddress) return fail("send instruction operand");
  return TileToHostProgram{{two_word_send(address), kReturnWord}, {masks[0], masks[1]}};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint32_t tile,
                                                                             std::span<const std::uint32_t> program,
                                                                             std::uint32_t sync) {
  // The return word is demanded because it is cut off below; left inside the frame it would come
  // before the closing sync and deselect. The result is six words longer than the program.
  if (program.empty() || program.back() != kReturnWord) return fail("host target operation return");
  if (tile >= kMaxHostPacketTiles) return host_packet();
  std::vector<std::uint32_t> out = open_host_operation(tile, sync);
  const auto body = without_end_word(program, 0);
  out.insert(out.end(), body.begin(), body.end());
  close_host_operation(out);
  return out;
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint32_t tile, std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, kHostXreqSyncWord);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint32_t tile, std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, kHostTargetSyncWord);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint32_t tile, std::span<const std::uint32_t> program, std::uint32_t address) {
  if (program.empty() || program.back() != kReturnWord) return fail("local host operation return");
  // At least three words are needed: two that stay in front of the request send, and the closing
  // return word.
  if (program.size() < 3 || !aligned(address, 8)) return fail("local host operation prefix");
  if (tile >= kMaxHostPacketTiles) return host_packet();
  if (address >= 0xFFFFD) return fail("send instruction operand");
  std::vector<std::uint32_t> out = open_host_operation(tile, kHostXreqSyncWord);
  // The request masks are sent after the program's first two words, which in the assembled target
  // programs are the register load and the transfer word, and before its first header send. The
  // caller has to store the two mask words at address.
  out.insert(out.end(), {program[0], program[1], two_word_send(address)});
  const auto rest = without_end_word(program, 2);
  out.insert(out.end(), rest.begin(), rest.end());
  close_host_operation(out);
  return out;
}

void debug_write(std::string& out, const HostTransferChunk& c) {
  support::DebugStruct(out, "HostTransferChunk")
      .field("header", c.header)
      .field("tile_address", c.tile_address)
      .field("host_address", c.host_address)
      .field("length", c.length)
      .finish();
}

void debug_write(std::string& out, const TileToHostProgram& p) {
  support::DebugStruct(out, "TileToHostProgram").field("program", p.program).field("data", p.data).finish();
}

}  // namespace ipu_exchange
