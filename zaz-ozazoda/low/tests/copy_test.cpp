/*
 * Checks how small copies are merged and how one copy is bound to a routine. The first groups turn
 * lists of copies, or pairs of byte traversals, into contiguous and strided copies and compare the
 * whole result in order, largely on bare offsets without shard ids. The binding groups add a shard
 * list, through which aliases, tiles and sizes are looked up, and check the chosen routine, its
 * alignment, its overruns and its kernel arguments, or the error. The builders ahead of each group
 * write inputs and expected results in one form.
 */
#include "zaz-ozazoda/low/copy.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/debug.h"

namespace zaz_ozazoda::low {

// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads must stand in the
// namespace of the types they print. In the unnamed namespace below, that lookup would miss them
// and failures would show raw bytes.
void PrintTo(const CopyShape& op, std::ostream* os) { *os << support::debug(op); }
void PrintTo(const CopyOperation& op, std::ostream* os) { *os << support::debug(op); }

namespace {

using zaz_ozazoda::storage::ByteTraversal;
using zaz_ozazoda::storage::Node;
using zaz_ozazoda::storage::StorageError;
using Ops = std::vector<CopyShape>;
using Args = std::vector<std::uint32_t>;

CopyShape contiguous(std::uint32_t source, std::uint32_t destination, std::uint32_t bytes) {
  return {CopyPattern::contiguous(), {{}, source}, {{}, destination}, bytes};
}
// The fields of s are rows, row bytes, source stride and destination stride, in that order. The
// total is derived from them, so a shape whose byte count disagrees with its rows has to be
// written out by hand, as the refusal cases do.
CopyShape strided(std::uint32_t source, std::uint32_t destination, CopyPattern::Strided s) {
  return {{s}, {{}, source}, {{}, destination}, s.rows * s.row_bytes};
}

// Equal-length copies from the given source and destination offsets.
Ops copies(std::uint32_t bytes, const std::vector<std::uint32_t>& sources,
           const std::vector<std::uint32_t>& destinations) {
  Ops out;
  // Offsets are paired by position, so destinations must be at least as long as sources.
  for (std::size_t i = 0; i < sources.size(); ++i) out.push_back(contiguous(sources[i], destinations[i], bytes));
  return out;
}

TEST(CoalesceCopies, MergesRunsWithConstantStrides) {
  // Strides are measured from start to start. In the "strided" case the sources step by 96 and the
  // destinations by 32, giving 3 rows of 32 bytes. A step of 102 is no multiple of 4, so that run
  // stays in pieces, and so do two adjacent 6-byte copies. Five rows of 256 bytes stay apart from
  // offset 4 but merge from offset 8, while six rows of 252 bytes merge even from offset 4.
  const struct {
    const char* name;
    Ops input;
    Ops expected;
  } cases[] = {
      {"back to back", copies(64, {0, 64}, {128, 192}), {contiguous(0, 128, 128)}},
      {"strided", copies(32, {0, 96, 192}, {0, 32, 64}), {strided(0, 0, {3, 32, 96, 32})}},
      {"source stride not 4-aligned", copies(32, {0, 102, 204}, {0, 32, 64}), copies(32, {0, 102, 204}, {0, 32, 64})},
      {"short heavy run, 4-aligned", copies(256, {4, 260, 516, 772, 1028}, {0, 512, 1024, 1536, 2048}),
       copies(256, {4, 260, 516, 772, 1028}, {0, 512, 1024, 1536, 2048})},
      {"short heavy run, 8-aligned", copies(256, {8, 264, 520, 776, 1032}, {0, 512, 1024, 1536, 2048}),
       {strided(8, 0, {5, 256, 256, 512})}},
      {"six rows, 4-aligned", copies(252, {4, 260, 516, 772, 1028, 1284}, {0, 256, 512, 768, 1024, 1280}),
       {strided(4, 0, {6, 252, 256, 256})}},
      {"descending offsets", copies(16, {32, 16, 0}, {0, 16, 32}), copies(16, {32, 16, 0}, {0, 16, 32})},
      {"odd length", copies(6, {0, 6}, {0, 6}), copies(6, {0, 6}, {0, 6})},
      {"runs end where the stride breaks",
       {contiguous(0, 0, 16), contiguous(16, 16, 16), contiguous(48, 100, 16), contiguous(64, 116, 16),
        contiguous(200, 300, 8)},
       {contiguous(0, 0, 32), contiguous(48, 100, 32), contiguous(200, 300, 8)}},
  };
  for (const auto& c : cases) EXPECT_EQ(copy::coalesce_copies(c.input), c.expected) << c.name;
}

TEST(CoalesceCopies, KeepsTheFirstOperationsShards) {
  // The second copy names shards 3 and 4 and is merged all the same: the merge goes by offsets, so
  // a list handed to it must already belong to one pair of shards.
  const std::vector<CopyOperation> ops{copies(8, {0, 8}, {0, 8})[0].with_shards(BlockValueId(1), BlockValueId(2)),
                                       copies(8, {0, 8}, {0, 8})[1].with_shards(BlockValueId(3), BlockValueId(4))};
  const auto merged = copy::coalesce_copies(ops);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].source.shard, BlockValueId(1));
  EXPECT_EQ(merged[0].destination.shard, BlockValueId(2));
  EXPECT_EQ(merged[0].bytes, 16u);
}

ByteTraversal roots(std::vector<Node> nodes) { return ByteTraversal{std::move(nodes)}; }
// Length comes first and offset second, the reverse of how contiguous orders them.
Node run(std::uint32_t length, std::uint32_t offset = 0) { return Node::run(length, offset); }

// Each side is a list of traversals read one after another as a single stream of bytes, and the
// two streams are matched byte for byte. The result is either the copies or the storage error.
std::expected<Ops, StorageError> between(std::vector<ByteTraversal> sources, std::vector<ByteTraversal> destinations,
                                         bool same_shard = false) {
  return copy::copies_between(sources, destinations, same_shard);
}

TEST(CopyFromTraversals, RegularRuns) {
  // One source row takes the destination's rows.
  EXPECT_EQ(between({roots({run(96)})}, {roots({Node::repeated(run(32), 3, 64)})}),
            (Ops{strided(0, 0, {3, 32, 32, 64})}));
  // The source repeats 16 bytes 4 times, 32 apart, starting at 8. The destination is one run of 64
  // bytes at 128, which is cut into the source's rows and so gets a stride of 16.
  EXPECT_EQ(between({roots({Node::repeated(run(16), 4, 32, 8)})}, {roots({run(64, 128)})}),
            (Ops{strided(8, 128, {4, 16, 32, 16})}));
  EXPECT_EQ(between({roots({run(40, 4)})}, {roots({run(40, 8)})}), (Ops{contiguous(4, 8, 40)}));
  EXPECT_EQ(between({roots({})}, {roots({})}), Ops{});
  // Rows that are not 4-aligned go piece by piece.
  EXPECT_EQ(between({roots({Node::repeated(run(6), 2, 8)})}, {roots({run(12)})}),
            (Ops{contiguous(0, 0, 6), contiguous(8, 6, 6)}));
}

TEST(CopyFromTraversals, GeneralWalkSpansSeveralTraversals) {
  // The two source traversals cover bytes 0 to 8 and 8 to 16, so they join into one copy across
  // the boundary between traversals.
  EXPECT_EQ(between({roots({run(8)}), roots({run(8, 8)})}, {roots({run(16, 32)})}), (Ops{contiguous(0, 32, 16)}));
  // Pieces end wherever either side's span ends.
  EXPECT_EQ(between({roots({run(10), run(6, 100)})}, {roots({run(4, 200), run(12, 300)})}),
            (Ops{contiguous(0, 200, 4), contiguous(4, 300, 6), contiguous(100, 306, 6)}));
  // The two sides hold 100 and 96 bytes, and a difference in total length is an error rather than
  // a copy cut short.
  EXPECT_EQ(between({roots({run(100)})}, {roots({run(96)})}).error(), StorageError::invalid_view());
}

TEST(CopyFromTraversals, ReordersByDestinationOnlyBetweenTwoShards) {
  // Both sides visit their quarters in the order 0, 2, 1, 3.
  const auto shuffled = [] {
    return roots({Node::sequence({run(8, 0), run(8, 16), run(8, 8), run(8, 24)})});
  };
  // Sorted by destination, the quarters become 0, 8, 16, 24 on both sides and join into one run of
  // 32 bytes. Left in walk order they are 0, 16 and then 8, 24, hence the two strided copies
  // expected below.
  EXPECT_EQ(between({shuffled()}, {shuffled()}), (Ops{contiguous(0, 0, 32)}));
  // Within one shard a later copy may read an earlier one's bytes: the order stays.
  EXPECT_EQ(between({shuffled()}, {shuffled()}, true),
            (Ops{strided(0, 0, {2, 8, 16, 16}), strided(8, 8, {2, 8, 16, 16})}));
  // The operation form takes shard ids and decides for itself whether the two sides share a shard:
  // ids 2 and 2 keep the walk's order and give two copies, ids 1 and 2 allow the sort and give
  // one.
  const std::vector<ByteTraversal> quarters{shuffled()};
  const auto same = CopyOperation::from_traversals(BlockValueId(2), BlockValueId(2), quarters, quarters);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->size(), 2u);
  EXPECT_EQ((*same)[1].source.shard, BlockValueId(2));
  const auto apart = CopyOperation::from_traversals(BlockValueId(1), BlockValueId(2), quarters, quarters);
  ASSERT_TRUE(apart.has_value());
  EXPECT_EQ(*apart, (std::vector<CopyOperation>{contiguous(0, 0, 32).with_shards(BlockValueId(1), BlockValueId(2))}));
  // Two empty shard ids are equal to each other, yet they are treated as two different shards, so
  // the pieces are still reordered.
  EXPECT_EQ(CopyShape::from_traversals({}, {}, quarters, quarters), (Ops{contiguous(0, 0, 32)}));
}

TEST(CopyFromTraversals, ColumnPanelsIntoRowsTakeOneCopyPerPanel) {
  // Four panels of 6 rows x 32 bytes (a left-operand order) into 6 rows of
  // 128 bytes, walked row by row on both sides: one strided copy per panel
  // beats one per row, which reads each row's four pieces a panel apart.
  const auto panels = roots({Node::repeated(Node::repeated(run(32), 4, 192), 6, 32)});
  // The 768 bytes are 6 rows of 128. Panel p starts at source byte 192 * p, as 6 rows of 32 bytes
  // fill a panel, and lands at 1024 + 32 * p; the third panel thus goes from 384 to 1088.
  const auto rows = roots({run(768, 1024)});
  const Ops expected{strided(0, 1024, {6, 32, 32, 128}), strided(192, 1056, {6, 32, 32, 128}),
                     strided(384, 1088, {6, 32, 32, 128}), strided(576, 1120, {6, 32, 32, 128})};
  EXPECT_EQ(between({panels}, {rows}), expected);
  // The other way round the row-by-row walk already gives one copy per panel.
  EXPECT_EQ(between({rows}, {panels}).value().size(), 4u);
  // Within one shard the walk's order stands.
  EXPECT_EQ(between({panels}, {roots({run(768, 1024)})}, true).value().size(), 6u);
}

// ---- binding -----------------------------------------------------------------

// One-axis F8 shards, so that a shard of n elements holds n bytes.
BlockValue shard(std::uint32_t id, std::uint32_t bytes, ShardDefinition definition = ShardDefinition::staging(),
                 std::uint16_t tile = 0) {
  // The id is set by hand and must match the shard's position in the list given to bind. The
  // extent covers the whole axis with equal logical and physical ends, so the shard has no
  // padding.
  BlockValue v;
  v.id = BlockValueId(id);
  v.tile = tile;
  v.tensor_type.shape.dims = {bytes};
  v.tensor_type.format.precision = tensor::Precision::f8f143(0);
  v.extents = {{0, 0, bytes, bytes}};
  v.definition = std::move(definition);
  return v;
}

CopyOperation between_shards(CopyShape shape, std::uint32_t source = 0, std::uint32_t destination = 1) {
  return shape.with_shards(BlockValueId(source), BlockValueId(destination));
}

TEST(CopyRunBind, ChoosesTheWidestRoutine) {
  // The CopyU64 arguments split the 8-byte words into sixes and a remainder: 48 bytes are 6 words,
  // giving {1, 0}, and 200 bytes are 25 words, giving {4, 1}. The strided arguments are words per
  // row, rows and the two strides in bytes. The exact fit ends at 2 * 16 + 12 = 44, the size of
  // its source.
  const struct {
    const char* name;
    CopyShape op;
    std::uint32_t source_bytes;
    CopyRoutine routine;
    // Bytes past the end of the source shard that the bound copy takes in. Six bytes from a 6-byte
    // shard give 2, which brings the end to 8.
    std::uint32_t source_overrun;
    Args arguments;
  } cases[] = {
      {"below 48 bytes", contiguous(0, 8, 40), 256, CopyRoutine::StaticCopyU32, 0, {10}},
      {"48 bytes", contiguous(0, 8, 48), 256, CopyRoutine::CopyU64, 0, {1, 0}},
      {"25 words", contiguous(8, 16, 200), 256, CopyRoutine::CopyU64, 0, {4, 1}},
      {"4-aligned offset", contiguous(4, 8, 64), 256, CopyRoutine::StaticCopyU32, 0, {16}},
      {"2-aligned", contiguous(2, 0, 6), 256, CopyRoutine::StaticCopyU16, 0, {3}},
      {"ends short of alignment", contiguous(0, 0, 6), 6, CopyRoutine::StaticCopyU16, 2, {3}},
      {"strided, exact fit", strided(0, 0, {3, 12, 16, 12}), 44, CopyRoutine::CopyStridedU32, 0, {3, 3, 16, 12}},
      {"strided 64-bit", strided(0, 0, {4, 64, 256, 64}), 1024, CopyRoutine::CopyStridedU64, 0, {8, 4, 256, 64}},
      {"strided 32-bit", strided(4, 0, {4, 64, 256, 64}), 1024, CopyRoutine::CopyStridedU32, 0, {16, 4, 256, 64}},
  };
  for (const auto& c : cases) {
    const std::vector<BlockValue> values{shard(0, c.source_bytes), shard(1, 256)};
    const auto run = CopyRun::bind(between_shards(c.op), values);
    ASSERT_TRUE(run.has_value()) << c.name << ": " << run.error().message();
    EXPECT_EQ(run->routine, c.routine) << c.name;
    EXPECT_EQ(run->source_alignment, routine_alignment(c.routine)) << c.name;
    EXPECT_EQ(run->destination_alignment, run->source_alignment) << c.name;
    EXPECT_EQ(run->source_overrun, c.source_overrun) << c.name;
    EXPECT_EQ(run->destination_overrun, 0u) << c.name;
    EXPECT_EQ(run->call(), kernel::KernelCall::named(routine_symbol(c.routine), c.arguments)) << c.name;
  }
}

TEST(CopyRunBind, FollowsAliasesButMeasuresTheNamedShard) {
  // Shard 2 is a 6-byte window 8 bytes into shard 0's storage.
  const std::vector<BlockValue> values{shard(0, 64, ShardDefinition::value(mid::MidValueId(0))), shard(1, 64),
                                       shard(2, 6, ShardDefinition::shifted_alias(BlockValueId(0), 8)),
                                       shard(3, 64, ShardDefinition::alias(BlockValueId(2)))};
  // The copy fills the 6-byte window to its end, so the overrun of 2 is counted from the window's
  // size although the storage behind it goes on.
  const auto run = CopyRun::bind(between_shards(contiguous(0, 0, 6), 1, 2), values);
  ASSERT_TRUE(run.has_value()) << run.error().message();
  EXPECT_EQ(run->destination_overrun, 2u);
  EXPECT_TRUE(CopyRun::bind(between_shards(contiguous(0, 0, 64), 3, 1), values).has_value());
  // Only the rounding at the end may pass a shard's size; the 8 bytes asked for here do not fit in
  // 6, and that is refused.
  EXPECT_EQ(CopyRun::bind(between_shards(contiguous(0, 0, 8), 1, 2), values).error(), StorageError::invalid_view());
}

TEST(CopyRunBind, Refusals) {
  using D = ShardDefinition;
  // Each entry serves one refusal: shard 3 stands on tile 0 but aliases storage on tile 1, shards
  // 5 and 6 alias each other, shard 7 points at an id that is not in the list, and the last
  // entry's id differs from its position. Shard 0 has only 40 bytes, too few for a strided copy
  // that ends at 44.
  const std::vector<BlockValue> values{shard(0, 40),
                                 shard(1, 64),
                                 shard(2, 64, D::staging(), 1),
                                 shard(3, 64, D::alias(BlockValueId(2))),
                                 shard(4, 64, D::unmaterialized()),
                                 shard(5, 64, D::alias(BlockValueId(6))),
                                 shard(6, 64, D::writable_alias(BlockValueId(5))),
                                 shard(7, 64, D::alias(BlockValueId(40))),
                                 shard(0, 64)};  // stands at position 8
  const auto invalid = StorageError::invalid_view();
  // The overflow cases are built to pass 32 bits: 0xfffffff8 + 16 does so in the offset, and two
  // strides of 0x80000000 give exactly 2^32. They must report overflow, not a wrapped value that
  // would seem to fit.
  const struct {
    const char* name;
    CopyOperation op;
    StorageError expected;
  } cases[] = {
      {"odd offset", between_shards(contiguous(1, 0, 6)), invalid},
      {"zero bytes", between_shards(contiguous(0, 0, 0)), invalid},
      {"one strided row", between_shards(strided(0, 0, {1, 16, 16, 16})), invalid},
      {"strided bytes disagree", between_shards({CopyPattern::strided(2, 16, 16, 16), {{}, 0}, {{}, 0}, 16}), invalid},
      {"strided, 2-aligned stride", between_shards(strided(0, 0, {2, 4, 6, 4})), invalid},
      {"past the source end", between_shards(strided(0, 0, {3, 12, 16, 12})), invalid},
      {"missing shard", between_shards(contiguous(0, 0, 8), 9, 1), StorageError::wrong_shard()},
      {"shard out of place", between_shards(contiguous(0, 0, 8), 8, 1), StorageError::wrong_shard()},
      {"alias leaves the list", between_shards(contiguous(0, 0, 8), 0, 7), StorageError::wrong_shard()},
      {"alias to another tile", between_shards(contiguous(0, 0, 8), 3, 1), invalid},
      {"no storage", between_shards(contiguous(0, 0, 8), 4, 1), invalid},
      {"alias cycle", between_shards(contiguous(0, 0, 8), 5, 1), invalid},
      {"destination on another tile", between_shards(contiguous(0, 0, 8), 0, 2), invalid},
      {"offset overflows", between_shards(contiguous(0xffff'fff8, 0, 16)), StorageError::overflow()},
      {"extra span overflows", between_shards(strided(0, 0, {3, 4, 0x8000'0000, 4})), StorageError::overflow()},
  };
  for (const auto& c : cases) {
    const auto run = CopyRun::bind(c.op, values);
    ASSERT_FALSE(run.has_value()) << c.name;
    EXPECT_EQ(run.error(), c.expected) << c.name << ": " << run.error().message();
  }
}

}  // namespace
}  // namespace zaz_ozazoda::low
