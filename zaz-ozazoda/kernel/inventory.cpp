/*
 * Walks a work list, asks its kernel runs for their calls and files the implementations by kind.
 * Ordered sets and maps drop duplicates and make the iteration order independent of the order of
 * the work.
 */
#include "zaz-ozazoda/kernel/inventory.h"

#include "support/overloaded.h"

namespace zaz_ozazoda::kernel::inventory {

// Precision is compared first, through its own comparison function, and the other fields break
// ties in the order listed. A field added to the key must be added to both tuples, or the map
// would merge groups that differ in it.
std::strong_ordering GemmGroupKey::operator<=>(const GemmGroupKey& other) const {
  if (auto c = compare_precisions(precision, other.precision); c != 0) return c;
  return std::tie(weights, inner_block, output_columns, output_group) <=>
         std::tie(other.weights, other.inner_block, other.output_columns, other.output_group);
}

void KernelInventory::add(const KernelImplementation& implementation) {
  std::visit(support::Overloaded{
                 [&](const KernelImplementation::Named& n) { named_symbols.emplace(n.symbol); },
                 [&](const KernelImplementation::Gemm& g) {
                   GemmGroupKey key{g.multiply, g.weights, g.inner_block, g.output_columns, g.output_group};
                   // Creates the group on first use; a repeated pair of rows and mode changes
                   // nothing.
                   gemm_variants[key].emplace(g.rows, g.mode);
                 },
                 [&](const KernelImplementation::FlashAttention& f) { attention_shapes.insert(f.shape); },
                 [&](const KernelImplementation::AttentionSoftmax&) { implementations.insert(implementation); },
                 [&](const KernelImplementation::AttentionMerge&) { implementations.insert(implementation); },
                 [&](const KernelImplementation::Rearrange& r) { rearrangements.insert(r); },
                 [&](const KernelImplementation::Unpack& u) { unpackings.insert(u); },
             },
             implementation.value);
}

// Other kinds of work are passed over. On an error, whatever was added before it stays in the
// inventory.
std::expected<void, KernelError> KernelInventory::collect(const low::LowProgram& program,
                                                          const low::TileWorkList& work) {
  for (const auto& item : work.work) {
    if (item.get_if<low::TileWork::Kernel>()) {
      const low::TileWorkRef ref = program.resolve(item);
      auto call = ref.kernel->call();
      if (!call) return std::unexpected(KernelError::abi(call.error()));
      add(call->implementation);
    } else if (item.get_if<low::TileWork::Repeat>()) {
      const low::TileWorkRef ref = program.resolve(item);
      // A repeat body is walked once, whatever its count, because running it again needs no new
      // implementation. Nested repeats are reached by the same recursion.
      if (auto r = collect(program, ref.repeat->body); !r) return r;
    }
  }
  return {};
}

}  // namespace zaz_ozazoda::kernel::inventory
