#pragma once
// The queries and the one editing primitive that the mid-level rewrites
// share. They look at one region's operation list; repeat bodies are not entered.
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/mid/program.h"

namespace zaz_ozazoda::mid::rewrite {

// The value an operation names; an id outside the table is a broken invariant.
const MidValue& value_of(std::span<const MidValue> values, MidValueId id);

// Rebuilds the list: for each old index, its replacements (if any), then the
// old operation unless removed. Replacements past the end are dropped.
// Operations are moved, never cloned.
void apply_edits(std::vector<MidOperation>& operations, const std::set<std::size_t>& removed,
                 std::map<std::size_t, std::vector<MidOperation>> replacements);

// Equal owners, precision, element order and memory class, and the same
// distribution over tiles.
bool same_storage(const MidValue& a, const MidValue& b);

// Not yielded, and read by exactly one operation of the list.
bool is_single_use(std::span<const MidOperation> operations, std::span<const MidValueId> yields, MidValueId value);

// Value -> index of its producer, for every produced value that exactly one
// operation reads and the region does not yield.
std::map<MidValueId, std::size_t> single_use_producers(std::span<const MidOperation> operations,
                                                       std::span<const MidValueId> yields);

// The operation that really produces a value once plain copies are followed back.
struct ProducerThroughCopies {
  std::size_t producer = 0;
  MidValueId value;                 // what the producer writes
  std::vector<std::size_t> copies;  // the copies passed, nearest first
  bool operator==(const ProducerThroughCopies&) const = default;
};
std::optional<ProducerThroughCopies> producer_through_copies(MidValueId value, std::span<const MidOperation> operations,
                                                             std::span<const MidValue> values,
                                                             bool require_same_storage);

// (input, result) of an FP16-to-FP8 cast.
std::optional<std::pair<MidValueId, MidValueId>> fp8_cast(const MidOperation& operation,
                                                          std::span<const MidValue> values);

// Whether the fused operations are estimated strictly cheaper than the separate ones.
bool fusion_pays(std::string_view fusion, std::optional<graph::OperationId> source,
                 std::span<const MidOperation> separate, std::span<const MidOperation> fused,
                 std::span<const MidValue> values);

}  // namespace zaz_ozazoda::mid::rewrite
