#pragma once
// The shared memo of fragments: each (plan, operand types, result type) is
// built once per cache, a plan without a fragment is remembered as such, and
// the result is shared read-only between threads. Screening asks only for a
// fragment's estimates, which are remembered without the fragment.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/once.h"
#include "zaz-ozazoda/compile/config.h"
#include "zaz-ozazoda/graph/ids.h"
#include "zaz-ozazoda/planner/error.h"
#include "zaz-ozazoda/planner/fragments/fragment.h"
#include "zaz-ozazoda/planner/plan.h"

namespace zaz_ozazoda::planner::cache {

// What screening reads of a fragment.
struct FragmentEstimates {
  std::uint64_t cycles = 0;
  estimate::memory::MemoryPeaks peaks;
  bool operator==(const FragmentEstimates&) const = default;
};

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

  // The estimates of the key's fragment; none when the plan has none. A
  // fragment in the cache is read; otherwise one is built, read and let go,
  // and only its estimates are remembered: screening prices many plans that
  // no build asks for, and holding their fragments took most of the
  // planner's memory on the whole chip.
  std::optional<FragmentEstimates> estimates(const plan::OperatorPlan& plan,
                                             std::span<const tensor::TensorType> operands,
                                             const tensor::TensorType& result);

  // The number of distinct keys whose fragments were asked for so far.
  std::size_t size() const;
  // The number of distinct keys whose estimates alone were asked for so far.
  std::size_t estimated() const;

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
  support::KeyedMemo<Key, std::optional<FragmentEstimates>, KeyHash, KeyEqual> estimates_;
};

// The plans generated for one operation to choose from, remembered across
// the builds of one graph. They follow from the operation, its operand types,
// which operands are parameters or automatic inputs, and the configuration:
// a local search builds the same operations from the same operands round
// after round, and screening a large GEMM's plans takes much of a build.
class GeneratedPlans {
 public:
  using Plans = std::expected<std::vector<plan::OperatorPlan>, error::LoweringError>;

  GeneratedPlans() = default;
  GeneratedPlans(const GeneratedPlans&) = delete;
  GeneratedPlans& operator=(const GeneratedPlans&) = delete;

  // The plans of `operation` of the graph this memo serves, made by
  // `generate` the first time these operands and this configuration ask.
  // Builds may ask from many threads at once.
  const Plans& get(const compile::config::PipelineConfig& config, graph::OperationId operation,
                   std::span<const tensor::TensorType> operands, std::span<const bool> parameters,
                   std::span<const bool> automatic, const std::function<Plans()>& generate);

  // The number of distinct requests so far.
  std::size_t size() const;

 private:
  struct Probe {
    graph::OperationId operation;
    std::span<const tensor::TensorType> operands;
    std::span<const bool> parameters;
    std::span<const bool> automatic;
  };
  struct Key {
    explicit Key(const Probe& probe);
    graph::OperationId operation;
    std::vector<tensor::TensorType> operands;
    std::vector<bool> parameters;
    std::vector<bool> automatic;
  };
  struct KeyHash {
    std::size_t operator()(const Probe& probe) const noexcept;
  };
  struct KeyEqual {
    bool operator()(const Key& key, const Probe& probe) const;
  };
  using Memo = support::KeyedMemo<Key, Plans, KeyHash, KeyEqual>;

  // The memo of `config`, made on its first request. A search plans with one
  // or two configurations, so a list serves.
  Memo& memo_for(const compile::config::PipelineConfig& config);

  mutable std::mutex mutex_;
  std::vector<std::pair<compile::config::PipelineConfig, std::unique_ptr<Memo>>> memos_;
};

}  // namespace zaz_ozazoda::planner::cache
