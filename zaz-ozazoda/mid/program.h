#pragma once
// One candidate's program between planning and expansion: values with full
// tensor types and owners, and a top-level region of copies, computes and
// structured repeats.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "zaz-ozazoda/estimate/memory.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/mid/panel_packing.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/mid/value.h"
#include "zaz-ozazoda/tensor/layout_error.h"

namespace zaz_ozazoda::mid {

struct CastStoragePolicy;
struct OwnerChoices;
struct ReductionGroup;
struct GroupProposal;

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

  // The rewrites and choices below are defined in their modules (cast_order,
  // cast, ownership, grouping, packing), whose headers hold the choice types.

  // Moves FP8 casts ahead of the plain copies that feed them, at the chosen
  // work sites only; returns the work site of every cast that could move.
  std::set<WorkSite> reorder_casts(const std::set<WorkSite>& chosen);
  // Lets FP8 casts write over their single-use inputs where the policy and
  // the storage allow; returns the work site of every FP8 cast met.
  std::set<WorkSite> reuse_cast_inputs(const CastStoragePolicy& policy);
  // Gives inputs, operation results and single results the homes the
  // choices name, then inserts the owner copies they need. After a failure
  // the program must be discarded.
  std::expected<void, ProgramError> apply_ownership(const OwnerChoices& choices);
  // Checks every group, then moves each group's members together at the
  // place of its last member; on failure nothing changed.
  std::expected<void, ProgramError> group_reductions(std::span<const ReductionGroup> groups);

  // The legal panel packings of every eligible copy site, in row-count order:
  // on the recipe's workspace (or the destination's owners) when it can host
  // the panels, otherwise on the identity map.
  std::map<WorkSite, std::vector<PanelPacking>> packing_choices(
      std::span<const std::uint16_t> rows, const std::map<WorkSite, PanelPacking>& packing) const;
  // Routes every chosen copy through its panels; on failure nothing changed.
  std::expected<void, ProgramError> apply_packing(const std::map<WorkSite, PanelPacking>& packing);
  // A copy with its kernels fused where that pays (residual statistics,
  // elementwise pairs, direct FP8 outputs); none when nothing fused, when the
  // copy is not faster than a fresh analysis of this program, or when it
  // breaks a tile memory limit.
  std::optional<MidProgram> with_elementwise_fusions(std::uint64_t standard_memory_reservation_bytes,
                                                     std::uint64_t tile_memory_budget_bytes) const;
  // Runs of up to `size` independent output reductions of every region, with
  // homes for their results on disjoint tiles; empty for sizes below 2.
  GroupProposal propose_reduction_groups(std::size_t size) const;
  // Disjoint homes for the read-once transposed-left sums that feed the
  // reshaping copies of one run of independent copies.
  std::map<ResultSite, tensor::OwnerMap> propose_preparation_homes(bool same_source) const;

  bool operator==(const MidProgram&) const = default;
};

void debug_write(std::string& out, const MidProgram& program);

}  // namespace zaz_ozazoda::mid
