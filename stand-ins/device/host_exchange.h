#pragma once
// Host exchange on the simulated tile: the host programs that host runs and
// repeat calls execute, with their packets read as the hardware reads them.
// A host-to-tile request makes the host write the requested bytes of its
// pages into the tile's receive window; a tile-to-host packet carries its
// payload into the pages.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// One packet's bytes between the host and the tile, as the host carries it.
struct HostTransfer {
  std::span<std::uint8_t> host;      // the host bytes read (to the tile) or written (from the tile)
  bool to_tile = false;
  std::uint32_t tile_address = 0;    // to the tile: where the bytes land
  std::size_t stream_word = 0;       // from the tile: the payload's first word in the sent stream
};

// A tile's host phase as far as the tile alone decides it: its data words
// placed and its program run, with the words it sent and the transfers they
// ask of the host, in order, up to the first fault.
struct HostPhasePlan {
  std::vector<std::uint32_t> stream;
  std::vector<HostTransfer> transfers;
  bool complete = false;  // no fault: the phase goes on after the transfers
  std::uint32_t destination = 0;  // where the staged chunk is copied, and its words
  std::uint32_t copied = 0;
};

// Runs the current phase of the tile's host phase run (`tile.supervisor.host`)
// up to the host's part: an active phase places its data words, and the host
// program (or the idle program) runs. Touches nothing but the tile.
HostPhasePlan plan_host_phase(SimulatedTile& tile, std::uint32_t tile_number, std::span<const HostRegion> host);
// The host's part of the phase and the rest of it: the transfers are carried
// out, then a complete phase copies its staged chunk to its destination.
// False when a word, packet or address was wrong (nothing after the fault is
// carried out).
bool finish_host_phase(SimulatedTile& tile, const HostPhasePlan& plan);

// Whether no transfer writes host bytes that another tile's transfers read
// or write, so that the tiles' phases may be finished in any order.
bool host_transfers_apart(std::span<const HostPhasePlan> plans);

}  // namespace stand_ins::device
