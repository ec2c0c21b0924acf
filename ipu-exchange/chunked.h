#pragma once
// A list kept in shared 128-element chunks, copied on write.
//
// Copying the list copies one reference per chunk; a write first makes the
// chunk it touches private, so copies never see each other's changes. The
// exchange encoder copies a tile's schedule for every placement it tries and
// changes only a few elements, which this keeps cheap.
//
// Chunks are shared between copies on different threads through atomic
// reference counts; a chunk is never changed while shared.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "support/debug.h"
#include "support/error.h"

namespace ipu_exchange {

// A read-only range of a chunked list: lent from one chunk, or copied when it
// spans several. A lent slice is valid while its list is neither changed nor
// destroyed.
template <class T>
class ChunkedSlice {
 public:
  ChunkedSlice() = default;
  static ChunkedSlice lent(std::span<const T> view) {
    ChunkedSlice s;
    s.view_ = view;
    return s;
  }
  static ChunkedSlice lent(std::vector<T>&& view) = delete;
  static ChunkedSlice copied(std::vector<T> owned) {
    ChunkedSlice s;
    s.owned_ = std::move(owned);
    s.view_ = s.owned_;
    s.is_copy_ = true;
    return s;
  }
  ChunkedSlice(const ChunkedSlice& other) { *this = other; }
  ChunkedSlice(ChunkedSlice&& other) noexcept { *this = std::move(other); }
  ChunkedSlice& operator=(const ChunkedSlice& other) {
    if (this == &other) return *this;
    is_copy_ = other.is_copy_;
    owned_ = other.owned_;
    view_ = is_copy_ ? std::span<const T>(owned_) : other.view_;
    return *this;
  }
  ChunkedSlice& operator=(ChunkedSlice&& other) noexcept {
    if (this == &other) return *this;
    is_copy_ = other.is_copy_;
    owned_ = std::move(other.owned_);
    view_ = is_copy_ ? std::span<const T>(owned_) : other.view_;
    other.view_ = {};
    other.is_copy_ = false;
    return *this;
  }

  std::span<const T> view() const { return view_; }
  std::size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const T& operator[](std::size_t i) const {
    KORVEL_INVARIANT(i < view_.size(), "slice index {} outside 0..{}", i, view_.size());
    return view_[i];
  }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }
  // Whether the elements were copied (the range spanned chunks).
  bool is_copy() const { return is_copy_; }

 private:
  std::vector<T> owned_;
  std::span<const T> view_;
  bool is_copy_ = false;
};

template <class T>
class Chunked {
 public:
  static constexpr std::size_t kChunkSize = 128;

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const Chunked* list, std::size_t index) : list_(list), index_(index) {}

    reference operator*() const { return (*list_)[index_]; }
    pointer operator->() const { return &(*list_)[index_]; }
    reference operator[](difference_type n) const { return (*list_)[index_ + n]; }
    const_iterator& operator++() { ++index_; return *this; }
    const_iterator operator++(int) { auto c = *this; ++index_; return c; }
    const_iterator& operator--() { --index_; return *this; }
    const_iterator operator--(int) { auto c = *this; --index_; return c; }
    const_iterator& operator+=(difference_type n) { index_ += n; return *this; }
    const_iterator& operator-=(difference_type n) { index_ -= n; return *this; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
    }
    bool operator==(const const_iterator& o) const { return index_ == o.index_; }
    auto operator<=>(const const_iterator& o) const { return index_ <=> o.index_; }
    std::size_t index() const { return index_; }

   private:
    const Chunked* list_ = nullptr;
    std::size_t index_ = 0;
  };

  Chunked() = default;
  Chunked(std::initializer_list<T> items) { extend(items); }
  template <class Range>
  static Chunked from(const Range& items) {
    Chunked list;
    list.extend(items);
    return list;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t chunk_count() const { return chunks_.size(); }
  // The elements of chunk `c`, for walking the list a chunk at a time.
  std::span<const T> chunk(std::size_t c) const {
    KORVEL_INVARIANT(c < chunks_.size(), "chunk {} outside 0..{}", c, chunks_.size());
    return *chunks_[c];
  }

  const T& operator[](std::size_t i) const {
    KORVEL_INVARIANT(i < size_, "chunked index {} outside 0..{}", i, size_);
    return data_[i / kChunkSize][i % kChunkSize];
  }
  // Asks for the last element's cache line ahead of its use. A placement
  // reads the tails of several tiles' lists, each a chain of misses through
  // the chunk table; asked for together, the chains overlap.
  void prefetch_back() const {
    if (size_ == 0) return;
    __builtin_prefetch(&(*this)[size_ - 1]);
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const {
    KORVEL_INVARIANT(size_ > 0, "back of an empty chunked list");
    return (*this)[size_ - 1];
  }
  // Mutable access; makes the chunk holding `i` private first.
  T& get_mut(std::size_t i) {
    KORVEL_INVARIANT(i < size_, "chunked index {} outside 0..{}", i, size_);
    return own(i / kChunkSize)[i % kChunkSize];
  }
  void set(std::size_t i, T value) { get_mut(i) = std::move(value); }

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  void push(T value) {
    if (size_ % kChunkSize == 0) add_chunk();
    own(chunks_.size() - 1).push_back(std::move(value));
    ++size_;
  }

  template <class Range>
  void extend(const Range& items) {
    for (const auto& item : items) push(item);
  }

  void insert(std::size_t index, T value) {
    KORVEL_INVARIANT(index <= size_, "chunked insert at {} past the end {}", index, size_);
    if (index == size_) {
      push(std::move(value));
      return;
    }
    // A full chunk hands its last element on to the front of the next before
    // it takes the new one, so that no chunk ever outgrows its storage.
    std::size_t c = index / kChunkSize;
    std::size_t at = index % kChunkSize;
    while (true) {
      auto& chunk = own(c);
      if (chunk.size() < kChunkSize) {
        chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
        break;
      }
      T carried = std::move(chunk.back());
      chunk.pop_back();
      chunk.insert(chunk.begin() + static_cast<std::ptrdiff_t>(at), std::move(value));
      value = std::move(carried);
      at = 0;
      if (++c == chunks_.size()) add_chunk();
    }
    ++size_;
  }

  T remove(std::size_t index) {
    KORVEL_INVARIANT(index < size_, "chunked remove at {} outside 0..{}", index, size_);
    std::size_t c = index / kChunkSize;
    auto& first = own(c);
    auto at = first.begin() + static_cast<std::ptrdiff_t>(index % kChunkSize);
    T removed = std::move(*at);
    first.erase(at);
    // Pull the first element of each later chunk back into the one before.
    for (++c; c < chunks_.size(); ++c) {
      auto& next = own(c);
      T moved = std::move(next.front());
      next.erase(next.begin());
      chunks_[c - 1]->push_back(std::move(moved));
    }
    --size_;
    if (size_ % kChunkSize == 0) {
      chunks_.pop_back();
      data_.pop_back();
    }
    return removed;
  }

  void truncate(std::size_t length) {
    KORVEL_INVARIANT(length <= size_, "chunked truncate to {} past the end {}", length, size_);
    chunks_.resize((length + kChunkSize - 1) / kChunkSize);
    data_.resize(chunks_.size());
    if (length % kChunkSize != 0) {
      auto& last = own(chunks_.size() - 1);
      last.erase(last.begin() + static_cast<std::ptrdiff_t>(length % kChunkSize), last.end());
    }
    size_ = length;
  }

  // The elements start..end; lent when they lie in one chunk.
  ChunkedSlice<T> slice(std::size_t start, std::size_t end) const&& = delete;
  ChunkedSlice<T> slice(std::size_t start, std::size_t end) const& {
    KORVEL_INVARIANT(start <= end && end <= size_, "chunked slice {}..{} outside 0..{}", start, end, size_);
    if (start == end) return {};
    const std::size_t c = start / kChunkSize;
    if ((end - 1) / kChunkSize == c) {
      return ChunkedSlice<T>::lent(std::span<const T>(*chunks_[c]).subspan(start % kChunkSize, end - start));
    }
    std::vector<T> copy;
    copy.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) copy.push_back((*this)[i]);
    return ChunkedSlice<T>::copied(std::move(copy));
  }

  // The first index whose element fails `pred`, for a predicate that holds
  // on a prefix of the list.
  template <class Pred>
  std::size_t partition_point(Pred pred) const {
    return bisect(0, size_, pred);
  }

  // The same, searching back from the end: for a boundary usually close to
  // the end, as where a change cuts an encoding back, this reads a few
  // elements instead of halving the whole list.
  template <class Pred>
  std::size_t partition_point_near_end(Pred pred) const {
    std::size_t hi = size_;  // every index from `hi` on fails `pred`
    for (std::size_t step = 1; hi > 0; step *= 2) {
      const std::size_t probe = hi > step ? hi - step : 0;
      if (pred((*this)[probe])) return bisect(probe + 1, hi, pred);
      hi = probe;
    }
    return 0;
  }

  // The same, searching on from `from` for a predicate known to hold on
  // every element before it: for a boundary just past an earlier one, as the
  // controls of one receive placed against a tile are looked up in cycle order.
  template <class Pred>
  std::size_t partition_point_from(std::size_t from, Pred pred) const {
    KORVEL_INVARIANT(from <= size_, "chunked search from {} past the end {}", from, size_);
    std::size_t lo = from;  // `pred` holds on every index before `lo`
    for (std::size_t step = 1; lo < size_ && pred((*this)[lo]); step *= 2) {
      const std::size_t probe = size_ - lo > step ? lo + step : size_;
      if (probe == size_ || !pred((*this)[probe])) return bisect(lo + 1, probe, pred);
      lo = probe;
    }
    return lo;
  }

  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for (const auto& c : chunks_) out.insert(out.end(), c->begin(), c->end());
    return out;
  }

  friend bool operator==(const Chunked& a, const Chunked& b) {
    if (a.size_ != b.size_) return false;
    for (std::size_t c = 0; c < a.chunks_.size(); ++c) {
      if (a.chunks_[c] != b.chunks_[c] && *a.chunks_[c] != *b.chunks_[c]) return false;
    }
    return true;
  }

 private:
  using Chunk = std::vector<T>;

  // The first index in [lo, hi) failing `pred`, which holds before `lo` and
  // fails from `hi` on.
  template <class Pred>
  std::size_t bisect(std::size_t lo, std::size_t hi, Pred& pred) const {
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (pred((*this)[mid])) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  static std::shared_ptr<Chunk> new_chunk() {
    auto chunk = std::make_shared<Chunk>();
    // Exactly a chunk: an element more took the allocator's next size class,
    // a sixth to a quarter more for every chunk of a large phase.
    chunk->reserve(kChunkSize);
    return chunk;
  }

  // Chunk `c`, copied first when another list still shares it.
  Chunk& own(std::size_t c) {
    auto& chunk = chunks_[c];
    if (chunk.use_count() != 1) {
      auto copy = new_chunk();
      copy->assign(chunk->begin(), chunk->end());
      chunk = std::move(copy);
      data_[c] = chunk->data();
    }
    return *chunk;
  }

  void add_chunk() {
    chunks_.push_back(new_chunk());
    data_.push_back(chunks_.back()->data());
  }

  std::vector<std::shared_ptr<Chunk>> chunks_;
  // Each chunk's elements, read without going through the chunk itself: a
  // search through a long list reads one element per chunk it probes, and
  // each went through two cache misses where this takes one. A chunk holds
  // its storage from the start (it never outgrows it), so this changes only
  // as chunks are added, copied or dropped.
  std::vector<T*> data_;
  std::size_t size_ = 0;
};

template <class T>
void debug_write(std::string& out, const Chunked<T>& list) {
  support::debug_list(out, list.begin(), list.end());
}

}  // namespace ipu_exchange
