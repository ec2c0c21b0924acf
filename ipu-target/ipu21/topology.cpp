/*
 * Keeps a logical-to-physical tile mapping together with a precomputed table of pair partners. A
 * caller's mapping is validated first, while the D600 one is generated; both then enter the
 * private constructor, which relies on a nonempty mapping without repeats. Lookups answer from the
 * two vectors, and the early-receiver query feeds the physical numbers into the fabric timing.
 */
#include "ipu-target/ipu21/topology.h"

#include <algorithm>
#include <bitset>
#include <memory>

#include <fmt/format.h>

#include "ipu-target/ipu21/fabric.h"
#include "support/debug.h"
#include "support/error.h"

namespace ipu_target::ipu21::fabric {

std::string TopologyError::message() const {
  if (const auto* e = get<Tile>()) return fmt::format("logical tile {} is out of range", e->tile);
  return "tile mapping must be nonempty and injective";
}

void debug_write(std::string& out, const TopologyError& e) {
  if (const auto* t = e.get<TopologyError::Tile>()) support::DebugTuple(out, "Tile").field(t->tile).finish();
  else out += "InvalidMapping";
}

Topology::Topology(std::vector<std::uint16_t> physical) : physical_(std::move(physical)) {
  // An empty mapping would dereference the end iterator here. The reverse table reaches just to
  // the highest physical number in use.
  const std::size_t span = std::size_t{*std::ranges::max_element(physical_)} + 1;
  std::vector<std::int32_t> logical(span, -1);
  for (std::size_t tile = 0; tile < physical_.size(); ++tile) logical[physical_[tile]] = static_cast<std::int32_t>(tile);
  partners_.reserve(physical_.size());
  for (const std::uint16_t p : physical_) {
    // The partner can lie past the table: for the mapping {9} the span is 10 and the partner 11,
    // which is stored as -1.
    const std::size_t partner = p ^ 2u;
    partners_.push_back(partner < span ? logical[partner] : -1);
  }
}

std::expected<Topology, TopologyError> Topology::make(std::vector<std::uint16_t> mapping) {
  if (mapping.empty()) return std::unexpected(TopologyError::invalid_mapping());
  // One bit per possible 16-bit tile number, kept on the heap because the set takes 8 KiB.
  auto seen = std::make_unique<std::bitset<65536>>();
  for (std::uint16_t physical : mapping) {
    if (seen->test(physical)) return std::unexpected(TopologyError::invalid_mapping());
    seen->set(physical);
  }
  return Topology(std::move(mapping));
}

std::uint16_t d600_physical(std::uint16_t tile) {
  KORVEL_INVARIANT(tile < Topology::kD600Tiles, "D600 logical tile {} out of range", tile);
  const unsigned pair = tile / 2u;
  const unsigned band = pair / 23u;  // 0..31; odd bands walk the columns backwards
  const unsigned step = pair % 23u;
  const unsigned column = band % 2u == 0 ? step : 22u - step;
  // Tile 46 is pair 23, so band 1, step 0 and column 22, which gives 64 * 22 + 1 = 1409. The
  // band's low bit becomes the side, its upper bits the row.
  return static_cast<std::uint16_t>(64u * column + 4u * (band / 2u) + 2u * (tile % 2u) + band % 2u);
}

Topology Topology::d600() {
  std::vector<std::uint16_t> mapping(kD600Tiles);
  for (std::uint16_t tile = 0; tile < kD600Tiles; ++tile) mapping[tile] = d600_physical(tile);
  return Topology(std::move(mapping));
}

std::expected<std::uint16_t, TopologyError> Topology::physical(std::uint16_t tile) const {
  if (tile >= physical_.size()) return std::unexpected(TopologyError::out_of_range(tile));
  return physical_[tile];
}

std::expected<std::uint16_t, TopologyError> Topology::paired_logical(std::uint16_t tile) const {
  if (tile >= partners_.size() || partners_[tile] < 0) return std::unexpected(TopologyError::out_of_range(tile));
  // A mapping names at most 65536 distinct tiles, so every logical index fits.
  return static_cast<std::uint16_t>(partners_[tile]);
}

std::expected<bool, TopologyError> Topology::paired_receiver_is_early(std::uint16_t receiver,
                                                                      std::uint16_t sender) const {
  auto r = physical(receiver);
  if (!r) return std::unexpected(r.error());
  auto s = physical(sender);
  if (!s) return std::unexpected(s.error());
  // The partner's number comes from the pair bit, so the partner need not be in the mapping. A tie
  // gives false.
  return time_to_mux(*s, *r) < time_to_mux(*s, static_cast<std::uint16_t>(*r ^ 2u));
}

}  // namespace ipu_target::ipu21::fabric
