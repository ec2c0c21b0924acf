#pragma once
// The card's side of loading: the hardware autoloader that writes the
// bootloader into the tiles, and the secondary loader that takes each tile's
// image from the transport buffer, batch by batch, on mark 0x302C. It keeps
// what the loading protocol did wrong as the card served it.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stand-ins/device/card_tiles.h"
#include "stand-ins/device/exchange_fabric.h"

namespace stand_ins::device {

class CardLoader {
 public:
  CardLoader(std::recursive_mutex& mutex, CardTiles& tiles, const HostBuffers& host);

  // What the loading protocol did wrong as the device served it (empty when
  // every step matched the protocol).
  std::vector<std::string> protocol_errors() const;
  // The bootloader image the autoloader received and the tiles it wrote.
  std::vector<std::uint8_t> bootloader_image() const;
  std::uint32_t autoloader_tiles() const;
  std::size_t loaded_batches() const;
  // The mark of the application's initial synchronisation, once received.
  std::optional<std::uint32_t> final_mark() const;

  // ---- for the card, which holds the lock already ----
  void autoloader_word(std::uint32_t value) { autoloader_words_.push_back(value); }
  void autoloader_parameter(std::uint32_t value) { autoloader_parameters_.push_back(value); }
  // A command written to the autoloader's control register; returns the
  // register's value after it (`busy`: the busy bit stays set).
  std::uint32_t autoloader_command(std::uint32_t value, bool busy);
  enum class Mark : std::uint8_t {
    Refused,       // breaks the protocol: left standing
    Acknowledged,  // served
    Start,         // the application's initial synchronisation: start the loaded program, then acknowledge
  };
  Mark loader_mark(std::uint32_t value);
  // As if an application had been loaded and had synchronised.
  void mark_running() { phase_ = Phase::Running; }
  // Tiles the secondary loader wrote, in load order.
  std::span<const std::uint32_t> loaded() const { return loaded_; }
  void protocol_error(std::string text) { protocol_errors_.push_back(std::move(text)); }

 private:
  enum class Phase : std::uint8_t { Idle, Batches, AwaitFinalMark, Running };

  void load_batch(const AttachedBuffer& transport);

  std::recursive_mutex& mutex_;
  CardTiles& tiles_;
  const HostBuffers& host_;
  std::vector<std::uint32_t> autoloader_words_;
  std::vector<std::uint32_t> autoloader_parameters_;
  std::vector<std::uint8_t> bootloader_;
  std::uint32_t autoloader_tiles_ = 0;
  Phase phase_ = Phase::Idle;
  std::size_t batches_ = 0;
  std::optional<std::uint32_t> final_mark_;
  std::vector<std::string> protocol_errors_;
  std::vector<std::uint32_t> loaded_;
};

}  // namespace stand_ins::device
