#pragma once
// The simulated D600 card. It implements the driver's backend seam with a
// configuration space, the kernel driver's control requests, host buffers
// read and written in place, a virtual clock, a log of every access and
// injected failures, so that the driver and everything above it run on a
// machine without a card.
#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-driver/backend.h"
#include "stand-ins/device/tile.h"

namespace stand_ins::device {

// One access the device saw, in order.
struct AccessRecord {
  enum class Kind : std::uint8_t { Read, Write, Control, Sleep };
  Kind kind = Kind::Read;
  std::uint32_t target = 0;    // register offset or control request
  std::uint64_t value = 0;     // value read or written, request argument, or sleep in nanoseconds
  int result = 0;              // error number a control request returned
  bool operator==(const AccessRecord&) const = default;
};

struct AttachedBuffer {
  std::uint32_t id = 0;
  std::uint8_t* start = nullptr;
  std::uint32_t length = 0;
};

class SimulatedD600 : public std::enable_shared_from_this<SimulatedD600> {
 public:
  // Runs when the host acknowledges a phase (writes a nonzero mark to
  // 0x3030) while no loaded program is running, numbered from 0 over the
  // device's life; it may read and write attached host buffers. Returning
  // false leaves the mark standing (the device stalls); true clears it, the
  // device reaching its next sync point. While a program runs, the
  // acknowledgement passes its host sync instead, and the mark clears once
  // the program waits at its next one or has completed.
  using HostPhaseHook = std::function<bool(SimulatedD600& device, std::uint64_t acknowledgement)>;

  // Virtual time each register access and control request costs.
  static constexpr std::chrono::nanoseconds kAccessTick{1000};

  static std::shared_ptr<SimulatedD600> create();

  // A backend over this device; the device lives while any backend does.
  std::unique_ptr<ipu_driver::DeviceBackend> backend();

  // ---- the seam, as the backend calls it ----
  std::uint32_t read32(std::uint32_t offset);
  void write32(std::uint32_t offset, std::uint32_t value);
  int control(std::uint32_t request, std::uint64_t argument);
  std::chrono::nanoseconds now();
  void sleep_for(std::chrono::nanoseconds duration);

  // ---- inspection, outside the log and the clock ----
  std::vector<AccessRecord> log() const;
  void clear_log();
  // Records are kept unless turned off (long runs).
  void set_logging(bool on);
  // A register's value, and setting it as the device would (a debug-block
  // register goes through its tile, like a write of the driver).
  std::uint32_t peek(std::uint32_t offset) const;
  void poke(std::uint32_t offset, std::uint32_t value);
  bool ipu_attached() const;
  bool monitoring() const;
  std::vector<AttachedBuffer> attached_buffers() const;
  // Copies between an attached buffer and the caller, in place; false when
  // the id is not attached or the range leaves the buffer.
  bool read_host(std::uint32_t id, std::uint64_t offset, std::span<std::uint8_t> out) const;
  bool write_host(std::uint32_t id, std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // ---- tiles (physical tile numbers 0..5119) ----
  // The run state, program counter, status word and M registers of a context,
  // as the context's own work sets them.
  void set_context_state(std::uint32_t tile, std::uint32_t context, std::uint32_t state);
  std::uint32_t context_state(std::uint32_t tile, std::uint32_t context) const;
  void set_program_counter(std::uint32_t tile, std::uint32_t context, std::uint32_t pc);
  void set_context_status(std::uint32_t tile, std::uint32_t context, std::uint32_t status);
  std::uint32_t context_status(std::uint32_t tile, std::uint32_t context) const;
  void set_m_register(std::uint32_t tile, std::uint32_t context, std::uint32_t index, std::uint32_t value);
  std::uint32_t m_register(std::uint32_t tile, std::uint32_t context, std::uint32_t index) const;
  void set_exchange_state(std::uint32_t tile, std::uint32_t first, std::uint32_t second);
  void set_receive_error(std::uint32_t tile, std::uint32_t code);
  void write_tile_memory(std::uint32_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes);
  void read_tile_memory(std::uint32_t tile, std::uint32_t address, std::span<std::uint8_t> out) const;
  std::uint32_t tile_word(std::uint32_t tile, std::uint32_t address) const;
  // Tile memory pages allocated on all tiles together.
  std::size_t allocated_pages() const;
  // The kernel arithmetic of all tiles together (see SimulatedTile::kernel_flops).
  std::uint64_t kernel_flops() const;

  // ---- execution ----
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
  // The tile's cycle counter.
  std::uint64_t tile_cycles(std::uint32_t tile) const;
  // What kernels read of tile memory nobody loaded or wrote, by tile (only
  // the tiles where it happened). Each such kernel run also logs a debug
  // event "kernel read unwritten tile memory" (target stand_ins::device).
  std::map<std::uint32_t, UnwrittenReads> unwritten_reads() const;
  // Words the loaded program may run when the loader's final mark starts it
  // (every loaded tile's supervisor at the entry trampoline); a program still
  // running after them is reported among the protocol errors.
  void set_loaded_run_budget(std::uint64_t words);
  static constexpr std::uint64_t kLoadedRunBudget = std::uint64_t{1} << 26;
  static constexpr std::uint32_t kEntryTrampoline = 0x4C010;

  // ---- loading ----
  // What the loading protocol did wrong as the device served it (empty when
  // every step matched the protocol).
  std::vector<std::string> protocol_errors() const;
  // The bootloader image the autoloader received and the tiles it wrote.
  std::vector<std::uint8_t> bootloader_image() const;
  std::uint32_t autoloader_tiles() const;
  std::size_t loaded_batches() const;
  // The mark of the application's initial synchronisation, once received.
  std::optional<std::uint32_t> final_mark() const;

  // ---- host exchange ----
  void set_host_phase_hook(HostPhaseHook hook);
  std::uint64_t host_acknowledgements() const;
  // As if an application had been loaded and had synchronised: loader marks
  // are acknowledged from now on.
  void mark_application_running();

  // ---- failure injection ----
  // The next `times` sends of `request` fail with `error_number` (0 times: every send).
  void fail_request(std::uint32_t request, int error_number, unsigned times = 1);
  // Word 0 of the next ICU reset responses.
  void set_icu_response(std::uint32_t word0);
  // The register keeps `value` whatever is written to it.
  void pin_register(std::uint32_t offset, std::uint32_t value);
  // The tile's TDI busy bit stays set while `on`.
  void hold_tdi_busy(std::uint32_t tile, bool on);
  // The next execution of `instruction` on the tile ends with `status`.
  void fail_tdi_instruction(std::uint32_t tile, std::uint32_t instruction, std::uint32_t status);
  // The autoloader's busy bit stays set while `on`.
  void hold_autoloader_busy(bool on);
  // Marks written to 0x302C are not acknowledged while `on`.
  void ignore_loader_marks(bool on);
  // The context ignores stop requests while `on`.
  void never_stop(std::uint32_t tile, std::uint32_t context, bool on);

 protected:
  SimulatedD600();

 private:
  struct Injection {
    int error_number = 0;
    unsigned remaining = 0;  // 0: forever
  };

  void record(AccessRecord r);
  void tick() { clock_ += kAccessTick; }
  int handle_control(std::uint32_t request, std::uint64_t argument);
  // A register as the device holds it (debug blocks go to their tile).
  std::uint32_t read_register(std::uint32_t offset) const;
  void write_register(std::uint32_t offset, std::uint32_t value);
  // The device's side of the autoloader and of the secondary loader.
  void autoloader_command(std::uint32_t value);
  void loader_mark(std::uint32_t value);
  void load_batch(const AttachedBuffer& transport);
  // Starts the supervisors of every loaded tile and runs them.
  void start_loaded_program();
  // A started supervisor has not halted.
  bool program_live() const;
  // The host's acknowledgements go to the program: it is live and has
  // reached a host phase (a program without host exchange leaves them to
  // the hook).
  bool program_takes_host_marks() const;
  // Every live supervisor waits at a host phase for an acknowledgement, or none is live.
  bool at_host_sync() const;
  // Passes the host sync every live supervisor waits at.
  void pass_host_sync();
  // An acknowledgement of a running program: the program runs to its next host sync.
  void acknowledge_program();
  // Runs the program as far as it goes; the host mark clears once every
  // supervisor waits at a host sync or the program has completed.
  void continue_program();
  void protocol_error(std::string text) { protocol_errors_.push_back(std::move(text)); }
  // The tile, created on first use.
  SimulatedTile& tile(std::uint32_t tile);
  const SimulatedTile* find_tile(std::uint32_t tile) const;

  // Recursive: a host phase hook runs under the lock and may call back in.
  mutable std::recursive_mutex mutex_;
  std::vector<std::uint32_t> config_;
  std::vector<std::unique_ptr<SimulatedTile>> tiles_;
  std::map<std::uint32_t, std::uint32_t> pinned_;
  std::map<std::uint32_t, Injection> injected_;
  std::map<std::uint32_t, AttachedBuffer> buffers_;
  std::vector<AccessRecord> log_;
  bool logging_ = true;
  std::chrono::nanoseconds clock_{0};
  std::uint32_t icu_response_ = 0x4078020F;
  bool ipu_attached_ = false;
  bool monitoring_ = true;

  enum class LoaderPhase : std::uint8_t { Idle, Batches, AwaitFinalMark, Running };
  std::vector<std::uint32_t> autoloader_words_;
  std::vector<std::uint32_t> autoloader_parameters_;
  bool autoloader_busy_ = false;
  std::vector<std::uint8_t> bootloader_;
  std::uint32_t autoloader_tiles_ = 0;
  LoaderPhase loader_phase_ = LoaderPhase::Idle;
  std::size_t batches_ = 0;
  std::optional<std::uint32_t> final_mark_;
  bool ignore_loader_marks_ = false;
  std::vector<std::string> protocol_errors_;
  HostPhaseHook host_phase_hook_;
  std::uint64_t host_acknowledgements_ = 0;
  std::vector<std::uint32_t> started_;  // tiles whose supervisors were started
  std::vector<std::uint32_t> loaded_;   // tiles the secondary loader wrote, in load order
  std::uint64_t loaded_run_budget_ = kLoadedRunBudget;
  std::uint64_t phases_ = 0;
  // Host acknowledgements not yet consumed by a host sync, and whether the
  // session's start acknowledgement has arrived (the first host phase waits for it).
  std::uint64_t host_credits_ = 0;
  bool host_started_ = false;
};

}  // namespace stand_ins::device
