// Running loaded programs: every started supervisor runs until it blocks;
// the device then runs the exchange phase of the tiles waiting at rows, or
// releases a sync that every live supervisor has reached.
#include <algorithm>

#include <fmt/format.h>

#include "stand-ins/device/exchange_phase.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"

namespace stand_ins::device {

void SimulatedD600::start_supervisor(std::uint32_t t, std::uint32_t pc) {
  std::lock_guard lock(mutex_);
  device::start_supervisor(tile(t), pc);
  if (std::find(started_.begin(), started_.end(), t) == started_.end()) started_.push_back(t);
}

std::uint64_t SimulatedD600::tile_cycles(std::uint32_t t) const {
  std::lock_guard lock(mutex_);
  const SimulatedTile* simulated = find_tile(t);
  return simulated != nullptr ? simulated->supervisor.cycles : 0;
}

void SimulatedD600::set_loaded_run_budget(std::uint64_t words) {
  std::lock_guard lock(mutex_);
  loaded_run_budget_ = words;
}

void SimulatedD600::start_loaded_program() {
  // The secondary loader hands every tile it loaded to the image's entry
  // trampoline once the application's initial synchronisation arrives.
  for (std::uint32_t t : loaded_) start_supervisor(t, kEntryTrampoline);
  const RunReport report = run(loaded_run_budget_);
  if (report.out_of_words) {
    protocol_error(fmt::format("tile programs still running after {} supervisor words", loaded_run_budget_));
  }
}

SimulatedD600::RunReport SimulatedD600::run(std::uint64_t word_budget) {
  std::lock_guard lock(mutex_);
  using Wait = SupervisorState::Wait;
  RunReport report;
  std::uint64_t words = 0;
  for (;;) {
    bool ran = false;
    for (std::uint32_t t : started_) {
      SimulatedTile& simulated = tile(t);
      if (resume_if_cleared(simulated)) ran = true;
      if (!supervisor_runnable(simulated) || words >= word_budget) continue;
      // A slice at a time, so one endless program does not starve the rest.
      constexpr std::uint64_t kSlice = 1024;
      words += run_supervisor(simulated, static_cast<std::size_t>(std::min(kSlice, word_budget - words)));
      ran = true;
    }
    if (words >= word_budget) {
      report.out_of_words = true;
      break;
    }
    if (ran) continue;

    std::vector<PhaseTile> rows;
    std::size_t at_sync = 0, live = 0;
    std::uint64_t latest = 0;
    for (std::uint32_t t : started_) {
      SimulatedTile& simulated = tile(t);
      if (!simulated.supervisor.started || simulated.contexts[0].state != 1) continue;
      ++live;
      latest = std::max(latest, simulated.supervisor.cycles);
      if (simulated.supervisor.wait == Wait::Row) {
        rows.push_back({static_cast<std::uint16_t>(t), &simulated, simulated.supervisor.row});
      } else if (simulated.supervisor.wait == Wait::Sync) {
        ++at_sync;
      }
    }
    if (!rows.empty()) {
      const std::uint32_t horizon = run_exchange_phase(rows);
      ++phases_;
      ++report.phases;
      for (const PhaseTile& pt : rows) {
        pt.tile->supervisor.cycles = latest + horizon;
        if (pt.tile->supervisor.wait == Wait::Row) pt.tile->supervisor.wait = Wait::None;
      }
      continue;
    }
    if (live > 0 && at_sync == live) {
      // The phase-entry sync: every supervisor leaves it on the same cycle.
      for (std::uint32_t t : started_) {
        SupervisorState& s = tile(t).supervisor;
        if (!s.started || tile(t).contexts[0].state != 1) continue;
        s.cycles = latest;
        s.wait = s.row_after_sync ? Wait::Row : Wait::None;
        s.row_after_sync = false;
      }
      continue;
    }
    break;
  }
  for (std::uint32_t t : started_) {
    const SimulatedTile& simulated = tile(t);
    if (!simulated.supervisor.started) ++report.halted;
    else if (simulated.contexts[0].state == 2) ++report.stopped;
    else ++report.waiting;
  }
  return report;
}

}  // namespace stand_ins::device
