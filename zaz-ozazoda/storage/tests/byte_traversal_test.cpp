/*
 * Checks the queries on byte traversals against hand-worked results and against slow reference
 * versions that take one run or span at a time. The references `joined_runs`, `packed_one_by_one`
 * and `summary_of_spans` hold no shortcuts for repeated subtrees, so they show whether the
 * shortcuts in `SpanIter`, `span_runs` and `summary` change a result. Inputs are small trees
 * written by hand and views of row-major, block-major and AMP shards from the fixture. The last
 * tests cover copies between two traversals, both the fragment count and the lockstep walk.
 */
#include "zaz-ozazoda/storage/byte_traversal.h"

#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/storage/movement.h"
#include "zaz-ozazoda/storage/tests/storage_fixture.h"

namespace zaz_ozazoda::storage {
namespace {

using namespace testing;
using Spans = std::vector<ByteSpan>;

ByteTraversal roots(std::vector<Node> nodes) { return ByteTraversal{std::move(nodes)}; }
Node run(std::uint32_t length, std::uint32_t offset = 0) { return Node::run(length, offset); }

TEST(SpanIter, MergesRootsByAddressAndJoinsTouchingRuns) {
  struct Case {
    const char* name;
    ByteTraversal traversal;
    Spans spans;
  };
  // Runs join only when the next one starts exactly where the last ended. For two runs of 8 at 0
  // and 4 the second starts inside the first, so both come out; with equal starts the shorter
  // leads. In the nested case the offsets add up: 10 + 1 gives 11, 10 + 6 gives 16 and, one inner
  // stride on, 20; the second repetition lies 100 further.
  const Case cases[] = {
      {"touching roots", roots({run(8), run(8, 8)}), {{0, 16}}},
      {"overlapping roots", roots({run(8), run(8, 4)}), {{0, 8}, {4, 8}}},
      {"same start, shorter first", roots({run(8), run(4)}), {{0, 4}, {0, 8}}},
      {"equal runs", roots({run(8), run(8)}), {{0, 8}, {0, 8}}},
      {"one root keeps its own order", roots({Node::sequence({run(4, 8), run(4, 0)})}), {{8, 4}, {0, 4}}},
      {"adjacent runs of one root", roots({Node::sequence({run(4), run(4, 4)}, 2)}), {{2, 8}}},
      {"interleaved repeats", roots({Node::repeated(run(4), 3, 16), Node::repeated(run(4), 3, 16, 8)}),
       {{0, 4}, {8, 4}, {16, 4}, {24, 4}, {32, 4}, {40, 4}}},
      {"interleaved repeats that touch", roots({Node::repeated(run(4), 3, 16), Node::repeated(run(12), 3, 16, 4)}),
       {{0, 48}}},
      {"nested repeats",
       roots({Node::repeated(Node::sequence({run(2, 1), Node::repeated(run(1), 2, 4, 6)}), 2, 100, 10)}),
       {{11, 2}, {16, 1}, {20, 1}, {111, 2}, {116, 1}, {120, 1}}},
      {"no roots", ByteTraversal{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(all_spans(c.traversal), c.spans) << c.name;
}

// One root's runs in tree order, touching runs joined: what SpanIter gives
// without jumping over dense subtrees.
Spans joined_runs(const Node& root) {
  Spans out;
  // Leaving `join_dense` at its default of false makes the iterator yield every leaf run, so the
  // joining is done by the loop below alone.
  TreeIter it(root);
  while (const auto run = it.next()) {
    // `end()` is 64 bits wide, so a run that ends at 2^32 cannot wrap and appear to touch a run at
    // 0.
    if (!out.empty() && out.back().end() == run->start) {
      out.back().len += run->len;
    } else {
      out.push_back(*run);
    }
  }
  return out;
}

TEST(SpanIter, DenseSubtreesOfOneRootComeOutAsTheirJoinedRuns) {
  // 64 runs of 2 bytes at stride 2 make 128 dense bytes. Repeated at stride 200 they leave gaps of
  // 72 bytes; at stride 128 ten of them form a single span of 1280 bytes.
  const Node pair_run = Node::repeated(run(2), 64, 2);
  // Empty runs can keep others apart. In the sequence with two of them, the one at 0 is absorbed
  // into {0, 4}, but the one at 8 does not touch it and comes out as {8, 0}; the run at 4 then
  // follows an end of 8 and stays separate, although it would have touched {0, 4}.
  std::vector<Node> trees{
      Node::repeated(run(2), 1000, 2, 6),
      Node::repeated(pair_run, 10, 200, 4),                          // dense rows with gaps between
      Node::repeated(pair_run, 10, 128),                             // rows that touch: one span
      Node::sequence({run(4), pair_run, run(8, 132), run(4, 300)}),  // dense, touching, then apart
      Node::sequence({run(0), run(4, 0), run(0, 8), run(4, 4)}),     // empty runs stay as they were
      Node::sequence({run(4, 8), run(4, 0)}),                        // touching only out of order
      Node::repeated(Node::sequence({run(3), run(5, 3)}), 7, 8, 1),
      Node::repeated(Node::sequence({run(3), run(5, 4)}), 7, 9),  // a gap inside each repetition
      Node::repeated(run(4), 0, 4),
      Node::repeated(Node::repeated(run(4), 3, 4), 5, 16, 0),  // inner dense, outer with gaps
  };
  // The extents used on this shard are not multiples of the 32 by 16 blocks, so the view cuts
  // through blocks instead of taking them whole.
  const auto block = dense_shard(ElementOrder::block_major(tensor::BlockMajorOrder::matrix(32, 16)), Precision::f16(),
                                 {96, 48});
  const auto rows = dense_shard(ElementOrder::row_major(), Precision::f16(), {64, 96});
  for (const auto& t : {traversal::byte_traversal(block, extents({{7, 81, 81}, {5, 47, 47}}), false).value(),
                        traversal::byte_traversal(rows, extents({{0, 64, 64}, {0, 96, 96}}), false).value(),
                        traversal::byte_traversal(rows, extents({{3, 60, 60}, {0, 96, 96}}), false).value(),
                        traversal::byte_traversal(rows, extents({{3, 60, 60}, {8, 40, 40}}), false).value()}) {
    // `joined_runs` knows only tree order within one root; with more roots it could not reproduce
    // the merge by address.
    ASSERT_EQ(t.roots.size(), 1u);
    trees.push_back(t.roots.front());
  }
  for (const Node& tree : trees) EXPECT_EQ(all_spans(roots({tree})), joined_runs(tree)) << support::debug(tree);
}

// The spans of `spans()` packed one by one: a span joins the last run when it
// has the run's length and is its next span (the second fixing the stride).
std::vector<RegularSpan> packed_one_by_one(const ByteTraversal& t) {
  std::vector<RegularSpan> out;
  SpanIter it = t.spans();
  while (const auto span = it.next()) {
    if (!out.empty()) {
      RegularSpan& last = out.back();
      // The second span fixes the stride, which must be positive, so descending spans and spans
      // repeated in place each open a new run. Spans of length 4 at 0, 12 and 24 become one run:
      // 12 sets the stride, and 24 equals 0 + 12 * 2.
      if (last.length == span->len && last.count == 1 && span->start > last.offset) {
        last.stride = span->start - last.offset;
        ++last.count;
        continue;
      }
      // The expected next start is computed in 64 bits; in 32 bits it could wrap near the top of
      // the address range and match a low span by accident.
      if (last.length == span->len && last.count >= 2 &&
          std::uint64_t{last.offset} + std::uint64_t{last.stride} * last.count == span->start) {
        ++last.count;
        continue;
      }
    }
    // A run of one span has stride 0, unlike the result of `regular_span`, which gives a lone run
    // its own length as stride.
    out.push_back({span->start, span->len, 1, 0});
  }
  return out;
}

TEST(SpanRuns, PacksTheSpansAsTakingThemOneByOneDoes) {
  // The last of these 100 runs starts at 1188, so the next in line would start at 1200. That is
  // why a sequel or a block stride of 1200 continues the run, while a sequel at 1204 or blocks
  // 1300 apart start a new one.
  const Node rows = Node::repeated(run(4), 100, 12);
  struct Case {
    const char* name;
    ByteTraversal traversal;
  };
  // In "joined at both ends" the first repetition touches the run before it and gives {0, 12}, the
  // last one at 792 grows to 8 bytes, and the 48 between them remain a strided run from 24. "At
  // the top of memory" ends exactly at 2^32 - 1, so the start after its last span no longer fits
  // 32 bits.
  const Case cases[] = {
      {"empty", roots({})},
      {"one run", roots({run(4, 8)})},
      {"strided runs", roots({Node::repeated(run(4), 1000, 12, 8)})},
      {"two strided runs", roots({Node::repeated(run(4), 2, 12)})},
      {"one strided run", roots({Node::repeated(run(4), 1, 12)})},
      {"dense repetition", roots({Node::repeated(run(4), 1000, 4)})},
      {"overlapping repetition", roots({Node::repeated(run(8), 10, 4)})},
      {"repetition in place", roots({Node::repeated(run(8), 10, 0)})},
      {"empty runs repeated", roots({Node::repeated(run(0), 10, 4)})},
      // The first repetition joins the run before it, the last the one after.
      {"joined at both ends", roots({Node::sequence({run(8), Node::repeated(run(4), 50, 16, 8), run(4, 796)})})},
      // Rows of one stride, then rows that continue the last row's run.
      {"rows continued", roots({Node::sequence({rows, Node::repeated(run(4), 20, 12, 1200)})})},
      {"rows restarted", roots({Node::sequence({rows, Node::repeated(run(4), 20, 16, 1204)})})},
      {"rows of other length", roots({Node::sequence({rows, Node::repeated(run(8), 20, 12, 1200)})})},
      // Blocks of strided rows: each block's rows pack into one run, and the
      // blocks too when their rows line up.
      {"blocks lined up", roots({Node::repeated(rows, 6, 1200)})},
      {"blocks apart", roots({Node::repeated(rows, 6, 1300, 4)})},
      {"blocks of dense pairs", roots({Node::repeated(Node::repeated(run(2), 2, 2), 30, 8)})},
      {"pairs of strided runs", roots({Node::repeated(Node::sequence({run(3), run(3, 5)}), 40, 16)})},
      {"descending", roots({Node::sequence({run(4, 100), run(4, 50), run(4, 0)})})},
      {"several roots", roots({Node::repeated(run(4), 50, 16), Node::repeated(run(4), 50, 16, 8)})},
      {"several roots touching", roots({Node::repeated(run(4), 50, 8), Node::repeated(run(4), 50, 8, 4)})},
      {"at the top of memory", roots({Node::repeated(run(4), 3, 8, 0xFFFFFFFFu - 20)})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.traversal.span_runs(), packed_one_by_one(c.traversal)) << c.name;

  const auto block = dense_shard(ElementOrder::block_major(tensor::BlockMajorOrder::matrix(32, 16)), Precision::f16(),
                                 {96, 48});
  const auto matrix = dense_shard(ElementOrder::row_major(), Precision::f16(), {64, 96});
  for (const auto& t : {traversal::byte_traversal(block, extents({{7, 81, 81}, {5, 47, 47}}), false).value(),
                        traversal::byte_traversal(matrix, extents({{3, 60, 60}, {8, 40, 40}}), false).value(),
                        traversal::byte_traversal(matrix, extents({{0, 64, 64}, {5, 6, 6}}), false).value()}) {
    EXPECT_EQ(t.span_runs(), packed_one_by_one(t)) << support::debug(t);
  }
  // A column of a large matrix: a million spans, one run.
  const auto column = roots({Node::repeated(run(4), 1u << 20, 4096)});
  // Compared with a literal, not with the reference, which would have to step through all the
  // spans. The last span starts at 2^32 - 4096 and so still fits 32 bits.
  EXPECT_EQ(column.span_runs(), (std::vector<RegularSpan>{{0, 4, 1u << 20, 4096}}));
}

TEST(TraversalSize, CountsBytesAndHeldMemory) {
  const Node child = Node::sequence({run(3), run(5, 8)});
  const auto t = roots({Node::repeated(child, 4, 16), run(7, 100)});
  // The child covers 3 + 5 = 8 bytes; the hole between its runs and the gaps between repetitions
  // do not count, which leaves 4 * 8 + 7 = 39.
  EXPECT_EQ(t.byte_len(), 4u * 8 + 7);
  EXPECT_EQ(ByteTraversal{}.byte_len(), 0u);

  const auto plain = roots({run(4)});
  // A plain run owns no heap memory of its own, so only the root vector counts, and by capacity,
  // not size.
  EXPECT_EQ(plain.heap_bytes(), plain.roots.capacity() * sizeof(Node));
  EXPECT_GT(roots({Node::repeated(run(4), 2, 8)}).heap_bytes(), plain.heap_bytes());
  // A shared child counts at every reference.
  const auto shared = std::make_shared<const Node>(child);
  // Both repetitions point at the same child object, while `copies` gives each its own. The equal
  // sizes show that sharing is not deducted from `heap_bytes`.
  const Node twice = Node::sequence({Node{Node::Repeated{shared, 2, 16}}, Node{Node::Repeated{shared, 2, 16}, 64}});
  const Node copies = Node::sequence({Node::repeated(child, 2, 16), Node::repeated(child, 2, 16, 64)});
  EXPECT_EQ(roots({twice}).heap_bytes(), roots({copies}).heap_bytes());
}

// A repeat of a repeat flattens only when the outer stride continues the inner progression. Four
// runs of 4 bytes fill 16 bytes, so an outer stride of 16 gives 3 * 4 = 12 runs, while 20 leaves a
// gap after every fourth run. Offsets along the path add up, as in 100 + 4 = 104.
TEST(RegularSpan, FlattensRepeatsThatTileTheirStride) {
  const Node inner = Node::repeated(run(4), 4, 4);
  EXPECT_EQ(roots({Node::repeated(inner, 3, 16)}).regular_span(), (RegularSpan{0, 4, 12, 4}));
  EXPECT_EQ(roots({Node::repeated(inner, 3, 20)}).regular_span(), std::nullopt);
  EXPECT_EQ(roots({Node::repeated(run(8, 4), 5, 32, 100)}).regular_span(), (RegularSpan{104, 8, 5, 32}));
  EXPECT_EQ(roots({run(8, 4)}).regular_span(), (RegularSpan{4, 8, 1, 8}));
  EXPECT_EQ(roots({Node::sequence({run(8)}, 2)}).regular_span(), (RegularSpan{2, 8, 1, 8}));
  EXPECT_EQ(roots({Node::sequence({run(8), run(8, 16)})}).regular_span(), std::nullopt);
  EXPECT_EQ(roots({run(8), run(8, 16)}).regular_span(), std::nullopt);
  EXPECT_EQ(ByteTraversal{}.regular_span(), std::nullopt);
  // Counts beyond 32 bits have no regular form.
  EXPECT_EQ(roots({Node::repeated(Node::repeated(run(1), 65536, 1), 65536, 65536)}).regular_span(), std::nullopt);
}

TEST(Summary, SingleSpansCountMisalignmentPerBaseResidue) {
  const auto s = Summary::of_span({2, 8}, 4);
  // A span at 2 is aligned only when the base is 2 modulo 4, so entry 2 alone is zero. Its 8 bytes
  // make ceil(8 / 4) = 2 units.
  EXPECT_EQ(s.misaligned, (std::array<std::uint64_t, 4>{1, 1, 0, 1}));
  EXPECT_EQ(s.first, (ByteSpan{2, 8}));
  EXPECT_EQ(s.last, (ByteSpan{2, 8}));
  EXPECT_EQ(s.spans, 1u);
  EXPECT_EQ(s.units, 2u);
  // A length of 6 is no multiple of 4, so the span counts as misaligned whatever the base.
  EXPECT_EQ(Summary::of_span({0, 6}, 4).misaligned, (std::array<std::uint64_t, 4>{1, 1, 1, 1}));
  // Shifting by one byte moves the aligned residue down by one.
  EXPECT_EQ(s.shifted(1).misaligned, (std::array<std::uint64_t, 4>{1, 0, 1, 1}));
  EXPECT_EQ(s.shifted(1).first, (ByteSpan{3, 8}));
}

TEST(Summary, RepeatsJoinTouchingCopies) {
  // The three runs merge before units are counted: one span of 12 bytes, hence ceil(12 / 4) = 3.
  // In the case further down with stride 8 nothing touches and the last run starts at 2 * 8 = 16.
  const auto touching = roots({Node::repeated(run(4), 3, 4)}).summary(4);
  ASSERT_TRUE(touching);
  EXPECT_EQ(touching->spans, 1u);
  EXPECT_EQ(touching->first, (ByteSpan{0, 12}));
  EXPECT_EQ(touching->units, 3u);
  const auto apart = roots({Node::repeated(run(4), 3, 8)}).summary(4);
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->spans, 3u);
  EXPECT_EQ(apart->units, 3u);
  EXPECT_EQ(apart->first, (ByteSpan{0, 4}));
  EXPECT_EQ(apart->last, (ByteSpan{16, 4}));
  EXPECT_EQ(ByteTraversal{}.summary(4), std::nullopt);
  // A root without any runs behaves like no roots at all: there is no first or last span to
  // report.
  EXPECT_EQ(roots({Node::sequence({})}).summary(4), std::nullopt);
}

// The summary folded span by span, as a reference for the tree computation.
std::optional<Summary> summary_of_spans(const ByteTraversal& t, std::uint32_t granularity) {
  std::optional<Summary> acc;
  for (const auto& span : all_spans(t)) {
    const auto s = Summary::of_span(span, granularity);
    // The accumulator must be the left operand, since `join` only merges the end of its first
    // argument with the start of its second.
    acc = acc ? Summary::join(*acc, s, granularity) : s;
  }
  return acc;
}

TEST(Summary, TreeSummariesAgreeWithTheirSpans) {
  using tensor::AmpOrder;
  using tensor::BlockMajorOrder;
  // In the second tree the run at 9 ends at 12, where the next repetition begins, so runs join
  // across repetitions into spans of 3 + 4 = 7 bytes. At granularity 16 such a span is one unit,
  // while adding up the parts would give two.
  std::vector<ByteTraversal> traversals{
      roots({Node::repeated(Node::repeated(run(6, 2), 5, 8), 7, 48, 3)}),
      roots({Node::repeated(Node::sequence({run(2), run(2, 2), run(3, 9)}), 9, 12, 1)}),
      // Interleaving roots fall back to the spans.
      roots({Node::repeated(run(4), 5, 16), Node::repeated(run(4), 5, 16, 4), run(2, 200)}),
      roots({run(8, 40), Node::repeated(run(4), 3, 8)}),
  };
  const auto block = dense_shard(ElementOrder::block_major(BlockMajorOrder::matrix(32, 16)), Precision::f16(), {96, 48});
  const auto output = dense_shard(ElementOrder::amp(AmpOrder::Output), Precision::f8f143(0), {3, 20, 32});
  for (bool physical : {false, true}) {
    traversals.push_back(traversal::byte_traversal(block, extents({{7, 81, 81}, {5, 47, 47}}), physical).value());
    traversals.push_back(traversal::byte_traversal(output, extents({{1, 3, 3}, {2, 19, 19}, {1, 31, 31}}), physical)
                             .value());
  }
  for (const auto& t : traversals) {
    // Granularity 1 makes units equal to bytes, and the largest value makes each nonempty span one
    // unit; 3 and 16 lie between and exercise the rounding up.
    for (std::uint32_t g : {1u, 3u, 16u, 4294967295u}) {
      EXPECT_EQ(t.summary(g), summary_of_spans(t, g)) << support::debug(t) << " granularity " << g;
    }
  }
}

TEST(CopyFragments, RegularCasesAndTheWalk) {
  struct Case {
    const char* name;
    ByteTraversal source;
    ByteTraversal destination;
    std::uint32_t granularity;
    std::uint64_t fragments;
  };
  // Each contiguous piece is rounded up on its own. Three runs of 24 bytes at granularity 16 need
  // 2 fragments each, so 6 and not ceil(72 / 16) = 5. In "walk" the pieces of 4, 2 and 6 bytes at
  // granularity 4 need 1 + 1 + 2 = 4.
  const Case cases[] = {
      {"run to strided runs", roots({run(64)}), roots({Node::repeated(run(8), 8, 16)}), 16, 8},
      {"run to run", roots({run(64)}), roots({run(64, 4)}), 16, 4},
      {"strided runs to run", roots({Node::repeated(run(24), 3, 32)}), roots({run(72)}), 16, 6},
      {"matching strides", roots({Node::repeated(run(8), 4, 16)}), roots({Node::repeated(run(8), 4, 64, 8)}), 3, 12},
      // Different run lengths: the walk cuts at both sides' boundaries: 4 | 2 | 6 over 12 bytes.
      {"walk", roots({Node::sequence({run(6), run(6, 10)})}), roots({Node::sequence({run(4), run(8, 10)})}), 4, 4},
      {"regular but unequal runs", roots({Node::repeated(run(4), 6, 8)}), roots({Node::repeated(run(8), 3, 16)}), 16,
       6},
      {"one source span against a sequence", roots({run(20)}), roots({Node::sequence({run(5), run(15, 8)})}), 4, 6},
      {"empty", ByteTraversal{}, roots({run(0)}), 4, 0},
  };
  for (const auto& c : cases) {
    const auto r = ByteTraversal::copy_fragments(c.source, c.destination, c.granularity);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.fragments) << c.name;
  }
  // Unequal byte totals, and below them a granularity of 0, are reported as errors instead of
  // yielding a count.
  EXPECT_TRUE(
      ByteTraversal::copy_fragments(roots({run(8)}), roots({run(9)}), 4).error().is<StorageError::InvalidView>());
  EXPECT_TRUE(
      ByteTraversal::copy_fragments(roots({run(8)}), roots({run(8)}), 0).error().is<StorageError::InvalidView>());
}

std::expected<Spans, StorageError> copy_pieces(const ByteTraversal& source, const ByteTraversal& destination) {
  Spans pieces;
  // Named variables are needed because the walk takes both iterators by non-const reference and
  // advances them.
  SpanIter from = source.spans();
  SpanIter to = destination.spans();
  // Source starts are dropped, so the order of the recorded destination pieces is what shows the
  // order of the walk. Pieces gathered before a failure are discarded with it.
  auto r = movement::for_each_copy_span(from, to, [&](std::uint32_t, std::uint32_t start, std::uint32_t len) {
    pieces.push_back({start, len});
  });
  if (!r) return std::unexpected(r.error());
  return pieces;
}

TEST(ForEachCopySpan, HandsOverPiecesContiguousOnBothSides) {
  const auto source = roots({run(10)});
  // The source is one run, so the cuts come from the destination: 4 bytes to 100, then the other 6
  // to 200. In the next case the source jumps after 3 bytes, so the destination is cut at 103
  // although it is contiguous there.
  EXPECT_EQ(copy_pieces(source, roots({run(4, 100), run(6, 200)})), (Spans{{100, 4}, {200, 6}}));
  // Empty spans on either side are skipped; the order is the source's.
  EXPECT_EQ(copy_pieces(roots({Node::sequence({run(3, 50), run(0, 60), run(7, 10)})}),
                        roots({Node::sequence({run(0, 5), run(10, 100)})})),
            (Spans{{100, 3}, {103, 7}}));
  // Here the destination runs out with one source byte left, and in the following check the source
  // runs out first; both directions fail alike.
  EXPECT_TRUE(copy_pieces(source, roots({run(4, 100), run(5, 200)})).error().is<StorageError::InvalidView>());
  EXPECT_TRUE(copy_pieces(roots({run(9)}), roots({run(10)})).error().is<StorageError::InvalidView>());
  EXPECT_EQ(copy_pieces(ByteTraversal{}, ByteTraversal{}), Spans{});
  // A span reaching the very end of the address space cannot be walked past.
  EXPECT_TRUE(copy_pieces(roots({run(16, 0xfffffff0u)}), roots({run(16)})).error().is<StorageError::Overflow>());
}

}  // namespace
}  // namespace zaz_ozazoda::storage
