#pragma once
// A tile program as supervisor machine code against the static tile
// runtime's symbols: the invocation loop, host exchange calls, cycle
// samples, the steps and the final jump, followed by the data tables the
// code refers to; the exchange rows and patch tables come back as blocks
// placed at their own addresses.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/host/host_program.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/tile/emit/codegen_error.h"
#include "zaz-ozazoda/tile/row_layout.h"
#include "zaz-ozazoda/tile/tile_program.h"

namespace zaz_ozazoda::tile::emit {

// The supervisor's frames grow down from the end of tile memory into the
// tail past the application load range: images and data end at
// kFrameAreaStart, so that tail is all the room the frames have.
inline constexpr std::uint32_t kFrameAreaStart = memory::kProgramData.end;
inline constexpr std::uint32_t kFrameAreaEnd = memory::kTileMemoryEnd;
inline constexpr std::uint32_t kFrameAreaBytes = kFrameAreaEnd - kFrameAreaStart;

// Symbol name to tile address, over the linked runtime and the kernels.
using SymbolTable = std::map<std::string, std::uint32_t, std::less<>>;

struct EmitOptions {
  // Where the runtime stores the cycle samples taken at the start and the
  // end of every invocation.
  std::optional<std::uint32_t> start_sample;
  std::optional<std::uint32_t> end_sample;
  std::uint32_t base = 0;         // address of the first code word
  std::uint32_t invocations = 1;  // at least 1
};

struct GeneratedProgram {
  std::vector<std::uint8_t> code;      // little-endian words, then the appended data
  std::vector<PlacedExchangeRow> rows;  // one per address, ascending
  bool operator==(const GeneratedProgram&) const = default;
};

// The code being built, word n at base + 4n, with placeholders that take
// the address of data appended after the code.
class TileCode {
 public:
  explicit TileCode(std::uint32_t base) : base_(base) {}

  struct Fixup {
    std::size_t position = 0;
    std::uint32_t reg = 0;
    std::vector<std::uint32_t> data;
  };

  void push(std::uint32_t word) { words_.push_back(word); }
  // Register `reg` := value, in one word up to 0xFFFFF and three above.
  std::expected<void, CodegenError> setzi(std::uint32_t reg, std::uint32_t value);
  // `form` | target >> 2, for a target that is a multiple of 4 below 0x200000.
  std::expected<void, CodegenError> call(std::uint32_t form, std::uint32_t target);
  // Register 0 := target, then jump to it.
  std::expected<void, CodegenError> jump(std::uint32_t target);
  // The address of word position n.
  std::expected<std::uint32_t, CodegenError> address(std::size_t n) const;
  std::expected<std::uint32_t, CodegenError> next_address() const { return address(words_.size()); }

  std::size_t size() const { return words_.size(); }
  std::uint32_t& at(std::size_t n) { return words_.at(n); }
  const std::vector<std::uint32_t>& words() const { return words_; }
  std::vector<std::uint32_t>& words() { return words_; }
  std::vector<Fixup>& fixups() { return fixups_; }

 private:
  std::uint32_t base_;
  std::vector<std::uint32_t> words_;
  std::vector<Fixup> fixups_;
};

// Checks a step list (and every repeat body) before anything is emitted.
std::expected<void, CodegenError> validate_steps(std::span<const TileStep> steps);

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const SymbolTable& symbols,
                                                   const host::HostProgram& host, const EmitOptions& options);

}  // namespace zaz_ozazoda::tile::emit
