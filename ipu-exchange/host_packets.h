#pragma once
// Moving data between the host and a tile as exchange packets: splitting a
// transfer into chunks the packet header can express, the header words, and
// the small exchange programs a tile runs for a host operation.
//
// Addresses are byte addresses (tile memory, or the host buffer as the device
// sees it). Tiles are the numbers the packets carry, below 4096.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "ipu-exchange/error.h"

namespace ipu_exchange {

// Packet tile numbers are 12 bits.
inline constexpr std::uint32_t kMaxHostPacketTiles = 4096;

// Sync words that frame a host operation.
inline constexpr std::uint32_t kHostXreqSyncWord = 0x4180000F;
inline constexpr std::uint32_t kHostTargetSyncWord = 0x41800007;

// One packet of a host transfer.
struct HostTransferChunk {
  std::array<std::uint32_t, 2> header{};  // h0, h1
  std::uint32_t tile_address = 0;
  std::uint32_t host_address = 0;
  std::uint32_t length = 0;  // bytes

  bool operator==(const HostTransferChunk&) const = default;
};

// A tile's exchange program for a host operation and the data words it sends
// (packet headers or request masks), which the caller stores at the address
// it gave.
struct TileToHostProgram {
  std::vector<std::uint32_t> program;
  std::vector<std::uint32_t> data;

  bool operator==(const TileToHostProgram&) const = default;
};

// The chunks of a host-to-tile transfer into a tile whose 32-byte aligned
// receive window starts at `window`.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint32_t window,
                                                                               std::uint32_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t length);

// The chunks of a tile-to-host transfer.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint32_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t length);

// The receiving tile's program and the headers it sends (stored at `header_address`).
std::expected<TileToHostProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint32_t window, std::uint32_t tile, std::uint32_t tile_address, std::uint32_t host_address,
    std::uint32_t length, std::uint32_t header_address);

// The sending tile's program and its headers, ending with a notification
// packet written to `notify_address` on the tile.
std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint32_t window, std::uint32_t tile, std::uint32_t tile_address, std::uint32_t host_address,
    std::uint32_t length, std::uint32_t header_address, std::uint32_t notify_address);

// The exchange-request program naming the target tiles, and its two mask
// words (stored at `address`).
std::expected<TileToHostProgram, ExchangeError> assemble_host_xreq_program_for_targets(
    std::span<const std::uint32_t> targets, std::uint32_t address);

// Frames a program (ending with the end word) for the host's synchronisation.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint32_t tile,
                                                                             std::span<const std::uint32_t> program,
                                                                             std::uint32_t sync);
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint32_t tile, std::span<const std::uint32_t> program);
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint32_t tile, std::span<const std::uint32_t> program);

// Frames a target program with an exchange request (its masks at `address`) in front.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint32_t tile, std::span<const std::uint32_t> program, std::uint32_t address);

void debug_write(std::string& out, const HostTransferChunk& c);
void debug_write(std::string& out, const TileToHostProgram& p);

}  // namespace ipu_exchange
