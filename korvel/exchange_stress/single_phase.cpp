#include "korvel/exchange_stress/single_phase.h"

#include <utility>

#include "zaz-ozazoda/exchange/transfer.h"
#include "support/error.h"

namespace korvel::exchange_stress {

namespace {

constexpr std::uint32_t kPairWordFloor = 0xF0000000;
constexpr std::uint32_t kPairOwnPointer = 0x08000000;  // bit 18 of the PIC value: no address in the pair
constexpr std::uint32_t kPointerClassMask = 0xFC040000;
constexpr std::uint32_t kPointerClass = 0x60000000;
constexpr std::uint32_t kPointerKeep = 0x63F80000;
constexpr std::uint32_t kPairPayloadKeep = 0xFFFC0000;

}  // namespace

std::expected<void, ipu_exchange::ExchangeError> patch_receive_address(std::span<std::uint32_t> row,
                                                                       std::uint32_t address) {
  const std::uint32_t value = address >> 2;
  for (std::size_t i = 0; i < row.size();) {
    const std::uint32_t word = row[i];
    if (word < kPairWordFloor) {
      if ((word & kPointerClassMask) == kPointerClass) {
        row[i] = (word & kPointerKeep) | value;
        return {};
      }
      ++i;
    } else if ((word & kPairOwnPointer) != 0) {
      i += 2;
    } else {
      if (i + 1 == row.size()) return std::unexpected(ipu_exchange::ExchangeError::schedule("truncated SENDPICP payload"));
      row[i + 1] = (row[i + 1] & kPairPayloadKeep) | value;
      return {};
    }
  }
  return std::unexpected(ipu_exchange::ExchangeError(ipu_exchange::ExchangeError::Address{address}));
}

std::vector<std::uint32_t> row_body(std::vector<std::uint32_t> row) {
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
  auto offset = builder.earliest_transfer_offset(source, companions, receivers, *prepared, items, 0);
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto timing = builder.append_transfer_at(source, companions, receivers, *prepared, *offset, items);
  if (!timing) return std::unexpected(std::move(timing.error()));
  auto rows = builder.finish();
  if (!rows) return std::unexpected(std::move(rows.error()));
  return SinglePhase{std::move(*rows), std::move(*timing), *offset};
}

}  // namespace korvel::exchange_stress
