#pragma once
// One tile's part in the host exchange: the phases it serves while weights
// are loaded, when inputs arrive and when outputs leave.
#include <cstdint>
#include <optional>
#include <vector>

namespace zaz_ozazoda::host {

struct HostPhase {
  // Tile address of the phase's host descriptor; absent for an idle phase.
  std::optional<std::uint32_t> descriptor;
  // Tile address of the exchange program the tile runs in the phase.
  std::uint32_t program = 0;
  bool active = false;  // the tile moves data or issues requests
  bool operator==(const HostPhase&) const = default;
};

struct HostProgram {
  std::vector<HostPhase> weight_phases;
  std::vector<HostPhase> input_phases;
  std::vector<HostPhase> output_phases;
  bool operator==(const HostProgram&) const = default;
};

}  // namespace zaz_ozazoda::host
