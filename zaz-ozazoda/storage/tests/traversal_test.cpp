/*
 * Checks how a shard's element order turns into byte addresses, and how the bytes of a view are
 * listed. An order is broken into digits, each adding part of one coordinate times a stride; a
 * traversal packs the view's bytes into a tree of runs and repeats. The main tests compute element
 * addresses one at a time from the digits and compare them with the spans of the tree, in logical,
 * ascending or panel order. Since the digits serve as the reference, they are pinned to
 * hand-worked values first. Later tests go back from storage index to row and column.
 */
#include "zaz-ozazoda/storage/traversal.h"

#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "support/log.h"
#include "zaz-ozazoda/storage/tests/storage_fixture.h"

namespace zaz_ozazoda::storage {
namespace {

using namespace testing;
using traversal::byte_traversal;
using traversal::Digit;
using traversal::digits;
using traversal::panel_byte_traversal;

const ElementOrder kRowMajor = ElementOrder::row_major();
ElementOrder amp(AmpOrder role) { return ElementOrder::amp(role); }
ElementOrder matrix(std::uint16_t t, std::uint16_t u) { return ElementOrder::block_major(BlockMajorOrder::matrix(t, u)); }
// The first argument is the block size along the last axis and the second along the one before it,
// the reverse of matrix().
ElementOrder transposed(std::uint16_t t, std::uint16_t u) {
  return ElementOrder::block_major(BlockMajorOrder::transposed_matrix(t, u));
}

// Expects success and returns an empty traversal otherwise, so a comparison after a failure
// reports a mismatch instead of reading a missing value.
ByteTraversal traverse(const StoredShard& shard, const std::vector<Ext>& view, bool physical) {
  auto t = byte_traversal(shard, extents(view), physical);
  EXPECT_TRUE(t.has_value()) << support::debug(shard) << ": " << t.error().message();
  return t.value_or(ByteTraversal{});
}

TEST(StorageDigits, BlockMajorMatrixDigitsAndStrides) {
  // A digit is axis, unit, count and stride, and adds (x / unit % count) * stride. Element (70,
  // 20) here is 1 * 4096 + 1 * 2048 + 0 * 512 + 4 * 32 + 6 * 2 = byte 6284.
  const auto ds = digits(dense_shard(matrix(64, 16), Precision::f16(), {128, 32}));
  ASSERT_TRUE(ds);
  // Outermost digit first: a 64 x 16 F16 block is 2048 bytes and two of them make a block row of
  // 4096. Inside a block, 16-row groups of 512 bytes store their columns one after another.
  EXPECT_EQ(*ds, (std::vector<Digit>{{0, 64, 2, 4096}, {1, 16, 2, 2048}, {0, 16, 4, 512}, {1, 1, 16, 32},
                                     {0, 1, 16, 2}}));
  // Leading axes come first, each as one digit.
  const auto lead = digits(dense_shard(transposed(32, 8), Precision::f8f143(0), {3, 16, 64}));
  ASSERT_TRUE(lead);
  // One 16 x 64 F8 matrix takes 1024 bytes, which is the stride of the leading axis of 3.
  EXPECT_EQ(lead->front(), (Digit{0, 1, 3, 1024}));
  EXPECT_EQ((*lead)[1], (Digit{2, 32, 2, 512}));  // the row axis of the transpose is the last one
}

TEST(StorageDigits, AmpOutputInterleavesColumnPairs) {
  const auto shard = dense_shard(amp(AmpOrder::Output), Precision::f32(), {4, 32});
  const auto ds = digits(shard).value();
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_address;
  for (std::uint32_t column = 0; column < 32; ++column) by_address.emplace_back(element_address(ds, {0, column}), column);
  std::sort(by_address.begin(), by_address.end());
  std::vector<std::uint32_t> first16;
  for (std::size_t i = 0; i < 16; ++i) first16.push_back(by_address[i].second);
  // Pairs alternate between columns 0 to 7 and columns 8 to 15 of the group.
  EXPECT_EQ(first16, (std::vector<std::uint32_t>{0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15}));
  EXPECT_EQ(by_address[15].first, 15u * 4);  // row 0's first group is contiguous
  // Byte 64 belongs to row 1, so columns 16 to 31 of row 0 do not follow its first group directly.
  EXPECT_EQ(element_address(ds, {1, 0}), 16u * 4);
}

TEST(StorageDigits, ShapeErrorsNameTheOrder) {
  struct Case {
    ElementOrder order;
    Precision precision;
    std::vector<std::uint32_t> dims;
    StorageError kind;
    const char* message;
  };
  // Some dimensions are not a multiple of the block, such as 96 rows for 64-row blocks. The F8
  // case with 16 x 16 blocks divides 32 x 32 evenly, so there the block shape itself is refused.
  // The row-major case needs 2^16 * 2^15 * 4 = 2^33 bytes.
  const Case cases[] = {
      {amp(AmpOrder::Left), Precision::f16(), {16, 24}, StorageError::AmpBlock{},
       "AMP Left storage dimensions are incompatible with its block shape"},
      {amp(AmpOrder::TransposedLeft), Precision::f32(), {12, 8}, StorageError::AmpBlock{},
       "AMP TransposedLeft storage dimensions are incompatible with its block shape"},
      {amp(AmpOrder::TransposedOutput), Precision::f16(), {8, 16}, StorageError::AmpBlock{},
       "AMP TransposedOutput storage dimensions are incompatible with its block shape"},
      {amp(AmpOrder::TransposedRight), Precision::f16(), {16, 24}, StorageError::InvalidView{},
       "view extents are not a valid subset of the shard"},
      {matrix(64, 16), Precision::f16(), {96, 32}, StorageError::BlockMajorBlock{},
       "block-major Matrix { row_block: 64, column_block: 16 } storage dimensions are incompatible with its block "
       "shape"},
      {transposed(16, 16), Precision::f8f143(0), {32, 32}, StorageError::BlockMajorBlock{},
       "block-major TransposedMatrix { row_block: 16, column_block: 16 } storage dimensions are incompatible with "
       "its block shape"},
      {matrix(0, 16), Precision::f16(), {16, 16}, StorageError::BlockMajorBlock{}, nullptr},
      {amp(AmpOrder::Output), Precision::f16(), {16}, StorageError::MatrixRank{},
       "matrix storage requires a tensor of rank at least two"},
      {kRowMajor, Precision::f32(), {65536, 32768}, StorageError::Overflow{}, "tensor storage size overflowed"},
  };
  for (const auto& c : cases) {
    const auto ds = digits(dense_shard(c.order, c.precision, c.dims));
    ASSERT_FALSE(ds) << support::debug(c.order);
    // Compares only the kind, so the payload of the table's default-built errors does not matter;
    // the role or block shape is checked through the message.
    EXPECT_EQ(ds.error().index(), c.kind.index()) << support::debug(c.order);
    // A null message means that only the kind is checked, as for the zero-row block.
    if (c.message) {
      EXPECT_EQ(ds.error().message(), c.message);
    }
  }
}

TEST(ByteTraversal, RowMajorViewsBecomeRunsAndRepeats) {
  const auto shard = dense_shard(kRowMajor, Precision::f16(), {4, 8});
  // Whole rows merge into one run.
  EXPECT_EQ(traverse(shard, {{1, 3, 3}, {0, 8, 8}}, false), (ByteTraversal{{Node::run(32, 16)}}));
  // Part of every row repeats.
  const auto part = traverse(shard, {{1, 3, 3}, {2, 6, 6}}, false);
  // Columns 2 to 5 are 8 bytes at offset 4 within a row, repeated for two rows 16 bytes apart, the
  // first at 16.
  EXPECT_EQ(part, (ByteTraversal{{Node::repeated(Node::run(8, 4), 2, 16, 16)}}));
  EXPECT_EQ(all_spans(part), (std::vector<ByteSpan>{{20, 8}, {36, 8}}));
  // The whole shard in physical order is one run; in semantic order the same bytes as a tree.
  const std::vector<Ext> whole{{0, 4, 4}, {0, 8, 8}};
  EXPECT_EQ(traverse(shard, whole, true), (ByteTraversal{{Node::run(64)}}));
  EXPECT_EQ(all_spans(traverse(shard, whole, false)), (std::vector<ByteSpan>{{0, 64}}));
}

TEST(ByteTraversal, EmptyAxesGiveEmptyTraversals) {
  const auto shard = dense_shard(kRowMajor, Precision::f16(), {4, 8});
  const std::vector<Ext> empty{{1, 1, 1}, {0, 8, 8}};
  EXPECT_TRUE(traverse(shard, empty, false).roots.empty());
  EXPECT_TRUE(traverse(shard, empty, true).roots.empty());
  // A panel traversal refuses the empty view that the other two orders accept.
  EXPECT_TRUE(panel_byte_traversal(shard, extents(empty)).error().is<StorageError::InvalidView>());
  // A whole shard with an empty axis is still one run, of no bytes.
  const auto hollow = dense_shard(kRowMajor, Precision::f16(), {0, 8});
  // A run of zero bytes is still a root, so an empty root list is not the only form of an empty
  // traversal.
  EXPECT_EQ(traverse(hollow, {{0, 0, 0}, {0, 8, 8}}, true), (ByteTraversal{{Node::run(0)}}));
  EXPECT_TRUE(traverse(hollow, {{0, 0, 0}, {0, 8, 8}}, false).roots.empty());
}

TEST(ByteTraversal, ScalarShardIsOneElementInAWholeWord) {
  // The scalar's shard as its default layout resolves: no axes, one element.
  // Words are what exchanges and host transfers move, so a narrower element
  // is stored padded to one; only the element itself is semantic.
  for (const Precision precision : {Precision::f32(), Precision::f16(), Precision::f8f143(0)}) {
    SCOPED_TRACE(precision.element_bytes());
    StoredShard scalar;
    scalar.format.precision = precision;
    scalar.format.layout.order = kRowMajor;
    scalar.format.layout.tiling =
        tensor::TensorTiling{1, 1, {tensor::AxisTiling{.axis = tensor::TensorAxis::linear(), .block_size = 1}}};
    const auto shards = scalar.format.layout.shard_extents(tensor::TensorShape{});
    ASSERT_TRUE(shards.has_value()) << shards.error().message();
    ASSERT_EQ(shards->size(), 1u);
    scalar.extents = shards->front().extents;
    // Sizes of 4, 2 and 1 bytes all come to one 4-byte word.
    EXPECT_EQ(storage_bytes(scalar), 4u);
    EXPECT_EQ(all_spans(traverse(scalar, {}, true)), (std::vector<ByteSpan>{{0, 4}}));
    // Physical order lists the padding of the word, semantic order stops after the element.
    EXPECT_EQ(all_spans(traverse(scalar, {}, false)), (std::vector<ByteSpan>{{0, precision.element_bytes()}}));
  }
}

TEST(ByteTraversal, ViewsOutsideTheShardAreRefusedAndLogged) {
  // The shard starts at 4 on its first axis and views use the same absolute coordinates, so a
  // start of 3 lies before it.
  const auto shard = make_shard(kRowMajor, Precision::f16(), {{4, 8, 8}, {0, 6, 8}});
  std::vector<std::vector<ShardExtent>> bad{
      extents({{4, 8, 9}, {0, 8, 8}}),  // past the physical end
      extents({{3, 8, 8}, {0, 8, 8}}),  // before the start
      extents({{5, 4, 8}, {0, 8, 8}}),  // start past logical end
      extents({{4, 8, 8}}),             // too few axes
  };
  // Both axes get the same index below, since extents() would number them 0 and 1.
  bad.push_back(extents({{4, 8, 8}, {0, 8, 8}}));
  bad.back()[1].axis = 0;  // names another axis
  for (const auto& view : bad) {
    support::log::Capture capture;
    // 0 is semantic order, 1 physical and 2 panel; each refusal must log one event of its own,
    // which gives the three counted below.
    for (int order = 0; order < 3; ++order) {
      const auto t = order == 2 ? panel_byte_traversal(shard, view) : byte_traversal(shard, view, order == 1);
      ASSERT_FALSE(t) << support::debug(view);
      EXPECT_EQ(t.error().message(), "view extents are not a valid subset of the shard");
    }
    const auto events = capture.find("tensor view falls outside its storage shard");
    ASSERT_EQ(events.size(), 3u) << support::debug(view);
    EXPECT_EQ(events[0].level, support::log::Level::Error);
    EXPECT_EQ(events[0].target, "zaz_ozazoda::storage");
    EXPECT_EQ(events[0].field("view_extents"), support::debug(view));
    EXPECT_EQ(events[0].field("shard_extents"), support::debug(shard.extents));
    EXPECT_EQ(events[0].field("layout"), support::debug(shard.format.layout));
  }
}

TEST(ByteTraversal, ShardsOfFourGibibytesOverflow) {
  // 2^30 F32 elements: exactly 2^32 bytes.
  const auto shard = dense_shard(kRowMajor, Precision::f32(), {32768, 32768});
  for (bool physical : {false, true}) {
    EXPECT_TRUE(byte_traversal(shard, shard.extents, physical).error().is<StorageError::Overflow>());
    // The view is only 16 bytes, but the size of the whole shard decides, so a small view is
    // refused as well.
    EXPECT_TRUE(byte_traversal(shard, extents({{1, 2, 2}, {0, 4, 4}}), physical).error().is<StorageError::Overflow>());
  }
  // One element less on one axis fits.
  EXPECT_TRUE(byte_traversal(dense_shard(kRowMajor, Precision::f32(), {32767, 32768}), extents({{1, 2, 2}, {0, 4, 4}}),
                             false));
}

struct OracleCase {
  const char* name;
  ElementOrder order;
  Precision precision;
  std::vector<Ext> shard;
  std::vector<Ext> view;
};

// Several views begin and end inside a block, such as rows 5 to 49 of 32-row blocks, so the
// traversal has to cut blocks at both ends. The shards that do not start at 0 check that the
// shard's start is subtracted before addressing.
std::vector<OracleCase> oracle_cases() {
  return {
      {"row-major", kRowMajor, Precision::f16(), {{0, 4, 4}, {0, 8, 8}}, {{1, 3, 3}, {2, 6, 6}}},
      {"row-major 3d, offset shard", kRowMajor, Precision::f32(), {{10, 13, 13}, {20, 25, 25}, {30, 37, 37}},
       {{11, 13, 13}, {21, 24, 24}, {31, 36, 36}}},
      {"row-major padded", kRowMajor, Precision::f16(), {{0, 3, 4}, {0, 5, 8}}, {{0, 3, 4}, {2, 5, 8}}},
      {"block-major", matrix(32, 16), Precision::f16(), {{0, 64, 64}, {0, 32, 32}}, {{5, 50, 50}, {3, 29, 29}}},
      {"block-major transposed 3d", transposed(64, 32), Precision::f8f143(2), {{0, 2, 2}, {0, 64, 64}, {0, 128, 128}},
       {{1, 2, 2}, {3, 40, 40}, {10, 100, 100}}},
      {"amp left 3d", amp(AmpOrder::Left), Precision::f16(), {{0, 3, 3}, {0, 40, 40}, {0, 32, 32}},
       {{0, 3, 3}, {7, 33, 33}, {5, 30, 30}}},
      {"amp transposed left", amp(AmpOrder::TransposedLeft), Precision::f32(), {{0, 24, 24}, {0, 16, 16}},
       {{3, 20, 20}, {1, 15, 15}}},
      {"amp transposed right", amp(AmpOrder::TransposedRight), Precision::f8f143(0), {{0, 32, 32}, {0, 64, 64}},
       {{1, 31, 31}, {2, 60, 60}}},
      {"amp output 3d", amp(AmpOrder::Output), Precision::f16(), {{0, 2, 2}, {0, 8, 8}, {0, 48, 48}},
       {{1, 2, 2}, {1, 7, 7}, {3, 45, 45}}},
      {"amp transposed output", amp(AmpOrder::TransposedOutput), Precision::f32(), {{100, 132, 132}, {7, 12, 12}},
       {{103, 129, 129}, {7, 12, 12}}},
      {"one element", matrix(16, 16), Precision::f16(), {{0, 32, 32}, {0, 32, 32}}, {{17, 18, 18}, {9, 10, 10}}},
  };
}

// Semantic traversals list exactly the view's bytes in logical order; physical
// ones list the same bytes once each, in ascending address order.
TEST(ByteTraversal, MatchesTheDigitOracleInEveryOrder) {
  for (const auto& c : oracle_cases()) {
    SCOPED_TRACE(c.name);
    const auto shard = make_shard(c.order, c.precision, c.shard);
    const auto view = extents(c.view);
    // The oracle walks each axis to its physical end, so in the padded case both orders are
    // expected to list padding as well: 4 rows of 6 elements, 48 bytes.
    const auto expected = semantic_oracle(shard, view);
    const auto semantic = traverse(shard, c.view, false);
    // Semantic order keeps the view in one tree, however the blocks cut it; physical order may
    // need several roots, so no count is asked of it.
    ASSERT_EQ(semantic.roots.size(), 1u);
    EXPECT_EQ(listed_bytes(semantic), expected);
    EXPECT_EQ(semantic.byte_len(), expected.size());

    const auto physical = traverse(shard, c.view, true);
    auto sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(listed_bytes(physical), sorted);
    EXPECT_EQ(physical.byte_len(), expected.size());
    const auto spans = all_spans(physical);
    // Strictly less, so spans may not even touch: neighbouring runs have to be merged into one.
    for (std::size_t i = 1; i < spans.size(); ++i) EXPECT_LT(spans[i - 1].end(), spans[i].start);
  }
}

TEST(ByteTraversal, PhysicalOrderSplitsABlockCrossingIntoBoxes) {
  // A block row covers 32 rows stored as two groups of 16, so the view cuts one group at row 8 and
  // another at row 56.
  const auto shard = dense_shard(matrix(32, 16), Precision::f16(), {64, 32});
  const std::vector<Ext> view{{8, 56, 56}, {0, 32, 32}};
  const auto physical = traverse(shard, view, true);
  // Rows 8..31 of the first block row (a head of a partial and a whole 16-row
  // group), rows 32..55 of the second (the same from the other side).
  EXPECT_EQ(physical.roots.size(), 4u);
  std::set<std::uint32_t> semantic_bytes;
  for (auto b : listed_bytes(traverse(shard, view, false))) semantic_bytes.insert(b);
  const auto merged = listed_bytes(physical);
  // The set yields ascending unique addresses, so equality requires the boxes to list each byte
  // once and in address order.
  EXPECT_EQ(std::vector<std::uint32_t>(semantic_bytes.begin(), semantic_bytes.end()), merged);
}

TEST(ByteTraversal, SizeDoesNotGrowWithTheElementCount) {
  std::optional<std::uint64_t> heap[2];
  for (std::uint32_t rows : {1u << 10, 1u << 14, 1u << 17}) {
    const auto shard = dense_shard(matrix(64, 16), Precision::f16(), {rows, 256});
    // Cutting 16 rows off both ends leaves partial 64-row blocks there, and the nodes for them
    // must not multiply with the row count.
    const std::vector<Ext> view{{16, rows - 16, rows - 16}, {16, 240, 240}};
    for (bool physical : {false, true}) {
      const auto t = traverse(shard, view, physical);
      // For 1024 rows this is 992 * 224 * 2 = 444416 bytes; the listed length grows with the rows
      // while the tree must not.
      EXPECT_EQ(t.byte_len(), std::uint64_t{rows - 32} * 224 * 2);
      if (!heap[physical]) heap[physical] = t.heap_bytes();
      EXPECT_EQ(t.heap_bytes(), *heap[physical]) << rows << (physical ? " physical" : " semantic");
    }
  }
}

// The last two fields are the panel height and width the test expects, which differ with order and
// precision: 16 x 16 in the F16 and F32 cases, 32 x 16 or 16 x 32 in the F8 ones.
struct PanelCase {
  const char* name;
  ElementOrder order;
  Precision precision;
  std::vector<std::uint32_t> dims;
  std::vector<Ext> view;
  std::uint32_t hr;
  std::uint32_t hc;
};

// The bytes panel by panel, each panel's elements in address order.
std::vector<std::uint32_t> panel_oracle(const StoredShard& shard, const std::vector<ShardExtent>& view,
                                        std::uint32_t hr, std::uint32_t hc) {
  // View coordinates go straight to element_address, which expects shard-relative ones, so the
  // shard must start at 0 on each axis. The view must have at least two axes and consist of whole
  // panels, as the inner loops run over a full panel without clamping.
  const auto ds = digits(shard).value();
  const std::size_t n = view.size();
  const std::uint32_t eb = shard.format.precision.element_bytes();
  std::vector<std::uint32_t> x(n);
  // Leading axes stay at the first index of the view.
  for (std::size_t i = 0; i + 2 < n; ++i) x[i] = view[i].start;
  std::vector<std::uint32_t> out;
  for (std::uint32_t pr = view[n - 2].start; pr < view[n - 2].physical_end; pr += hr) {
    for (std::uint32_t pc = view[n - 1].start; pc < view[n - 1].physical_end; pc += hc) {
      std::vector<std::uint64_t> addresses;
      for (std::uint32_t r = pr; r < pr + hr; ++r) {
        for (std::uint32_t c = pc; c < pc + hc; ++c) {
          x[n - 2] = r;
          x[n - 1] = c;
          addresses.push_back(element_address(ds, x));
        }
      }
      // Elements are gathered by row and column, then sorted, which gives storage order inside the
      // panel without knowing how the order lays it out.
      std::sort(addresses.begin(), addresses.end());
      for (auto a : addresses) {
        for (std::uint32_t b = 0; b < eb; ++b) out.push_back(static_cast<std::uint32_t>(a + b));
      }
    }
  }
  return out;
}

TEST(PanelTraversal, WalksWholePanelsInStorageOrder) {
  // In the row-major case a panel is no single run: its 16 rows of 32 bytes lie 96 bytes apart.
  // The case with 8-column blocks has panels two blocks wide.
  const PanelCase cases[] = {
      {"row-major", kRowMajor, Precision::f16(), {32, 48}, {{16, 32, 32}, {0, 48, 48}}, 16, 16},
      {"block-major f8", matrix(64, 32), Precision::f8f143(0), {128, 64}, {{32, 128, 128}, {16, 64, 64}}, 32, 16},
      {"block-major 8-column blocks", matrix(16, 8), Precision::f16(), {32, 32}, {{0, 32, 32}, {16, 32, 32}}, 16, 16},
      {"amp left f8 3d", amp(AmpOrder::Left), Precision::f8f143(0), {2, 32, 64}, {{1, 2, 2}, {16, 32, 32}, {0, 64, 64}},
       16, 32},
      {"amp transposed left f8", amp(AmpOrder::TransposedLeft), Precision::f8f143(0), {64, 32},
       {{32, 64, 64}, {0, 32, 32}}, 32, 16},
      {"amp transposed right", amp(AmpOrder::TransposedRight), Precision::f16(), {32, 48}, {{0, 32, 32}, {16, 48, 48}},
       16, 16},
      {"amp output f32", amp(AmpOrder::Output), Precision::f32(), {16, 32}, {{0, 16, 16}, {0, 32, 32}}, 16, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto shard = dense_shard(c.order, c.precision, c.dims);
    const auto view = extents(c.view);
    const auto t = panel_byte_traversal(shard, view);
    ASSERT_TRUE(t) << t.error().message();
    ASSERT_EQ(t->roots.size(), 1u);
    EXPECT_EQ(listed_bytes(*t), panel_oracle(shard, view, c.hr, c.hc));
  }
}

TEST(PanelTraversal, RefusesViewsThatCutPanels) {
  const auto f8 = dense_shard(matrix(64, 16), Precision::f8f143(0), {128, 32});
  // Rows must start on a 32-row panel in F8.
  EXPECT_TRUE(panel_byte_traversal(f8, extents({{16, 48, 48}, {0, 32, 32}})).error().is<StorageError::InvalidView>());
  // Row 32 is the middle of a 64-row block, so panels need not start on a block, only on a
  // multiple of their own height.
  EXPECT_TRUE(panel_byte_traversal(f8, extents({{32, 64, 64}, {0, 32, 32}})));
  // A leading axis must be a single index; rank 1 has no panels.
  const auto three = dense_shard(kRowMajor, Precision::f16(), {2, 16, 16});
  EXPECT_TRUE(panel_byte_traversal(three, extents({{0, 2, 2}, {0, 16, 16}, {0, 16, 16}}))
                  .error().is<StorageError::InvalidView>());
  EXPECT_TRUE(panel_byte_traversal(dense_shard(kRowMajor, Precision::f16(), {32}), extents({{0, 32, 32}}))
                  .error().is<StorageError::InvalidView>());
  // 12-column blocks cannot be cut into 16-column panels.
  const auto odd = dense_shard(matrix(16, 12), Precision::f16(), {16, 48});
  // The view itself is 16 x 16 and starts at 0, so only the block width can cause this refusal.
  EXPECT_TRUE(panel_byte_traversal(odd, extents({{0, 16, 16}, {0, 16, 16}})).error().is<StorageError::InvalidView>());
  // Shape errors of the order come through.
  EXPECT_TRUE(panel_byte_traversal(dense_shard(matrix(64, 16), Precision::f16(), {32, 32}),
                                   extents({{0, 32, 32}, {0, 32, 32}}))
                  .error()
                  .is<StorageError::BlockMajorBlock>());
}

TEST(LogicalByteSpans, AreTheSemanticSpans) {
  const auto shard = dense_shard(kRowMajor, Precision::f16(), {4, 8});
  EXPECT_EQ(traversal::logical_byte_spans(shard, extents({{1, 3, 3}, {2, 6, 6}})),
            (std::vector<ByteSpan>{{20, 8}, {36, 8}}));
  EXPECT_TRUE(
      traversal::logical_byte_spans(shard, extents({{1, 3, 3}, {2, 9, 9}})).error().is<StorageError::InvalidView>());
}

// The coordinate functions invert the digits of a whole rows x columns matrix.
TEST(MatrixCoordinates, InvertTheStorageDigits) {
  struct Case {
    ElementOrder order;
    Precision precision;
    std::uint32_t rows, columns;
  };
  // The odd sizes, such as 5 rows in AMP Left and 3 columns in its transpose, sit on the axis that
  // need not fill a block.
  const Case cases[] = {
      {amp(AmpOrder::Left), Precision::f16(), 5, 32},
      {amp(AmpOrder::TransposedLeft), Precision::f32(), 16, 3},
      {amp(AmpOrder::TransposedRight), Precision::f8f143(0), 32, 64},
      {amp(AmpOrder::Output), Precision::f16(), 3, 48},
      {amp(AmpOrder::TransposedOutput), Precision::f32(), 32, 5},
      {matrix(32, 16), Precision::f16(), 64, 48},
      {matrix(64, 8), Precision::f8f143(0), 64, 16},
      {transposed(16, 8), Precision::f32(), 24, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(support::debug(c.order));
    const auto shard = dense_shard(c.order, c.precision, {c.rows, c.columns});
    const auto ds = digits(shard).value();
    const std::uint32_t eb = c.precision.element_bytes();
    for (std::uint32_t r = 0; r < c.rows; ++r) {
      for (std::uint32_t col = 0; col < c.columns; ++col) {
        const auto index = static_cast<std::uint32_t>(element_address(ds, {r, col}) / eb);
        // The table holds just AMP and block-major orders, so without an AMP role the block-major
        // shape can be dereferenced.
        const auto got = c.order.amp_order()
                             ? traversal::amp_matrix_coordinates(*c.order.amp_order(), c.precision, c.rows, c.columns,
                                                                 index)
                             : traversal::block_major_matrix_coordinates(*c.order.block_major_order(), c.precision,
                                                                         c.rows, c.columns, index);
        ASSERT_TRUE(got) << got.error().message();
        ASSERT_EQ(*got, std::pair(r, col)) << "index " << index;
      }
    }
  }
}

TEST(MatrixCoordinates, RefuseEmptyMatricesAndBadShapes) {
  using traversal::amp_matrix_coordinates;
  using traversal::block_major_matrix_coordinates;
  const auto f16 = Precision::f16();
  for (AmpOrder role : {AmpOrder::Left, AmpOrder::TransposedLeft, AmpOrder::TransposedRight, AmpOrder::Output,
                        AmpOrder::TransposedOutput}) {
    EXPECT_TRUE(amp_matrix_coordinates(role, f16, 0, 32, 0).error().is<StorageError::InvalidView>());
    EXPECT_TRUE(amp_matrix_coordinates(role, f16, 32, 0, 0).error().is<StorageError::InvalidView>());
    // Past the last element.
    EXPECT_TRUE(amp_matrix_coordinates(role, f16, 32, 32, 1024).error().is<StorageError::InvalidView>());
  }
  const auto m = BlockMajorOrder::matrix(16, 16);
  const auto tm = BlockMajorOrder::transposed_matrix(16, 16);
  EXPECT_TRUE(block_major_matrix_coordinates(m, f16, 0, 16, 0).error().is<StorageError::InvalidView>());
  EXPECT_TRUE(block_major_matrix_coordinates(tm, f16, 16, 0, 0).error().is<StorageError::InvalidView>());

  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::Left, f16, 16, 24, 0).error(), StorageError::amp_block(AmpOrder::Left));
  // The transposed roles report the plain role's shape error.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::TransposedLeft, f16, 24, 16, 0).error(),
            StorageError::amp_block(AmpOrder::Left));
  // digits() names the transposed role for the same kind of failure, so the errors of the two
  // functions differ in text.
  EXPECT_EQ(amp_matrix_coordinates(AmpOrder::TransposedOutput, f16, 24, 16, 0).error(),
            StorageError::amp_block(AmpOrder::Output));
  EXPECT_TRUE(
      amp_matrix_coordinates(AmpOrder::TransposedRight, f16, 24, 16, 0).error().is<StorageError::InvalidView>());
  // 2^28 x 16 and 2^27 x 32 both come to 2^32 elements, one more than the largest 32-bit number.
  EXPECT_TRUE(amp_matrix_coordinates(AmpOrder::Output, f16, 1u << 28, 16, 0).error().is<StorageError::Overflow>());
  EXPECT_TRUE(amp_matrix_coordinates(AmpOrder::Left, Precision::f8f143(0), 1u << 27, 32, 0)
                  .error().is<StorageError::Overflow>());
  // 24 columns do not divide into blocks of 16, and the error carries the plain matrix shape, not
  // the transposed one.
  EXPECT_EQ(block_major_matrix_coordinates(tm, f16, 16, 24, 0).error(),
            StorageError::block_major_block(BlockMajorOrder::matrix(16, 16)));
  // 8 divides 16, so the dimensions fit; it is the block height that F16 refuses, since its blocks
  // are made of 16-row groups.
  EXPECT_TRUE(block_major_matrix_coordinates(BlockMajorOrder::matrix(8, 16), f16, 16, 16, 0)
                  .error().is<StorageError::BlockMajorBlock>());
}

TEST(ViewGeometry, KeysDependOnlyOnRelativeGeometry) {
  const auto a = make_shard(kRowMajor, Precision::f16(), {{0, 4, 4}, {0, 8, 8}});
  const auto b = make_shard(kRowMajor, Precision::f16(), {{40, 44, 44}, {8, 16, 16}});
  // Both views start 1 row and 2 columns into their shard: 41 - 40 and 10 - 8 in the second.
  const auto ga = ViewGeometry::make(a, extents({{1, 3, 3}, {2, 6, 6}}));
  const auto gb = ViewGeometry::make(b, extents({{41, 43, 43}, {10, 14, 14}}));
  EXPECT_EQ(ga, gb);
  EXPECT_EQ(std::hash<ViewGeometry>{}(ga), std::hash<ViewGeometry>{}(gb));
  // Each pair holds the shard's extent first and the view's second, both measured from the shard's
  // start.
  EXPECT_EQ(ga.pairs[1].first, (ShardExtent{1, 0, 8, 8}));
  EXPECT_EQ(ga.pairs[1].second, (ShardExtent{1, 2, 6, 6}));
  // Differently scaled F8 precisions are different keys.
  auto f8a = a;
  f8a.format.precision = Precision::f8f143(1);
  auto f8b = a;
  f8b.format.precision = Precision::f8f143(2);
  EXPECT_NE(ViewGeometry::make(f8a, a.extents), ViewGeometry::make(f8b, a.extents));
  EXPECT_NE(ViewGeometry::make(a, extents({{1, 3, 3}, {2, 6, 6}})), ViewGeometry::make(a, extents({{1, 3, 3}, {2, 7, 7}})));
  // Pairs stop at the shorter list.
  EXPECT_EQ(ViewGeometry::make(a, extents({{1, 3, 3}})).pairs.size(), 1u);
}

}  // namespace
}  // namespace zaz_ozazoda::storage
