/*
 * Walks nested operation regions in pre-order without recursion, and renders programs and their
 * errors as text. The iterator keeps a stack of regions, each with the index of its next
 * operation; settle picks the next operation from the top and named_results relies on that order.
 */
#include "zaz-ozazoda/mid/program.h"

#include <fmt/format.h>

#include "support/debug.h"

namespace zaz_ozazoda::mid {

std::string ProgramError::message() const {
  if (const auto* error = get<tensor::LayoutError>()) return error->message();
  return fmt::format("invalid mid program: {}", get<Invalid>()->detail);
}

OperationWalk::iterator::iterator(std::span<const MidOperation> operations) {
  stack_.emplace_back(operations, 0);
  settle();
}

// The index moves on before returning, so a parent already points past a repeat while its body is
// walked. Finished or empty regions are popped: [A, repeat{B}, C] gives A, repeat, B, C.
void OperationWalk::iterator::settle() {
  while (!stack_.empty()) {
    auto& [operations, next] = stack_.back();
    if (next < operations.size()) {
      current_ = &operations[next++];
      return;
    }
    stack_.pop_back();
  }
  current_ = nullptr;
}

OperationWalk::iterator& OperationWalk::iterator::operator++() {
  // Dereferences current_, so an iterator at the end must not be advanced.
  if (const MidRepeat* repeat = current_->repeat()) stack_.emplace_back(repeat->body.operations, 0);
  settle();
  return *this;
}

std::vector<std::pair<ResultSite, MidValueId>> MidProgram::named_results() const {
  std::vector<std::pair<ResultSite, MidValueId>> named;
  for (const MidOperation& operation : walk_operations()) {
    for (std::size_t r = 0; r < operation.results.size(); ++r) {
      if (auto site = operation.result_site(r)) named.emplace_back(std::move(*site), operation.results[r]);
    }
  }
  return named;
}

void debug_write(std::string& out, const MidProgram& program) {
  support::DebugStruct(out, "MidProgram")
      .field("inputs", program.inputs)
      .field("values", program.values)
      .field("operations", program.operations)
      .field("yields", program.yields)
      .field("estimated_cycles", program.estimated_cycles)
      .field("estimated_exchange_cycles", program.estimated_exchange_cycles)
      .field("peak_memory", program.peak_memory)
      .field("tile_count", program.tile_count)
      .finish();
}

}  // namespace zaz_ozazoda::mid
