#pragma once
// The append-only toolkit every operator fragment is written in: one
// standalone mid-level program whose first values are the operation's
// operands, grown by values, copies and computations, never rewritten.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "zaz-ozazoda/kernel/tile_kernel_spec.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/mid/site.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::planner::fragments {

class FragmentBuilder {
 public:
  // One value and one unnamed program input per operand, in operand order:
  // value i is operand i.
  explicit FragmentBuilder(std::span<const tensor::TensorType> operands);

  std::size_t operand_count() const { return operands_; }
  // The type of a value of this builder; stops the process for a foreign id.
  const tensor::TensorType& type(mid::MidValueId value) const;

  // A new value of the given type, in a storage group of its own.
  mid::MidValueId value(tensor::TensorType type);
  // One value per result type, then one operation producing them.
  std::vector<mid::MidValueId> emit(mid::LocalSite site, std::vector<mid::MidValueId> inputs,
                                    std::vector<tensor::TensorType> results, mid::MidOperationKind kind);
  // The value's elements from `offsets` on (one per axis, or empty) in the
  // target's shape and storage: the value itself when nothing moves, else one
  // copy. The `LocalSite` form reuses local data.
  mid::MidValueId materialize(mid::LocalSite site, mid::MidValueId value, const tensor::TensorType& target,
                              std::vector<std::uint32_t> offsets = {});
  mid::MidValueId materialize(std::string_view role, mid::MidValueId value, const tensor::TensorType& target,
                              std::vector<std::uint32_t> offsets, bool reuse_local);
  // The value converted to `precision`: itself when already there, else one cast kernel.
  mid::MidValueId cast(mid::LocalSite site, mid::MidValueId value, tensor::Precision precision);
  // One tile-kernel computation with one result.
  mid::MidValueId kernel(mid::LocalSite site, std::vector<mid::MidValueId> inputs, tensor::TensorType result,
                         kernel::TileKernelSpec spec, std::optional<mid::MidValueId> alias,
                         std::vector<mid::OperandIndexing> operands);
  // One computation; an aliased result takes over `alias`'s storage, which
  // becomes the computation's last input.
  std::vector<mid::MidValueId> compute(mid::LocalSite site, std::vector<mid::MidValueId> inputs,
                                       tensor::TensorType result, std::optional<mid::MidValueId> alias,
                                       mid::Compute computation);

  const mid::MidProgram& program() const { return program_; }
  mid::MidProgram& program() { return program_; }

 private:
  mid::MidProgram program_;
  std::size_t operands_ = 0;
};

// Whether two types keep every element on the same tile in the same order,
// precision and memory class.
bool same_storage(const tensor::TensorType& a, const tensor::TensorType& b);

}  // namespace zaz_ozazoda::planner::fragments
