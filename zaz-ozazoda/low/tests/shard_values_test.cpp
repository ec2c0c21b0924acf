/*
 * Tests how a shard value leads to storage: following aliases to the shard that owns the bytes,
 * binding a view to it, measuring shards and views in bytes, and turning a shard and an offset
 * into a tile address. A shard's id is also its position in the values list, so shards() numbers
 * values by index, and one refusal case breaks that rule on purpose. Shifts add up along a chain
 * of aliases. Chains may also form a cycle or leave the list, and the walk has to end there too.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/low/provenance.h"
#include "zaz-ozazoda/low/shard_view.h"
#include "zaz-ozazoda/low/storage.h"

namespace zaz_ozazoda::low {
namespace {

using storage::AddressError;
using storage::AddressOverrides;
using storage::PlacedAddresses;
using storage::resolve_address;
using zaz_ozazoda::storage::ByteSpan;
using zaz_ozazoda::storage::StorageError;
using zaz_ozazoda::storage::TileAddress;
using tensor::ShardExtent;
using D = ShardDefinition;

BlockValueId id(std::uint32_t n) { return BlockValueId(n); }

// An extent lists its axis, start, logical end and physical end. The two ends are equal here, so
// the shard has no padding.
std::vector<ShardExtent> dense(std::uint32_t rows, std::uint32_t columns) {
  return {{0, 0, rows, rows}, {1, 0, columns, columns}};
}

// Shard values of a 4 x 8 F16 row-major shard; value i has definition i, on tile 0.
std::vector<BlockValue> shards(const std::vector<D>& definitions) {
  std::vector<BlockValue> values;
  for (const D& d : definitions) {
    BlockValue v;
    v.id = id(static_cast<std::uint32_t>(values.size()));
    // With F16 elements this makes rows of 8 x 2 = 16 bytes and a shard of 64, the figures behind
    // the byte offsets expected below.
    v.tensor_type.shape.dims = {4, 8};
    v.tensor_type.format.precision = tensor::Precision::f16();
    v.extents = dense(4, 8);
    v.definition = d;
    values.push_back(std::move(v));
  }
  return values;
}

const D kValue = D::value(mid::MidValueId(0));

TEST(ShardValues, StorageRootFollowsEveryAliasKind) {
  std::vector<D> defs(7, D::staging());
  // Shard 2 goes through 1 to 7, which stands later in the list, so the walk cannot count on
  // aliases pointing to lower ids.
  defs[1] = D::alias(id(7));
  defs[2] = D::shifted_alias(id(1), 16);
  defs[3] = D::writable_alias(id(4));
  defs[4] = D::alias(id(3));  // 3 and 4 name each other
  defs[5] = D::local_copy(id(0));
  defs[6] = D::alias(id(40));
  defs.push_back(kValue);  // id 7
  const auto values = shards(defs);
  EXPECT_EQ(storage_root(values, id(0)), id(0));
  EXPECT_EQ(storage_root(values, id(5)), id(5));  // a local copy owns its storage
  EXPECT_EQ(storage_root(values, id(2)), id(7));
  EXPECT_EQ(storage_root(values, id(6)), id(40));  // leaving the list ends the walk there
  // Which of the two shards the walk stops at is left open; the point is that it stops.
  const auto looped = storage_root(values, id(3));
  EXPECT_TRUE(looped == id(3) || looped == id(4));
}

TEST(ShardValues, ViewsOrderByShardThenExtents) {
  const ShardView a{id(1), {{0, 0, 2, 2}, {1, 4, 8, 8}}};
  const ShardView b{id(1), {{0, 1, 2, 2}, {1, 0, 8, 8}}};
  const ShardView c{id(2), {{0, 0, 1, 1}, {1, 0, 1, 1}}};
  // Views a and b name the same shard, so their row starts, 0 and 1, decide before b's smaller
  // column start is looked at. View c has the smallest extents but the higher shard id, so it goes
  // last.
  std::vector<ShardView> views{c, b, a};
  std::sort(views.begin(), views.end());
  EXPECT_EQ(views, (std::vector<ShardView>{a, b, c}));
  // The views differ in one physical end, 8 against 9, and that is enough to make them unequal.
  EXPECT_NE(a, (ShardView{id(1), {{0, 0, 2, 2}, {1, 4, 8, 9}}}));
}

TEST(ShardValues, ProvenanceComparesEveryField) {
  const WorkProvenance kernel{graph::OperationId(3), mid::MidValueId(5), WorkReason::OperatorKernel};
  WorkProvenance cast = kernel;
  cast.reason = WorkReason::PrecisionCast;
  EXPECT_NE(kernel, cast);
  WorkProvenance other_value = kernel;
  other_value.value.reset();
  EXPECT_NE(kernel, other_value);
  EXPECT_EQ(kernel, (WorkProvenance{graph::OperationId(3), mid::MidValueId(5), WorkReason::OperatorKernel}));
  EXPECT_EQ(support::debug(cast),
            "WorkProvenance { operation: Some(OperationId(3)), value: Some(MidValueId(5)), reason: PrecisionCast }");
}

TEST(ShardViewBind, ShiftsAddUpToTheStorageShard) {
  const auto values = shards({kValue, D::shifted_alias(id(0), 128), D::shifted_alias(id(1), -64),
                              D::alias(id(2)), D::writable_alias(id(0))});
  const ShardView view{id(3), {{0, 1, 2, 2}, {1, 0, 8, 8}}};
  const auto bound = view.bind(values);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  // The bound view keeps the named shard as its value and the end of the chain as its storage. Its
  // offset sums the shifts, -64 + 128 = 64. The view's own start at row 1, 16 bytes in, is not
  // part of that and stays in the extents.
  EXPECT_EQ(bound->value, &values[3]);
  EXPECT_EQ(bound->storage, id(0));
  EXPECT_EQ(bound->offset, 64);
  EXPECT_TRUE(std::ranges::equal(bound->extents, view.extents));

  const ShardView own_view{id(0), dense(4, 8)};
  const auto own = own_view.bind(values);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->storage, id(0));
  EXPECT_EQ(own->offset, 0);
  const ShardView writable_view{id(4), dense(4, 8)};
  const auto writable = writable_view.bind(values);
  ASSERT_TRUE(writable.has_value());
  EXPECT_EQ(writable->storage, id(0));
}

// A bound view borrows the view's extents and the values, so neither may be a temporary.
template <class View, class Values>
concept Bindable = requires(View&& view, Values&& values) {
  // Forwarding keeps the difference between lvalues and temporaries. Without it the named
  // parameters would count as lvalues, and a call with a temporary would look accepted.
  std::forward<View>(view).bind(std::forward<Values>(values));
};
static_assert(Bindable<const ShardView&, const std::vector<BlockValue>&>);
static_assert(!Bindable<ShardView, const std::vector<BlockValue>&>);
static_assert(!Bindable<const ShardView&, std::vector<BlockValue>>);

TEST(ShardViewBind, Refusals) {
  // Nine values take ids 0 to 8, so id 9 is the first one past the end. Naming it gives
  // WrongShard, whether the view does so itself or reaches it through the alias in shard 6.
  auto values = shards({kValue, D::alias(id(2)), D::unmaterialized(), D::alias(id(0)), D::alias(id(5)),
                        D::alias(id(4)), D::alias(id(9)), kValue, kValue});
  values[3].tile = 1;     // aliases a shard on tile 0
  values[8].id = id(0);   // stands at the wrong position
  struct Case {
    const char* name;
    ShardView view;
    StorageError expected;
  };
  const std::vector<Case> cases{
      {"alias of an unmaterialized shard", {id(1), dense(4, 8)}, StorageError::InvalidView{}},
      {"unmaterialized shard", {id(2), dense(4, 8)}, StorageError::InvalidView{}},
      {"storage on another tile", {id(3), dense(4, 8)}, StorageError::InvalidView{}},
      {"aliases naming each other", {id(4), dense(4, 8)}, StorageError::InvalidView{}},
      {"alias leaving the list", {id(6), dense(4, 8)}, StorageError::WrongShard{}},
      {"shard beyond the list", {id(9), dense(4, 8)}, StorageError::WrongShard{}},
      {"value at the wrong position", {id(8), dense(4, 8)}, StorageError::WrongShard{}},
      {"extents past the shard", {id(7), dense(5, 8)}, StorageError::InvalidView{}},
      {"missing axis", {id(7), {{0, 0, 4, 4}}}, StorageError::InvalidView{}},
  };
  for (const Case& c : cases) {
    const auto bound = c.view.bind(values);
    ASSERT_FALSE(bound.has_value()) << c.name;
    // Compares which kind of error came back, not any data it may carry.
    EXPECT_EQ(bound.error().index(), c.expected.index()) << c.name;
  }
}

TEST(ShardStorage, BytesOfTheNamedShard) {
  auto values = shards({kValue, D::alias(id(0))});
  // The alias has extents of its own, padded from 3 to 4 rows and from 10 to 16 columns. The size
  // goes by the physical ends.
  values[1].extents = {{0, 0, 3, 4}, {1, 0, 10, 16}};
  EXPECT_EQ(storage::shard_storage_bytes(values[1]), 128u);  // 4 x 16 x 2, not the target's 64
  values[0].tensor_type.format.precision = tensor::Precision::f8f143(0);
  // A single one-byte element with an axis takes 1 byte and is not rounded up to a word, unlike
  // the shard without axes below.
  values[0].extents = {{0, 0, 1, 1}};
  EXPECT_EQ(storage::shard_storage_bytes(values[0]), 1u);
  values[0].extents.clear();
  EXPECT_EQ(storage::shard_storage_bytes(values[0]), 4u);  // no axes: one element, stored in a whole word
  values[0].tensor_type.format.precision = tensor::Precision::f32();
  // 2^16 x 2^14 elements of 4 bytes make 2^32 bytes, one more than a 32-bit size can hold.
  values[0].extents = {{0, 0, 1u << 16, 1u << 16}, {1, 0, 1u << 14, 1u << 14}};
  EXPECT_EQ(storage::shard_storage_bytes(values[0]), std::unexpected(StorageError::overflow()));
}

TEST(ShardStorage, LogicalViewSpans) {
  const auto values = shards({kValue, kValue});
  // Row 1 from column 2 starts at 16 + 2 x 2 = 20 and row 2 at 32 + 4 = 36, and columns 2..6 take
  // 4 x 2 = 8 bytes. Bytes 28..36 lie outside the view, so the rows stay two spans.
  EXPECT_EQ(storage::logical_view_byte_spans(values[0], {id(0), {{0, 1, 3, 3}, {1, 2, 6, 6}}}),
            (std::vector<ByteSpan>{{20, 8}, {36, 8}}));
  // The view names shard 1 but is given value 0. Equal shapes do not make up for the wrong id.
  EXPECT_EQ(storage::logical_view_byte_spans(values[0], {id(1), dense(4, 8)}),
            std::unexpected(StorageError::wrong_shard()));
}

TEST(ResolveAddress, PlacedAddresses) {
  const auto values = shards({kValue, D::alias(id(0))});
  // Shard 1 is placed 16 bytes below the end of the 32-bit range, so offset 15 gives the last
  // address and offset 16 overflows.
  const PlacedAddresses placed{{id(0), 0x4c000}, {id(1), 0xffff'fff0u}};
  EXPECT_EQ(resolve_address(values, placed, {}, id(0), 16), TileAddress::absolute(0x4c010));
  // Without direct addresses the shard's own placement counts, alias or not.
  EXPECT_EQ(resolve_address(values, placed, {}, id(1), 15), TileAddress::absolute(0xffff'ffffu));
  EXPECT_EQ(resolve_address(values, placed, {}, id(1), 16), std::unexpected(AddressError::overflow()));
  // Shard 1 aliases shard 0, which does have a placement, but that is not borrowed: the error
  // names shard 1.
  const auto unplaced = resolve_address(values, {{id(0), 0x4c000}}, {}, id(1), 0);
  ASSERT_FALSE(unplaced.has_value());
  EXPECT_EQ(unplaced.error(), AddressError::unplaced_shard(id(1)));
  EXPECT_EQ(unplaced.error().message(), "shard 1 has no assigned address");
  EXPECT_EQ(AddressError::overflow().message(), "storage address arithmetic overflowed");
}

TEST(ResolveAddress, DirectAddressesThroughAliasChains) {
  std::vector<D> defs(5, kValue);
  defs.push_back(kValue);                      // 5: given a relative address
  defs.push_back(D::shifted_alias(id(5), 8));  // 6
  defs.push_back(D::alias(id(6)));             // 7
  defs.push_back(D::shifted_alias(id(9), -8)); // 8
  defs.push_back(kValue);                      // 9: given an absolute address
  defs.push_back(D::alias(id(11)));            // 10, 11: a cycle without any address
  defs.push_back(D::alias(id(10)));
  const auto values = shards(defs);
  // Shards 6 and 7 reach the relative address of 5 through their aliases, and shard 8 reaches the
  // absolute one of 9. Shard 1 and the cycle of 10 and 11 lead to no direct address.
  const AddressOverrides overrides{{id(5), TileAddress::relative(2, -32)},
                                   {id(9), TileAddress::absolute(0xffff'fff0u)},
                                   {id(0), TileAddress::absolute(0x100)}};
  const PlacedAddresses placed{{id(1), 0x5000}, {id(10), 0x6000}};
  struct Case {
    BlockValueId shard;
    std::uint32_t offset;
    std::expected<TileAddress, AddressError> expected;
  };
  // Shard 6 at offset 4 gives -32 + 8 + 4 = -20. Shard 8 at offset 23 gives 0xfffffff0 - 8 + 23 =
  // 0xffffffff; the shift has to count before the range is checked, since 0xfffffff0 + 23 alone
  // would overflow. The fallback looks up the shard's own placement, so shard 10 resolves while
  // shard 11, in the same cycle, is reported as unplaced.
  const std::vector<Case> cases{
      {id(6), 4, TileAddress::relative(2, -20)},
      {id(7), 0, TileAddress::relative(2, -24)},
      {id(5), 0, TileAddress::relative(2, -32)},
      {id(8), 8, TileAddress::absolute(0xffff'fff0u)},
      {id(8), 23, TileAddress::absolute(0xffff'ffffu)},
      {id(9), 32, std::unexpected(AddressError::overflow())},
      {id(6), 0xffff'ffffu, std::unexpected(AddressError::overflow())},
      {id(0), 1, TileAddress::absolute(0x101)},
      {id(1), 4, TileAddress::absolute(0x5004)},  // no direct address: falls back to placement
      {id(10), 0, TileAddress::absolute(0x6000)},
      {id(11), 0, std::unexpected(AddressError::unplaced_shard(id(11)))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_address(values, placed, overrides, c.shard, c.offset), c.expected)
        << support::debug(c.shard) << " + " << c.offset;
  }
}

}  // namespace
}  // namespace zaz_ozazoda::low
