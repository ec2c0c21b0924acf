/*
 * Turns graph errors into readable text. Broadcast failures are folded into the invalid-shape
 * case, and `message` picks one sentence per case, filling in the ids and numbers it carries.
 */
#include "zaz-ozazoda/graph/error.h"

#include <fmt/format.h>

#include "support/overloaded.h"

namespace zaz_ozazoda::graph {

// The two dimensions survive only inside the text; callers can no longer read them as numbers.
GraphError GraphError::from_broadcast(const tensor::BroadcastError& error) {
  return invalid_shape(fmt::format("dimensions {} and {} cannot be broadcast", error.left, error.right));
}

std::string GraphError::message() const {
  // `std::visit` needs one return type from all handlers, hence the explicit `std::string` on
  // those returning a literal. A new case without a handler does not compile.
  return std::visit(
      support::Overloaded{
          [](const EmptyName&) -> std::string { return "graph name must not be empty"; },
          [](const UnknownValue& e) {
            return fmt::format("value {} is not available in this operation list", support::debug(e.value));
          },
          [](const UnknownSequence& e) {
            return fmt::format("value sequence {} does not exist", support::debug(e.sequence));
          },
          [](const EmptyRepeat&) -> std::string { return "repeat count must be nonzero"; },
          [](const ShortSequence& e) {
            return fmt::format("value sequence {} has {} entries for {} iterations", support::debug(e.sequence),
                               e.available, e.required);
          },
          [](const YieldArity& e) {
            return fmt::format("repeat body yielded {} values for {} carried values", e.actual, e.expected);
          },
          [](const InvalidShape& e) { return fmt::format("operation has invalid shapes: {}", e.text); },
          [](const SequenceShape& e) {
            return fmt::format("value sequence entry {} has a different shape from its first entry", e.entry);
          },
          [](const YieldShape& e) {
            // The index appears twice because yield i is matched with carried value i.
            return fmt::format("repeat yield {} does not have the shape of carried value {}", e.index, e.index);
          },
      },
      variant);
}

}  // namespace zaz_ozazoda::graph
