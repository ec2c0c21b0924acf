/*
 * Wraps a 32-bit number in a type per kind of identifier, so a value id cannot be passed where an
 * operation id is wanted. Printing, hashing and JSON all work from the bare number, and the tag
 * contributes only the printed name.
 */
#pragma once
// Identifiers of graph values, operations and value sequences.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "support/debug.h"
#include "support/json.h"

namespace zaz_ozazoda::graph {

// One unsigned 32-bit number, compared and ordered by it; reads as `Name(7)`.
template <class Tag>
struct Id {
  // Zero is also the first id a new graph hands out, so a default id does not mean "none".
  std::uint32_t value = 0;

  constexpr Id() = default;
  // Explicit, so a plain number never turns into an id unnoticed.
  constexpr explicit Id(std::uint32_t v) : value(v) {}

  constexpr auto operator<=>(const Id&) const = default;
};

struct ValueIdTag {
  static constexpr std::string_view name = "ValueId";
};
struct OperationIdTag {
  static constexpr std::string_view name = "OperationId";
};
struct ValueSequenceIdTag {
  static constexpr std::string_view name = "ValueSequenceId";
};

using ValueId = Id<ValueIdTag>;
using OperationId = Id<OperationIdTag>;
using ValueSequenceId = Id<ValueSequenceIdTag>;

template <class Tag>
void debug_write(std::string& out, const Id<Tag>& id) {
  support::DebugTuple(out, Tag::name).field(id.value).finish();
}

}  // namespace zaz_ozazoda::graph

template <class Tag>
struct std::hash<zaz_ozazoda::graph::Id<Tag>> {
  // Equal ids hash alike, as unordered containers require.
  std::size_t operator()(const zaz_ozazoda::graph::Id<Tag>& id) const noexcept {
    return std::hash<std::uint32_t>{}(id.value);
  }
};

// An identifier is written as its plain number.
template <class Tag>
struct support::json::Codec<zaz_ozazoda::graph::Id<Tag>> {
  static Value write(const zaz_ozazoda::graph::Id<Tag>& id) { return Value(id.value); }
  // Accepts what the `u32` reader accepts and passes its error on; whether the id exists in a
  // graph is not checked.
  static Result<zaz_ozazoda::graph::Id<Tag>> read(const Value& v) {
    auto n = Codec<std::uint32_t>::read(v);
    if (!n) return std::unexpected(n.error());
    return zaz_ozazoda::graph::Id<Tag>(*n);
  }
};
