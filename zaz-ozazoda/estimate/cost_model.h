#pragma once
// The cycle-cost interface the planner is written over: what a layout
// conversion costs and what a precision cast costs. `Ipu21CostModel` prices
// them for the IPU21; `MemoizedCostModel` wraps a model and measures each
// distinct conversion once, sharing the answer between concurrent tasks.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "support/once.h"
#include "zaz-ozazoda/mid/operation.h"
#include "zaz-ozazoda/tensor/format.h"

namespace zaz_ozazoda::estimate::cycles {

// The price of a conversion that cannot be carried out: far above any real
// cost, yet small enough that a few of them still add up without saturating.
inline constexpr std::uint64_t kImpossibleConversionCycles = (std::uint64_t{1} << 61) - 1;

struct RearrangementCost {
  std::uint64_t cycles = 0;           // the whole conversion, exchange included
  std::uint64_t exchange_cycles = 0;  // the exchange part alone

  static constexpr RearrangementCost impossible() { return {kImpossibleConversionCycles, kImpossibleConversionCycles}; }

  bool operator==(const RearrangementCost&) const = default;
};

void debug_write(std::string& out, const RearrangementCost& cost);

// Planning code is written once over any type that satisfies this, and
// instantiated for each model; a model is used through a const reference
// and must be safe to share between threads.
template <class M>
concept CostModel = requires(const M& model, const zaz_ozazoda::tensor::TensorShape& shape,
                             const zaz_ozazoda::tensor::Precision& precision, zaz_ozazoda::mid::CopyPolicy policy,
                             const zaz_ozazoda::tensor::Layout& layout, const zaz_ozazoda::tensor::TensorType& type,
                             const zaz_ozazoda::tensor::TensorFormat& format) {
  // Moving a tensor of `shape` and `precision` from one layout to another.
  { model.rearrangement_cost(shape, precision, policy, layout, layout) } -> std::same_as<RearrangementCost>;
  // Converting a tensor's elements to another precision, on the tile that
  // holds its largest shard.
  { model.cast_cycles(type, precision) } -> std::same_as<std::uint64_t>;
  // A cast priced on the shards of the target format's layout.
  { model.cast_format_cycles(type, format) } -> std::same_as<std::uint64_t>;
};

// Gives a model `cast_format_cycles` in terms of its own `cast_cycles`.
template <class Model>
class CastFormatFromCast {
 public:
  // The tensor's own layout does not enter: the cast is priced as if the
  // tensor, still in its own precision, were already laid out like `format`.
  std::uint64_t cast_format_cycles(const zaz_ozazoda::tensor::TensorType& type,
                                   const zaz_ozazoda::tensor::TensorFormat& format) const {
    const zaz_ozazoda::tensor::TensorType on_target{type.shape, {type.format.precision, format.layout}};
    return static_cast<const Model&>(*this).cast_cycles(on_target, format.precision);
  }
};

// The IPU21's costs. Stateless.
class Ipu21CostModel : public CastFormatFromCast<Ipu21CostModel> {
 public:
  // `Automatic` retiles directly between equal element orders and stages
  // through the logical order when either side is row-major; every other
  // pairing, and a layout that does not resolve against the shape, is
  // impossible.
  RearrangementCost rearrangement_cost(const zaz_ozazoda::tensor::TensorShape& shape,
                                       const zaz_ozazoda::tensor::Precision& precision,
                                       zaz_ozazoda::mid::CopyPolicy policy, const zaz_ozazoda::tensor::Layout& source,
                                       const zaz_ozazoda::tensor::Layout& target) const;
  std::uint64_t cast_cycles(const zaz_ozazoda::tensor::TensorType& type,
                            const zaz_ozazoda::tensor::Precision& to) const;
};

// What fully determines a conversion's cost; every part compared in full.
struct ConversionKey {
  zaz_ozazoda::tensor::TensorShape shape;
  zaz_ozazoda::tensor::Precision precision;
  zaz_ozazoda::mid::CopyPolicy policy = zaz_ozazoda::mid::CopyPolicy::Automatic;
  zaz_ozazoda::tensor::Layout source;
  zaz_ozazoda::tensor::Layout target;

  bool operator==(const ConversionKey&) const = default;
};

// The parts of a key as a lookup is given them, so that a cached lookup
// builds (and allocates) nothing; it becomes a key only when inserted.
struct ConversionProbe {
  const zaz_ozazoda::tensor::TensorShape* shape;
  const zaz_ozazoda::tensor::Precision* precision;
  zaz_ozazoda::mid::CopyPolicy policy;
  const zaz_ozazoda::tensor::Layout* source;
  const zaz_ozazoda::tensor::Layout* target;

  operator ConversionKey() const { return {*shape, *precision, policy, *source, *target}; }
};

// Hashes a key and its probe alike.
struct ConversionKeyHash {
  std::size_t operator()(const ConversionKey& key) const noexcept;
  std::size_t operator()(const ConversionProbe& probe) const noexcept;
};

struct ConversionKeyEqual {
  bool operator()(const ConversionKey& a, const ConversionKey& b) const { return a == b; }
  bool operator()(const ConversionKey& key, const ConversionProbe& probe) const {
    return key.policy == probe.policy && key.precision == *probe.precision && key.shape == *probe.shape &&
           key.source == *probe.source && key.target == *probe.target;
  }
};

// Remembers the conversion costs of `Inner` per key; casts are cheap to price
// and pass straight through. Entries are only ever added and live as long as
// the model. Share one model by reference between any number of tasks: a
// cached lookup takes no lock, a new key holds the map's lock only to insert
// it, each key is computed once, and concurrent askers of a key being
// computed wait for it.
template <CostModel Inner>
class MemoizedCostModel {
 public:
  MemoizedCostModel() = default;
  explicit MemoizedCostModel(Inner inner) : inner_(std::move(inner)) {}

  RearrangementCost rearrangement_cost(const zaz_ozazoda::tensor::TensorShape& shape,
                                       const zaz_ozazoda::tensor::Precision& precision,
                                       zaz_ozazoda::mid::CopyPolicy policy, const zaz_ozazoda::tensor::Layout& source,
                                       const zaz_ozazoda::tensor::Layout& target) const {
    return cache_.get_or_compute(ConversionProbe{&shape, &precision, policy, &source, &target},
                                 [&] { return inner_.rearrangement_cost(shape, precision, policy, source, target); });
  }

  std::uint64_t cast_cycles(const zaz_ozazoda::tensor::TensorType& type,
                            const zaz_ozazoda::tensor::Precision& to) const {
    return inner_.cast_cycles(type, to);
  }

  std::uint64_t cast_format_cycles(const zaz_ozazoda::tensor::TensorType& type,
                                   const zaz_ozazoda::tensor::TensorFormat& format) const {
    return inner_.cast_format_cycles(type, format);
  }

  const Inner& inner() const { return inner_; }
  // How many distinct conversions have been asked for.
  std::size_t cached_conversions() const { return cache_.size(); }

 private:
  Inner inner_;
  mutable support::KeyedMemo<ConversionKey, RearrangementCost, ConversionKeyHash, ConversionKeyEqual> cache_;
};

static_assert(CostModel<Ipu21CostModel>);
static_assert(CostModel<MemoizedCostModel<Ipu21CostModel>>);

}  // namespace zaz_ozazoda::estimate::cycles
