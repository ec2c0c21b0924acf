#include "stand-ins/device/exchange_fabric.h"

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
  const std::vector<HostRegion> host = host_regions();
  for (HostPhaseTile& t : tiles) t.failed = !run_host_phase(*t.tile, t.number, host);
}

}  // namespace stand_ins::device
