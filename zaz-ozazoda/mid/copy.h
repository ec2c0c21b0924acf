#pragma once
// Folding chains of copies into single copies, and the length of a run of
// copies that do not depend on one another.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "support/error.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::mid::copy {

// Whether the window that `mapping` cuts out of the source (seen through its
// view, when it has one) with the target's dimensions lies inside the source.
bool fits(const CoordinateMapping& mapping, const tensor::TensorType& source, std::span<const std::uint32_t> target);

// Folds every chain of copies whose intermediate values have no other reader
// into one copy, in this region and in every repeat body in it. Never fails:
// a pair that does not compose is left alone.
void compose_region(std::vector<MidOperation>& operations, std::span<const MidValue> values,
                    std::span<const MidValueId> yields);

// How many leading copies of the list neither read what an earlier one of
// them wrote nor write what an earlier one read or wrote. `storage_keys`
// gives, per value id, a key that is equal for values sharing storage.
// With `same_source`, the run also stops at the first copy whose source
// differs from the first operation's.
template <class Key>
std::size_t independent_copy_prefix(std::span<const MidOperation> operations, bool same_source,
                                    std::span<const Key> storage_keys) {
  std::set<Key> read;
  std::set<Key> written;
  auto key = [&](MidValueId id) -> const Key& {
    KORVEL_INVARIANT(id.value < storage_keys.size(), "storage key table has no entry for value {}", id.value);
    return storage_keys[id.value];
  };
  std::size_t count = 0;
  for (const MidOperation& operation : operations) {
    if (!operation.kind.get_if<MidOperationKind::Copy>()) break;
    if (same_source && operation.source != operations.front().source) break;
    bool conflict = false;
    for (MidValueId input : operation.inputs) conflict = conflict || written.contains(key(input));
    for (MidValueId result : operation.results) {
      conflict = conflict || read.contains(key(result)) || written.contains(key(result));
    }
    if (conflict) break;
    for (MidValueId input : operation.inputs) read.insert(key(input));
    for (MidValueId result : operation.results) written.insert(key(result));
    ++count;
  }
  return count;
}

}  // namespace zaz_ozazoda::mid::copy
