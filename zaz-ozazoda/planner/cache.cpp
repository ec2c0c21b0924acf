#include "zaz-ozazoda/planner/cache.h"

#include <algorithm>

#include "support/hash.h"

namespace zaz_ozazoda::planner::cache {

FragmentCache::Key::Key(const Probe& probe)
    : plan(probe.plan), operands(probe.operands.begin(), probe.operands.end()), result(probe.result) {}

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
  return cells_.get_or_compute(Probe{plan, operands, result}, [&] { return builder_(plan, operands, result); });
}

std::size_t FragmentCache::size() const { return cells_.size(); }

}  // namespace zaz_ozazoda::planner::cache
