#pragma once
// The simulated D600 card. It implements the driver's backend seam with a
// configuration space, the kernel driver's control requests, host buffers
// read and written in place, a virtual clock, a log of every access and
// injected failures, so that the driver and everything above it run on a
// machine without a card. The host interface is this class's own; the tiles,
// their execution, the loader, the exchange fabric and the injected faults
// are parts of their own that it composes.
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
#include "stand-ins/device/card_loader.h"
#include "stand-ins/device/card_tiles.h"
#include "stand-ins/device/exchange_fabric.h"
#include "stand-ins/device/fault_injection.h"
#include "stand-ins/device/tile_execution.h"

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

  // ---- the card's parts ----
  CardTiles& tiles() { return tiles_; }
  const CardTiles& tiles() const { return tiles_; }
  TileExecution& execution() { return execution_; }
  const CardLoader& loader() const { return loader_; }
  FaultInjection& faults() { return faults_; }

  // ---- host exchange ----
  void set_host_phase_hook(HostPhaseHook hook);
  std::uint64_t host_acknowledgements() const;
  // As if an application had been loaded and had synchronised: loader marks
  // are acknowledged from now on.
  void mark_application_running();

 protected:
  SimulatedD600();

 private:
  void record(AccessRecord r);
  void tick() { clock_ += kAccessTick; }
  int handle_control(std::uint32_t request, std::uint64_t argument);
  // A register as the device holds it (debug blocks go to their tile).
  std::uint32_t read_register(std::uint32_t offset) const;
  void write_register(std::uint32_t offset, std::uint32_t value);
  void loader_mark(std::uint32_t value);
  void host_mark();
  // What a run of the loaded program leaves the host to see: a run out of
  // words is a protocol error, and the host mark clears at a host sync.
  void after_run(const TileExecution::Continued& continued);
  void out_of_words();

  // Recursive: a host phase hook runs under the lock and may call back in.
  mutable std::recursive_mutex mutex_;
  std::vector<std::uint32_t> config_;
  HostBuffers buffers_;
  std::vector<AccessRecord> log_;
  bool logging_ = true;
  std::chrono::nanoseconds clock_{0};
  bool ipu_attached_ = false;
  bool monitoring_ = true;
  HostPhaseHook host_phase_hook_;
  std::uint64_t host_acknowledgements_ = 0;

  CardTiles tiles_{mutex_};
  FaultInjection faults_{mutex_, config_, tiles_};
  CardLoader loader_{mutex_, tiles_, buffers_};
  ExchangeFabric fabric_{buffers_};
  TileExecution execution_{mutex_, tiles_, fabric_};
};

}  // namespace stand_ins::device
