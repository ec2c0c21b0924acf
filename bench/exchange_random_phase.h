#pragma once
// The random exchange phases over all 1,472 tiles that the scheduling
// benchmarks share, built once per size.
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "zaz-ozazoda/exchange/transfer.h"

namespace exchange_bench {

// Random point-to-point and small multicast transfers of 8 to 64 words, each
// reading and writing its own bytes, so the phase has no memory dependencies.
inline std::vector<zaz_ozazoda::exchange::PendingTransfer> random_phase(std::size_t count) {
  constexpr std::uint16_t kTiles = 1472;
  std::mt19937 rng(7);
  std::vector<std::uint32_t> next_free(kTiles, 0x60000);
  std::vector<zaz_ozazoda::exchange::PendingTransfer> transfers;
  transfers.reserve(count);
  while (transfers.size() < count) {
    zaz_ozazoda::exchange::PendingTransfer t;
    t.source = static_cast<std::uint16_t>(rng() % kTiles);
    t.words = 8 + rng() % 57;
    const std::size_t fanout = rng() % 4 == 0 ? 2 : 1;
    while (t.destinations.size() < fanout) {
      const auto tile = static_cast<std::uint16_t>(rng() % kTiles);
      if (tile == t.source) continue;
      bool seen = false;
      for (const auto& d : t.destinations) seen = seen || d.tile == tile;
      if (seen) continue;
      t.destinations.push_back({tile, next_free[tile]});
      next_free[tile] += 4 * t.words;
    }
    t.source_addresses = {next_free[t.source]};
    next_free[t.source] += 4 * t.words;
    t.refresh_source_elements();
    transfers.push_back(std::move(t));
  }
  return transfers;
}

inline const std::vector<zaz_ozazoda::exchange::PendingTransfer>& cached_random_phase(std::size_t count) {
  static std::map<std::size_t, std::vector<zaz_ozazoda::exchange::PendingTransfer>> cache;
  auto it = cache.find(count);
  if (it == cache.end()) it = cache.emplace(count, random_phase(count)).first;
  return it->second;
}

}  // namespace exchange_bench
