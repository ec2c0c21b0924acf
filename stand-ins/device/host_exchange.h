#pragma once
// Host exchange on the simulated tile: the host programs that host runs and
// repeat calls execute, with their packets read as the hardware reads them.
// A host-to-tile request makes the host write the requested bytes of its
// pages into the tile's receive window; a tile-to-host packet carries its
// payload into the pages.
#include <cstdint>
#include <optional>
#include <span>

#include "stand-ins/device/tile.h"

namespace stand_ins::device {

// The tile's host exchange area: the receive window of host-to-tile packets,
// where a phase's data words are placed before its program runs.
inline constexpr std::uint32_t kHostWindow = 0x50000;
// Where the data words go when the tile issues no exchange requests (the
// packet headers, after the two request mask words' place).
inline constexpr std::uint32_t kHostHeaders = 0x50008;

struct HostPacket {
  enum class Direction : std::uint8_t { ToTile, FromTile };
  Direction direction = Direction::ToTile;
  // The packet's tile field: for host-to-tile packets its low 11 bits (bit
  // 11 shares a place with the last-packet bits), for tile-to-host all 12.
  std::uint32_t tile = 0;
  std::uint32_t window_offset = 0;  // host to tile: offset from the receive window
  std::uint32_t host_address = 0;
  std::uint32_t length = 0;         // bytes; 0 for a notification
  bool last = false;                // host to tile: the transfer's last packet
  bool operator==(const HostPacket&) const = default;
};

// The packet that header words h0 and h1 describe; nothing when they are not
// a packet header.
std::optional<HostPacket> decode_host_packet(std::uint32_t h0, std::uint32_t h1);

// One attached host buffer where the device sees it.
struct HostRegion {
  std::uint64_t address = 0;
  std::span<std::uint8_t> bytes;
};

// Runs the current phase of the tile's host phase run (`tile.supervisor.host`):
// an active phase places its data words, executes the host program and copies
// its staged chunk to its destination; an idle phase executes the idle
// program. False when a word, packet or address is wrong (nothing after the
// fault is carried out).
bool run_host_phase(SimulatedTile& tile, std::uint32_t tile_number, std::span<const HostRegion> host);

}  // namespace stand_ins::device
