#pragma once
// What every tile sends and receives in one exchange, and what that costs.
#include <cstdint>
#include <string>
#include <vector>

namespace zaz_ozazoda::estimate::traffic {

// One tile's load on one side of an exchange. Counters saturate.
struct ExchangeEndpointLoad {
  std::uint64_t bytes = 0;      // payload sent (or received)
  std::uint64_t fragments = 0;  // separate pieces
  std::uint64_t controls = 0;   // exchange control cycles spent on them

  bool operator==(const ExchangeEndpointLoad&) const = default;
};

// Per-tile loads, indexed by logical tile. The arrays only reach the highest
// tile that received a nonzero update; missing entries are zero loads.
struct ExchangeEndpointTraffic {
  std::vector<ExchangeEndpointLoad> outgoing;
  std::vector<ExchangeEndpointLoad> incoming;

  // Each piece sent costs the sender 2 control cycles.
  void add_outgoing(std::uint16_t tile, std::uint64_t bytes, std::uint64_t fragments);
  // Each piece received costs 2 control cycles plus whatever else the
  // receiver spends setting up (`extra_controls`, e.g. address changes).
  void add_receive(std::uint16_t tile, std::uint64_t bytes, std::uint64_t fragments, std::uint64_t extra_controls);

  bool operator==(const ExchangeEndpointTraffic&) const = default;
};

void debug_write(std::string& out, const ExchangeEndpointLoad& v);
void debug_write(std::string& out, const ExchangeEndpointTraffic& v);

}  // namespace zaz_ozazoda::estimate::traffic

namespace zaz_ozazoda::estimate::cycles {

// The busiest endpoint's payload at four bytes a cycle, or the busiest tile's
// control cycles (sending plus receiving) when those dominate, plus the
// synchronisation of every phase. Nothing moved costs nothing.
std::uint64_t exchange_endpoint_cycles(const traffic::ExchangeEndpointTraffic& traffic, std::uint64_t phases);

}  // namespace zaz_ozazoda::estimate::cycles
