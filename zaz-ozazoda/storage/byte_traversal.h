#pragma once
// The bytes a view of a stored shard covers, as a small tree of nested
// strided runs, and the queries on it: its spans merged by address, its size,
// its regular form, its summary and the fragments of a copy between two.
//
// Trees stay small whatever the element count: a full digit range is one
// `Repeated` node or one merged `Run`, and a repeated subtree is shared by
// reference instead of copied.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zaz-ozazoda/storage/storage_error.h"

namespace zaz_ozazoda::storage {

// One contiguous byte range of a tile's storage.
struct ByteSpan {
  std::uint32_t start = 0;
  std::uint32_t len = 0;

  std::uint64_t end() const { return std::uint64_t{start} + len; }
  bool operator==(const ByteSpan&) const = default;
};

void debug_write(std::string& out, const ByteSpan& span);

// The runs [offset + k * stride, offset + k * stride + length), k < count.
struct RegularSpan {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t count = 0;
  std::uint32_t stride = 0;

  bool operator==(const RegularSpan&) const = default;
};

void debug_write(std::string& out, const RegularSpan& span);

// How many spans a traversal has, how many pieces of at most `granularity`
// bytes, where it starts and ends, and how its spans align to 4 bytes.
struct Summary {
  // Entry i counts the spans that are not 4-byte aligned when the
  // traversal's base address is i modulo 4.
  std::array<std::uint64_t, 4> misaligned{};
  ByteSpan first;
  ByteSpan last;
  std::uint64_t spans = 0;  // touching spans count as one
  std::uint64_t units = 0;  // sum of ceil(length / granularity)

  static Summary of_span(ByteSpan span, std::uint32_t granularity);
  // The same spans `bytes` further on.
  Summary shifted(std::uint64_t bytes) const;
  // A's spans followed by B's; a span of A ending where B's first starts joins it.
  static Summary join(const Summary& a, const Summary& b, std::uint32_t granularity);

  bool operator==(const Summary&) const = default;
};

void debug_write(std::string& out, const Summary& summary);

struct Node {
  // The bytes [base + offset, base + offset + length).
  struct Run {
    std::uint32_t length = 0;
    bool operator==(const Run&) const = default;
  };
  // The child at base + offset + k * stride for k < count, in that order;
  // the child may be referenced from several places and several trees.
  struct Repeated {
    std::shared_ptr<const Node> node;
    std::uint32_t count = 0;
    std::uint32_t stride = 0;
  };
  // Every child at base + offset, in list order.
  struct Sequence {
    std::vector<Node> children;
  };
  using Kind = std::variant<Run, Repeated, Sequence>;

  Kind kind;
  std::uint32_t offset = 0;

  static Node run(std::uint32_t length, std::uint32_t offset = 0) { return {Run{length}, offset}; }
  static Node repeated(Node child, std::uint32_t count, std::uint32_t stride, std::uint32_t offset = 0) {
    return {Repeated{std::make_shared<const Node>(std::move(child)), count, stride}, offset};
  }
  static Node sequence(std::vector<Node> children, std::uint32_t offset = 0) {
    return {Sequence{std::move(children)}, offset};
  }

  std::uint64_t byte_len() const;
  std::optional<RegularSpan> regular_span() const;
  // Computed on the tree: a repetition of n costs O(log n) joins.
  std::optional<Summary> summary(std::uint32_t granularity) const;
  // Structural equality (shared children compared by value).
  bool operator==(const Node& other) const;
};

void debug_write(std::string& out, const Node& node);

class SpanIter;

struct ByteTraversal {
  // Each root is walked from base 0. Several roots (physical order) are
  // merged by address by their consumers.
  std::vector<Node> roots;

  // The spans in order, touching spans joined. Borrows the traversal.
  SpanIter spans() const;
  // The same spans, each joining the last run when it has the run's length
  // and lies one stride past its last span (the second span fixes a positive
  // stride; a run of one span has stride 0). A repeated run is taken whole,
  // so a view of millions of spans costs as much as its tree.
  std::vector<RegularSpan> span_runs() const;
  std::uint64_t byte_len() const;
  // The memory the tree holds; a shared child counts at every reference.
  std::uint64_t heap_bytes() const;
  // Present only for one root whose runs form one arithmetic progression.
  std::optional<RegularSpan> regular_span() const;
  // Nothing for a traversal without spans. `granularity` >= 1.
  std::optional<Summary> summary(std::uint32_t granularity) const;
  // The number of pieces, each contiguous on both sides and at most
  // `granularity` bytes, that a copy from `source` to `destination` needs.
  static std::expected<std::uint64_t, StorageError> copy_fragments(const ByteTraversal& source,
                                                                   const ByteTraversal& destination,
                                                                   std::uint32_t granularity);
  // One traversal holding every root of `parts`, in order; its consumers
  // merge the roots by address.
  static ByteTraversal physical_union(std::vector<ByteTraversal> parts);

  bool operator==(const ByteTraversal&) const = default;
};

void debug_write(std::string& out, const ByteTraversal& traversal);

// Walks one root depth first, yielding its runs in tree order. With
// `join_dense`, a subtree whose runs follow one another without gaps comes
// out as one run: what joining touching runs makes of them anyway.
class TreeIter {
 public:
  explicit TreeIter(const Node& root, bool join_dense = false) : join_dense_(join_dense) {
    frames_.push_back({&root, 0, 0});
  }
  std::optional<ByteSpan> next();

 private:
  struct Frame {
    const Node* node;
    std::uint32_t base;
    std::uint32_t index;  // next child or repetition
  };
  std::vector<Frame> frames_;
  bool join_dense_ = false;
};

// Walks a whole traversal, always continuing with the root whose next run
// starts lowest, and joins runs that touch. With one root that is the root's
// own order; with ascending roots it is address order. Overlapping runs of
// different roots come out as overlapping spans.
class SpanIter {
 public:
  explicit SpanIter(const ByteTraversal& traversal);
  std::optional<ByteSpan> next();

 private:
  struct Entry {
    std::uint32_t start;
    std::uint32_t len;
    std::size_t root;
  };
  void push(std::size_t root);

  std::vector<TreeIter> roots_;
  std::vector<Entry> heap_;  // min-heap by (start, len, root)
  std::optional<ByteSpan> pending_;
};

}  // namespace zaz_ozazoda::storage
