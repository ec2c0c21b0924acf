#pragma once
// The shared memo of fragments: each (plan, operand types, result type) is
// built once per cache, a plan without a fragment is remembered as such, and
// the result is shared read-only between threads.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "support/once.h"
#include "zaz-ozazoda/planner/fragments/fragment.h"
#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::planner::cache {

class FragmentCache {
 public:
  using Builder = std::function<fragments::Fragment(const plan::OperatorPlan&, std::span<const tensor::TensorType>,
                                                    const tensor::TensorType&)>;

  // Builds with `fragments::build_fragment`.
  FragmentCache();
  // Builds with `builder` (which must not ask this cache for the same key).
  explicit FragmentCache(Builder builder);
  FragmentCache(const FragmentCache&) = delete;
  FragmentCache& operator=(const FragmentCache&) = delete;

  // The fragment of the key, built by the first caller while later callers of
  // the same key wait; null when the plan has none. A fragment stays valid
  // after the cache is gone. A build that throws leaves the key unbuilt.
  fragments::Fragment get(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                          const tensor::TensorType& result);

  // The number of distinct keys asked for so far.
  std::size_t size() const;

 private:
  // What a lookup asks with: a hit copies nothing.
  struct Probe {
    const plan::OperatorPlan& plan;
    std::span<const tensor::TensorType> operands;
    const tensor::TensorType& result;
  };
  struct Key {
    explicit Key(const Probe& probe);
    plan::OperatorPlan plan;
    std::vector<tensor::TensorType> operands;
    tensor::TensorType result;
  };
  struct KeyHash {
    std::size_t operator()(const Probe& probe) const noexcept;
  };
  struct KeyEqual {
    bool operator()(const Key& key, const Probe& probe) const;
  };

  Builder builder_;
  // Every candidate build of a search round asks for its fragments from
  // many threads at once: lookups take no lock.
  support::KeyedMemo<Key, fragments::Fragment, KeyHash, KeyEqual> cells_;
};

}  // namespace zaz_ozazoda::planner::cache
