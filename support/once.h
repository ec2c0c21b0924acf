#pragma once
// A cell computed once, and a memo of such cells by key.
//
// The cell's value is computed by exactly one caller; concurrent callers of
// the same cell wait for it. A memo's mutex is held only to insert a cell,
// never to find one and never while a value is computed: a cached hit only
// reads memory, so lookups from any number of threads do not contend, and
// different keys compute in parallel. Store std::expected<V, E> to remember
// an error as well as a value.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/parallel.h"

namespace support {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  // A cell that already holds `value`.
  explicit OnceCell(T value) : state_(kReady), value_(std::move(value)) {}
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

// Cells by key in an insert-only open-addressing table. Readers probe the
// published table without locking; inserts happen under the mutex and
// publish a filled slot with one release store; a table that grows is copied
// into a larger one and kept until `clear` or destruction, as readers may
// still be probing it.
template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class KeyedMemo {
 public:
  KeyedMemo() { publish(std::make_unique<Table>(kInitialSlots)); }
  KeyedMemo(const KeyedMemo&) = delete;
  KeyedMemo& operator=(const KeyedMemo&) = delete;
  ~KeyedMemo() { drop(entries_); }

  // The value for `key`, computed by `compute` at most once per key. The
  // reference stays valid until `clear`. `key` may be any probe that `Hash`
  // and `Eq` (against a stored K) accept and that a K can be built from, so
  // that a hit need not build a key.
  template <class Q, class F>
  const V& get_or_compute(const Q& key, F&& compute) {
    const std::size_t hash = hash_(key);
    Entry* entry = find(*table_.load(std::memory_order_acquire), hash, key);
    if (entry == nullptr) entry = insert(hash, key);
    return entry->cell.get_or_init(std::forward<F>(compute));
  }

  // The value for `key` when it has been computed; nothing is inserted.
  template <class Q>
  const V* lookup(const Q& key) const {
    const Entry* entry = find(*table_.load(std::memory_order_acquire), hash_(key), key);
    return entry == nullptr ? nullptr : entry->cell.get();
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  // Drops every cell. Not while other threads use the memo: their lookups
  // read the cells without a lock.
  void clear() {
    std::lock_guard lock(mutex_);
    tables_.clear();
    drop(entries_);
    publish(std::make_unique<Table>(kInitialSlots));
  }

 private:
  static constexpr std::size_t kInitialSlots = 64;
  // From this many entries on, they are destroyed side by side on the pool.
  static constexpr std::size_t kParallelDrop = 1024;

  struct Entry {
    template <class Q>
    Entry(std::size_t h, const Q& k) : hash(h), key(k) {}
    std::size_t hash;
    K key;
    OnceCell<V> cell;
  };
  // Slots hold null or a published entry; at most half are filled.
  struct Table {
    explicit Table(std::size_t size) : mask(size - 1), slots(std::make_unique<std::atomic<Entry*>[]>(size)) {}
    std::size_t mask;
    std::unique_ptr<std::atomic<Entry*>[]> slots;
  };

  template <class Q>
  Entry* find(const Table& table, std::size_t hash, const Q& key) const {
    for (std::size_t i = hash & table.mask;; i = (i + 1) & table.mask) {
      Entry* entry = table.slots[i].load(std::memory_order_acquire);
      if (entry == nullptr) return nullptr;
      if (entry->hash == hash && eq_(entry->key, key)) return entry;
    }
  }

  static void place(Table& table, Entry* entry) {
    std::size_t i = entry->hash & table.mask;
    while (table.slots[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & table.mask;
    table.slots[i].store(entry, std::memory_order_release);
  }

  template <class Q>
  Entry* insert(std::size_t hash, const Q& key) {
    // The key is copied before the lock is taken (and dropped after it, when
    // another thread was first): the planner's keys hold whole plans, and
    // copied under the lock they kept every other thread's insert waiting.
    auto made = std::make_unique<Entry>(hash, key);
    std::lock_guard lock(mutex_);
    Table* table = table_.load(std::memory_order_relaxed);
    if (Entry* entry = find(*table, hash, key)) return entry;
    if (2 * (entries_.size() + 1) > table->mask + 1) {
      auto grown = std::make_unique<Table>(2 * (table->mask + 1));
      for (const auto& e : entries_) place(*grown, e.get());
      table = grown.get();
      publish(std::move(grown));
    }
    entries_.push_back(std::move(made));
    place(*table, entries_.back().get());
    return entries_.back().get();
  }

  // A large memo's values can hold much memory in many small pieces (the
  // planner's fragments, a gigabyte on the whole chip): freed one after the
  // other, they took a second of the compile's critical path.
  static void drop(std::vector<std::unique_ptr<Entry>>& entries) {
    if (entries.size() >= kParallelDrop) parallel::for_each(entries.size(), [&](std::size_t i) { entries[i].reset(); });
    entries.clear();
  }

  void publish(std::unique_ptr<Table> table) {
    table_.store(table.get(), std::memory_order_release);
    tables_.push_back(std::move(table));
  }

  [[no_unique_address]] Hash hash_;
  [[no_unique_address]] Eq eq_;
  mutable std::mutex mutex_;
  std::atomic<Table*> table_{nullptr};
  std::vector<std::unique_ptr<Table>> tables_;    // the current one last
  std::vector<std::unique_ptr<Entry>> entries_;  // in insertion order
};

}  // namespace support
