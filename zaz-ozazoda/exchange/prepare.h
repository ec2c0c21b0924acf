#pragma once
// Cutting the logical exchanges of a placed tile graph into transfers of at
// most 4148 words, with one source address per iteration for phases that a
// structured repeat runs.
#include <cstdint>
#include <expected>
#include <map>
#include <vector>

#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/transfer.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/place/placement.h"

namespace zaz_ozazoda::exchange {

// Per shard that a repeat walks (directly or through aliases), the address
// of its storage in each iteration.
using RepeatBases = std::map<low::BlockValueId, std::vector<std::uint32_t>>;

// The transfers of one logical exchange, in source order.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_transfer(
    const low::LowProgram& program, const place::Placement& placement, const low::LogicalExchange& exchange);

// The coalesced transfers of one phase; the logical exchanges are prepared in
// parallel and the first error recorded is returned.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> prepare_phase(const low::LowProgram& program,
                                                                                 const place::Placement& placement,
                                                                                 const low::ExchangePhase& phase,
                                                                                 const RepeatBases& bases);

// Once per lowering, before any phase is prepared.
std::expected<RepeatBases, ExchangeLoweringError> repeat_source_bases(const low::LowProgram& program,
                                                                      const place::Placement& placement);

}  // namespace zaz_ozazoda::exchange
