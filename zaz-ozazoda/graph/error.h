/*
 * Defines one error value that holds exactly one of several failure cases, each with the data its
 * message needs. Builders return it inside `std::expected`, and callers can inspect the variant,
 * compare errors by case and contents, or ask for the text.
 */
#pragma once
// The error of every compute-graph builder.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "support/error.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::graph {

struct GraphError : support::VariantError<GraphError> {
  struct EmptyName {
    bool operator==(const EmptyName&) const = default;
  };
  // Raised by `validate_inputs` for a value that has no entry in the shape map it was given.
  struct UnknownValue {
    ValueId value;
    bool operator==(const UnknownValue&) const = default;
  };
  struct UnknownSequence {
    ValueSequenceId sequence;
    bool operator==(const UnknownSequence&) const = default;
  };
  struct EmptyRepeat {
    bool operator==(const EmptyRepeat&) const = default;
  };
  // Too few entries for the repeat: `available` counts the sequence's values, `required` the
  // iterations.
  struct ShortSequence {
    ValueSequenceId sequence;
    std::size_t available = 0;
    std::uint32_t required = 0;
    bool operator==(const ShortSequence&) const = default;
  };
  // `expected` is the number of carried values, `actual` the number the body yielded.
  struct YieldArity {
    std::size_t expected = 0;
    std::size_t actual = 0;
    bool operator==(const YieldArity&) const = default;
  };
  struct InvalidShape {
    std::string text;
    bool operator==(const InvalidShape&) const = default;
  };
  // `entry` counts from zero.
  struct SequenceShape {
    std::size_t entry = 0;
    bool operator==(const SequenceShape&) const = default;
  };
  struct YieldShape {
    std::size_t index = 0;
    bool operator==(const YieldShape&) const = default;
  };

  using Variant = std::variant<EmptyName, UnknownValue, UnknownSequence, EmptyRepeat, ShortSequence, YieldArity,
                               InvalidShape, SequenceShape, YieldShape>;
  // Not explicit, so a bare case converts to a `GraphError`; the constraint limits which types may
  // do so.
  template <support::ErrorCase<Variant> C>
  GraphError(C c) : variant(std::move(c)) {}
  Variant variant;

  static GraphError invalid_shape(std::string text) { return GraphError{InvalidShape{std::move(text)}}; }
  // "dimensions {left} and {right} cannot be broadcast"
  static GraphError from_broadcast(const tensor::BroadcastError& error);

  std::string message() const;
  bool operator==(const GraphError&) const = default;
};

}  // namespace zaz_ozazoda::graph
