/*
 * Answers the questions a fusion asks about a region and then edits the region. A rewrite
 * typically walks back from a value to its real producer, checks that storage agrees and that
 * bypassed values have no other reader, and prices the old operations against the new ones. The
 * queries leave the operation list and the value table unchanged; apply_edits alone rebuilds the
 * list, taking the collected edits in terms of old indices. Reads by a repeat count as reads of
 * the repeat operation itself, whatever its body does.
 */
#include "zaz-ozazoda/mid/rewrite.h"

#include <algorithm>
#include <iterator>
#include <variant>

#include "support/debug.h"
#include "support/error.h"
#include "support/log.h"
#include "zaz-ozazoda/estimate/mid.h"
#include "zaz-ozazoda/tensor/distribution.h"

namespace zaz_ozazoda::mid::rewrite {
namespace {

// Calls `f` once for every distinct value the operation reads.
template <class F>
void for_each_read(const MidOperation& operation, F&& f) {
  std::vector<MidValueId> read(operation.inputs.begin(), operation.inputs.end());
  // A repeat also reads the values in its iterated lists, which may not appear among its inputs.
  if (const MidRepeat* repeat = operation.repeat()) {
    for (const auto& list : repeat->iterated_inputs) read.insert(read.end(), list.begin(), list.end());
  }
  // unique drops only adjacent equals, hence the sort. An operation reading [5, 3, 5] reports 3
  // and 5 once, so it counts as one reader of 5.
  std::sort(read.begin(), read.end());
  read.erase(std::unique(read.begin(), read.end()), read.end());
  for (MidValueId id : read) f(id);
}

bool yielded(std::span<const MidValueId> yields, MidValueId value) {
  return std::find(yields.begin(), yields.end(), value) != yields.end();
}

// The count of one input and one result lets callers take element 0 of both.
bool plain_copy(const MidOperation& operation) {
  const auto* copy = operation.kind.get_if<MidOperationKind::Copy>();
  return copy && copy->is_plain() && operation.inputs.size() == 1 && operation.results.size() == 1;
}

}  // namespace

// The reference points into the caller's table and does not survive its growth.
const MidValue& value_of(std::span<const MidValue> values, MidValueId id) {
  KORVEL_INVARIANT(id.value < values.size(), "operation names {} outside a table of {} values", support::debug(id),
                   values.size());
  return values[id.value];
}

void apply_edits(std::vector<MidOperation>& operations, const std::set<std::size_t>& removed,
                 std::map<std::size_t, std::vector<MidOperation>> replacements) {
  // Without replacements the list is filtered in place. The counter is captured by reference, so
  // it keeps its count even if the library copies the predicate, and it relies on a visit in list
  // order.
  if (replacements.empty()) {
    if (removed.empty()) return;
    std::size_t index = 0;
    std::erase_if(operations, [&](const MidOperation&) { return removed.contains(index++); });
    return;
  }
  std::vector<MidOperation> edited;
  std::size_t added = 0;
  for (const auto& [index, list] : replacements) {
    if (index < operations.size()) added += list.size();
  }
  edited.reserve(operations.size() + added);
  // The map is sorted by index, so one iterator can advance in step with the loop. For [a, b, c]
  // with 1 removed and replacements 1: [x], 2: [y], the outcome is [a, x, y, c].
  auto next = replacements.begin();
  for (std::size_t index = 0; index < operations.size(); ++index) {
    if (next != replacements.end() && next->first == index) {
      std::move(next->second.begin(), next->second.end(), std::back_inserter(edited));
      ++next;
    }
    if (!removed.contains(index)) edited.push_back(std::move(operations[index]));
  }
  operations = std::move(edited);
}

// Storage groups are not compared: two values can match here and still belong to different groups.
bool same_storage(const MidValue& a, const MidValue& b) {
  const auto& fa = a.tensor_type.format;
  const auto& fb = b.tensor_type.format;
  return a.owners == b.owners && fa.precision == fb.precision && fa.layout.order == fb.layout.order &&
         fa.layout.memory_class == fb.layout.memory_class &&
         tensor::resolved::same_distribution(a.tensor_type, b.tensor_type);
}

// Counts operations, not operands, and stops at the second reader. A value that nobody reads gives
// false.
bool is_single_use(std::span<const MidOperation> operations, std::span<const MidValueId> yields, MidValueId value) {
  if (yielded(yields, value)) return false;
  std::size_t readers = 0;
  for (const auto& operation : operations) {
    for_each_read(operation, [&](MidValueId id) { readers += id == value; });
    if (readers > 1) return false;
  }
  return readers == 1;
}

// The bulk form of is_single_use: one pass gathers readers and producers, then the filter drops
// what does not qualify. If a value is produced twice, the later index stands.
std::map<MidValueId, std::size_t> single_use_producers(std::span<const MidOperation> operations,
                                                       std::span<const MidValueId> yields) {
  std::map<MidValueId, std::size_t> readers;
  std::map<MidValueId, std::size_t> producers;
  for (std::size_t index = 0; index < operations.size(); ++index) {
    for_each_read(operations[index], [&](MidValueId id) { ++readers[id]; });
    for (MidValueId result : operations[index].results) producers[result] = index;
  }
  // Sorted once: a region may yield as many values as it produces.
  std::vector<MidValueId> sorted_yields(yields.begin(), yields.end());
  std::sort(sorted_yields.begin(), sorted_yields.end());
  std::erase_if(producers, [&](const auto& entry) {
    auto found = readers.find(entry.first);
    return found == readers.end() || found->second != 1 ||
           std::binary_search(sorted_yields.begin(), sorted_yields.end(), entry.first);
  });
  return producers;
}

// Given 0: sum to v1, 1: copy v1 to v2, 2: copy v2 to v3, asking for v3 returns producer 0, value
// v1 and copies [2, 1].
std::optional<ProducerThroughCopies> producer_through_copies(MidValueId value, std::span<const MidOperation> operations,
                                                             std::span<const MidValue> values,
                                                             bool require_same_storage) {
  ProducerThroughCopies found{0, value, {}};
  for (;;) {
    std::optional<std::size_t> producer;
    // The scan restarts at the end of the list on each hop and takes the latest match. Operations
    // with several results never match, so their values have no producer here, just like values
    // that enter the region from outside.
    for (std::size_t index = operations.size(); index-- > 0;) {
      const auto& results = operations[index].results;
      if (results.size() == 1 && results[0] == found.value) {
        producer = index;
        break;
      }
    }
    if (!producer) return std::nullopt;
    const MidOperation& operation = operations[*producer];
    if (plain_copy(operation)) {
      const MidValue& input = value_of(values, operation.inputs[0]);
      const MidValue& result = value_of(values, operation.results[0]);
      // A copy that changes shape or precision, or storage when that matters, is not passed; it is
      // returned as the producer itself.
      if (input.tensor_type.shape == result.tensor_type.shape &&
          input.tensor_type.format.precision == result.tensor_type.format.precision &&
          (!require_same_storage || same_storage(result, input))) {
        // A copy met twice means the list loops back on itself: no producer.
        if (std::find(found.copies.begin(), found.copies.end(), *producer) != found.copies.end()) {
          return std::nullopt;
        }
        found.copies.push_back(*producer);
        found.value = operation.inputs[0];
        continue;
      }
    }
    found.producer = *producer;
    return found;
  }
}

// Matches just the simple form: one elementwise operand on result 0, no output alias, one input
// and one result. The kernel's precisions and those in the value table must both agree. The target
// is compared by kind alone.
std::optional<std::pair<MidValueId, MidValueId>> fp8_cast(const MidOperation& operation,
                                                          std::span<const MidValue> values) {
  const auto* compute = operation.kind.get_if<Compute>();
  const auto* call = compute ? std::get_if<Compute::Kernel>(&compute->value) : nullptr;
  if (!call) return std::nullopt;
  const auto* cast = call->kernel.get_if<kernel::TileKernelSpec::Cast>();
  if (!cast || cast->from != tensor::Precision::f16() || cast->to.kind() != tensor::Precision::Kind::F8F143) {
    return std::nullopt;
  }
  if (call->operands.size() != 1 || !call->output_aliases.empty()) return std::nullopt;
  const auto* indexing = std::get_if<OperandIndexing::Elementwise>(&call->operands[0].value);
  if (!indexing || indexing->result != 0) return std::nullopt;
  if (operation.inputs.size() != 1 || operation.results.size() != 1) return std::nullopt;
  const MidValueId input = operation.inputs[0];
  const MidValueId result = operation.results[0];
  if (value_of(values, input).tensor_type.format.precision != tensor::Precision::f16() ||
      value_of(values, result).tensor_type.format.precision.kind() != tensor::Precision::Kind::F8F143) {
    return std::nullopt;
  }
  return std::pair{input, result};
}

bool fusion_pays(std::string_view fusion, std::optional<graph::OperationId> source,
                 std::span<const MidOperation> separate, std::span<const MidOperation> fused,
                 std::span<const MidValue> values) {
  const std::optional<std::uint64_t> separate_cycles = estimate::mid::operation_cycles(separate, values);
  const std::optional<std::uint64_t> fused_cycles = estimate::mid::operation_cycles(fused, values);
  // A missing estimate on either side rejects the fusion, and so does a tie: 900 against 900
  // cycles keeps the separate operations.
  const bool keep = separate_cycles && fused_cycles && *fused_cycles < *separate_cycles;
  // Reported for rejected fusions too, so both estimates can be compared afterwards.
  KORVEL_EVENT(Debug, "zaz_ozazoda::mid::rewrite", "priced fusion", {"fusion", fusion}, {"source", source},
               {"separate_cycles", separate_cycles}, {"fused_cycles", fused_cycles}, {"keep", keep});
  return keep;
}

}  // namespace zaz_ozazoda::mid::rewrite
