#pragma once
// Rows of a phase inside a structured repeat are encoded once, for the first
// iteration. Relocation gives each sending tile an outgoing base that the
// tile runtime advances per iteration, rewrites the send addresses relative
// to it, and patches every send word that still changes between iterations.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu-exchange/row.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/exchange/prepare.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::exchange {

// A shard value and a byte offset: the base in iteration i is the value's
// repeat base of iteration i plus the offset.
using OutgoingBase = std::pair<low::BlockValueId, std::uint32_t>;

// Per tile, the base that keeps the most send addresses constant relative
// to it, or none when the tile sends nothing that varies or no base is
// admissible.
std::vector<std::optional<OutgoingBase>> repeat_outgoing_bases(std::span<const ipu_exchange::EncodedRow> rows,
                                                               std::span<const PendingTransfer> transfers,
                                                               const place::Placement& placement);

namespace relocation {

// Chooses the outgoing bases, rewrites the phase's send addresses relative
// to them and fills its `row_patches` and `outgoing_bases`; tiles without a
// base get their register-6 base writes switched back to register 15.
std::expected<void, ExchangeLoweringError> relocate_repeat_rows(PhysicalExchangePhase& phase,
                                                                std::span<const PendingTransfer> transfers,
                                                                const RepeatBases& bases,
                                                                const place::Placement& placement);

}  // namespace relocation
}  // namespace zaz_ozazoda::exchange
