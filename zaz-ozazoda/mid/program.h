#pragma once
// One candidate's program between planning and expansion: values with full
// tensor types and owners, and a top-level region of copies, computes and
// structured repeats.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zaz-ozazoda/estimate/memory.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/tensor/layout_error.h"

namespace zaz_ozazoda::mid {

// The error of validation and of applying recipe choices.
class ProgramError : public support::VariantError<ProgramError> {
 public:
  struct Invalid {
    std::string detail;
    bool operator==(const Invalid&) const = default;
  };
  using Variant = std::variant<Invalid, tensor::LayoutError>;

  template <support::ErrorCase<Variant> C>
  ProgramError(C c) : variant(std::move(c)) {}

  static ProgramError invalid(std::string detail) { return Invalid{std::move(detail)}; }
  static ProgramError layout(tensor::LayoutError error) { return error; }

  Variant variant;

  // "invalid mid program: {}"; a layout error shows its own message.
  std::string message() const;

  bool operator==(const ProgramError&) const = default;
};

// Every operation of an operation list in pre-order: each repeat is followed at
// once by the operations of its body (recursively), then by its next sibling.
class OperationWalk {
 public:
  class iterator {
   public:
    using value_type = MidOperation;
    using difference_type = std::ptrdiff_t;
    using reference = const MidOperation&;

    iterator() = default;
    const MidOperation& operator*() const { return *current_; }
    const MidOperation* operator->() const { return current_; }
    iterator& operator++();
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return current_ == nullptr; }

   private:
    friend class OperationWalk;
    explicit iterator(std::span<const MidOperation> operations);
    void settle();

    // Positions in the enclosing regions, innermost last.
    std::vector<std::pair<std::span<const MidOperation>, std::size_t>> stack_;
    const MidOperation* current_ = nullptr;
  };

  explicit OperationWalk(std::span<const MidOperation> operations) : operations_(operations) {}
  explicit OperationWalk(std::vector<MidOperation>&& operations) = delete;
  iterator begin() const { return iterator(operations_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  std::span<const MidOperation> operations_;
};

struct MidProgram {
  std::vector<MidInput> inputs;      // their values are the top-level region's arguments
  std::vector<MidValue> values;      // every value, repeat bodies included; entry i has id i
  std::vector<MidOperation> operations;  // the top-level region in execution order
  std::vector<MidValueId> yields;
  std::uint64_t estimated_cycles = 0;
  std::uint64_t estimated_exchange_cycles = 0;
  estimate::memory::MemoryPeaks peak_memory;
  std::uint16_t tile_count = 0;  // every layout's tile count lies in 1..=tile_count

  OperationWalk walk_operations() const& { return OperationWalk(operations); }
  OperationWalk walk_operations() const&& = delete;
  // (result site, value) for every named result in walk order; callers
  // collecting them into a map keep the later of two equal sites.
  std::vector<std::pair<ResultSite, MidValueId>> named_results() const;

  // The one integrity check of a program; the first failing rule decides the error.
  std::expected<void, ProgramError> validate() const;
  // Checks one region. `defined` and `sites` are shared by the whole walk, so a
  // value is defined and a work site used once in the whole program.
  std::expected<void, ProgramError> validate_region(std::span<const MidValueId> arguments,
                                                    std::span<const MidOperation> operations,
                                                    std::span<const MidValueId> yields, std::set<MidValueId>& defined,
                                                    std::set<WorkSite>& sites) const;
  // Validates, prices and stores the estimate; on false nothing changed.
  bool refresh_estimates();

  bool operator==(const MidProgram&) const = default;
};

void debug_write(std::string& out, const MidProgram& program);

}  // namespace zaz_ozazoda::mid
