/*
 * Measures, compares and walks sets of byte ranges held as trees, in which a node is a plain run,
 * a child repeated at a stride, or a sequence of children, with each offset relative to the
 * enclosing node. Questions about size, regularity or copy cost are answered from the tree's shape
 * where possible, and by walking the spans otherwise. For a walk, TreeIter unrolls one root in
 * tree order, SpanIter merges the roots through a heap and joins touching spans, and RunPacker
 * folds spans into strided runs. Address sums are formed in 64 bits and checked when narrowed to
 * 32, while byte totals saturate.
 */
#include "zaz-ozazoda/storage/byte_traversal.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "support/arith.h"
#include "support/debug.h"
#include "support/error.h"
#include "support/overloaded.h"
#include "zaz-ozazoda/storage/movement.h"

namespace zaz_ozazoda::storage {

namespace {


constexpr std::uint64_t kAddressLimit = std::numeric_limits<std::uint32_t>::max();

// A tree address: every run of a tree lies inside one tile's 32-bit storage.
std::uint32_t address(std::uint64_t value) {
  // Callers add in 64 bits before coming here, so a sum past the limit trips this check instead of
  // wrapping round to a low address.
  KORVEL_INVARIANT(value <= kAddressLimit, "byte traversal address {} exceeds 32 bits", value);
  return static_cast<std::uint32_t>(value);
}

using support::div_ceil;

// One `Node` allocated by `make_shared`: the node beside its control block
// (a vtable pointer and the two reference counts).
constexpr std::uint64_t kSharedNodeBytes = sizeof(Node) + sizeof(void*) + 2 * sizeof(int);

// Adds up the heap memory below a node but not the node itself, which its owner counts. A child
// reached through two Repeated nodes is counted twice, since nothing tracks sharing.
std::uint64_t node_heap_bytes(const Node& node) {
  return std::visit(support::Overloaded{
                        [](const Node::Run&) -> std::uint64_t { return 0; },
                        [](const Node::Repeated& r) -> std::uint64_t {
                          return support::sat_add(kSharedNodeBytes, r.node ? node_heap_bytes(*r.node) : 0);
                        },
                        [](const Node::Sequence& s) -> std::uint64_t {
                          // Capacity rather than size, so reserved but unused slots count too.
                          std::uint64_t total = support::sat_mul(s.children.capacity(), sizeof(Node));
                          for (const Node& child : s.children) total = support::sat_add(total, node_heap_bytes(child));
                          return total;
                        },
                    },
                    node.kind);
}

// `span` repeated `count` times `stride` apart, by halving.
Summary repeat_summary(const Summary& s, std::uint32_t count, std::uint32_t stride, std::uint32_t granularity) {
  if (count == 1) return s;
  const std::uint32_t half = count / 2;
  const Summary h = repeat_summary(s, half, stride, granularity);
  Summary out = Summary::join(h, h.shifted(std::uint64_t{stride} * half), granularity);
  // An odd count leaves one copy over after doubling. With count 5, half is 2, the join above
  // covers copies 0 to 3, and this adds copy 4, shifted by 4 * stride.
  if (count % 2 != 0) out = Summary::join(out, s.shifted(std::uint64_t{stride} * (count - 1)), granularity);
  return out;
}

}  // namespace

void debug_write(std::string& out, const ByteSpan& span) {
  support::DebugStruct(out, "ByteSpan").field("start", span.start).field("len", span.len).finish();
}

void debug_write(std::string& out, const RegularSpan& span) {
  support::DebugStruct(out, "RegularSpan")
      .field("offset", span.offset)
      .field("length", span.length)
      .field("count", span.count)
      .field("stride", span.stride)
      .finish();
}

void debug_write(std::string& out, const Summary& summary) {
  support::DebugStruct(out, "Summary")
      .field("misaligned", summary.misaligned)
      .field("first", summary.first)
      .field("last", summary.last)
      .field("spans", summary.spans)
      .field("units", summary.units)
      .finish();
}

void debug_write(std::string& out, const Node& node) {
  std::visit(support::Overloaded{
                 [&](const Node::Run& r) {
                   support::DebugStruct(out, "Run").field("offset", node.offset).field("length", r.length).finish();
                 },
                 [&](const Node::Repeated& r) {
                   support::DebugStruct d(out, "Repeated");
                   d.field("offset", node.offset).field("count", r.count).field("stride", r.stride);
                   if (r.node) d.field("node", *r.node);
                   d.finish();
                 },
                 [&](const Node::Sequence& s) {
                   support::DebugStruct(out, "Sequence")
                       .field("offset", node.offset)
                       .field("children", s.children)
                       .finish();
                 },
             },
             node.kind);
}

void debug_write(std::string& out, const ByteTraversal& traversal) {
  support::DebugStruct(out, "ByteTraversal").field("roots", traversal.roots).finish();
}

// ---- summaries -------------------------------------------------------------

Summary Summary::of_span(ByteSpan span, std::uint32_t granularity) {
  KORVEL_INVARIANT(granularity >= 1, "summary granularity must be at least 1");
  Summary s;
  for (std::uint32_t i = 0; i < 4; ++i) {
    s.misaligned[i] = ((std::uint64_t{span.start} + i) | span.len) % 4 != 0 ? 1 : 0;
  }
  s.first = s.last = span;
  s.spans = 1;
  s.units = div_ceil(span.len, granularity);
  return s;
}

// Moving all spans by the same distance leaves their lengths and gaps alone, so `spans` and
// `units` carry over unchanged.
Summary Summary::shifted(std::uint64_t bytes) const {
  Summary s = *this;
  s.first.start = address(first.start + bytes);
  s.last.start = address(last.start + bytes);
  // Moving by `bytes` and then by i equals moving by their sum, so the table just rotates. {1, 1,
  // 0, 1} shifted by 2 has the old entry 2, a 0, in front.
  for (std::uint32_t i = 0; i < 4; ++i) s.misaligned[i] = misaligned[(i + bytes) % 4];
  return s;
}

// Appends b's spans after a's, looking at just the one seam between a.last and b.first. Both
// summaries must have been built with the granularity passed here, or the correction at the seam
// subtracts amounts that were never added.
Summary Summary::join(const Summary& a, const Summary& b, std::uint32_t granularity) {
  Summary out;
  if (a.last.end() != b.first.start) {
    for (std::size_t i = 0; i < 4; ++i) out.misaligned[i] = a.misaligned[i] + b.misaligned[i];
    out.units = a.units + b.units;
    out.spans = a.spans + b.spans;
    out.first = a.first;
    out.last = b.last;
    return out;
  }
  const ByteSpan merged{a.last.start, address(std::uint64_t{a.last.len} + b.first.len)};
  // The two spans at the seam become one, so their separate shares are taken out and the merged
  // span's share is put in. At granularity 4, lengths 3 and 5 cost 1 + 2 units apart, but the
  // merged 8 bytes cost 2.
  const Summary ma = of_span(a.last, granularity);
  const Summary mb = of_span(b.first, granularity);
  const Summary mm = of_span(merged, granularity);
  for (std::size_t i = 0; i < 4; ++i) {
    out.misaligned[i] = a.misaligned[i] + b.misaligned[i] - ma.misaligned[i] - mb.misaligned[i] + mm.misaligned[i];
  }
  out.units = a.units + b.units - ma.units - mb.units + mm.units;
  out.spans = a.spans + b.spans - 1;
  // A side with a single span has the same span as first and last, so when that span grows at the
  // seam, the outer end of the result must grow with it.
  out.first = a.spans == 1 ? merged : a.first;
  out.last = b.spans == 1 ? merged : b.last;
  return out;
}

// ---- nodes -----------------------------------------------------------------

std::uint64_t Node::byte_len() const {
  return std::visit(support::Overloaded{
                        [](const Run& r) -> std::uint64_t { return r.length; },
                        [](const Repeated& r) -> std::uint64_t {
                          return r.node ? support::sat_mul(r.count, r.node->byte_len()) : 0;
                        },
                        [](const Sequence& s) -> std::uint64_t {
                          std::uint64_t total = 0;
                          for (const Node& child : s.children) total = support::sat_add(total, child.byte_len());
                          return total;
                        },
                    },
                    kind);
}

// Describes the node as equal runs at one stride, or gives nothing when this method can't reduce
// it to that form. Each level works relative to its own base and adds its offset at the end.
std::optional<RegularSpan> Node::regular_span() const {
  std::optional<RegularSpan> r = std::visit(
      support::Overloaded{
          [](const Run& run) -> std::optional<RegularSpan> { return RegularSpan{0, run.length, 1, run.length}; },
          [](const Repeated& rep) -> std::optional<RegularSpan> {
            if (!rep.node) return std::nullopt;
            const auto child = rep.node->regular_span();
            if (!child) return std::nullopt;
            // A child of one run takes over the count and stride of the repetition, and its own
            // stride has no further meaning.
            if (child->count == 1) return RegularSpan{child->offset, child->length, rep.count, rep.stride};
            // The child's runs must tile one repetition exactly.
            if (std::uint64_t{child->count} * child->stride != rep.stride) return std::nullopt;
            // The two levels flatten into one: a child of 4 runs at stride 8, repeated 3 times at
            // stride 32, becomes 12 runs at stride 8. A product that overflows gives no regular
            // form rather than a wrapped count.
            const auto count = support::checked_mul(child->count, rep.count);
            if (!count) return std::nullopt;
            return RegularSpan{child->offset, child->length, *count, child->stride};
          },
          [](const Sequence& s) -> std::optional<RegularSpan> {
            if (s.children.size() != 1) return std::nullopt;
            return s.children.front().regular_span();
          },
      },
      kind);
  if (!r) return std::nullopt;
  const auto shifted = support::checked_add(r->offset, offset);
  if (!shifted) return std::nullopt;
  r->offset = *shifted;
  return r;
}

// Builds the summary as if the node sat at address 0, then shifts it by the node's offset. An
// empty result means there was nothing to summarize, such as a zero count, a missing child or an
// empty sequence.
std::optional<Summary> Node::summary(std::uint32_t granularity) const {
  std::optional<Summary> s = std::visit(
      support::Overloaded{
          [&](const Run& r) -> std::optional<Summary> { return Summary::of_span({0, r.length}, granularity); },
          [&](const Repeated& r) -> std::optional<Summary> {
            if (!r.node || r.count == 0) return std::nullopt;
            const auto child = r.node->summary(granularity);
            if (!child) return std::nullopt;
            return repeat_summary(*child, r.count, r.stride, granularity);
          },
          [&](const Sequence& seq) -> std::optional<Summary> {
            std::optional<Summary> acc;
            for (const Node& child : seq.children) {
              const auto cs = child.summary(granularity);
              // A child without a summary adds nothing, so it is skipped and its neighbours are
              // joined directly.
              if (!cs) continue;
              acc = acc ? Summary::join(*acc, *cs, granularity) : *cs;
            }
            return acc;
          },
      },
      kind);
  if (!s) return std::nullopt;
  return s->shifted(offset);
}

// Compares structure, not covered bytes: one run of 8 and two repeated runs of 4 differ even
// though they cover the same range. The kind check has to come first, because the std::get calls
// below throw on a mismatch.
bool Node::operator==(const Node& other) const {
  if (offset != other.offset || kind.index() != other.kind.index()) return false;
  return std::visit(support::Overloaded{
                        [&](const Run& r) { return r == std::get<Run>(other.kind); },
                        [&](const Repeated& r) {
                          const auto& o = std::get<Repeated>(other.kind);
                          if (r.count != o.count || r.stride != o.stride) return false;
                          // With at least one pointer null, the nodes match only if both are.
                          if (!r.node || !o.node) return r.node == o.node;
                          // Pointer equality comes first so that a shared child needs no deep
                          // comparison.
                          return r.node == o.node || *r.node == *o.node;
                        },
                        [&](const Sequence& s) { return s.children == std::get<Sequence>(other.kind).children; },
                    },
                    kind);
}

// ---- traversals ------------------------------------------------------------

SpanIter ByteTraversal::spans() const { return SpanIter(*this); }

std::uint64_t ByteTraversal::byte_len() const {
  std::uint64_t total = 0;
  for (const Node& root : roots) total = support::sat_add(total, root.byte_len());
  return total;
}

std::uint64_t ByteTraversal::heap_bytes() const {
  std::uint64_t total = support::sat_mul(roots.capacity(), sizeof(Node));
  for (const Node& root : roots) total = support::sat_add(total, node_heap_bytes(root));
  return total;
}

// Several roots give no regular form here, even if their runs would happen to line up.
std::optional<RegularSpan> ByteTraversal::regular_span() const {
  if (roots.size() != 1) return std::nullopt;
  return roots.front().regular_span();
}

std::optional<Summary> ByteTraversal::summary(std::uint32_t granularity) const {
  std::vector<Summary> parts;
  for (const Node& root : roots) {
    if (auto s = root.summary(granularity)) parts.push_back(*s);
  }
  if (parts.empty()) return std::nullopt;
  // Roots may be stored in any order, but join needs its left side to come first, so the parts are
  // sorted by their first start.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const Summary& a, const Summary& b) { return a.first.start < b.first.start; });
  bool ordered = true;
  // Joining whole summaries works only if each part begins at or after the end of the one before.
  // Roots with runs [0, 4) and [16, 20) against [8, 12) fail, since 8 lies before 20.
  for (std::size_t i = 1; i < parts.size() && ordered; ++i) ordered = parts[i].first.start >= parts[i - 1].last.end();
  if (ordered) {
    Summary acc = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) acc = Summary::join(acc, parts[i], granularity);
    return acc;
  }
  // Interleaving roots: only their merged spans tell how they join.
  SpanIter it = spans();
  std::optional<Summary> acc;
  while (const auto span = it.next()) {
    const Summary s = Summary::of_span(*span, granularity);
    acc = acc ? Summary::join(*acc, s, granularity) : s;
  }
  return acc;
}

// Counts the pieces of at most `granularity` bytes needed to copy source to destination, with both
// sides read in span order. Cheaper answers from the regular forms and the summaries are tried
// before the lockstep walk.
std::expected<std::uint64_t, StorageError> ByteTraversal::copy_fragments(const ByteTraversal& source,
                                                                         const ByteTraversal& destination,
                                                                         std::uint32_t granularity) {
  if (granularity == 0 || source.byte_len() != destination.byte_len()) {
    return std::unexpected(StorageError::invalid_view());
  }
  const auto rs = source.regular_span();
  const auto rd = destination.regular_span();
  if (rs && rd) {
    // Against one contiguous source run, the destination's runs set the cuts: 4 runs of 6 bytes at
    // granularity 4 cost 4 * 2 = 8 pieces.
    if (rs->count == 1 && rd->count >= 2) return std::uint64_t{rd->count} * div_ceil(rd->length, granularity);
    // Either the destination is one run, or both sides have runs of equal length and number. The
    // cuts then fall at the ends of the source's runs, whatever the strides.
    if ((rd->count == 1 && rs->count >= 2) || (rs->length == rd->length && rs->count == rd->count)) {
      return std::uint64_t{rs->count} * div_ceil(rs->length, granularity);
    }
  }
  const auto ss = source.summary(granularity);
  const auto sd = destination.summary(granularity);
  if (!ss || !sd) return 0;
  // With one side a single span, no cut comes from it, so the units already counted for the other
  // side are the answer.
  if (ss->spans == 1) return sd->units;
  if (sd->spans == 1) return ss->units;
  std::uint64_t pieces = 0;
  SpanIter from = source.spans();
  SpanIter to = destination.spans();
  // Both sides are fragmented in their own way here, so the pieces depend on where the cuts of the
  // two interleave, and each common stretch is rounded up on its own.
  const auto walked = movement::for_each_copy_span(from, to, [&](std::uint32_t, std::uint32_t, std::uint32_t len) {
    pieces = support::sat_add(pieces, div_ceil(len, granularity));
  });
  if (!walked) return std::unexpected(walked.error());
  return pieces;
}

// Gathers the roots of all parts in order, moving the nodes out of them. Nothing is deduplicated,
// so bytes covered by two parts count twice in byte_len.
ByteTraversal ByteTraversal::physical_union(std::vector<ByteTraversal> parts) {
  ByteTraversal out;
  std::size_t total = 0;
  for (const ByteTraversal& part : parts) total += part.roots.size();
  out.roots.reserve(total);
  for (ByteTraversal& part : parts) {
    for (Node& root : part.roots) out.roots.push_back(std::move(root));
  }
  return out;
}

// ---- iteration -------------------------------------------------------------

namespace {

// The bytes [start, start + length) relative to a node's base that its runs
// cover one after another without gap or overlap, each run nonempty; nothing
// for any other node.
struct Dense {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

std::optional<Dense> dense(const Node& node) {
  std::optional<Dense> d = std::visit(
      support::Overloaded{
          [](const Node::Run& run) -> std::optional<Dense> {
            if (run.length == 0) return std::nullopt;
            return Dense{0, run.length};
          },
          [](const Node::Repeated& rep) -> std::optional<Dense> {
            if (!rep.node || rep.count == 0) return std::nullopt;
            const auto child = dense(*rep.node);
            // The child must fill the stride exactly, as a shorter one leaves gaps and a longer
            // one overlaps the next copy. A child of 8 bytes at stride 8, repeated 3 times, gives
            // 24 dense bytes.
            if (!child || child->length != rep.stride) return std::nullopt;
            return Dense{child->start, child->length * rep.count};
          },
          [](const Node::Sequence& seq) -> std::optional<Dense> {
            std::optional<Dense> acc;
            for (const Node& c : seq.children) {
              const auto child = dense(c);
              // Children must continue in stored order: after one covering [0, 8), the next has to
              // start at 8. One child that isn't dense spoils the whole sequence.
              if (!child || (acc && acc->start + acc->length != child->start)) return std::nullopt;
              acc = acc ? Dense{acc->start, acc->length + child->length} : *child;
            }
            return acc;
          },
      },
      node.kind);
  // Applied at every level, this cap keeps the lengths that enclosing nodes multiply within 32
  // bits.
  if (!d || d->length > kAddressLimit) return std::nullopt;
  d->start += node.offset;
  return d;
}

}  // namespace

// Walks the tree depth first on an explicit stack, so a call can stop at a run and the next one
// resume there. A frame's index is the next repetition or child to visit. Frames point into the
// tree, which must not change during a walk.
std::optional<ByteSpan> TreeIter::next() {
  while (!frames_.empty()) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const std::uint32_t at = address(std::uint64_t{frame.base} + frame.node->offset);
    if (const auto* run = std::get_if<Node::Run>(&frame.node->kind)) return ByteSpan{at, run->length};
    // Index 0 marks the first visit to a node. On a later visit some of its runs have already been
    // handed out, so returning the whole range would repeat them.
    if (join_dense_ && frame.index == 0) {
      const auto d = dense(*frame.node);
      if (d && frame.base + d->start + d->length <= kAddressLimit) {
        return ByteSpan{static_cast<std::uint32_t>(frame.base + d->start), static_cast<std::uint32_t>(d->length)};
      }
    }
    if (const auto* rep = std::get_if<Node::Repeated>(&frame.node->kind)) {
      if (!rep->node || frame.index >= rep->count) continue;
      // The continuation goes on the stack before the child, so the child's runs all come out
      // first. It keeps frame.base and not `at`, because the node's offset is added again when the
      // frame is popped.
      if (frame.index + 1 < rep->count) frames_.push_back({frame.node, frame.base, frame.index + 1});
      frames_.push_back({rep->node.get(), address(at + std::uint64_t{frame.index} * rep->stride), 0});
      continue;
    }
    const auto& children = std::get<Node::Sequence>(frame.node->kind).children;
    if (frame.index >= children.size()) continue;
    if (frame.index + 1 < children.size()) frames_.push_back({frame.node, frame.base, frame.index + 1});
    frames_.push_back({&children[frame.index], at, 0});
  }
  return std::nullopt;
}

namespace {
// std::push_heap builds a max-heap; this order puts the smallest entry on top.
template <class E>
bool heap_after(const E& a, const E& b) {
  // Ties fall to length and then to root index. The heap holds at most one entry per root, so no
  // two compare equal and the merge order is fully determined.
  return std::tie(a.start, a.len, a.root) > std::tie(b.start, b.len, b.root);
}
}  // namespace

namespace {

// Packs spans as `span_runs` describes, joining touching ones first as
// SpanIter does: a span is packed only once the next one is known not to
// touch it.
class RunPacker {
 public:
  // The next run of the tree walk.
  void span(std::uint32_t start, std::uint32_t len) {
    if (pending_ && pending_->end() == start) {
      pending_->len = address(std::uint64_t{pending_->len} + len);
      return;
    }
    if (pending_) pack(*pending_);
    pending_ = ByteSpan{start, len};
  }

  // The runs [start + k * stride, + len) for k < count, in that order, with
  // 0 < len < stride and the last ending within 32 bits: none touches the
  // one before it, so only the first may join what came before.
  void progression(std::uint32_t start, std::uint32_t len, std::uint32_t count, std::uint32_t stride) {
    span(start, len);
    if (count < 2) return;
    // The next run can't touch this one because len < stride, so it is final already. The stale
    // `pending_` is replaced at the end of the method.
    pack(*pending_);
    const auto at = [&](std::uint32_t k) { return static_cast<std::uint32_t>(start + std::uint64_t{k} * stride); };
    // Spans 1 .. count - 2 are packed now and the last waits as pending. Once
    // the last run already steps by `stride`, every further span joins it.
    std::uint32_t k = 1;
    while (k + 1 < count) {
      RegularSpan& last = runs_.back();
      const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - last.count;
      // Taking the remaining runs in bulk avoids a step per run. For 5 runs of 4 bytes at stride
      // 16 from an empty packer, the first two are packed singly, two more are added here, and the
      // fifth stays pending.
      if (last.count >= 2 && last.length == len && last.stride == stride && room > 0) {
        const std::uint32_t taken = std::min(room, count - 1 - k);
        last.count += taken;
        k += taken;
        continue;
      }
      pack(ByteSpan{at(k), len});
      ++k;
    }
    pending_ = ByteSpan{at(count - 1), len};
  }

  // Flushes the span still held back, then moves the result out, so the packer is spent after this
  // call.
  std::vector<RegularSpan> finish() {
    if (pending_) pack(*std::exchange(pending_, std::nullopt));
    runs_.shrink_to_fit();
    return std::move(runs_);
  }

 private:
  void pack(const ByteSpan& span) {
    if (!runs_.empty()) {
      RegularSpan& last = runs_.back();
      if (last.length == span.len && last.count != std::numeric_limits<std::uint32_t>::max()) {
        // The second span fixes the stride of a run. It must lie higher, since the unsigned
        // difference would wrap for a span at a lower address.
        if (last.count == 1 && span.start > last.offset) {
          last.stride = span.start - last.offset;
          ++last.count;
          return;
        }
        // A run at offset 0 with stride 16 and count 2 accepts just a span starting at 32; other
        // starts open a new run.
        if (last.count >= 2 && std::uint64_t{last.offset} + std::uint64_t{last.stride} * last.count == span.start) {
          ++last.count;
          return;
        }
      }
    }
    // A run of one span keeps stride 0, unlike Node::regular_span, which gives a single run its
    // length as stride.
    runs_.push_back({span.start, span.len, 1, 0});
  }

  std::vector<RegularSpan> runs_;
  std::optional<ByteSpan> pending_;
};

// TreeIter's walk with dense subtrees joined, feeding `out`; a repeated run
// goes over as one progression.
void pack_tree(const Node& node, std::uint32_t base, RunPacker& out) {
  const std::uint32_t at = address(std::uint64_t{base} + node.offset);
  if (const auto* run = std::get_if<Node::Run>(&node.kind)) {
    out.span(at, run->length);
    return;
  }
  const auto d = dense(node);
  if (d && base + d->start + d->length <= kAddressLimit) {
    out.span(static_cast<std::uint32_t>(base + d->start), static_cast<std::uint32_t>(d->length));
    return;
  }
  if (const auto* rep = std::get_if<Node::Repeated>(&node.kind)) {
    if (!rep->node) return;
    const Node& child = *rep->node;
    const auto* leaf = std::get_if<Node::Run>(&child.kind);
    // These tests secure what progression requires: nonempty runs with a gap between them. The
    // check below adds that the last one ends within 32 bits; otherwise the copies are walked one
    // at a time.
    if (leaf != nullptr && rep->count >= 2 && leaf->length > 0 && rep->stride > leaf->length) {
      const std::uint64_t first = std::uint64_t{at} + child.offset;
      if (first + std::uint64_t{rep->stride} * (rep->count - 1) + leaf->length <= kAddressLimit) {
        out.progression(static_cast<std::uint32_t>(first), leaf->length, rep->count, rep->stride);
        return;
      }
    }
    for (std::uint32_t k = 0; k < rep->count; ++k) {
      pack_tree(child, address(at + std::uint64_t{k} * rep->stride), out);
    }
    return;
  }
  for (const Node& child : std::get<Node::Sequence>(node.kind).children) pack_tree(child, at, out);
}

}  // namespace

// A traversal without roots takes the merged walk, which yields no span, and so returns an empty
// vector.
std::vector<RegularSpan> ByteTraversal::span_runs() const {
  RunPacker packer;
  if (roots.size() == 1) {
    pack_tree(roots.front(), 0, packer);
  } else {
    // Several roots interleave by address: only the merged walk orders them.
    SpanIter it = spans();
    while (const auto span = it.next()) packer.span(span->start, span->len);
  }
  return packer.finish();
}

SpanIter::SpanIter(const ByteTraversal& traversal) {
  roots_.reserve(traversal.roots.size());
  // One root's runs come out in tree order, so runs that touch are joined
  // whatever order they are found in; runs of several roots interleave.
  const bool join_dense = traversal.roots.size() == 1;
  for (const Node& root : traversal.roots) roots_.emplace_back(root, join_dense);
  heap_.reserve(roots_.size());
  for (std::size_t i = 0; i < roots_.size(); ++i) push(i);
}

// Puts the root's next run on the heap, or nothing once the root is exhausted. The merge comes out
// in address order only as far as each root yields its own runs in ascending order.
void SpanIter::push(std::size_t root) {
  if (const auto run = roots_[root].next()) {
    heap_.push_back({run->start, run->len, root});
    std::push_heap(heap_.begin(), heap_.end(), heap_after<Entry>);
  }
}

std::optional<ByteSpan> SpanIter::next() {
  while (!heap_.empty()) {
    std::pop_heap(heap_.begin(), heap_.end(), heap_after<Entry>);
    const Entry e = heap_.back();
    heap_.pop_back();
    // The root just popped is refilled at once, so that its following run competes in the next
    // pop.
    push(e.root);
    // Only an exact touch joins; overlapping spans stay separate.
    if (pending_ && pending_->end() == e.start) {
      pending_->len = address(std::uint64_t{pending_->len} + e.len);
      continue;
    }
    // A span is returned when its successor proves not to touch it. Runs [0, 4), [4, 8) and [16,
    // 20) give [0, 8) on the first call and [16, 20) on the second, from the final return.
    const auto previous = std::exchange(pending_, ByteSpan{e.start, e.len});
    if (previous) return previous;
  }
  return std::exchange(pending_, std::nullopt);
}

}  // namespace zaz_ozazoda::storage
