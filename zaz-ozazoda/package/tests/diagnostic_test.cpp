/*
 * Checks how a placed shard turns its view into byte ranges of its block, and that diagnostic
 * tensors and checkpoints copy, compare and print. The tests start from one shared sample shard
 * and change its extents or precision, so the expected offsets follow from the sample's numbers.
 */
#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/package/diagnostic.h"

namespace {

using namespace zaz_ozazoda;
using package::DiagnosticShard;
using tensor::ShardExtent;

DiagnosticShard shard() {
  DiagnosticShard s;
  s.block.id = low::BlockValueId(4);
  s.block.tile = 3;
  s.block.tensor_type.shape.dims = {4, 8};
  s.block.tensor_type.format.precision = tensor::Precision::f16();
  s.block.extents = {ShardExtent{0, 0, 4, 4}, ShardExtent{1, 0, 8, 8}};
  s.block.definition = low::ShardDefinition::value(mid::MidValueId(2));
  // The view names block 9 while the block's own id is 4; the spans come out the same regardless,
  // since they are worked out from the extents.
  s.view = low::ShardView{low::BlockValueId(9), {ShardExtent{0, 1, 3, 3}, ShardExtent{1, 2, 6, 6}}};
  s.address = 0x4000;
  s.physical_tile = 12;
  return s;
}

TEST(DiagnosticShard, ReadsTheBlocksGeometryThroughItsView) {
  // Rows 1-2, columns 2-5 of a dense F16 [4, 8] block: two runs of 8 bytes.
  const auto spans = shard().byte_spans();
  ASSERT_TRUE(spans);
  // Row 1, column 2 is element 10, so byte 20; row 2, column 2 is element 18, so byte 36. Each run
  // is 4 columns of 2 bytes.
  EXPECT_EQ(*spans, (std::vector<storage::ByteSpan>{{20, 8}, {36, 8}}));
  auto outside = shard();
  // An end of 9 passes the block's 8 columns, so there is no valid range to return.
  outside.view.extents[1].logical_end = 9;
  EXPECT_FALSE(outside.byte_spans());
}

TEST(DiagnosticTensor, OwnsItsShardsAndPrints) {
  package::DiagnosticTensor t{"input", {{4, 8}}, {shard()}, graph::ValueId(7), tensor::Precision::f16()};
  const auto copy = t;
  EXPECT_EQ(copy, t);
  const std::string text = support::debug(t);
  EXPECT_NE(text.find("DiagnosticTensor { name: Some(\"input\")"), std::string::npos) << text;
  EXPECT_NE(text.find("physical_tile: 12"), std::string::npos) << text;
  package::DiagnosticCheckpoint checkpoint{graph::OperationId(3), {t}, 1};
  EXPECT_NE(support::debug(checkpoint).find("breakpoint: 1"), std::string::npos);
}

}  // namespace

namespace {

TEST(DiagnosticShard, SpansSkipPadding) {
  // Rows padded from 3 to 4 F32 columns: the padding holds no element.
  auto s = shard();
  s.block.tensor_type.format.precision = zaz_ozazoda::tensor::Precision::f32();
  s.block.extents = {ShardExtent{0, 0, 2, 2}, ShardExtent{1, 0, 3, 4}};
  s.view.extents = s.block.extents;
  const auto spans = s.byte_spans();
  ASSERT_TRUE(spans);
  // Flattening the spans into element offsets keeps the check independent of how the runs are
  // split or joined.
  std::vector<std::uint32_t> covered;
  for (const auto& span : *spans)
    for (std::uint32_t b = span.start; b < span.end(); b += 4) covered.push_back(b);
  // A padded row takes 4 x 4 = 16 bytes, so row 1 starts at 16 and the padding at byte 12 is
  // absent.
  EXPECT_EQ(covered, (std::vector<std::uint32_t>{0, 4, 8, 16, 20, 24}));
}

}  // namespace
