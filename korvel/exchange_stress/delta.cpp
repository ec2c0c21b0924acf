/*
 * Builds one multicast whose effect on the two exchange address controls can be checked exactly.
 * The multicast is planned first, then the fixed addresses are patched into its rows, and only
 * then is it encoded into a row per tile. Each tile's row is wrapped in instructions that record
 * the controls on both sides of it. The loop over the tiles gathers programs, steps, input data
 * and expected read-back into one result, which the last function hands on for packaging.
 */
#include "korvel/exchange_stress/delta.h"

#include <array>
#include <limits>
#include <utility>

#include "ipu-exchange/row_builders.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/random_cases.h"
#include "korvel/exchange_stress/single_phase.h"
#include "korvel/exchange_stress/tile_steps.h"

namespace korvel::exchange_stress::delta {

namespace {

constexpr std::uint16_t kSource = 0;
// Together with the source these fill tiles 0 to 2, the ones below kActiveTiles that get data and
// checks.
constexpr std::array<std::uint16_t, 2> kReceivers{1, 2};
constexpr std::uint32_t kSourceWords = 256;
// Must equal the immediate in the set instruction of kBefore, since the expected records are built
// from it.
constexpr std::uint32_t kPreset = 8;

// Presets both controls to 8, points register 1 at the record and stores
// both controls into its first two words.
constexpr std::array<std::uint32_t, 10> kBefore{
    kHeadWord,
    0x19000008,              // register 0 := 8
    0x430080A2, 0x430080A8,  // controls 0xA2 and 0xA8 := register 0
    0x19170000,              // register 1 := the record
    0x410000A2, 0x4F10F000,  // record word 0 := control 0xA2
    0x410000A8, 0x4F10F001,  // record word 1 := control 0xA8
    kOneCycleDelay,
};
// Relies on register 1 still pointing at the record once the row has run. The end word sits here,
// so the row body has to come without one.
constexpr std::array<std::uint32_t, 5> kAfter{
    0x410000A2, 0x4F10F002,  // record word 2 := control 0xA2
    0x410000A8, 0x4F10F003,  // record word 3 := control 0xA8
    kEndWord,
};

}  // namespace

std::vector<std::uint32_t> control_program(const std::vector<std::uint32_t>& row_body) {
  std::vector<std::uint32_t> program(kBefore.begin(), kBefore.end());
  program.insert(program.end(), row_body.begin(), row_body.end());
  program.insert(program.end(), kAfter.begin(), kAfter.end());
  return program;
}

std::expected<StressPrograms, StressError> programs() {
  const auto topology = ipu_target::Topology::d600();
  // Keeps the narrowing below lossless and lets the 16-bit loop counter reach its bound.
  if (topology.tile_count() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(StressError::IntegerConversion{});
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());

  auto plan = ipu_exchange::multicast(topology, kSource, kReceivers, kWords, 0);
  if (!plan) return std::unexpected(StressError(std::move(plan.error())));
  if (auto patched = ipu_exchange::patch_sender_address(plan->sender, kSourceAddress); !patched)
    return std::unexpected(StressError(std::move(patched.error())));
  for (auto& row : plan->receivers) {
    if (auto patched = patch_receive_address(row, kDestination); !patched)
      return std::unexpected(StressError(std::move(patched.error())));
  }
  auto phase = encode_single_phase(tiles, *plan, kSource, {}, kReceivers, kWords);
  if (!phase) return std::unexpected(StressError(std::move(phase.error())));

  // Every word differs, so a shifted or repeated word shows up; word 15 is 0x1234000F.
  std::vector<std::uint32_t> source(kSourceWords);
  for (std::uint32_t i = 0; i < kSourceWords; ++i) source[i] = 0x12340000 + i;
  const std::vector<std::uint32_t> received(source.begin(), source.begin() + kWords);

  StressPrograms out;
  out.active_tiles = kActiveTiles;
  StressRow block{0, {}, kProgramAddress, kProgramAddress};
  for (std::uint16_t t = 0; t < tiles; ++t) {
    auto program = control_program(row_body(phase_row_words(phase->rows, t)));
    // The block ends where the longest program does: a 20-word body gives 35 words, so 140 bytes
    // past the start.
    block.end = std::max(block.end, kProgramAddress + static_cast<std::uint32_t>(4 * program.size()));
    auto step = exchange_step(program, kProgramAddress, std::nullopt, true);
    step.get_if<zaz_ozazoda::tile::TileStep::Exchange>()->leading_boundary = true;
    // Moves the program away, so its size and step have to be taken first.
    block.programs.emplace(t, std::move(program));
    out.programs.push_back({{std::move(step)}, t});
    // Tiles beyond the active ones still run a program, but get no data and no checks.
    if (t >= kActiveTiles) continue;
    out.data.push_back({words_bytes(source), kSourceAddress, t});
    out.data.push_back({std::vector<std::uint8_t>(4 * kSourceWords, 0), kDestination, t});
    if (t != kSource) out.expected.push_back({t, kDestination, received});
    out.data.push_back({std::vector<std::uint8_t>(16, 0), kControlRecord, t});
    const std::uint32_t sent_end = kSourceAddress + 4 * kWords;
    const std::uint32_t received_end = kDestination + 4 * kWords;
    // The words are control 0xA2 then 0xA8 before the row, and the same two after it. The sender
    // ends with 0x65000 + 64 = 0x65040 in the last word, a receiver with 0x60040 in the third.
    out.expected.push_back({t, kControlRecord,
                            t == kSource ? std::vector<std::uint32_t>{kPreset, kPreset, kPreset, sent_end}
                                         : std::vector<std::uint32_t>{kPreset, kPreset, received_end, kPreset}});
  }
  out.rows.push_back(std::move(block));
  return out;
}

std::expected<StressPackage, StressError> build(const ipu_elf::Toolchain& toolchain,
                                                const std::filesystem::path& runtime_source) {
  return package_built(programs(), toolchain, runtime_source);
}

}  // namespace korvel::exchange_stress::delta
