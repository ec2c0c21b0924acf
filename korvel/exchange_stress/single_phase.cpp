/*
 * Encodes one transfer as a complete exchange phase and gives access to the words each tile runs
 * in it. A caller takes a tile's words with phase_row_words and cuts the end word with row_body
 * when more words are to follow. package_built then passes finished programs on to packaging, or
 * hands back the error that stopped them.
 */
#include "korvel/exchange_stress/single_phase.h"

#include <utility>

#include "support/error.h"
#include "zaz-ozazoda/exchange/transfer.h"

namespace korvel::exchange_stress {

std::vector<std::uint32_t> row_body(std::vector<std::uint32_t> row) {
  // The empty test comes first because back() needs at least one element. Only the final word is
  // dropped.
  KORVEL_INVARIANT(!row.empty() && row.back() == kEndWord, "exchange row does not end with 0x{:x}", kEndWord);
  row.pop_back();
  return row;
}

std::vector<std::uint32_t> phase_row_words(const ipu_exchange::PhasePrograms& phase, std::uint16_t tile) {
  KORVEL_INVARIANT(tile < phase.rows.size(), "tile {} is beyond the phase's {} rows", tile, phase.rows.size());
  const auto& row = phase.rows[tile];
  return row ? row->words : zaz_ozazoda::exchange::inactive_exchange_program();
}

std::expected<SinglePhase, ipu_exchange::ExchangeError> encode_single_phase(
    std::uint16_t tile_count, const ipu_exchange::MulticastPlan& plan, std::uint16_t source,
    std::span<const std::uint16_t> companions, std::span<const std::uint16_t> receivers, std::uint32_t items) {
  auto prepared = plan.prepare(0);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  ipu_exchange::PhaseProgramBuilder builder(tile_count);
  // The builder is still empty, so no earlier transfer can push this one back. The offset found
  // here must be the one given to append_transfer_at, with the same tiles, plan and item count.
  auto offset = builder.earliest_transfer_offset(source, companions, receivers, *prepared, items, 0);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto timing = builder.append_transfer_at(source, companions, receivers, *prepared, *offset, items);
  if (!timing) return std::unexpected(std::move(timing.error()));
  auto rows = builder.finish();
  if (!rows) return std::unexpected(std::move(rows.error()));
  return SinglePhase{std::move(*rows), std::move(*timing), *offset};
}

std::expected<StressPackage, StressError> package_built(std::expected<StressPrograms, StressError> programs,
                                                        const ipu_elf::Toolchain& toolchain,
                                                        const std::filesystem::path& runtime_source) {
  if (!programs) return std::unexpected(std::move(programs.error()));
  return package_programs(std::move(*programs), toolchain, runtime_source);
}

}  // namespace korvel::exchange_stress
