#pragma once
// A heap of four children per entry, for the schedulers' ready queues.
#include <algorithm>
#include <cstddef>
#include <vector>

namespace zaz_ozazoda::exchange {

// The top is the entry no other comes `Before`. Four children share a cache
// line or two, so the tree is half as deep as a binary one for the same
// misses; and a stale top is replaced in one pass down instead of popped and
// pushed again, which matters when most entries taken are stale.
template <class T, class Before>
class FourAryHeap {
 public:
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const T& top() const { return items_.front(); }
  void clear() { items_.clear(); }

  void push(const T& e) {
    std::size_t at = items_.size();
    items_.push_back(e);
    while (at > 0) {
      const std::size_t parent = (at - 1) / 4;
      if (!Before{}(e, items_[parent])) break;
      items_[at] = items_[parent];
      at = parent;
    }
    items_[at] = e;
  }
  void pop() {
    const T last = items_.back();
    items_.pop_back();
    if (!items_.empty()) replace_top(last);
  }
  void replace_top(const T& e) {
    const std::size_t n = items_.size();
    std::size_t at = 0;
    while (true) {
      const std::size_t first = 4 * at + 1;
      if (first >= n) break;
      std::size_t best = first;
      const std::size_t stop = std::min(first + 4, n);
      for (std::size_t c = first + 1; c < stop; ++c) {
        if (Before{}(items_[c], items_[best])) best = c;
      }
      if (!Before{}(items_[best], e)) break;
      items_[at] = items_[best];
      at = best;
    }
    items_[at] = e;
  }

 private:
  std::vector<T> items_;
};

}  // namespace zaz_ozazoda::exchange
