#include "stand-ins/device/exchange_fabric.h"

#include "support/parallel.h"

namespace stand_ins::device {

ExchangeFabric::ExchangeFabric(const HostBuffers& host) : host_(host) {}

std::uint32_t ExchangeFabric::exchange_phase(std::span<const PhaseTile> rows) const { return run_exchange_phase(rows); }

std::vector<HostRegion> ExchangeFabric::host_regions() const {
  std::vector<HostRegion> host;
  std::uint64_t address = 0;
  for (const auto& [id, buffer] : host_) {
    host.push_back({address, {buffer.start, buffer.length}});
    address += buffer.length;
  }
  return host;
}

void ExchangeFabric::host_phase(std::span<HostPhaseTile> tiles) const {
  // Every tile's program runs on the pool, touching nothing but its tile;
  // the host's part follows on the pool too when no tile writes host bytes
  // another tile reads or writes, and else tile by tile in order, so that the
  // phase comes out the same on any number of threads.
  const std::vector<HostRegion> host = host_regions();
  std::vector<HostPhasePlan> plans(tiles.size());
  support::parallel::for_each(tiles.size(), [&](std::size_t i) {
    plans[i] = plan_host_phase(*tiles[i].tile, tiles[i].number, host);
  });
  const auto finish = [&](std::size_t i) { tiles[i].failed = !finish_host_phase(*tiles[i].tile, plans[i]); };
  if (host_transfers_apart(plans)) {
    support::parallel::for_each(tiles.size(), finish);
  } else {
    for (std::size_t i = 0; i < tiles.size(); ++i) finish(i);
  }
}

}  // namespace stand_ins::device
