#include "stand-ins/device/tile_execution.h"

#include <algorithm>

#include "stand-ins/device/supervisor.h"
#include "support/parallel.h"

namespace stand_ins::device {

TileExecution::TileExecution(std::recursive_mutex& mutex, CardTiles& tiles, const ExchangeFabric& fabric)
    : mutex_(mutex), tiles_(tiles), fabric_(fabric) {}

void TileExecution::start_supervisor(std::uint32_t t, std::uint32_t pc) {
  std::lock_guard lock(mutex_);
  device::start_supervisor(tiles_.at(t), pc);
  if (std::find(started_.begin(), started_.end(), t) == started_.end()) started_.push_back(t);
}

void TileExecution::set_loaded_run_budget(std::uint64_t words) {
  std::lock_guard lock(mutex_);
  loaded_run_budget_ = words;
}

TileExecution::RunReport TileExecution::start_loaded(std::span<const std::uint32_t> tiles) {
  host_credits_ = 0;
  host_started_ = false;
  for (std::uint32_t t : tiles) start_supervisor(t, kEntryTrampoline);
  return run(loaded_run_budget_);
}

TileExecution::RunReport TileExecution::run(std::uint64_t word_budget) {
  std::lock_guard lock(mutex_);
  using Wait = SupervisorState::Wait;
  RunReport report;
  std::uint64_t words = 0;
  // A slice at a time, so one endless program does not starve the rest.
  constexpr std::uint64_t kSlice = 1024;
  std::vector<SimulatedTile*> tiles;
  tiles.reserve(started_.size());
  for (std::uint32_t t : started_) tiles.push_back(&tiles_.at(t));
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
      SimulatedTile& simulated = tiles_.at(t);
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
      const std::uint32_t horizon = fabric_.exchange_phase(rows);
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
        SupervisorState& s = tiles_.at(t).supervisor;
        if (!s.started || tiles_.at(t).contexts[0].state != 1) continue;
        s.cycles = latest;
        s.wait = s.row_after_sync ? Wait::Row : Wait::None;
        s.row_after_sync = false;
      }
      continue;
    }
    if (live > 0 && at_host == live && host_credits_ > 0) {
      --host_credits_;
      for (std::uint32_t t : started_) {
        SupervisorState& s = tiles_.at(t).supervisor;
        if (s.started && tiles_.at(t).contexts[0].state == 1) s.cycles = latest;
      }
      pass_host_sync();
      continue;
    }
    break;
  }
  for (std::uint32_t t : started_) {
    const SimulatedTile& simulated = tiles_.at(t);
    if (!simulated.supervisor.started) ++report.halted;
    else if (simulated.contexts[0].state == 2) ++report.stopped;
    else ++report.waiting;
  }
  return report;
}

bool TileExecution::program_live() const {
  return std::any_of(started_.begin(), started_.end(), [&](std::uint32_t t) {
    const SimulatedTile* simulated = tiles_.find(t);
    return simulated != nullptr && simulated->supervisor.started;
  });
}

bool TileExecution::program_takes_host_marks() const {
  if (!program_live()) return false;
  return host_started_ || std::any_of(started_.begin(), started_.end(), [&](std::uint32_t t) {
    const SimulatedTile* simulated = tiles_.find(t);
    return simulated != nullptr && simulated->supervisor.started &&
           simulated->supervisor.wait == SupervisorState::Wait::Host;
  });
}

bool TileExecution::at_host_sync() const {
  if (!program_live()) return true;
  return std::all_of(started_.begin(), started_.end(), [&](std::uint32_t t) {
    const SimulatedTile* simulated = tiles_.find(t);
    if (simulated == nullptr || !simulated->supervisor.started) return true;
    return simulated->contexts[0].state == 1 && simulated->supervisor.wait == SupervisorState::Wait::Host;
  }) && host_credits_ == 0;
}

void TileExecution::pass_host_sync() {
  // The session's start acknowledgement releases the program to its first
  // host phase; after it every phase takes two: the first lets the tiles'
  // host programs run on the pages the host has filled, the second lets the
  // tiles go on once the host has read what they sent.
  if (!host_started_) {
    host_started_ = true;
    return;
  }
  std::vector<HostPhaseTile> exchanging;
  for (std::uint32_t t : started_) {
    SimulatedTile& simulated = tiles_.at(t);
    SupervisorState& s = simulated.supervisor;
    if (!s.started || simulated.contexts[0].state != 1) continue;
    if (!s.host.exchanged) {
      exchanging.push_back({t, &simulated});
    } else {
      s.host.exchanged = false;
      if (++s.host.done == s.host.phases) s.wait = SupervisorState::Wait::None;
    }
  }
  fabric_.host_phase(exchanging);
  for (const HostPhaseTile& t : exchanging) {
    if (t.failed) raise_exception(*t.tile, kExceptionExchange);
    else t.tile->supervisor.host.exchanged = true;
  }
}

TileExecution::Continued TileExecution::acknowledge() {
  ++host_credits_;
  return continue_program();
}

TileExecution::Continued TileExecution::continue_program() {
  const RunReport report = run(loaded_run_budget_);
  Continued continued{report.out_of_words, at_host_sync()};
  if (continued.at_host_sync && !program_live()) host_credits_ = 0;
  return continued;
}

}  // namespace stand_ins::device
