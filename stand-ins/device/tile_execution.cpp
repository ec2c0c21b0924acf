// Running loaded programs: every started supervisor runs until it blocks;
// the device then runs the exchange phase of the tiles waiting at rows, or
// releases a sync that every live supervisor has reached.
#include <algorithm>

#include <fmt/format.h>

#include "ipu-driver/requests.h"
#include "stand-ins/device/exchange_phase.h"
#include "stand-ins/device/host_exchange.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"
#include "support/parallel.h"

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
  host_credits_ = 0;
  host_started_ = false;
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
  // A slice at a time, so one endless program does not starve the rest.
  constexpr std::uint64_t kSlice = 1024;
  std::vector<SimulatedTile*> tiles;
  tiles.reserve(started_.size());
  for (std::uint32_t t : started_) tiles.push_back(&tile(t));
  std::vector<std::uint64_t> slice_words(tiles.size());
  for (;;) {
    bool ran = false;
    if (word_budget - words >= kSlice * tiles.size()) {
      // No tile's slice can meet the budget: between two synchronisations a
      // tile touches nothing but its own state, so the slices run side by
      // side and come out as they would one after another.
      std::vector<std::uint8_t> moved(tiles.size(), 0);
      support::parallel::for_each(tiles.size(), [&](std::size_t i) {
        SimulatedTile& simulated = *tiles[i];
        slice_words[i] = 0;
        if (resume_if_cleared(simulated)) moved[i] = 1;
        if (!supervisor_runnable(simulated)) return;
        slice_words[i] = run_supervisor(simulated, kSlice);
        moved[i] = 1;
      });
      for (std::size_t i = 0; i < tiles.size(); ++i) {
        words += slice_words[i];
        ran = ran || moved[i] != 0;
      }
    } else {
      for (SimulatedTile* simulated : tiles) {
        if (resume_if_cleared(*simulated)) ran = true;
        if (!supervisor_runnable(*simulated) || words >= word_budget) continue;
        words += run_supervisor(*simulated, static_cast<std::size_t>(std::min(kSlice, word_budget - words)));
        ran = true;
      }
    }
    if (words >= word_budget) {
      report.out_of_words = true;
      break;
    }
    if (ran) continue;

    std::vector<PhaseTile> rows;
    std::size_t at_sync = 0, at_host = 0, live = 0;
    std::uint64_t latest = 0;
    for (std::uint32_t t : started_) {
      SimulatedTile& simulated = tile(t);
      if (!simulated.supervisor.started) continue;
      // A supervisor stopped by an exception has not reached the sync the
      // others wait at: nothing is released until it is resumed and gets there.
      ++live;
      if (simulated.contexts[0].state != 1) continue;
      latest = std::max(latest, simulated.supervisor.cycles);
      if (simulated.supervisor.wait == Wait::Row) {
        rows.push_back({static_cast<std::uint16_t>(t), &simulated, simulated.supervisor.row});
      } else if (simulated.supervisor.wait == Wait::Sync) {
        ++at_sync;
      } else if (simulated.supervisor.wait == Wait::Host) {
        ++at_host;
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
    if (live > 0 && at_host == live && host_credits_ > 0) {
      --host_credits_;
      for (std::uint32_t t : started_) {
        SupervisorState& s = tile(t).supervisor;
        if (s.started && tile(t).contexts[0].state == 1) s.cycles = latest;
      }
      pass_host_sync();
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

bool SimulatedD600::program_live() const {
  return std::any_of(started_.begin(), started_.end(), [&](std::uint32_t t) {
    const SimulatedTile* simulated = find_tile(t);
    return simulated != nullptr && simulated->supervisor.started;
  });
}

bool SimulatedD600::program_takes_host_marks() const {
  if (!program_live()) return false;
  return host_started_ || std::any_of(started_.begin(), started_.end(), [&](std::uint32_t t) {
    const SimulatedTile* simulated = find_tile(t);
    return simulated != nullptr && simulated->supervisor.started &&
           simulated->supervisor.wait == SupervisorState::Wait::Host;
  });
}

bool SimulatedD600::at_host_sync() const {
  if (!program_live()) return true;
  return std::all_of(started_.begin(), started_.end(), [&](std::uint32_t t) {
    const SimulatedTile* simulated = find_tile(t);
    if (simulated == nullptr || !simulated->supervisor.started) return true;
    return simulated->contexts[0].state == 1 && simulated->supervisor.wait == SupervisorState::Wait::Host;
  }) && host_credits_ == 0;
}

void SimulatedD600::pass_host_sync() {
  // The session's start acknowledgement releases the program to its first
  // host phase; after it every phase takes two: the first lets the tiles'
  // host programs run on the pages the host has filled, the second lets the
  // tiles go on once the host has read what they sent.
  if (!host_started_) {
    host_started_ = true;
    return;
  }
  std::vector<HostRegion> host;
  std::uint64_t address = 0;
  for (auto& [id, buffer] : buffers_) {
    // The attached buffers lie back to back in id order.
    host.push_back({address, {buffer.start, buffer.length}});
    address += buffer.length;
  }
  for (std::uint32_t t : started_) {
    SimulatedTile& simulated = tile(t);
    SupervisorState& s = simulated.supervisor;
    if (!s.started || simulated.contexts[0].state != 1) continue;
    if (!s.host.exchanged) {
      if (!run_host_phase(simulated, t, host)) {
        raise_exception(simulated, kExceptionExchange);
        continue;
      }
      s.host.exchanged = true;
    } else {
      s.host.exchanged = false;
      if (++s.host.done == s.host.phases) s.wait = SupervisorState::Wait::None;
    }
  }
}

void SimulatedD600::acknowledge_program() {
  ++host_credits_;
  continue_program();
}

void SimulatedD600::continue_program() {
  const RunReport report = run(loaded_run_budget_);
  if (report.out_of_words) {
    protocol_error(fmt::format("tile programs still running after {} supervisor words", loaded_run_budget_));
  }
  // A program stopped by an exception or stalled elsewhere leaves the mark
  // standing: the host's wait for the device fails rather than reading pages
  // the device never wrote.
  if (at_host_sync()) {
    config_[ipu_driver::kMarkHost / 4] = 0;
    if (!program_live()) host_credits_ = 0;
  }
}

}  // namespace stand_ins::device
