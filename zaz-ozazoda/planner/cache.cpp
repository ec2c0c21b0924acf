/*
 * Answers repeated planning questions from memory, for many threads at once. One class remembers
 * fragments and their estimates per plan and tensor types; the other remembers generated plan
 * lists, with a separate memo for each configuration. Requests arrive as probes that borrow the
 * caller's data, and an owning key is made from a probe for storage.
 */
#include "zaz-ozazoda/planner/cache.h"

#include <algorithm>

#include "support/hash.h"

namespace zaz_ozazoda::planner::cache {

// Copies what the probe merely borrows, since a stored key outlives the arguments of the call that
// made it.
FragmentCache::Key::Key(const Probe& probe)
    : plan(probe.plan), operands(probe.operands.begin(), probe.operands.end()), result(probe.result) {}

// Must mix in nothing that KeyEqual ignores, or equal requests would land under different hashes.
std::size_t FragmentCache::KeyHash::operator()(const Probe& probe) const noexcept {
  std::size_t seed = plan::hash_value(probe.plan);
  support::hash_combine(seed, probe.operands.size());
  for (const auto& t : probe.operands) support::hash_combine(seed, t);
  support::hash_combine(seed, probe.result);
  return seed;
}

bool FragmentCache::KeyEqual::operator()(const Key& key, const Probe& probe) const {
  return key.result == probe.result && std::ranges::equal(key.operands, probe.operands) && key.plan == probe.plan;
}

FragmentCache::FragmentCache() : builder_(fragments::build_fragment) {}

FragmentCache::FragmentCache(Builder builder) : builder_(std::move(builder)) {}

fragments::Fragment FragmentCache::get(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                                       const tensor::TensorType& result) {
  // The lambda borrows the arguments by reference, which holds because it is needed only during
  // this call.
  return cells_.get_or_compute(Probe{plan, operands, result}, [&] { return builder_(plan, operands, result); });
}

std::optional<FragmentEstimates> FragmentCache::estimates(const plan::OperatorPlan& plan,
                                                          std::span<const tensor::TensorType> operands,
                                                          const tensor::TensorType& result) {
  // A null fragment becomes an empty optional, which is itself an answer worth remembering.
  const auto read = [](const fragments::Fragment& fragment) -> std::optional<FragmentEstimates> {
    if (!fragment) return std::nullopt;
    return FragmentEstimates{fragment->estimated_cycles, fragment->peak_memory};
  };
  const Probe probe{plan, operands, result};
  // Screening asks again for what it priced before far more often than for
  // what a build holds.
  if (const auto* known = estimates_.lookup(probe)) return *known;
  // Answered from the fragment without an entry in estimates_, so estimated() does not count it.
  if (const fragments::Fragment* cached = cells_.lookup(probe)) return read(*cached);
  // Calls builder_ and not get(), which would keep the fragment in cells_. A later get() for the
  // same key builds it again.
  return estimates_.get_or_compute(probe, [&] { return read(builder_(plan, operands, result)); });
}

std::size_t FragmentCache::size() const { return cells_.size(); }

std::size_t FragmentCache::estimated() const { return estimates_.size(); }

GeneratedPlans::Key::Key(const Probe& probe)
    : operation(probe.operation),
      operands(probe.operands.begin(), probe.operands.end()),
      parameters(probe.parameters.begin(), probe.parameters.end()),
      automatic(probe.automatic.begin(), probe.automatic.end()) {}

// The configuration is not hashed, because memo_for has already picked the memo that belongs to
// it.
std::size_t GeneratedPlans::KeyHash::operator()(const Probe& probe) const noexcept {
  std::size_t seed = std::hash<std::uint32_t>{}(probe.operation.value);
  support::hash_combine(seed, probe.operands.size());
  for (const auto& t : probe.operands) support::hash_combine(seed, t);
  for (const bool b : probe.parameters) support::hash_combine(seed, b);
  for (const bool b : probe.automatic) support::hash_combine(seed, b);
  return seed;
}

bool GeneratedPlans::KeyEqual::operator()(const Key& key, const Probe& probe) const {
  return key.operation == probe.operation && std::ranges::equal(key.parameters, probe.parameters) &&
         std::ranges::equal(key.automatic, probe.automatic) && std::ranges::equal(key.operands, probe.operands);
}

// Each memo sits behind a unique_ptr, so the returned reference stays valid when the vector grows
// after the lock is released.
GeneratedPlans::Memo& GeneratedPlans::memo_for(const compile::config::PipelineConfig& config) {
  const std::lock_guard lock(mutex_);
  for (auto& [made_for, memo] : memos_) {
    if (made_for == config) return *memo;
  }
  memos_.emplace_back(config, std::make_unique<Memo>());
  return *memos_.back().second;
}

const GeneratedPlans::Plans& GeneratedPlans::get(const compile::config::PipelineConfig& config,
                                                 graph::OperationId operation,
                                                 std::span<const tensor::TensorType> operands,
                                                 std::span<const bool> parameters, std::span<const bool> automatic,
                                                 const std::function<Plans()>& generate) {
  // The mutex is free again before `generate` runs, so slow screening does not block requests for
  // other configurations.
  return memo_for(config).get_or_compute(Probe{operation, operands, parameters, automatic}, generate);
}

std::size_t GeneratedPlans::size() const {
  const std::lock_guard lock(mutex_);
  std::size_t total = 0;
  for (const auto& [config, memo] : memos_) total += memo->size();
  return total;
}

}  // namespace zaz_ozazoda::planner::cache
