/*
 * Names operation kinds, compares repeats with their bodies, and walks nested operation lists
 * depth first without recursion.
 */
#include "zaz-ozazoda/graph/operation.h"

#include <array>

namespace zaz_ozazoda::graph {

namespace {
// Indexed by the variant's alternative, so the names must follow the order of `OperationKind`.
constexpr std::array<std::string_view, std::variant_size_v<OperationKind>> kKindNames{
    "Gemm", "Gelu", "LayerNorm", "Add", "View", "Slice", "FlashAttention", "Repeat"};
}  // namespace

// Defined here, where `Operation` is complete.
bool Region::operator==(const Region& other) const {
  return arguments == other.arguments && operations == other.operations && yields == other.yields &&
         value_shapes == other.value_shapes;
}

bool Repeat::operator==(const Repeat& other) const {
  return count == other.count && carried_inputs == other.carried_inputs && invariant_inputs == other.invariant_inputs &&
         iterated_inputs == other.iterated_inputs && body == other.body;
}

std::string_view kind_name(const OperationKind& kind) { return kKindNames[kind.index()]; }

// Keeps a pointer to the list, which must outlive the walk and stay unchanged during it.
OperationWalk::OperationWalk(const std::vector<Operation>& operations) { stack_.emplace_back(&operations, 0); }

const Operation* OperationWalk::next() {
  while (!stack_.empty()) {
    auto& [list, position] = stack_.back();
    if (position == list->size()) {
      stack_.pop_back();
      continue;
    }
    // Advancing before the body is pushed makes the walk resume after the repeat. For A, a repeat
    // of B and C, then D, the order is A, repeat, B, C, D.
    const Operation* operation = &(*list)[position++];
    if (const auto* repeat = std::get_if<Repeat>(&operation->kind)) {
      stack_.emplace_back(&repeat->body.operations, 0);
    }
    return operation;
  }
  // Further calls return nullptr again, as the stack stays empty.
  return nullptr;
}

}  // namespace zaz_ozazoda::graph
