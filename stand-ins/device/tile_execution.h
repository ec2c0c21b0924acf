#pragma once
// Running the tiles' programs on the simulated card: every started
// supervisor runs until it blocks; the card then runs the exchange phase of
// the tiles waiting at rows, releases a sync that every live supervisor has
// reached, or passes a host sync once the host has acknowledged it.
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "stand-ins/device/card_tiles.h"
#include "stand-ins/device/exchange_fabric.h"

namespace stand_ins::device {

class TileExecution {
 public:
  TileExecution(std::recursive_mutex& mutex, CardTiles& tiles, const ExchangeFabric& fabric);

  // Words the loaded program may run when the loader's final mark starts it
  // (every loaded tile's supervisor at the entry trampoline); a program still
  // running after them is reported among the protocol errors.
  static constexpr std::uint64_t kLoadedRunBudget = std::uint64_t{1} << 26;
  static constexpr std::uint32_t kEntryTrampoline = 0x4C010;

  // Starts the tile's supervisor at `pc` (the runtime's entry after loading).
  void start_supervisor(std::uint32_t tile, std::uint32_t pc);
  struct RunReport {
    std::size_t halted = 0;   // supervisors that completed
    std::size_t stopped = 0;  // supervisors stopped by an exception
    std::size_t waiting = 0;  // supervisors left at a sync or row (a stall) or still running
    std::uint64_t phases = 0; // exchange phases run
    bool out_of_words = false; // the word budget ended the run
    bool operator==(const RunReport&) const = default;
  };
  // Runs every started supervisor until none can go on: an exchange phase
  // runs once no supervisor can take a word and some wait at rows, and a
  // sync releases once every live supervisor waits at one. `word_budget`
  // bounds the supervisor words of the run (a program that never ends).
  RunReport run(std::uint64_t word_budget = std::uint64_t{1} << 32);
  void set_loaded_run_budget(std::uint64_t words);

  // ---- for the card, which holds the lock already ----
  // Starts the supervisors of the loaded tiles at the entry trampoline and
  // runs them within the loaded run budget.
  RunReport start_loaded(std::span<const std::uint32_t> tiles);
  std::uint64_t loaded_run_budget() const { return loaded_run_budget_; }
  // A started supervisor has not halted.
  bool program_live() const;
  // The host's acknowledgements go to the program: it is live and has
  // reached a host phase (a program without host exchange leaves them to
  // the hook).
  bool program_takes_host_marks() const;
  struct Continued {
    bool out_of_words = false;  // the loaded run budget ended the run
    bool at_host_sync = false;  // every live supervisor waits at a host sync, or none is live
  };
  // Runs the program as far as it goes.
  Continued continue_program();
  // An acknowledgement of a running program: the program runs to its next host sync.
  Continued acknowledge();

 private:
  // Every live supervisor waits at a host phase for an acknowledgement, or none is live.
  bool at_host_sync() const;
  // Passes the host sync every live supervisor waits at.
  void pass_host_sync();

  std::recursive_mutex& mutex_;
  CardTiles& tiles_;
  const ExchangeFabric& fabric_;
  std::vector<std::uint32_t> started_;  // tiles whose supervisors were started
  std::uint64_t loaded_run_budget_ = kLoadedRunBudget;
  // Host acknowledgements not yet consumed by a host sync, and whether the
  // session's start acknowledgement has arrived (the first host phase waits for it).
  std::uint64_t host_credits_ = 0;
  bool host_started_ = false;
};

}  // namespace stand_ins::device
