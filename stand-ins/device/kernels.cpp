/*
 * Runs the kernel that a decoded routine names, or returns nothing when no table entry fits. The
 * routine's symbol and defines together pick an entry from one table joined from the kernel
 * families, and that entry's function works on the tile. Reads of unwritten memory during the run
 * are logged but leave the outcome unchanged.
 */
#include "stand-ins/device/kernels.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "stand-ins/device/kernels_common.h"
#include "support/log.h"

namespace stand_ins::device {

namespace kernels {
namespace {

// A trailing * makes the symbol a prefix, so attention_merge_* takes any symbol starting with
// attention_merge_. The define narrows the choice: empty accepts any routine, X needs X defined
// and !X needs it absent.
bool selects(const KernelEntry& kernel, std::string_view symbol, const Defines& defines) {
  if (kernel.symbol.ends_with('*') ? !symbol.starts_with(kernel.symbol.substr(0, kernel.symbol.size() - 1))
                                   : symbol != kernel.symbol) {
    return false;
  }
  if (kernel.define.starts_with('!')) return !defines.contains(kernel.define.substr(1));
  return kernel.define.empty() || defines.contains(kernel.define);
}

// Every kernel the device knows, family by family; no two entries select
// the same routine.
const std::vector<KernelEntry>& kernel_table() {
  // Built on the first call and unchanged afterwards, so the entry pointers find_kernel returns
  // stay valid.
  static const std::vector<KernelEntry> table = [] {
    std::vector<KernelEntry> all;
    for (const auto family : {gemm_kernels, attention_kernels, norm_kernels, elementwise_kernels, conversion_kernels}) {
      const std::span<const KernelEntry> entries = family();
      all.insert(all.end(), entries.begin(), entries.end());
    }
    return all;
  }();
  return table;
}

std::optional<RoutineOutcome> run_named_kernel(SimulatedTile& tile, const sdk::DecodedRoutine& routine) {
  auto defines = defines_of(routine.body);
  // Has to precede the lookup, which matches on these defines.
  add_codelet_defines(tile, routine, defines);
  const KernelEntry* kernel = find_kernel(routine.body.name, defines);
  if (kernel == nullptr) return std::nullopt;
  return kernel->run(tile, routine, defines);
}

}  // namespace

const KernelEntry* find_kernel(std::string_view symbol, const Defines& defines) {
  const std::vector<KernelEntry>& table = kernel_table();
  const auto it = std::find_if(table.begin(), table.end(),
                               [&](const KernelEntry& kernel) { return selects(kernel, symbol, defines); });
  return it == table.end() ? nullptr : &*it;
}

}  // namespace kernels

std::optional<RoutineOutcome> run_kernel(SimulatedTile& tile, const sdk::DecodedRoutine& routine) {
  // The count may already be above zero, so the difference is what this run added.
  const std::uint64_t before = tile.unwritten_reads.elements;
  auto outcome = kernels::run_named_kernel(tile, routine);
  if (tile.unwritten_reads.elements != before) {
    KORVEL_EVENT(Debug, "stand_ins::device", "kernel read unwritten tile memory", {"kernel", routine.body.name},
                 {"elements", tile.unwritten_reads.elements - before},
                 {"first_address", tile.unwritten_reads.first_address});
  }
  return outcome;
}

}  // namespace stand_ins::device
