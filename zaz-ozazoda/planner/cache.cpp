#include "zaz-ozazoda/planner/cache.h"

#include "support/hash.h"

namespace zaz_ozazoda::planner::cache {

std::size_t FragmentCache::KeyHash::operator()(const Key& key) const noexcept {
  std::size_t seed = plan::hash_value(key.plan);
  support::hash_combine(seed, key.operands.size());
  for (const auto& t : key.operands) support::hash_combine(seed, t);
  support::hash_combine(seed, key.result);
  return seed;
}

FragmentCache::FragmentCache() : builder_(fragments::build_fragment) {}

FragmentCache::FragmentCache(Builder builder) : builder_(std::move(builder)) {}

fragments::Fragment FragmentCache::get(const plan::OperatorPlan& plan, std::span<const tensor::TensorType> operands,
                                       const tensor::TensorType& result) {
  // The key is copied before the lock, which then only covers the lookup.
  Key key{plan, std::vector<tensor::TensorType>(operands.begin(), operands.end()), result};
  std::shared_ptr<Cell> cell;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = cells_.try_emplace(std::move(key));
    if (inserted) it->second = std::make_shared<Cell>();
    cell = it->second;
  }
  return cell->get_or_init([&] { return builder_(plan, operands, result); });
}

std::size_t FragmentCache::size() const {
  std::lock_guard lock(mutex_);
  return cells_.size();
}

}  // namespace zaz_ozazoda::planner::cache
