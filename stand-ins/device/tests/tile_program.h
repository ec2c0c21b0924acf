/*
 * Builds tile memory contents for tests out of single code words. A Program collects supervisor
 * words and writes them at kCodeBase, while place_runtime encodes the runtime routines upward from
 * kRuntimeBase and returns the addresses that calls in a Program need, so it goes first.
 * loaded_application does both on a throwaway device per tile, adds the entry trampoline and reads
 * the result back as one package segment.
 */
#pragma once
// Hand-made tile images for the execution tests: supervisor words assembled
// as tile-code emission writes them, and routine bodies as the stand-in
// SDK's objects carry them, with the references the linker would patch.
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "ipu-package/application.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/sdk/routine.h"

namespace stand_ins::device::testing {

inline constexpr std::uint32_t kCodeBase = 0x5C000;
inline constexpr std::uint32_t kRuntimeBase = 0x4C100;
inline constexpr std::uint32_t kHostStaging = 0x50180;

struct Program {
  std::vector<std::uint32_t> words;

  // Address the next appended word will get, such as 0x5C008 after two words. It holds because
  // write places the words at kCodeBase.
  std::uint32_t here() const { return kCodeBase + 4 * static_cast<std::uint32_t>(words.size()); }
  Program& word(std::uint32_t w) {
    words.push_back(w);
    return *this;
  }
  // Values up to 0xFFFFF take one word, larger ones three: the upper 20 bits, a shift left by 12
  // and an add of the low 12 bits. For 0x12345678 the parts are 0x12345 and 0x678. As the length
  // varies, take branch targets from here().
  Program& setzi(std::uint32_t r, std::uint32_t v) {
    if (v <= 0xFFFFF) return word(0x19000000 + (r << 20) + v);
    word(0x19000000 | (r << 20) | (v >> 12));
    word(0x4200A00C | (r << 20) | (r << 16));
    return word(0x22000000 | (r << 20) | (r << 16) | (v & 0xFFF));
  }
  // The cast to 16 bits keeps the sign bits of a negative immediate out of the register fields: -8
  // becomes 0xFFF8.
  Program& add(std::uint32_t d, std::uint32_t s, std::int16_t i) {
    return word(0x22000000 | (d << 20) | (s << 16) | static_cast<std::uint16_t>(i));
  }
  Program& frame(std::int16_t i) { return word(0x22BB0000 | static_cast<std::uint16_t>(i)); }
  // k counts words, so slot 1 lies 4 bytes above register 11. It is not masked and must stay below
  // 0x1000, or it would alter the fixed bits.
  Program& load_slot(std::uint32_t r, std::uint32_t k) { return word(0x01B0F000 | (r << 16) | k); }
  // Stores register 0, which the word has no field for, so the value has to be put there first.
  Program& store_slot(std::uint32_t k) { return word(0x4FB0F000 | k); }
  // The call words hold target / 4, so 0x5C000 becomes 0x17000. The low two bits are dropped, and
  // the target has to be a multiple of four.
  Program& call_routine(std::uint32_t target) { return word(0x18900000 | (target >> 2)); }
  Program& call(std::uint32_t target) { return word(0x18A00000 | (target >> 2)); }
  Program& call_barrier(std::uint32_t target) { return word(0x18700000 | (target >> 2)); }
  Program& jump(std::uint32_t target) { return setzi(0, target).word(0x43000000); }
  // Passes the value through register 8, whose former content is lost.
  Program& exchange_register(std::uint32_t xr, std::uint32_t value) {
    return setzi(8, value).word(0x438080A0 | xr);
  }

  void write(SimulatedD600& device, std::uint32_t tile) const {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t w : words) {
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    }
    device.tiles().write_tile_memory(tile, kCodeBase, bytes);
  }
};

// The stand-in static runtime placed on a tile: every routine's address by
// name, its entry table filled for `program`.
inline std::map<std::string, std::uint32_t> place_runtime(SimulatedD600& device, std::uint32_t tile,
                                                          std::uint32_t program = kCodeBase) {
  static const char* const kRoutines[] = {
      "tavrin_static_complete",   "tavrin_static_worker_barrier",  "tavrin_static_patch_row",
      "static_patch_repeat_tables", "static_patch_repeat_arithmetic", "tavrin_static_sample_cycle",
      "tavrin_static_host_run",   "tavrin_static_repeat_call",     "static_copy_u16",
      "static_copy_u32",          "copy_u64",                      "copy_strided_u32",
      "copy_strided_u64",         "fill_zero_u64",                 "gemm_f16_init_small",
      "static_assert_equal_u32",  "static_worker_delay"};
  std::map<std::string, std::uint32_t> symbols;
  // Routines are packed one after another, so an address depends on the sizes of those before it;
  // take it from the returned map.
  std::uint32_t at = kRuntimeBase;
  // Of the bodies placed here, this one alone has references. The names below and the entries of
  // values must keep the same order, because value i is patched in at reference offset i.
  sdk::RoutineBody start{"tavrin_static_start", {}, {}};
  for (const char* name : {"tavrin_static_worker_sync_context", "tavrin_static_program", "tavrin_static_completion",
                           "tavrin_static_host_staging"}) {
    start.references.push_back({sdk::ReferenceKind::Address, name});
  }
  auto encoded = sdk::encode_routine(start);
  const std::uint32_t values[] = {tile * 8, program, 0x58000, kHostStaging};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint32_t off = encoded.reference_offsets[i];
    for (int b = 0; b < 4; ++b) encoded.bytes[off + b] = static_cast<std::uint8_t>(values[i] >> (8 * b));
  }
  device.tiles().write_tile_memory(tile, at, encoded.bytes);
  symbols["tavrin_static_start"] = at;
  at += static_cast<std::uint32_t>(encoded.bytes.size());
  for (const char* name : kRoutines) {
    const auto body = sdk::encode_routine({name, {}, {}});
    device.tiles().write_tile_memory(tile, at, body.bytes);
    symbols[name] = at;
    at += static_cast<std::uint32_t>(body.bytes.size());
  }
  return symbols;
}

inline std::vector<std::uint8_t> le_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  }
  return bytes;
}
inline std::vector<std::uint8_t> le_words(std::initializer_list<std::uint32_t> words) {
  return le_words(std::span<const std::uint32_t>(words.begin(), words.size()));
}

#ifdef KORVEL_STAND_IN_SDK_DIR
// The stand-in SDK's bootloader file.
inline std::vector<std::uint8_t> bootloader_file() {
  // A file that cannot be opened gives an empty vector and no error.
  std::ifstream in(std::string(KORVEL_STAND_IN_SDK_DIR) + "/bin/ipu/tile_bootloader_cc_ipu21.elf", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
#endif

// Each tile's image as package emission lays it out: the entry trampoline
// at 0x4c010, the runtime from 0x4c100 and the program `body` writes at
// 0x5c000, ending in the jump to completion.
inline ipu_package::Application loaded_application(std::uint32_t tiles,
                                                   const std::function<void(Program&, std::uint32_t)>& body) {
  ipu_package::Application app;
  for (std::uint32_t t = 0; t < tiles; ++t) {
    auto scratch = SimulatedD600::create();
    const auto symbols = place_runtime(*scratch, t);
    // The or acts as a setzi of register 0 because the start address, 0x4C100, fits in 20 bits;
    // the second word jumps through that register.
    scratch->tiles().write_tile_memory(t, TileExecution::kEntryTrampoline,
                               le_words({0x19000000u | symbols.at("tavrin_static_start"), 0x43000000u}));
    Program p;
    body(p, t);
    p.jump(symbols.at("tavrin_static_complete"));
    p.write(*scratch, t);
    // One segment runs from the trampoline to the program's last word: 0xFFF0 bytes up to 0x5C000,
    // then four per word. The gaps between the pieces are part of it and hold what unwritten
    // memory reads as.
    std::vector<std::uint8_t> bytes(p.here() - TileExecution::kEntryTrampoline);
    scratch->tiles().read_tile_memory(t, TileExecution::kEntryTrampoline, bytes);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    app.tiles.push_back({t, TileExecution::kEntryTrampoline, 0, kCompletionAddress,
                         {{TileExecution::kEntryTrampoline, size, 5, std::move(bytes)}}});
  }
  return app;
}

}  // namespace stand_ins::device::testing
