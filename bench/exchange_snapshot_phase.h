/*
 * Turns one phase of a captured snapshot into transfers a benchmark can schedule, and condenses a
 * finished schedule into one number for comparing runs. Loading parses the snapshot, picks a
 * phase, converts its transfers and then splits self-receive conflicts, so the result may hold a
 * different number of transfers than the capture. A failed parse, choice or conversion ends the
 * process, so callers have no error to handle.
 */
#pragma once
// A phase of a captured schedule snapshot, as the benchmarks that schedule
// one phase of a real compile load it, and a fingerprint of a schedule.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/hash.h"
#include "zaz-ozazoda/exchange/packet.h"
#include "zaz-ozazoda/exchange/replay.h"
#include "zaz-ozazoda/exchange/schedule.h"
#include "zaz-ozazoda/exchange/snapshot.h"

namespace exchange_bench {

namespace exchange = zaz_ozazoda::exchange;
using exchange::ExchangeActivity;
using exchange::ExchangeScheduleProblem;
using exchange::MaterializedSchedule;
using exchange::PendingTransfer;

// The append order, every placement and every tile's activities: equal
// fingerprints mean the same selections at the same offsets.
inline std::size_t fingerprint(const MaterializedSchedule& s) {
  std::size_t seed = support::hash_fields(s.horizon, s.order.size());
  for (const std::size_t i : s.order) support::hash_combine(seed, i);
  for (const auto& p : s.placements) {
    // A missing predecessor is hashed as the largest size_t, which keeps it distinct from
    // predecessor 0.
    if (p) support::hash_combine(seed, support::hash_fields(p->predecessor.value_or(~std::size_t{0}), p->start,
                                                            p->finish, p->blocking_tile));
  }
  for (const auto& list : s.activities) {
    for (const ExchangeActivity& a : list) {
      support::hash_combine(seed, support::hash_fields(a.transfer, a.start, a.payload_end, a.end, a.address));
    }
  }
  return seed;
}

struct SnapshotPhase {
  std::uint32_t phase = 0;
  std::uint16_t tile_count = 0;
  std::vector<PendingTransfer> transfers;
};

inline SnapshotPhase load_snapshot_phase(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto snapshot = exchange::read_snapshot(text.str());
  if (!snapshot) {
    std::fprintf(stderr, "snapshot: %s\n", snapshot.error().c_str());
    std::exit(1);
  }
  // Points into the snapshot's own phase list, so the snapshot must stay alive and unchanged until
  // the conversion is done.
  const ExchangeScheduleProblem* chosen = nullptr;
  const char* wanted = std::getenv("KORVEL_BENCH_PHASE");
  for (const auto& phase : snapshot->phases) {
    // A requested phase is matched by its number, not its position in the list. Without a request
    // the strict comparison keeps the first of equally large phases: sizes 10, 30, 30 choose the
    // second.
    if (wanted ? phase.phase == std::strtoul(wanted, nullptr, 10)
               : (!chosen || phase.transfers.size() > chosen->transfers.size())) {
      chosen = &phase;
    }
  }
  if (!chosen) {
    std::fprintf(stderr, "snapshot: no such phase\n");
    std::exit(1);
  }
  const std::uint16_t tiles = snapshot->tile_count;
  auto topology = exchange::replay::replay_topology(tiles);
  auto converted = exchange::pending_from_problem(tiles, *chosen, ipu_target::Topology::d600());
  if (!topology || !converted) std::exit(1);
  auto split = exchange::packet::split_self_receive_conflicts(*topology, std::move(*converted));
  if (!split) std::exit(1);
  // Goes to stderr, apart from the benchmark results on stdout.
  std::fprintf(stderr, "phase %u: %zu transfers on %u tiles\n", chosen->phase, split->size(), tiles);
  return {chosen->phase, tiles, std::move(*split)};
}

}  // namespace exchange_bench
