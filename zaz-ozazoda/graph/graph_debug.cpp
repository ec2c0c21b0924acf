// Implements zaz-ozazoda/graph/compute_graph.h and zaz-ozazoda/graph/operation.h.
#include "support/debug.h"
#include "zaz-ozazoda/graph/compute_graph.h"
#include "zaz-ozazoda/graph/operation.h"

namespace zaz_ozazoda::graph {

// Printing is recursive: a region prints its operations, an operation its kind, and a repeat its
// body, which is a region again. The depth follows the nesting of the repeats.
void debug_write(std::string& out, const Region& region) {
  support::DebugStruct(out, "Region")
      .field("arguments", region.arguments)
      .field("operations", region.operations)
      .field("yields", region.yields)
      .field("value_shapes", region.value_shapes)
      .finish();
}

// The body is printed in full inside the repeat, so nested operations appear in place rather than
// in a list of their own.
void debug_write(std::string& out, const Repeat& repeat) {
  support::DebugStruct(out, "Repeat")
      .field("count", repeat.count)
      .field("carried_inputs", repeat.carried_inputs)
      .field("invariant_inputs", repeat.invariant_inputs)
      .field("iterated_inputs", repeat.iterated_inputs)
      .field("body", repeat.body)
      .finish();
}

// These three kinds print as a bare name, with no braces or fields.
void debug_write(std::string& out, const Gelu&) { out += "Gelu"; }
void debug_write(std::string& out, const LayerNorm&) { out += "LayerNorm"; }
void debug_write(std::string& out, const Add&) { out += "Add"; }

// Dispatches on the kind held. Kinds with options are wrapped in their name, so a repeat reads
// `Repeat(Repeat { count: 12, ... })`.
void debug_write(std::string& out, const OperationKind& kind) {
  std::visit(
      [&](const auto& options) {
        using T = std::decay_t<decltype(options)>;
        // `decay_t` above strips the const reference; without it none of these comparisons would
        // match. A further kind without options belongs in this list, or it would print its name
        // twice, as in `Gelu(Gelu)`.
        if constexpr (std::is_same_v<T, Gelu> || std::is_same_v<T, LayerNorm> || std::is_same_v<T, Add>) {
          debug_write(out, options);
        } else {
          // The name comes from the whole variant, since the visited options alone do not carry
          // it.
          support::DebugTuple(out, kind_name(kind)).field(options).finish();
        }
      },
      kind);
}

void debug_write(std::string& out, const Operation& operation) {
  support::DebugStruct(out, "Operation")
      .field("id", operation.id)
      .field("inputs", operation.inputs)
      .field("results", operation.results)
      .field("kind", operation.kind)
      .finish();
}

void debug_write(std::string& out, const GraphInput& input) {
  support::DebugStruct(out, "GraphInput")
      .field("name", input.name)
      .field("kind", input.kind)
      .field("value", input.value)
      .field("shape", input.shape)
      .finish();
}

void debug_write(std::string& out, const ValueSequence& sequence) {
  support::DebugStruct(out, "ValueSequence")
      .field("id", sequence.id)
      .field("name", sequence.name)
      .field("values", sequence.values)
      .finish();
}

// Goes through the public accessors. `shapes` covers the top-level values; those of a repeat body
// show up in that region's `value_shapes`.
void debug_write(std::string& out, const ComputeGraph& graph) {
  support::DebugStruct(out, "ComputeGraph")
      .field("inputs", graph.inputs())
      .field("sequences", graph.sequences())
      .field("operations", graph.operations())
      .field("outputs", graph.outputs())
      .field("shapes", graph.shapes())
      .field("next_operation", graph.next_operation())
      .field("next_value", graph.next_value())
      .finish();
}

}  // namespace zaz_ozazoda::graph
