#pragma once
// Graph operations, their kinds, repeat bodies and the pre-order walk over nested lists.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/graph/options.h"
#include "zaz-ozazoda/tensor/axis_factor_view.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace zaz_ozazoda::graph {

// The shapes of the values an operation list can read, in increasing id order.
using ShapeMap = std::map<ValueId, tensor::TensorShape>;

struct Operation;

// The operations of one repeat iteration. `arguments` stand for the carried,
// then invariant, then iterated inputs; `yields` feed the next iteration's
// carried arguments and, after the last, become the repeat's results.
struct Region {
  std::vector<ValueId> arguments;
  std::vector<Operation> operations;
  std::vector<ValueId> yields;
  ShapeMap value_shapes;

  bool operator==(const Region&) const;
};

// A structured loop: the operation's inputs are `carried_inputs` carried
// values followed by `invariant_inputs` invariant values.
struct Repeat {
  std::uint32_t count = 1;
  std::size_t carried_inputs = 0;
  std::size_t invariant_inputs = 0;
  std::vector<ValueSequenceId> iterated_inputs;
  Region body;

  bool operator==(const Repeat&) const;
};

// Kinds without options.
struct Gelu {
  bool operator==(const Gelu&) const = default;
};
struct LayerNorm {
  bool operator==(const LayerNorm&) const = default;
};
struct Add {
  bool operator==(const Add&) const = default;
};

// One alternative per kind, in this order: Gemm, Gelu, LayerNorm, Add, View,
// Slice, FlashAttention, Repeat. Inputs by position:
//   Gemm: left, right        Gelu: operand      LayerNorm: operand, scale, bias
//   Add: left, right         View, Slice: operand
//   FlashAttention: query, key, value            Repeat: carried, then invariant
using OperationKind =
    std::variant<GemmOptions, Gelu, LayerNorm, Add, tensor::AxisFactorView, AxisSlice, AttentionOptions, Repeat>;

// "Gemm", "Gelu", "LayerNorm", "Add", "View", "Slice", "FlashAttention" or "Repeat".
std::string_view kind_name(const OperationKind& kind);

struct Operation {
  OperationId id;
  std::vector<ValueId> inputs;
  std::vector<ValueId> results;
  OperationKind kind;

  bool operator==(const Operation&) const = default;
};

// Depth-first pre-order over an operation list and every repeat body in it:
// a repeat is followed by its body's operations, then by what follows the
// repeat. Each body is walked once whatever its count. The list must outlive the walk.
class OperationWalk {
 public:
  explicit OperationWalk(const std::vector<Operation>& operations);
  explicit OperationWalk(const std::vector<Operation>&& operations) = delete;

  // The next operation, or nullptr at the end.
  const Operation* next();

  class Iterator {
   public:
    using value_type = Operation;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    explicit Iterator(OperationWalk* walk) : walk_(walk), current_(walk->next()) {}
    const Operation& operator*() const { return *current_; }
    const Operation* operator->() const { return current_; }
    Iterator& operator++() {
      current_ = walk_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return current_ == nullptr; }

   private:
    OperationWalk* walk_ = nullptr;
    const Operation* current_ = nullptr;
  };

  Iterator begin() { return Iterator(this); }
  std::default_sentinel_t end() const { return {}; }

 private:
  // Positions in the lists entered so far, innermost last.
  std::vector<std::pair<const std::vector<Operation>*, std::size_t>> stack_;
};

// One line each: records as `Name { field: value, ... }`, a kind as its
// alternative (`Gelu`, `Gemm(GemmOptions { ... })`, ...).
void debug_write(std::string& out, const Region& region);
void debug_write(std::string& out, const Repeat& repeat);
void debug_write(std::string& out, const Gelu& kind);
void debug_write(std::string& out, const LayerNorm& kind);
void debug_write(std::string& out, const Add& kind);
void debug_write(std::string& out, const OperationKind& kind);
void debug_write(std::string& out, const Operation& operation);

}  // namespace zaz_ozazoda::graph
