#pragma once
// Failures a test injects into the simulated card: control requests that
// fail, registers that keep a value, busy bits that stay set, tile
// instructions that fail and contexts that ignore stop requests. The card's
// other parts ask here whether a fault stands.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "stand-ins/device/card_tiles.h"

namespace stand_ins::device {

class FaultInjection {
 public:
  // `config` is the card's configuration space, 4 bytes a word.
  FaultInjection(std::recursive_mutex& mutex, std::vector<std::uint32_t>& config, CardTiles& tiles);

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

  // ---- for the card's other parts, which hold the lock already ----
  // The error a send of `request` fails with, counting the send; nothing when it goes through.
  std::optional<int> take_request_failure(std::uint32_t request);
  std::optional<std::uint32_t> pinned(std::uint32_t offset) const;
  std::uint32_t icu_response() const { return icu_response_; }
  bool autoloader_busy() const { return autoloader_busy_; }
  bool loader_marks_ignored() const { return ignore_loader_marks_; }

 private:
  struct Injection {
    int error_number = 0;
    unsigned remaining = 0;  // 0: forever
  };

  std::recursive_mutex& mutex_;
  std::vector<std::uint32_t>& config_;
  CardTiles& tiles_;
  std::map<std::uint32_t, std::uint32_t> pinned_;
  std::map<std::uint32_t, Injection> injected_;
  std::uint32_t icu_response_ = 0x4078020F;
  bool autoloader_busy_ = false;
  bool ignore_loader_marks_ = false;
};

}  // namespace stand_ins::device
