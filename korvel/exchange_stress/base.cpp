/*
 * Generates tile programs, memory contents and expected results that exercise exchange phases sent
 * from tile 0. Each case has a geometry and is encoded five times: two stand-alone rows, with the
 * send address relative and then absolute, and three phases joined into one relocation program per
 * tile. The encoded rows are laid out one after another in a row region, and the steps of each
 * tile refer to them by address. Receivers also hold a copy of the source block, so they can
 * compare what arrived on the tile itself. The order of steps matters, since the expected final
 * memory is what the last write leaves.
 */
#include "korvel/exchange_stress/base.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "ipu-exchange/row_builders.h"
#include "ipu-target/ipu21/topology.h"
#include "korvel/exchange_stress/random_cases.h"
#include "korvel/exchange_stress/single_phase.h"
#include "korvel/exchange_stress/tile_steps.h"

namespace korvel::exchange_stress::base {

namespace {

using ipu_exchange::MulticastPlan;
using ipu_exchange::PhasePrograms;
using ipu_target::Topology;
using zaz_ozazoda::storage::TileAddress;
using zaz_ozazoda::tile::TileStep;

constexpr std::uint32_t kSourceBlockBytes = 4 * kSourceWords;
constexpr std::uint32_t kDestinationBytes = 4 * kWordsPerTransfer;
constexpr std::uint16_t kSource = 0;
// Set-immediate into register 8, and the base writes the tile-code emitter
// uses: receive base from register 8, send base from register 6 (the step's
// send base) or from register 15 (none).
constexpr std::uint32_t kSetRegister8 = 0x19800000;
// The immediate is ORed into the low 20 bits of the instruction, so a larger value would run into
// the opcode and register bits.
constexpr std::uint32_t kMaxSetImmediate = 0xFFFFF;
constexpr std::uint32_t kWriteReceiveBase = 0x438080A4;
constexpr std::uint32_t kWriteSendBaseFromPointer = 0x436080A7;
constexpr std::uint32_t kWriteNoSendBase = 0x43F080A7;
// Four delays spending what the set-immediate and the two base writes take.
constexpr std::array<std::uint32_t, 4> kPrologueDelays{0x40A00000, 0x40A00000, 0x40A00018, 0x40A00000};
// Cycles each tile waits after its row of a relocation phase beyond the phase horizon.
constexpr std::uint32_t kHorizonSlack = 16;

// Leaves multiples of 8 alone and moves others up: 0x1004 becomes 0x1008.
std::uint32_t round_up_8(std::uint32_t address) { return (address + 7) & ~7u; }

// Brings all kinds to one plan shape, so that patching and encoding need no special cases. A
// point-to-point plan becomes a multicast plan with one finished receiver row; loopback uses the
// general multicast with the source among its receivers.
std::expected<MulticastPlan, ipu_exchange::ExchangeError> prepare(const Topology& topology, const Case& c) {
  switch (c.kind) {
    case Kind::Point: {
      auto point = ipu_exchange::point_to_point(topology, kSource, c.receivers.front(), kWordsPerTransfer);
      if (!point) return std::unexpected(std::move(point.error()));
      auto row = ipu_exchange::finalize_point_receiver_row(point->receiver, topology[kSource]);
      if (!row) return std::unexpected(std::move(row.error()));
      return MulticastPlan{{*row}, point->sender};
    }
    case Kind::Paired:
      return ipu_exchange::paired_multicast(topology, kSource, c.receivers, kWordsPerTransfer / 2);
    case Kind::Multicast:
    case Kind::Loopback:
      break;
  }
  return ipu_exchange::multicast(topology, kSource, c.receivers, kWordsPerTransfer, 0);
}

// One phase of case `c` with the send address patched and, when given, the
// receive address of every receiver row.
std::expected<PhasePrograms, StressError> encode(const Topology& topology, const Case& c, std::uint32_t send_address,
                                                 std::optional<std::uint32_t> receive_address) {
  // Addresses are patched in the plan, before the rows of the phase are built from it. Without a
  // receive address the receiver rows keep the field they were planned with.
  auto plan = prepare(topology, c);
  if (!plan) return std::unexpected(StressError(std::move(plan.error())));
  if (auto patched = ipu_exchange::patch_sender_address(plan->sender, send_address); !patched)
    return std::unexpected(StressError(std::move(patched.error())));
  if (receive_address) {
    for (auto& row : plan->receivers) {
      if (auto patched = patch_receive_address(row, *receive_address); !patched)
        return std::unexpected(StressError(std::move(patched.error())));
    }
  }
  std::vector<std::uint16_t> companions;
  if (c.kind == Kind::Paired) {
    auto partner = topology.paired_logical(kSource);
    if (!partner) return std::unexpected(StressError(std::move(partner.error())));
    companions.push_back(*partner);
  }
  // Must match the count given to the planner in prepare, which is also halved for paired
  // transfers.
  const std::uint32_t items = c.kind == Kind::Paired ? kWordsPerTransfer / 2 : kWordsPerTransfer;
  auto phase = encode_single_phase(static_cast<std::uint16_t>(topology.tile_count()), *plan, kSource, companions,
                                   c.receivers, items);
  if (!phase) return std::unexpected(StressError(std::move(phase.error())));
  return std::move(phase->rows);
}

// The block of a stand-alone row: the rows that exist, as encoded.
StressRow row_block(std::uint32_t case_number, const PhasePrograms& phase, std::uint32_t start) {
  // All tiles load their row at the same start address, so the block's end follows from the
  // longest row. Tiles without a row get no entry, and a phase without any row breaks the
  // invariant.
  StressRow block{case_number, {}, start, start};
  std::size_t longest = 0;
  for (std::size_t t = 0; t < phase.rows.size(); ++t) {
    if (!phase.rows[t]) continue;
    longest = std::max(longest, phase.rows[t]->words.size());
    block.programs.emplace(static_cast<std::uint16_t>(t), phase.rows[t]->words);
  }
  KORVEL_INVARIANT(!block.programs.empty(), "stress phase of case {} has no row", case_number);
  block.end = start + static_cast<std::uint32_t>(4 * longest);
  return block;
}

std::vector<std::uint8_t> zeros(std::uint32_t bytes) { return std::vector<std::uint8_t>(bytes, 0); }

}  // namespace

// Derives everything from the case number, so equal numbers give equal cases. The kind repeats
// every four numbers.
Case case_geometry(std::uint32_t number) {
  Case c;
  c.number = number;
  const std::uint32_t slot = number % 4;
  c.kind = static_cast<Kind>(slot);
  switch (c.kind) {
    case Kind::Point: c.receivers = {2}; break;
    case Kind::Multicast:
    case Kind::Paired: c.receivers = {2, 3}; break;
    case Kind::Loopback: c.receivers = {0, 2}; break;
  }
  // Numbers 0 to 3 and 4 to 7 take four blocks each from two areas; case 5 gets 0x88000 plus one
  // block. From 8 on the source addresses would repeat.
  c.source_address = (number < 4 ? 0x65000u : 0x88000u) + kSourceBlockBytes * slot;
  c.destination = 0x60000 + kDestinationBytes * number;
  // The three relocation targets lie back to back at the start of a stride as large as a source
  // block, so they stay within it as long as a block holds at least three transfers.
  for (std::uint32_t k = 0; k < 3; ++k) c.relocation[k] = 0x6D000 + kSourceBlockBytes * number + kDestinationBytes * k;
  c.source_words.resize(kSourceWords);
  // The odd multiplier gives different words at all positions of a block, so data from a shifted
  // window does not match. The number changes the upper half: word 0 is 0xA5310000 in case 0 and
  // 0xA5300000 in case 1.
  for (std::uint32_t i = 0; i < kSourceWords; ++i) c.source_words[i] = (i * 0x9E3779B9u) ^ 0xA5310000u ^ (number << 16);
  return c;
}

// Both forms are four instructions long and meant to take equal time, so tiles that write base
// registers stay in step with those that only wait. Outside point-to-point only the source writes
// them, with receive base 0, because the receive addresses are already patched into the rows.
std::expected<std::array<std::uint32_t, 4>, ipu_target::InstructionError> relocation_prologue(
    std::uint16_t tile, Kind kind, std::uint32_t k, std::uint32_t receive_base) {
  if (tile != kSource && kind != Kind::Point) return kPrologueDelays;
  if (receive_base > kMaxSetImmediate)
    return std::unexpected(ipu_target::InstructionError(ipu_target::InstructionError::Unencodable{"setzi operand"}));
  // Phase 1 is encoded with an absolute send address, so adding a send base would shift it; phases
  // 0 and 2 send from address 0 relative to the step's pointer.
  const bool relative = tile == kSource && k != 1;
  // For a receive base of 0x6D000 the first word is 0x1986D000. The one-cycle delay fills the
  // fourth slot.
  return std::array<std::uint32_t, 4>{kSetRegister8 | receive_base, kWriteReceiveBase,
                                      relative ? kWriteSendBaseFromPointer : kWriteNoSendBase, kOneCycleDelay};
}

// Adds a wait of the given cycles and leaves an even number of words. After 7 words a wait of 20
// is one delay of 20; after 8 words it is split into 1 and 19. The count must be at least 1, or
// the subtraction wraps; relocation_program passes 16 or more.
std::expected<void, ipu_target::InstructionError> pad_to_horizon(std::vector<std::uint32_t>& program,
                                                                 std::uint32_t cycles) {
  if (program.size() % 2 == 1) {
    auto delay = ipu_target::encode_delay_m(cycles);
    if (!delay) return std::unexpected(std::move(delay.error()));
    program.push_back(*delay);
    return {};
  }
  auto delay = ipu_target::encode_delay_m(cycles - 1);
  if (!delay) return std::unexpected(std::move(delay.error()));
  program.insert(program.end(), {kOneCycleDelay, *delay});
  return {};
}

// Joins three phases into one program that keeps all tiles aligned: each phase must take equally
// long on every tile, because the next one starts without any other synchronization in between.
std::expected<std::vector<std::uint32_t>, StressError> relocation_program(
    std::uint16_t tile, const Case& c, std::span<const PhasePrograms, 3> phases) {
  std::vector<std::uint32_t> program{kOneCycleDelay, kOneCycleDelay};
  for (std::uint32_t k = 0; k < 3; ++k) {
    const PhasePrograms& phase = phases[k];
    // In point-to-point cases the receive base alone moves the target from phase to phase; the
    // other kinds pass 0.
    auto prologue = relocation_prologue(tile, c.kind, k, c.kind == Kind::Point ? c.relocation[k] : 0);
    if (!prologue) return std::unexpected(StressError(std::move(prologue.error())));
    program.insert(program.end(), prologue->begin(), prologue->end());
    const auto body = row_body(phase_row_words(phase, tile));
    program.insert(program.end(), body.begin(), body.end());
    // Guards the unsigned subtraction below, which would wrap into a huge wait if a tile's horizon
    // lay beyond the phase's.
    KORVEL_INVARIANT(tile < phase.tile_horizons.size() && phase.tile_horizons[tile] <= phase.horizon,
                     "tile {} has no horizon within its phase", tile);
    // A tile done at cycle 60 of a 100-cycle phase waits 56, and one done at 100 waits 16, so both
    // reach 116.
    const std::uint32_t wait = phase.horizon - phase.tile_horizons[tile] + kHorizonSlack;
    if (auto padded = pad_to_horizon(program, wait); !padded) return std::unexpected(StressError(padded.error()));
  }
  // The end word comes once, after the third phase, since the bodies run on into each other.
  program.push_back(kEndWord);
  return program;
}

std::expected<StressPrograms, StressError> programs() {
  const Topology topology = Topology::d600();
  // Tile numbers are 16 bits wide here; a larger count would be cut by the cast and leave tiles
  // out.
  if (topology.tile_count() > std::numeric_limits<std::uint16_t>::max())
    return std::unexpected(StressError::IntegerConversion{});
  const auto tiles = static_cast<std::uint16_t>(topology.tile_count());
  StressPrograms out;
  out.active_tiles = kActiveTiles;
  out.programs.reserve(tiles);
  // One entry for each tile in order, so that the tile number serves as the index further down.
  for (std::uint16_t t = 0; t < tiles; ++t) out.programs.push_back({{}, t});
  std::uint32_t region = kRowRegionStart;
  const TileAddress pointer = TileAddress::relative(0, 0);

  for (std::uint32_t number = 0; number < kCases; ++number) {
    const Case c = case_geometry(number);
    const auto is_receiver = [&](std::uint16_t t) { return std::ranges::find(c.receivers, t) != c.receivers.end(); };
    const auto words_from = [&](std::uint32_t first) {
      return std::vector<std::uint32_t>(c.source_words.begin() + first, c.source_words.begin() + first + kWordsPerTransfer);
    };
    // A loopback case lists tile 0 as a receiver too: {0, 2} plus the source becomes {0, 2} again
    // after sorting and removing duplicates, which keeps the block from being placed twice on one
    // tile.
    std::vector<std::uint16_t> holders = c.receivers;
    holders.push_back(kSource);
    std::ranges::sort(holders);
    holders.erase(std::ranges::unique(holders).begin(), holders.end());
    for (const std::uint16_t t : holders) out.data.push_back({words_bytes(c.source_words), c.source_address, t});
    for (const std::uint16_t r : c.receivers) {
      out.data.push_back({zeros(kDestinationBytes), c.destination, r});
      // The absolute stand-alone row is the last to write the destination, so the first words of
      // the block remain there, whatever the relative row left before.
      out.expected.push_back({r, c.destination, words_from(0)});
    }

    // The stand-alone rows: send address relative to the send base, then absolute.
    std::array<std::uint32_t, 2> standalone_address{};
    std::array<PhasePrograms, 2> standalone;
    for (std::size_t s = 0; s < 2; ++s) {
      auto phase = encode(topology, c, s == 0 ? 0 : c.source_address, c.destination);
      if (!phase) return std::unexpected(std::move(phase.error()));
      out.rows.push_back(row_block(number, *phase, region));
      standalone_address[s] = region;
      standalone[s] = std::move(*phase);
      // The next row starts after the longest program of this one, so no two rows overlap on any
      // tile.
      region = round_up_8(out.rows.back().end);
    }

    // Point-to-point receivers keep their receive field and take the receive
    // base the program writes.
    std::array<PhasePrograms, 3> relocation;
    for (std::uint32_t k = 0; k < 3; ++k) {
      const std::optional<std::uint32_t> receive =
          c.kind == Kind::Point ? std::nullopt : std::optional<std::uint32_t>(c.relocation[k]);
      auto phase = encode(topology, c, k == 1 ? c.source_address : 0, receive);
      if (!phase) return std::unexpected(std::move(phase.error()));
      relocation[k] = std::move(*phase);
      for (const std::uint16_t r : c.receivers) {
        out.data.push_back({zeros(kDestinationBytes), c.relocation[k], r});
        // These targets are written on each pass, so the last pass counts. Phase 1 always sends
        // the first window; the relative phases follow the pointer and end two transfers into the
        // block.
        out.expected.push_back({r, c.relocation[k], words_from(k == 1 ? 0 : 2 * kWordsPerTransfer)});
      }
    }

    StressRow block{number, {}, region, region};
    for (std::uint16_t t = 0; t < tiles; ++t) {
      auto program = relocation_program(t, c, relocation);
      if (!program) return std::unexpected(std::move(program.error()));
      // The size has to be read before the program is moved into the map.
      block.end = std::max(block.end, region + static_cast<std::uint32_t>(4 * program->size()));
      block.programs.emplace(t, std::move(*program));
    }

    const std::vector<std::pair<std::uint32_t, std::uint32_t>> pointers{{c.source_address, kRepeatStride}};
    const TileAddress source = TileAddress::absolute(c.source_address);
    const TileAddress destination = TileAddress::absolute(c.destination);
    // Every tile gets the same three exchanges in the same order, even without a part in the
    // transfer; the comparisons are added on receivers alone.
    for (std::uint16_t t = 0; t < tiles; ++t) {
      const bool receiver = is_receiver(t);
      const std::optional<TileAddress> send_base = t == kSource ? std::optional(pointer) : std::nullopt;
      auto& steps = out.programs[t].steps;

      // The flag is true for all tiles because each has a relocation program, whereas the
      // stand-alone rows below exist on some tiles only.
      std::vector<TileStep> relocating{exchange_step(block.programs.at(t), region, send_base, true)};
      if (receiver) {
        // Checked inside the repeat, while the pointer still names the window just sent; phase 1
        // is compared with the fixed start of the block.
        for (std::uint32_t k = 0; k < 3; ++k)
          relocating.push_back(assert_equal_step(TileAddress::absolute(c.relocation[k]), k == 1 ? source : pointer,
                                                 kWordsPerTransfer));
      }
      steps.push_back(repeat_step(pointers, std::move(relocating), kRepeatCount));

      std::vector<TileStep> relative{exchange_step(phase_row_words(standalone[0], t), standalone_address[0], send_base,
                                                   standalone[0].rows[t].has_value())};
      if (receiver) relative.push_back(assert_equal_step(destination, pointer, kWordsPerTransfer));
      steps.push_back(repeat_step(pointers, std::move(relative), kRepeatCount));

      // Placed outside the repeat and without a send base, since the row already carries the full
      // source address.
      steps.push_back(exchange_step(phase_row_words(standalone[1], t), standalone_address[1], std::nullopt,
                                    standalone[1].rows[t].has_value()));
      if (receiver) steps.push_back(assert_equal_step(destination, source, kWordsPerTransfer));
    }
    out.rows.push_back(std::move(block));
    // The block has been moved from, so its end is read from the stored row.
    region = round_up_8(out.rows.back().end);
  }
  return out;
}

// A failure in programs() is handed on inside the result rather than checked here.
std::expected<StressPackage, StressError> build(const ipu_elf::Toolchain& toolchain,
                                                const std::filesystem::path& runtime_source) {
  return package_built(programs(), toolchain, runtime_source);
}

}  // namespace korvel::exchange_stress::base
