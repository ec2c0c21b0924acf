#pragma once
// Data parallelism on the one process-wide work-stealing pool (oneTBB).
//
// Loops keep the first error recorded: once an item fails no new item
// starts, and the error is returned after the running items have finished.
// Loops may nest. The pool itself stays out of this header.
#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace support::parallel {

// A non-owning reference to a callable, cheaper than std::function.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, A...>)
  FunctionRef(F& f) : object_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(object_, std::forward<A>(a)...); }

 private:
  void* object_;
  R (*call_)(void*, A...);
};

// Runs body(begin, end) over disjoint chunks covering [0, n) on the pool.
void for_chunks(std::size_t n, FunctionRef<void(std::size_t, std::size_t)> body);
// Runs work so that, while it waits for nested parallel work, this thread
// takes no unrelated tasks (which might wait on what this thread computes).
void isolate(FunctionRef<void()> work);
// How many threads the pool runs.
std::size_t concurrency();
// What a running item of `for_each_within_budget` holds of the budget.
class BudgetShare {
 public:
  // Takes `more` of the budget until the item ends when it fits beside what
  // the running items hold (their weights and what they took); otherwise
  // takes nothing. For an item that learns only once it runs that it could
  // do part of its work side by side at the price of more memory.
  virtual bool try_take(std::uint64_t more) = 0;

 protected:
  ~BudgetShare() = default;
};

// Runs f(i) for every i in [0, n), starting the indices in order: the next
// starts as soon as its weight and those of the running ones fit within
// `budget`, or when nothing runs. For items whose memory grows with their
// weight; threads that take no item help the running items' nested loops.
// Each item runs isolated, as in find_first_in_order.
void for_each_within_budget(std::size_t n, FunctionRef<std::uint64_t(std::size_t)> weight, std::uint64_t budget,
                            FunctionRef<void(std::size_t)> f);
// As above; an item may take more of the budget while it runs.
void for_each_within_budget(std::size_t n, FunctionRef<std::uint64_t(std::size_t)> weight, std::uint64_t budget,
                            FunctionRef<void(std::size_t, BudgetShare&)> f);
// Runs work, and the parallel loops it starts, on at most `threads` threads.
void with_concurrency(std::size_t threads, FunctionRef<void()> work);

// Holds the whole pool to at most `threads` threads, the calling one
// included, for the rest of the process; only the first call counts. Called
// before the first loop.
void limit_threads_for_the_process(std::size_t threads);

// The address space a pool thread may take: its stack and the allocator's
// caches for it.
inline constexpr std::uint64_t kPoolThreadAddressSpace = std::uint64_t{16} << 20;
// How many pool threads fit when `spare` bytes of address space are left:
// they take at most a quarter of it, at least one runs and at most
// `hardware` (at least one when 0, unknown).
std::size_t threads_within(std::uint64_t spare, std::size_t hardware);

// Runs f(i) for every i in [0, n); f returns std::expected<void, E>.
template <class F>
auto try_for_each(std::size_t n, F&& f) -> std::invoke_result_t<F&, std::size_t> {
  using R = std::invoke_result_t<F&, std::size_t>;
  using E = typename R::error_type;
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::optional<E> first;
  auto body = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (failed.load(std::memory_order_relaxed)) return;
      R r = f(i);
      if (!r) {
        std::lock_guard lock(mutex);
        if (!first) first.emplace(std::move(r.error()));
        failed.store(true, std::memory_order_relaxed);
        return;
      }
    }
  };
  for_chunks(n, body);
  if (first) return std::unexpected(std::move(*first));
  return {};
}

// Runs f(i) for every i in [0, n) where f cannot fail.
template <class F>
void for_each(std::size_t n, F&& f) {
  auto body = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) f(i);
  };
  for_chunks(n, body);
}

// Writes a byte of each page of the `bytes` bytes at `data` on the pool, so
// that the page faults of fresh memory are taken side by side rather than by
// the one thread that fills it next: on the whole chip they cost about as
// much as the filling. Only for storage that holds no object yet (a vector's
// reserved room); a small block is left alone.
void touch_pages(void* data, std::size_t bytes);

namespace detail {

// Room for `n` values, each built where it lies by the thread that computes
// it (so that a large result's memory is first written side by side, not by
// the one thread that used to make every slot empty first), and gathered in
// index order.
template <class T>
class Slots {
 public:
  explicit Slots(std::size_t n) : n_(n), cells_(new Cell[n]), made_(n, 0) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  ~Slots() {
    for (std::size_t i = 0; i < n_; ++i) {
      if (made_[i] != 0) value(i)->~T();
    }
  }

  // Called once per index; distinct indices may be filled at once.
  template <class... A>
  void emplace(std::size_t i, A&&... a) {
    ::new (static_cast<void*>(cells_[i].bytes)) T(std::forward<A>(a)...);
    made_[i] = 1;
  }

  // The values in index order; every index must have been filled.
  std::vector<T> gather() && {
    std::vector<T> out;
    out.reserve(n_);
    if constexpr (!std::is_same_v<T, bool>) touch_pages(out.data(), n_ * sizeof(T));
    for (std::size_t i = 0; i < n_; ++i) {
      out.push_back(std::move(*value(i)));
      value(i)->~T();
      made_[i] = 0;
    }
    return out;
  }

 private:
  struct alignas(T) Cell {
    unsigned char bytes[sizeof(T)];
  };
  T* value(std::size_t i) { return std::launder(reinterpret_cast<T*>(cells_[i].bytes)); }

  std::size_t n_;
  std::unique_ptr<Cell[]> cells_;  // made without a value: nothing written yet
  std::vector<unsigned char> made_;
};

}  // namespace detail

// Maps [0, n) through f, which returns std::expected<T, E>, keeping index order.
template <class F>
auto try_map(std::size_t n, F&& f)
    -> std::expected<std::vector<typename std::invoke_result_t<F&, std::size_t>::value_type>,
                     typename std::invoke_result_t<F&, std::size_t>::error_type> {
  using R = std::invoke_result_t<F&, std::size_t>;
  using T = typename R::value_type;
  using E = typename R::error_type;
  detail::Slots<T> slots(n);
  auto status = try_for_each(n, [&](std::size_t i) -> std::expected<void, E> {
    R r = f(i);
    if (!r) return std::unexpected(std::move(r.error()));
    slots.emplace(i, std::move(*r));
    return {};
  });
  if (!status) return std::unexpected(std::move(status.error()));
  return std::move(slots).gather();
}

// Maps [0, n) through f where f cannot fail, keeping index order.
template <class F>
auto map(std::size_t n, F&& f) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using T = std::invoke_result_t<F&, std::size_t>;
  detail::Slots<T> slots(n);
  for_each(n, [&](std::size_t i) { slots.emplace(i, f(i)); });
  return std::move(slots).gather();
}

// The lowest index in [0, n) for which pred holds, as a sequential scan would find it.
template <class F>
std::optional<std::size_t> find_first(std::size_t n, F&& pred) {
  std::atomic<std::size_t> best{n};
  auto body = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (i >= best.load(std::memory_order_relaxed)) return;
      if (pred(i)) {
        std::size_t current = best.load(std::memory_order_relaxed);
        while (i < current && !best.compare_exchange_weak(current, i, std::memory_order_relaxed)) {
        }
        return;
      }
    }
  };
  for_chunks(n, body);
  const std::size_t found = best.load();
  if (found == n) return std::nullopt;
  return found;
}

// find_first with at most `width` calls of pred running at once (for calls
// that each hold much memory): waves of `width` indices in order, the next
// started only when the last found nothing.
template <class F>
std::optional<std::size_t> find_first_within(std::size_t n, std::size_t width, F&& pred) {
  width = width == 0 ? 1 : width;
  for (std::size_t start = 0; start < n; start += width) {
    const std::size_t count = n - start < width ? n - start : width;
    if (const auto found = find_first(count, [&](std::size_t i) { return pred(start + i); })) return start + *found;
  }
  return std::nullopt;
}

// The lowest index in [0, n) for which pred holds, as a scan in order would
// find it, with at most `width` indices running at once: indices start in
// order, the next as soon as one has finished (not in waves); every index
// before the one found runs to its end, and none after it starts once it is
// known. Each index's nested parallel work is isolated, so that a thread
// waiting inside one index takes no part of another's.
template <class F>
std::optional<std::size_t> find_first_in_order(std::size_t n, std::size_t width, F&& pred) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first{n};
  const std::size_t threads = width == 0 ? 1 : (width < n ? width : (n == 0 ? 1 : n));
  for_each(threads, [&](std::size_t) {
    for (std::size_t i = next++; i < n && i < first.load(); i = next++) {
      bool found = false;
      auto one = [&] { found = pred(i); };
      isolate(one);
      if (!found) continue;
      std::size_t current = first.load();
      while (i < current && !first.compare_exchange_weak(current, i)) {
      }
      return;
    }
  });
  const std::size_t found = first.load();
  if (found == n) return std::nullopt;
  return found;
}

// An allocator that leaves elements made without a value as they are, so
// that a large buffer's first writes, and the page faults they take, can be
// spread over the pool (see `zeroed`).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
template <class T>
using Buffer = std::vector<T, UninitializedAllocator<T>>;

// A buffer holds the same elements as a plain vector when they compare
// equal one by one (the allocators differ only in how elements start out).
template <class T>
bool operator==(const Buffer<T>& a, const std::vector<T>& b) {
  return std::ranges::equal(a, b);
}

// `n` zero elements, each block first written by one of the pool's threads
// rather than all of them by the caller.
template <class T>
Buffer<T> zeroed(std::size_t n) {
  static_assert(std::is_trivial_v<T>);
  constexpr std::size_t kBlock = (std::size_t{1} << 18) / sizeof(T);
  Buffer<T> out(n);
  for_each((n + kBlock - 1) / kBlock, [&](std::size_t b) {
    const std::size_t begin = b * kBlock;
    std::memset(static_cast<void*>(out.data() + begin), 0, sizeof(T) * std::min(kBlock, n - begin));
  });
  return out;
}

// Sorts `items` by `less` as std::sort does, for an order in which no two
// distinct items are equivalent (so that the sorted list is the only one):
// blocks are sorted side by side and then merged pairwise.
template <class T, class Less>
void sort(std::vector<T>& items, Less less) {
  constexpr std::size_t kSerial = std::size_t{1} << 14;
  const std::size_t n = items.size();
  std::size_t blocks = 1;
  while (blocks < 2 * concurrency() && n / (2 * blocks) >= kSerial) blocks *= 2;
  if (blocks == 1) {
    std::sort(items.begin(), items.end(), less);
    return;
  }
  const auto bound = [&](std::size_t b) { return static_cast<std::ptrdiff_t>(n * b / blocks); };
  for_each(blocks, [&](std::size_t b) { std::sort(items.begin() + bound(b), items.begin() + bound(b + 1), less); });
  std::vector<T> buffer(n);
  std::vector<T>* from = &items;
  std::vector<T>* to = &buffer;
  for (std::size_t width = 1; width < blocks; width *= 2) {
    for_each(blocks / (2 * width), [&](std::size_t p) {
      const auto lo = from->begin() + bound(2 * p * width);
      const auto mid = from->begin() + bound((2 * p + 1) * width);
      const auto hi = from->begin() + bound((2 * p + 2) * width);
      std::merge(std::make_move_iterator(lo), std::make_move_iterator(mid), std::make_move_iterator(mid),
                 std::make_move_iterator(hi), to->begin() + bound(2 * p * width), less);
    });
    std::swap(from, to);
  }
  if (from != &items) items.swap(*from);
}
template <class T>
void sort(std::vector<T>& items) {
  sort(items, std::less<>{});
}

}  // namespace support::parallel
