#pragma once
// What the fixed stress patterns (base, delta, wide) share: one transfer
// encoded as a phase of its own, a phase row cut before its end word so that
// a hand-assembled program can go on after it, and packaging the programs.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <vector>

#include "ipu-exchange/error.h"
#include "ipu-exchange/phase_builder.h"
#include "ipu-exchange/row_builders.h"
#include "korvel/exchange_stress/error.h"
#include "korvel/exchange_stress/stress_package.h"

namespace korvel::exchange_stress {

// The supervisor words the hand-assembled programs are made of.
inline constexpr std::uint32_t kHeadWord = 0x41800003;
inline constexpr std::uint32_t kEndWord = 0x43A00000;
inline constexpr std::uint32_t kOneCycleDelay = 0x40A00000;

// The words of a phase row without its end word; a row that does not end
// with it is a broken invariant.
std::vector<std::uint32_t> row_body(std::vector<std::uint32_t> row);

// The words tile `tile` runs in `phase`: its row, or the inactive row when it
// takes no part. A tile beyond the phase is a broken invariant.
std::vector<std::uint32_t> phase_row_words(const ipu_exchange::PhasePrograms& phase, std::uint16_t tile);

// A phase holding one transfer, placed at the earliest offset from cycle 0.
struct SinglePhase {
  ipu_exchange::PhasePrograms rows;
  ipu_exchange::TransferTiming timing;
  std::uint32_t offset = 0;
};

// Encodes `plan` from `source` to `receivers` (the plan's receiver order) in
// a fresh phase over `tile_count` tiles; `companions` are held with the
// source (its pair partner for a paired transfer), `items` the items placed.
std::expected<SinglePhase, ipu_exchange::ExchangeError> encode_single_phase(
    std::uint16_t tile_count, const ipu_exchange::MulticastPlan& plan, std::uint16_t source,
    std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers, std::uint32_t items);

// The package of a fixed pattern's programs, or the error that stopped them.
std::expected<StressPackage, StressError> package_built(std::expected<StressPrograms, StressError> programs,
                                                        const ipu_elf::Toolchain& toolchain,
                                                        const std::filesystem::path& runtime_source);

}  // namespace korvel::exchange_stress
