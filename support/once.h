#pragma once
// A cell computed once, and a memo of such cells by key.
//
// The cell's value is computed by exactly one caller; concurrent callers of
// the same cell wait for it. A memo's mutex is held only to find or insert a
// cell, never while a value is computed, so different keys compute in
// parallel. Store std::expected<V, E> to remember an error as well as a value.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "support/parallel.h"

namespace support {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, computing it with `init` when no caller has yet.
  template <class F>
  const T& get_or_init(F&& init) {
    if (state_.load(std::memory_order_acquire) == kReady) return *value_;
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return state_.load(std::memory_order_relaxed) != kRunning; });
    if (state_.load(std::memory_order_relaxed) == kEmpty) {
      state_.store(kRunning, std::memory_order_relaxed);
      lock.unlock();
      std::optional<T> computed;
      // Isolated, so that nested parallel work in `init` cannot make this
      // thread wait on its own cell.
      auto run = [&] { computed.emplace(init()); };
      try {
        parallel::isolate(run);
      } catch (...) {
        // A computation that throws leaves the cell empty: one waiting caller
        // (or the next to come) computes it again.
        lock.lock();
        state_.store(kEmpty, std::memory_order_relaxed);
        ready_.notify_all();
        throw;
      }
      lock.lock();
      value_ = std::move(computed);
      state_.store(kReady, std::memory_order_release);
      ready_.notify_all();
      return *value_;
    }
    return *value_;
  }

  // The value when it has been computed.
  const T* get() const {
    return state_.load(std::memory_order_acquire) == kReady ? &*value_ : nullptr;
  }

 private:
  static constexpr int kEmpty = 0, kRunning = 1, kReady = 2;
  std::atomic<int> state_{kEmpty};
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class KeyedMemo {
 public:
  // The value for `key`, computed by `compute` at most once per key. The
  // reference stays valid until `clear`.
  template <class F>
  const V& get_or_compute(const K& key, F&& compute) {
    std::shared_ptr<OnceCell<V>> cell;
    {
      std::lock_guard lock(mutex_);
      auto& slot = cells_[key];
      if (!slot) slot = std::make_shared<OnceCell<V>>();
      cell = slot;
    }
    return cell->get_or_init(std::forward<F>(compute));
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return cells_.size();
  }

  void clear() {
    std::lock_guard lock(mutex_);
    cells_.clear();
  }

 private:
  mutable std::mutex mutex_;
  // Cells are shared so a value stays alive for its readers even if cleared.
  std::unordered_map<K, std::shared_ptr<OnceCell<V>>, Hash, Eq> cells_;
};

}  // namespace support
