/*
 * Turns a run into a symbol, tile addresses and scalar arguments, stopping at the first error. The
 * run's own call() picks the implementation; a Named one brings its symbol along, and any other is
 * looked up in the symbol map. Each operand address then comes from the offset of its view,
 * resolved against the placement of its shard.
 */
#include "zaz-ozazoda/kernel/materialize.h"

#include "support/debug.h"
#include "zaz-ozazoda/kernel/binding.h"

namespace zaz_ozazoda::kernel {

namespace {

using zaz_ozazoda::storage::TileAddress;

KernelError mismatch() { return KernelError::abi(KernelAbiError::requirement_mismatch()); }

std::expected<TileAddress, KernelError> operand_address(const KernelRun& run, MemoryOperand operand,
                                                        std::span<const low::BlockValue> values,
                                                        const low::storage::PlacedAddresses& placed,
                                                        const low::storage::AddressOverrides& overrides) {
  // The offset is computed before resolving, since resolve_address takes it together with the
  // shard. operand.index must name an existing entry of the chosen list.
  const auto offset = binding::view_offset(run, operand, values);
  if (!offset) return std::unexpected(offset.error());
  const low::ShardView& view = operand.is_input ? run.inputs[operand.index] : run.outputs[operand.index];
  auto address = low::storage::resolve_address(values, placed, overrides, view.shard, *offset);
  if (!address) return std::unexpected(KernelError::address(address.error()));
  return *address;
}

}  // namespace

void debug_write(std::string& out, const MaterializedKernelCall& call) {
  support::DebugStruct(out, "MaterializedKernelCall")
      .field("symbol", call.symbol)
      .field("pointers", call.pointers)
      .field("arguments", call.arguments)
      .field("marker", call.marker)
      .field("output", call.output)
      .finish();
}

std::expected<MaterializedKernelCall, KernelError> materialize_kernel_run(
    const KernelRun& run, std::span<const low::BlockValue> values, const low::storage::PlacedAddresses& placed,
    const low::storage::AddressOverrides& overrides, const KernelSymbols& symbols) {
  auto call = run.call();
  if (!call) return std::unexpected(KernelError::abi(call.error()));
  std::string symbol;
  if (const auto* named = call->implementation.get_if<KernelImplementation::Named>()) {
    // Copies the view into a string that the result owns.
    symbol = named->symbol;
  } else if (const auto found = symbols.find(call->implementation); found != symbols.end()) {
    symbol = found->second;
  } else {
    return std::unexpected(mismatch());
  }
  // Guards the use of output 0 just below.
  if (run.outputs.empty()) return std::unexpected(mismatch());
  const auto output = operand_address(run, MemoryOperand::output(0), values, placed, overrides);
  if (!output) return std::unexpected(output.error());

  std::vector<TileAddress> pointers;
  // Pointers follow operand_order one to one, so its order is the order in which the kernel
  // receives them.
  for (const MemoryOperand& operand : binding::operand_order(run)) {
    auto address = operand_address(run, operand, values, placed, overrides);
    if (!address) return std::unexpected(address.error());
    pointers.push_back(*address);
  }
  return MaterializedKernelCall{std::move(symbol), std::move(pointers), std::move(call->arguments), std::nullopt,
                                *output};
}

}  // namespace zaz_ozazoda::kernel
