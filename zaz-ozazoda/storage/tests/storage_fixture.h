#pragma once
// Shards, views and a brute-force byte oracle shared by the storage tests.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/storage/traversal.h"

namespace zaz_ozazoda::storage {

// Readable failures for span lists.
inline void PrintTo(const ByteSpan& span, std::ostream* os) { *os << support::debug(span); }

}  // namespace zaz_ozazoda::storage

namespace zaz_ozazoda::storage::testing {

using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;
using tensor::Precision;
using tensor::ShardExtent;

// (start, logical end, physical end) of one axis.
struct Ext {
  std::uint32_t start;
  std::uint32_t logical_end;
  std::uint32_t physical_end;
};

inline std::vector<ShardExtent> extents(const std::vector<Ext>& axes) {
  std::vector<ShardExtent> out;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    out.push_back({static_cast<std::uint16_t>(i), axes[i].start, axes[i].logical_end, axes[i].physical_end});
  }
  return out;
}

inline StoredShard make_shard(ElementOrder order, Precision precision, const std::vector<Ext>& axes) {
  StoredShard shard;
  shard.format.precision = precision;
  shard.format.layout.order = order;
  shard.extents = extents(axes);
  return shard;
}

// A shard of the given stored dimensions starting at 0 on every axis.
inline StoredShard dense_shard(ElementOrder order, Precision precision, const std::vector<std::uint32_t>& dims) {
  std::vector<Ext> axes;
  for (auto d : dims) axes.push_back({0, d, d});
  return make_shard(order, precision, axes);
}

// Every byte a traversal lists, in its span order.
inline std::vector<std::uint32_t> listed_bytes(const ByteTraversal& t) {
  std::vector<std::uint32_t> out;
  SpanIter it = t.spans();
  while (const auto s = it.next()) {
    for (std::uint32_t b = 0; b < s->len; ++b) out.push_back(s->start + b);
  }
  return out;
}

inline std::vector<ByteSpan> all_spans(const ByteTraversal& t) {
  std::vector<ByteSpan> out;
  SpanIter it = t.spans();
  while (const auto s = it.next()) out.push_back(*s);
  return out;
}

// The address of the element at shard-relative coordinates, straight from the digits.
inline std::uint64_t element_address(const std::vector<traversal::Digit>& ds, const std::vector<std::uint32_t>& x) {
  std::uint64_t a = 0;
  for (const auto& d : ds) a += std::uint64_t{x[d.axis] / d.unit % d.count} * d.stride;
  return a;
}

// Calls f(x) for every shard-relative coordinate of the view's stored box, row-major.
template <class F>
void for_each_coordinate(const StoredShard& shard, const std::vector<ShardExtent>& view, F&& f) {
  const std::size_t n = view.size();
  std::vector<std::uint32_t> lo(n), hi(n), x(n);
  for (std::size_t i = 0; i < n; ++i) {
    lo[i] = view[i].start - shard.extents[i].start;
    hi[i] = view[i].physical_end - shard.extents[i].start;
    if (lo[i] == hi[i]) return;
  }
  x = lo;
  while (true) {
    f(x);
    std::size_t i = n;
    while (i > 0) {
      --i;
      if (++x[i] < hi[i]) break;
      x[i] = lo[i];
      if (i == 0) return;
    }
    if (n == 0) return;
  }
}

// The view's bytes in logical element order.
inline std::vector<std::uint32_t> semantic_oracle(const StoredShard& shard, const std::vector<ShardExtent>& view) {
  const auto ds = traversal::digits(shard).value();
  const std::uint32_t eb = shard.format.precision.element_bytes();
  std::vector<std::uint32_t> out;
  for_each_coordinate(shard, view, [&](const std::vector<std::uint32_t>& x) {
    const auto a = element_address(ds, x);
    for (std::uint32_t b = 0; b < eb; ++b) out.push_back(static_cast<std::uint32_t>(a + b));
  });
  return out;
}

}  // namespace zaz_ozazoda::storage::testing
