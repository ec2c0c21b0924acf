#pragma once
// A bound kernel run turned into the concrete call tile code makes once tile
// memory is placed: the kernel symbol, one tile address per operand and the
// scalar arguments.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/kernel_run.h"
#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/storage.h"
#include "zaz-ozazoda/storage/tile_address.h"

namespace zaz_ozazoda::kernel {

// The symbol of the compiled kernel of each parameterised implementation.
using KernelSymbols = std::map<KernelImplementation, std::string>;

struct MaterializedKernelCall {
  std::string symbol;
  // All inputs in order, then all outputs in order.
  std::vector<zaz_ozazoda::storage::TileAddress> pointers;
  std::vector<std::uint32_t> arguments;
  // Left empty here; tile lowering may fill it.
  std::optional<std::uint32_t> marker;
  zaz_ozazoda::storage::TileAddress output;  // output 0's address

  bool operator==(const MaterializedKernelCall&) const = default;
};

void debug_write(std::string& out, const MaterializedKernelCall& call);

// Fails with a requirement mismatch when a parameterised implementation has
// no entry in `symbols`, and with the address error of an unplaced operand.
std::expected<MaterializedKernelCall, KernelError> materialize_kernel_run(
    const KernelRun& run, std::span<const low::BlockValue> values, const low::storage::PlacedAddresses& placed,
    const low::storage::AddressOverrides& overrides, const KernelSymbols& symbols);

}  // namespace zaz_ozazoda::kernel
