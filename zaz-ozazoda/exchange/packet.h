#pragma once
// Loopback transfers whose receive on the source tile would collide with the
// start of their own send, split before a phase is scheduled.
#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "ipu-target/ipu21/topology.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/exchange/transfer.h"

namespace zaz_ozazoda::exchange::packet {

// The list unchanged when no transfer sends to its own tile; otherwise every
// colliding loopback transfer is halved, again and again, in its place.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> split_self_receive_conflicts(
    const ipu_target::Topology& topology, std::vector<PendingTransfer> transfers);

// Whether a self-receiving transfer of `items` items collides with its own
// send start; the encoder answers it for the function above.
using SelfReceiveCheck =
    std::function<std::expected<bool, ExchangeLoweringError>(const PendingTransfer&, std::uint32_t items)>;

// The same split with the collision test supplied by the caller.
std::expected<std::vector<PendingTransfer>, ExchangeLoweringError> split_self_receive_conflicts(
    std::vector<PendingTransfer> transfers, const SelfReceiveCheck& collides);

}  // namespace zaz_ozazoda::exchange::packet
