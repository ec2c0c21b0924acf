#pragma once
// The shape a kernel cycle formula sees: a whole tensor type at mid level, or
// one stored shard (padding included) of a low-level kernel run.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "zaz-ozazoda/tensor/format.h"
#include "zaz-ozazoda/tensor/shard_extent.h"

namespace zaz_ozazoda::estimate::primitive {

// Borrows what it describes: the tensor type, or the format and extents, must
// outlive it, so temporaries are refused. Cheap to copy.
class Geometry {
 public:
  // Dimension i is the i-th dimension of the type's shape.
  static Geometry tensor(const zaz_ozazoda::tensor::TensorType& type);
  static Geometry tensor(const zaz_ozazoda::tensor::TensorType&& type) = delete;
  // Dimension i is the stored extent (physical end - start) of the i-th extent.
  static Geometry shard(const zaz_ozazoda::tensor::TensorFormat& format,
                        std::span<const zaz_ozazoda::tensor::ShardExtent> extents);
  static Geometry shard(const zaz_ozazoda::tensor::TensorFormat&& format,
                        std::span<const zaz_ozazoda::tensor::ShardExtent> extents) = delete;
  static Geometry shard(const zaz_ozazoda::tensor::TensorFormat& format,
                        std::vector<zaz_ozazoda::tensor::ShardExtent>&& extents) = delete;

  const zaz_ozazoda::tensor::TensorFormat& format() const { return *format_; }
  std::size_t rank() const { return tensor_ != nullptr ? tensor_->shape.rank() : extents_.size(); }
  // i must be below the rank.
  std::uint32_t dimension(std::size_t i) const;
  // The dimension k places in from the last (k = 0 is the last); none when
  // the rank is not above k.
  std::optional<std::uint32_t> trailing_dimension(std::size_t k) const;
  // The saturating product of all dimensions; 1 for rank 0.
  std::uint64_t elements() const;
  // The saturating product of the first min(n, rank) dimensions.
  std::uint64_t leading_product(std::size_t n) const;

  // The dimensions in axis order.
  class Widths {
   public:
    class iterator {
     public:
      using value_type = std::uint32_t;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const Geometry* g, std::size_t i) : g_(g), i_(i) {}
      std::uint32_t operator*() const { return g_->dimension(i_); }
      iterator& operator++() {
        ++i_;
        return *this;
      }
      iterator operator++(int) {
        iterator old = *this;
        ++i_;
        return old;
      }
      bool operator==(const iterator& o) const { return i_ == o.i_; }

     private:
      const Geometry* g_ = nullptr;
      std::size_t i_ = 0;
    };
    explicit Widths(const Geometry* g) : g_(g) {}
    iterator begin() const { return {g_, 0}; }
    iterator end() const { return {g_, g_->rank()}; }

   private:
    const Geometry* g_;
  };
  Widths widths() const& { return Widths(this); }
  Widths widths() const&& = delete;

 private:
  Geometry() = default;

  const zaz_ozazoda::tensor::TensorType* tensor_ = nullptr;
  const zaz_ozazoda::tensor::TensorFormat* format_ = nullptr;
  std::span<const zaz_ozazoda::tensor::ShardExtent> extents_;
};

}  // namespace zaz_ozazoda::estimate::primitive
