#pragma once
// Reading a device output back through its storage description and checking
// it: against the host reference, by element or by embedding cosine, and
// byte for byte against an earlier inference of the same inputs.
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "ipu-package/application.h"
#include "korvel/diagnostic/error.h"
#include "korvel/diagnostic/inputs.h"
#include "support/arith.h"
#include "support/parallel.h"

namespace korvel::diagnostic {

// Passes a stored element d of reference r when both are finite and
// |d - r| <= |r| * rtol + atol.
struct Elementwise {
  float atol = 0;
  float rtol = 0;
  bool operator==(const Elementwise&) const = default;
};

// Passes when every element is finite and the least embedding cosine
// similarity is strictly above `minimum`.
struct Cosine {
  double minimum = 0;
  bool operator==(const Cosine&) const = default;
};

using OutputCheck = std::variant<Elementwise, Cosine>;

// The slice of `binding` that holds `shard` (the first on its tile at its
// address), or none.
inline const ipu_package::RegionSlice* slice_of(const ipu_package::Binding& binding, const DiagnosticShard& shard) {
  for (const auto& s : binding.slices) {
    if (s.physical_tile == shard.physical_tile && s.address == shard.address) return &s;
  }
  return nullptr;
}

namespace detail {

// The elements of one shard for `visit_binding_elements`.
template <class Action>
std::expected<void, DiagnosticError> visit_shard_elements(const ipu_package::Binding& binding, std::uint64_t base,
                                                          const DiagnosticTensor& description,
                                                          const DiagnosticShard& shard, Action& action) {
  const std::uint32_t width = description.precision.element_bytes();
  const ipu_package::RegionSlice* slice = slice_of(binding, shard);
  if (slice == nullptr) return std::unexpected(DiagnosticError::MissingSlice{binding.name});
  auto at = [&](const ElementEntry& entry) -> std::expected<void, DiagnosticError> {
    if (std::uint64_t{entry.offset} + width > slice->size)
      return std::unexpected(DiagnosticError::ElementBeyondSlice{binding.name});
    std::uint64_t p = 0;
    if (support::add_overflows(base, slice->offset, p) || support::add_overflows(p, entry.offset, p))
      return std::unexpected(DiagnosticError::FileOffsetOverflow{});
    if (p + width < p) return std::unexpected(DiagnosticError::FileRangeOverflow{});
    return action(entry.index, p, width);
  };
  return for_each_shard_element(description, shard, at);
}

}  // namespace detail

// Calls `action(logical index, byte position in the output data, element
// width)` for every stored copy of every logical element of `description`,
// shard by shard in storage order, through the binding's region slices
// placed at `base`. Stops at the first error, its own or the action's.
template <class Action>
std::expected<void, DiagnosticError> visit_binding_elements(const ipu_package::Binding& binding, std::uint64_t base,
                                                            const DiagnosticTensor& description, Action&& action) {
  if (description.shards.empty()) return {};
  if (binding.slices.empty()) return std::unexpected(DiagnosticError::MissingSlice{binding.name});
  for (const DiagnosticShard& shard : description.shards) {
    if (auto done = detail::visit_shard_elements(binding, base, description, shard, action); !done) return done;
  }
  return {};
}

// `visit_binding_elements` with the shards taken side by side on the pool:
// each shard's elements go, in order, to `action(state, index, position,
// width)` with a `State` of that shard's own. Gives the states in shard
// order, or the error that the visit in order meets first. The action must
// leave what other shards touch alone (or touch it atomically).
template <class State, class Action>
std::expected<std::vector<State>, DiagnosticError> visit_binding_shards(const ipu_package::Binding& binding,
                                                                        std::uint64_t base,
                                                                        const DiagnosticTensor& description,
                                                                        Action&& action) {
  if (description.shards.empty()) return std::vector<State>{};
  if (binding.slices.empty()) return std::unexpected(DiagnosticError::MissingSlice{binding.name});
  auto visited = support::parallel::map(description.shards.size(), [&](std::size_t k) {
    std::expected<State, DiagnosticError> state{std::in_place};
    auto into_state = [&](std::uint64_t index, std::uint64_t p, std::uint32_t width) {
      return action(*state, index, p, width);
    };
    const DiagnosticShard& shard = description.shards[k];
    if (auto done = detail::visit_shard_elements(binding, base, description, shard, into_state); !done)
      state = std::unexpected(std::move(done.error()));
    return state;
  });
  std::vector<State> states;
  states.reserve(visited.size());
  for (auto& v : visited) {
    if (!v) return std::unexpected(std::move(v.error()));
    states.push_back(std::move(*v));
  }
  return states;
}

// Checks the output "output.0" in `output` (all output bindings' data end to
// end) against `reference`, one value per logical element of `description`.
// Gives the largest absolute error over every stored copy (NaN errors left
// out). In `Cosine` mode it prints the similarity record on standard output
// before deciding.
std::expected<float, DiagnosticError> verify_logical_output(const ipu_package::Application& application,
                                                            const DiagnosticTensor& description,
                                                            std::span<const std::uint8_t> output,
                                                            std::span<const float> reference,
                                                            const OutputCheck& check);

// verify_logical_output by element against one value for every element,
// which needs no reference tensor.
std::expected<float, DiagnosticError> verify_constant_output(const ipu_package::Application& application,
                                                             const DiagnosticTensor& description,
                                                             std::span<const std::uint8_t> output, float expected,
                                                             Elementwise tolerance);

// Checks that every stored element of `description` in `current` has the same
// bytes as in `first`; padding is not compared. `inference` counts from 1.
std::expected<void, DiagnosticError> verify_same_output(const ipu_package::OutputBindingRef& output_binding,
                                                        const DiagnosticTensor& description,
                                                        std::span<const std::uint8_t> first,
                                                        std::span<const std::uint8_t> current,
                                                        std::uint32_t inference);

}  // namespace korvel::diagnostic
