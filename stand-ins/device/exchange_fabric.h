#pragma once
// The simulated card's exchange fabric: it carries what the tiles send to
// one another in an exchange phase, and what they exchange with the host's
// attached buffers in a host exchange phase.
#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "stand-ins/device/exchange_phase.h"
#include "stand-ins/device/host_exchange.h"
#include "stand-ins/device/tile.h"

namespace stand_ins::device {

// A host buffer attached to the card, written and read in place.
struct AttachedBuffer {
  std::uint32_t id = 0;
  std::uint8_t* start = nullptr;
  std::uint32_t length = 0;
};

// The attached buffers by id; they lie back to back in the card's host
// address space in id order.
using HostBuffers = std::map<std::uint32_t, AttachedBuffer>;

// A tile taking part in a host exchange phase.
struct HostPhaseTile {
  std::uint32_t number = 0;  // physical tile number
  SimulatedTile* tile = nullptr;
  bool failed = false;       // set by the phase: a word, packet or address of the tile's program was wrong
};

class ExchangeFabric {
 public:
  explicit ExchangeFabric(const HostBuffers& host);

  // Runs the rows of one exchange phase together; returns the phase horizon.
  std::uint32_t exchange_phase(std::span<const PhaseTile> rows) const;
  // Runs the current phase of every tile's host phase run (see
  // plan_host_phase) against the attached buffers, marking the tiles whose
  // program faulted.
  void host_phase(std::span<HostPhaseTile> tiles) const;

 private:
  std::vector<HostRegion> host_regions() const;

  const HostBuffers& host_;
};

}  // namespace stand_ins::device
