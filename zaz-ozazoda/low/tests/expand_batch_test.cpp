// Copy preparation and batch materialization: how runs of copies become
// local copies, one exchange phase and rearrangement kernels.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "support/log.h"
#include "zaz-ozazoda/low/expand/builder.h"
#include "zaz-ozazoda/mid/tests/fixture.h"
#include "zaz-ozazoda/storage/traversal.h"

namespace zaz_ozazoda::low::expand {
namespace {

using kernel::TileKernelSpec;
using mid::CopyPolicy;
using mid::MidValueId;
using mid::PackingPolicy;
using mid::testing::ProgramFixture;
using mid::testing::ValueSpec;
using tensor::ElementOrder;
using tensor::Precision;
using tensor::ShardExtent;
using zaz_ozazoda::storage::movement::CopyOrder;
using Extents = std::vector<ShardExtent>;

TileGraphBuilder builder_of(const mid::MidProgram& program) {
  auto made = TileGraphBuilder::make(program);
  // The check stands before the dereference, so a program that does not build is reported with its
  // own message.
  KORVEL_INVARIANT(made.has_value(), "test program does not build: {}", made.error().message());
  return std::move(*made);
}

// A value of `dims` whose axis `axis` is cut over `tiles` tiles.
MidValueId split_value(ProgramFixture& f, std::vector<std::uint32_t> dims, std::uint16_t axis, std::uint16_t tiles,
                       ElementOrder order = ElementOrder::row_major(), bool input = false) {
  const MidValueId id = input ? f.input(dims, {.order = order}) : f.value(dims, {.order = order});
  // The tiling is edited in place after the value has been added, so this must happen before a
  // builder is made from the program. The tile count and the partitions of the one axis are kept
  // equal: {64, 128} cut on axis 0 over 64 tiles leaves one row per tile.
  tensor::TensorTiling& tiling = f[id].tensor_type.format.layout.tiling;
  tiling.tile_count = tiles;
  tiling.axes = {tensor::AxisTiling{.axis = tensor::TensorAxis::from_start(axis), .partitions = tiles}};
  return id;
}

// The result points into region.operations, so the region must outlive it and must not gain or
// lose steps meanwhile.
template <class Step>
std::vector<const Step*> steps(const BlockRegion& region) {
  std::vector<const Step*> out;
  for (const BlockOperation& op : region.operations) {
    if (const auto* s = op.get_if<Step>()) out.push_back(s);
  }
  return out;
}

// The kind of each step, in order: 'x' exchange, 'c' local copy, 'k' kernel.
std::string shape_of(const BlockRegion& region) {
  // An operation of another kind adds no letter, so the string shows the relative order of these
  // three kinds only.
  std::string out;
  for (const BlockOperation& op : region.operations) {
    if (op.get_if<BlockOperation::Exchange>()) out += 'x';
    if (op.get_if<BlockOperation::LocalCopy>()) out += 'c';
    if (op.get_if<BlockOperation::Kernel>()) out += 'k';
  }
  return out;
}

// ---- batch materialization ---------------------------------------------------

struct ShardFixture {
  TileGraphBuilder builder = builder_of(ProgramFixture(4).program);

  // The tensor's dimensions are taken from the physical ends of the extents, so a box that starts
  // at 0 spans its whole tensor. The id is the one push_shard hands back; the caller does not
  // choose it.
  BlockValueId add(std::uint16_t tile, Extents extents, ShardDefinition definition = ShardDefinition::staging()) {
    BlockValue v;
    v.tile = tile;
    v.tensor_type.format.precision = Precision::f16();
    for (const auto& e : extents) v.tensor_type.shape.dims.push_back(e.physical_end);
    v.extents = std::move(extents);
    v.definition = definition;
    return *builder.push_shard(std::move(v));
  }
  ShardView whole(BlockValueId id) const { return builder.full_view(id); }
  // The 64 bytes are a full box of 4 x 8 F16 elements, so the shards passed in must hold at least
  // that.
  CopyOperation copy(BlockValueId from, BlockValueId to) const {
    return {CopyPattern::contiguous(), {from, 0}, {to, 0}, 64};
  }
};

TEST(BatchMaterialization, EmitsInRegionOrderWithOnePhase) {
  ShardFixture f;
  // Shards a and d share tile 0, while b and c are on tiles 1 and 2. Copies between a and d can
  // therefore be local, and whatever goes to b or c needs the exchange.
  const Extents box{{0, 0, 4, 4}, {1, 0, 8, 8}};
  const BlockValueId a = f.add(0, box);
  const BlockValueId b = f.add(1, box);
  const BlockValueId c = f.add(2, box);
  const BlockValueId d = f.add(0, box);
  MaterializationBatch batch;
  // The number ahead of each copy or kernel agrees with the tile of the shards it works on: 0 for
  // a and d, 2 for the kernel that fills c.
  batch.copies_before.emplace_back(0, f.copy(a, d));
  batch.copies_after.emplace_back(0, f.copy(d, a));
  auto run = f.builder.bind_kernel({}, TileKernelSpec::FillZero{0, 64, false}, {}, {f.whole(c)});
  ASSERT_TRUE(run) << run.error().message();
  batch.kernels.emplace_back(2, *run);
  // One source sent twice to one destination, and another order's transfer.
  batch.exchanges[CopyOrder::Physical][f.whole(a)] = {f.whole(c), f.whole(b), f.whole(c)};
  batch.exchanges[CopyOrder::Semantic][f.whole(d)] = {f.whole(b)};
  // Indexing the map is enough to create the slot. It must add no exchange to the phase, which is
  // why two are expected below and not three.
  batch.exchanges[CopyOrder::Panels];  // a slot without sources

  BlockRegion region;
  ASSERT_TRUE(f.builder.append_materialization(std::move(batch), {}, region));
  // Earlier copies, the one exchange phase, later copies and then kernels. This order is what lets
  // a later copy or a kernel work on data that the exchange delivered.
  EXPECT_EQ(shape_of(region), "cxck");
  ASSERT_EQ(f.builder.exchange_phases.size(), 1u);
  const auto& exchanges = f.builder.exchange_phases[0].exchanges;
  ASSERT_EQ(exchanges.size(), 2u);
  // Semantic comes first although its slot was filled second, so the phase follows the order of
  // the keys and not of insertion.
  EXPECT_EQ(exchanges[0].order, CopyOrder::Semantic);
  EXPECT_EQ(exchanges[1].order, CopyOrder::Physical);
  // The receivers were given as c, b, c and come out as b, c: sorted, with the repeated one sent
  // once.
  EXPECT_EQ(exchanges[1].destinations, (std::vector<ShardView>{f.whole(b), f.whole(c)}));
  EXPECT_EQ(f.builder.local_copies.size(), 2u);

  // Without transfers: no phase, but every copy and kernel.
  MaterializationBatch quiet;
  quiet.copies_after.emplace_back(0, f.copy(a, d));
  quiet.kernels.emplace_back(2, *run);
  // A slot that exists but holds no sources must not open a phase of its own, or the region would
  // gain an empty exchange step.
  quiet.exchanges[CopyOrder::Physical];
  BlockRegion second;
  ASSERT_TRUE(f.builder.append_materialization(std::move(quiet), {}, second));
  EXPECT_EQ(shape_of(second), "ck");
  // Phases gather in the builder across calls, so the count stays at the one phase that the first
  // batch made.
  EXPECT_EQ(f.builder.exchange_phases.size(), 1u);
}

TEST(BatchMaterialization, DeferredCopiesJoinOnlyAFittingMulticast) {
  // A deferred copy is a pair on one tile that may either ride along with a multicast of the same
  // source or become a local copy. It joins only with at least two receivers, none of them on the
  // source's tile, with equal span lengths and a destination that has storage of its own.
  struct Case {
    const char* name;
    std::vector<std::uint16_t> receiver_tiles;
    std::uint32_t receiver_columns;  // of 8; the deferred destination takes all 8
    bool alias_destination;          // the destination shares the source's storage
    bool joins;
  };
  for (const Case& c : std::vector<Case>{
           {"one receiver", {1}, 8, false, false},
           {"two remote receivers", {1, 2}, 8, false, true},
           {"a receiver on the source tile", {1, 0}, 8, false, false},
           {"other span lengths", {1, 2}, 4, false, false},
           {"one storage root", {1, 2}, 8, true, false},
       }) {
    ShardFixture f;
    const BlockValueId source = f.add(0, {{0, 0, 4, 4}, {1, 0, 8, 8}});
    std::vector<ShardView> receivers;
    for (std::uint16_t tile : c.receiver_tiles) {
      const BlockValueId r = f.add(tile, {{0, 0, 4, 4}, {1, 0, 8, 8}});
      ShardView view = f.whole(r);
      // Both ends are narrowed so that the view carries no padding. With 4 of 8 columns the
      // receiver takes 8 bytes from each row, whereas the deferred destination takes whole rows of
      // 16, and the spans no longer match.
      view.extents[1].logical_end = view.extents[1].physical_end = c.receiver_columns;
      receivers.push_back(view);
    }
    const BlockValueId target = c.alias_destination ? f.add(0, {{0, 0, 4, 4}, {1, 0, 8, 8}},
                                                            ShardDefinition::writable_alias(source))
                                                    : f.add(0, {{0, 0, 4, 4}, {1, 0, 8, 8}});
    MaterializationBatch batch;
    batch.exchanges[CopyOrder::Physical][f.whole(source)] = receivers;
    // The pair names the same source view and order as the multicast above, which is what makes it
    // a candidate for joining.
    batch.local_pairs.emplace_back(f.whole(source), f.whole(target), CopyOrder::Physical);
    BlockRegion region;
    ASSERT_TRUE(f.builder.append_materialization(std::move(batch), {}, region)) << c.name;
    ASSERT_EQ(f.builder.exchange_phases.size(), 1u) << c.name;
    const auto& destinations = f.builder.exchange_phases[0].exchanges.at(0).destinations;
    const bool received = std::ranges::find(destinations, f.whole(target)) != destinations.end();
    EXPECT_EQ(received, c.joins) << c.name;
    // Checked together with the receivers, this shows that the pair is carried out exactly one
    // way: a joined pair leaves no local copy, and a refused one leaves one behind.
    EXPECT_EQ(f.builder.local_copies.empty(), c.joins) << c.name;
  }
}

TEST(BatchMaterialization, DeferredCopyWithABadViewFails) {
  ShardFixture f;
  const BlockValueId a = f.add(0, {{0, 0, 4, 4}});
  const BlockValueId b = f.add(0, {{0, 0, 4, 4}});
  MaterializationBatch batch;
  // The view asks for 8 elements of a shard that holds 4. The pair has no exchange to join, so the
  // fault shows when it is turned into a local copy and must come back as a storage error.
  batch.local_pairs.emplace_back(ShardView{a, {{0, 0, 8, 8}}}, f.whole(b), CopyOrder::Physical);
  BlockRegion region;
  const auto r = f.builder.append_materialization(std::move(batch), {}, region);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ExpansionError::Storage>());
}

// ---- copy preparation ----------------------------------------------------------

struct CopyFixture {
  ProgramFixture f{8};
  // Empty until prepare runs, because the builder can be made only once the program's values and
  // its operation are in place.
  std::optional<TileGraphBuilder> builder;
  MaterializationBatch batch;
  BlockRegion region;
  bool pack_row_major_sources = false;

  Expanded<void> prepare(const mid::MidOperation& op) {
    // The program is reduced to this one operation before the builder is made from it. The flag is
    // handed over after that but before preparation, so a test has to set it ahead of this call.
    f.program.operations = {op};
    builder.emplace(builder_of(f.program));
    builder->pack_row_major_sources = pack_row_major_sources;
    return builder->prepare_copy_tensor(op, batch, region);
  }
  // Reads the kernels already placed in the region. Those still waiting in the batch are not
  // included, so tests that care about them look at the batch itself.
  std::vector<TileKernelSpec> kernel_specs() const {
    std::vector<TileKernelSpec> out;
    for (const auto* k : steps<BlockOperation::Kernel>(region)) {
      out.push_back(builder->kernel_runs.at(k->run).metadata->spec);
    }
    return out;
  }
};

TEST(CopyPreparation, LocalKernelRearrangesEveryShardInPlace) {
  CopyFixture c;
  const ElementOrder matrix = ElementOrder::block_major({tensor::BlockMajorOrder::Kind::Matrix, 16, 16});
  const MidValueId x = c.f.input({64, 32}, {.tiles = 2});
  const MidValueId y = c.f.value({64, 32}, {.tiles = 2, .order = matrix});
  ASSERT_TRUE(c.prepare(mid::testing::copy_op(x, y, {}, CopyPolicy::LocalKernel)));
  const auto specs = c.kernel_specs();
  // One kernel for each of the two tiles, placed straight into the region. The batch stays empty
  // since no data leaves its tile.
  ASSERT_EQ(specs.size(), 2u);
  for (const TileKernelSpec& spec : specs) EXPECT_TRUE(spec.is<TileKernelSpec::Rearrange>());
  EXPECT_TRUE(c.batch.exchanges.empty() && c.batch.local_pairs.empty() && c.batch.kernels.empty());
}

TEST(CopyPreparation, LocalKernelRefusesWhatItCannotDoInPlace) {
  // Values and operation are made inside the callback, on the fixture that then prepares them,
  // because value ids mean something only within their own program. Success comes back as
  // "prepared", so a case that is wrongly accepted shows up as a plain string mismatch.
  const auto refuse = [](auto build) {
    CopyFixture c;
    const mid::MidOperation op = build(c.f);
    const auto r = c.prepare(op);
    return r ? std::string("prepared") : r.error().message();
  };
  const std::string refused = "copy policy is incompatible with its mapping or bindings";
  using F = ProgramFixture;
  const auto local = [](MidValueId a, MidValueId b, mid::CoordinateMapping m = {},
                        PackingPolicy p = PackingPolicy::Automatic) {
    return mid::testing::copy_op(a, b, std::move(m), CopyPolicy::LocalKernel, p);
  };
  // Here the mapping carries an offset, and in the next case it regroups 8 x 8 into 16 x 4. In
  // both, an element has different coordinates on the two sides, which a rearrangement of a shard
  // in place cannot express.
  EXPECT_EQ(refuse([&](F& f) { return local(f.input({8, 8}), f.value({4, 8}), {{4}}); }), refused);
  EXPECT_EQ(refuse([&](F& f) {
              return local(f.input({8, 8}), f.value({16, 4}), {{}, tensor::AxisFactorView{1, 0, 2, false}});
            }),
            refused);
  EXPECT_EQ(refuse([&](F& f) { return local(f.input({8, 8}), f.value({8, 8}), {}, PackingPolicy::Staged); }),
            refused);
  // The two sides are cut over different numbers of tiles. The cases after it keep the count equal
  // but change the owners or the split axis, so the shards still do not correspond one to one.
  EXPECT_EQ(refuse([&](F& f) { return local(f.input({8, 8}, {.tiles = 2}), f.value({8, 8})); }), refused);
  EXPECT_EQ(refuse([&](F& f) {
              return local(f.input({8, 8}, {.tiles = 2}),
                           f.value({8, 8}, {.tiles = 2, .owners = tensor::OwnerMap(2, nullptr)}));
            }),
            refused);
  EXPECT_EQ(refuse([&](F& f) { return local(split_value(f, {8, 8}, 0, 2, {}, true), split_value(f, {8, 8}, 1, 2)); }),
            refused);
}

TEST(CopyPreparation, AutomaticOffsetCopyOrderFollowsElementOrders) {
  const ElementOrder matrix = ElementOrder::block_major({tensor::BlockMajorOrder::Kind::Matrix, 16, 16});
  struct Case {
    ElementOrder source;
    ElementOrder destination;
    CopyOrder order;
  };
  for (const Case& k : std::vector<Case>{{ElementOrder::row_major(), ElementOrder::row_major(), CopyOrder::Physical},
                                         {matrix, matrix, CopyOrder::Physical},
                                         {ElementOrder::row_major(), matrix, CopyOrder::Semantic}}) {
    CopyFixture c;
    const MidValueId x = c.f.input({64, 32}, {.tiles = 2, .order = k.source});
    // The destination has an owner map of its own while the source keeps the default. That makes
    // the copy move data between tiles, so there is an order to observe.
    const MidValueId y = c.f.value({64, 32}, {.tiles = 2, .order = k.destination, .owners = tensor::OwnerMap(1, nullptr)});
    ASSERT_TRUE(c.prepare(mid::testing::copy_op(x, y)));
    std::set<CopyOrder> orders;
    for (const auto& [order, sends] : c.batch.exchanges) {
      // A slot without sends does not count, as the map can hold an order that nothing uses.
      if (!sends.empty()) orders.insert(order);
    }
    for (const auto& [from, to, order] : c.batch.local_pairs) orders.insert(order);
    // A semantic retile between panel layouts may still move by panels.
    EXPECT_TRUE(orders.contains(k.order)) << support::debug(k.destination);
  }
}

TEST(CopyPreparation, StagedViewCopiesUnpackPanelSourcesFirst) {
  const ElementOrder transposed_left = ElementOrder::amp(tensor::AmpOrder::TransposedLeft);
  const ElementOrder matrix = ElementOrder::block_major({tensor::BlockMajorOrder::Kind::Matrix, 16, 16});
  // Rows doubled from two halves of 32 columns each.
  const tensor::AxisFactorView view{2, 1, 2, false};
  struct Case {
    ElementOrder order;
    std::uint32_t rows;
    const char* outcome;
    std::size_t unpacked;  // rearrangement kernels run first
  };
  // The same 24 rows fail from panel storage and succeed from row-major storage, which has nothing
  // to unpack. The failure therefore comes from the unpacking and not from the view.
  for (const Case& k : std::vector<Case>{{transposed_left, 32, "prepared", 1},
                                         {transposed_left, 24,
                                          "operator plan is incompatible with its values or block dimensions", 0},
                                         {ElementOrder::row_major(), 24, "prepared", 0}}) {
    CopyFixture c;
    const MidValueId x = c.f.input({2, k.rows, 32}, {.order = k.order});
    const MidValueId y = c.f.value({2, 2 * k.rows, 16}, {.order = matrix});
    // The capture must be in place before prepare runs, or the message about the declined
    // unpacking would be missed.
    support::log::Capture capture;
    const auto r = c.prepare(mid::testing::copy_op(x, y, {{}, view}, CopyPolicy::Automatic, PackingPolicy::Staged));
    EXPECT_EQ(r ? std::string("prepared") : r.error().message(), k.outcome) << k.rows;
    std::size_t rearranged = 0;
    for (const TileKernelSpec& spec : c.kernel_specs()) rearranged += spec.is<TileKernelSpec::Rearrange>();
    EXPECT_EQ(rearranged, k.unpacked) << k.rows;
    const auto declined = capture.find("cannot unpack source storage into row-major order");
    // The message is expected exactly once, and only for the panel source of 24 rows. The returned
    // error does not mention unpacking, so the log is where the reason can be seen.
    EXPECT_EQ(declined.size(), k.order == transposed_left && k.rows == 24 ? 1u : 0u) << k.rows;
  }
  // A direct retile cannot fall back to staging.
  CopyFixture c;
  const MidValueId x = c.f.input({2, 32, 32});
  const MidValueId y = c.f.value({2, 64, 16});
  const auto r = c.prepare(mid::testing::copy_op(x, y, {{}, view}, CopyPolicy::DirectRetile));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ExpansionError::InvalidCopyPlan>());
}

TEST(CopyPreparation, RowMajorSourcesPackIntoAmpLeftOnlyInWholeColumnGroups) {
  const ElementOrder left = ElementOrder::amp(tensor::AmpOrder::Left);
  struct Case {
    const char* name;
    std::uint16_t axis;  // the source's split axis
    std::uint16_t tiles;
    std::size_t packed;  // rearrangement kernels
    CopyOrder order;
  };
  // The 32 columns form two groups of 16. Cutting 8 rows over 4 tiles leaves 2 full rows on each,
  // so all 4 tiles pack; cutting the columns over 4 tiles leaves 8 of them, and cutting the rows
  // over 8 tiles leaves a single row.
  for (const Case& k : std::vector<Case>{
           // Two rows per tile.
           {"rows of whole column groups", 0, 4, 4, CopyOrder::Physical},
           // Eight columns per tile: half a column group, sent as it is.
           {"half column groups", 1, 4, 0, CopyOrder::Semantic},
           // One row per tile: packing would not merge anything.
           {"single rows", 0, 8, 0, CopyOrder::Semantic},
       }) {
    SCOPED_TRACE(k.name);
    CopyFixture c;
    // Packing is asked for (the screen does so for programs over an exchange limit).
    c.pack_row_major_sources = true;
    const MidValueId x = split_value(c.f, {8, 32}, k.axis, k.tiles, {}, true);
    const MidValueId y = c.f.value({8, 32}, {.order = left, .owners = tensor::OwnerMap(1, nullptr)});
    ASSERT_TRUE(c.prepare(mid::testing::copy_op(x, y, {}, CopyPolicy::StageLogicalThenTransform)));
    std::size_t rearranged = 0;
    for (const TileKernelSpec& spec : c.kernel_specs()) rearranged += spec.is<TileKernelSpec::Rearrange>();
    EXPECT_EQ(rearranged, k.packed);
    std::set<CopyOrder> orders;
    for (const auto& [order, sends] : c.batch.exchanges) {
      if (!sends.empty()) orders.insert(order);
    }
    // The whole set is compared, so a copy that mixed packed and unpacked sources, and with them
    // two orders, would fail.
    EXPECT_EQ(orders, std::set<CopyOrder>{k.order});
  }
}

TEST(CopyPreparation, FillsUnwrittenShardsOnceButNotTakenOverOnes) {
  CopyFixture c;
  const MidValueId x = c.f.input({8, 4}, {.tiles = 2});
  // Both values have 4 rows per tile, so the first two destination shards line up with the
  // source's two shards. The third, rows 8 to 12, has no source and has to be filled with zeros.
  const MidValueId y = c.f.value({12, 4}, {.tiles = 3});
  mid::MidOperation op = mid::testing::copy_op(x, y);
  std::get<mid::MidOperationKind::Copy>(op.kind.value).reuse_local = true;
  ASSERT_TRUE(c.prepare(op));
  // The destination's own shards, whatever became of them.
  std::vector<BlockValueId> shards;
  for (const BlockValue& shard : c.builder->shards) {
    // Shards are told apart by their tensor's dimensions, which works because the source is {8, 4}
    // and no other value here has the shape {12, 4}.
    if (shard.tensor_type.shape.dims == std::vector<std::uint32_t>{12, 4}) shards.push_back(shard.id);
  }
  ASSERT_EQ(shards.size(), 3u);
  std::map<BlockValueId, int> fills;
  for (const auto* k : steps<BlockOperation::Kernel>(c.region)) {
    const kernel::KernelRun& run = c.builder->kernel_runs.at(k->run);
    if (run.metadata->spec.is<TileKernelSpec::FillZero>()) ++fills[run.outputs.at(0).shard];
  }
  EXPECT_EQ(fills, (std::map<BlockValueId, int>{{shards[2], 1}}));
  for (int i = 0; i < 2; ++i) {
    // These two shards hold no storage of their own any more, since the reused local data takes
    // their place. A fill for them would be wasted, and the map above shows that none is made.
    EXPECT_EQ(c.builder->shards.at(shards[i].value).definition, ShardDefinition::unmaterialized());
  }
  EXPECT_TRUE(c.batch.local_pairs.empty() && c.batch.exchanges.empty());
}

// ---- a retile followed byte for byte ------------------------------------------------

// The bytes of every storage-owning shard, and the steps of a region applied
// to them in order.
class Memory {
 public:
  explicit Memory(const TileGraphBuilder& builder) : b_(builder) {
    for (const BlockValue& shard : b_.shards) {
      // Only shards with storage of their own get a buffer, and aliases reach it through their
      // root. Buffers are sized once, from the shards present now, so a Memory must be made after
      // the region has been built. The resize also sets every byte to zero.
      if (shard.definition.is_concrete()) bytes_[shard.id.value].resize(*shard_storage_bytes(shard));
    }
  }

  // The first storage byte of the element at `at` in `shard`.
  std::uint8_t* element(BlockValueId shard, const std::vector<std::uint32_t>& at) {
    const BlockValue& value = b_.shards.at(shard.value);
    if (value.tensor_type.format.layout.order.kind() == ElementOrder::Kind::RowMajor) {
      std::size_t offset = 0;
      for (std::size_t a = 0; a < at.size(); ++a) {
        // Folds the coordinates into one index, last axis fastest, with physical widths so that
        // padding counts. In a shard of rows 8 to 16 and columns 0 to 32, element {9, 5} gives 1 *
        // 32 + 5 = 37, which is byte 74 for a 2-byte element.
        offset = offset * (value.extents[a].physical_end - value.extents[a].start) + (at[a] - value.extents[a].start);
      }
      return base(shard) + offset * value.tensor_type.format.precision.element_bytes();
    }
    // In the other orders the position is not computed here: a box of a single element is
    // traversed, and the start of its first span is the address.
    Extents one = b_.shards.at(shard.value).extents;
    for (std::size_t a = 0; a < one.size(); ++a) one[a] = {one[a].axis, at[a], at[a] + 1, at[a] + 1};
    const auto traversal =
        zaz_ozazoda::storage::traversal::byte_traversal(b_.shards.at(shard.value).stored_shard(), one, false);
    KORVEL_INVARIANT(traversal.has_value(), "element outside its shard");
    auto spans = traversal->spans();
    return base(shard) + spans.next()->start;
  }

  // Steps hold only ids, and the work itself is looked up in the builder's tables. Steps run
  // strictly in region order, so a copy sees what an earlier exchange wrote.
  void run(const BlockRegion& region) {
    for (const BlockOperation& op : region.operations) {
      if (const auto* x = op.get_if<BlockOperation::Exchange>()) {
        for (const LogicalExchange& e : b_.exchange_phases.at(x->phase.value).exchanges) exchange(e);
      } else if (const auto* c = op.get_if<BlockOperation::LocalCopy>()) {
        copy(b_.local_copies.at(c->copy.value).operation);
      } else if (const auto* k = op.get_if<BlockOperation::Kernel>()) {
        rearrange(b_.kernel_runs.at(k->run));
      }
    }
  }

 private:
  std::uint8_t* base(BlockValueId shard) {
    // Going through the root makes an alias and its owner share one buffer, so a write through
    // either is visible through the other. A root without a buffer makes the lookup throw.
    const BlockValueId root = storage_root(b_.shards, shard);
    return bytes_.at(root.value).data();
  }

  // Lists one pointer per byte in traversal order. Two views can then be matched by position even
  // where their spans are cut differently.
  std::vector<std::uint8_t*> addresses(const ShardView& view, CopyOrder order) {
    const auto stored = b_.shards.at(view.shard.value).stored_shard();
    const auto traversal = order == CopyOrder::Panels
                               ? zaz_ozazoda::storage::traversal::panel_byte_traversal(stored, view.extents)
                               : zaz_ozazoda::storage::traversal::byte_traversal(stored, view.extents,
                                                                                 order == CopyOrder::Physical);
    KORVEL_INVARIANT(traversal.has_value(), "view cannot be traversed");
    std::vector<std::uint8_t*> out;
    auto spans = traversal->spans();
    while (const auto span = spans.next()) {
      for (std::uint32_t i = 0; i < span->len; ++i) out.push_back(base(view.shard) + span->start + i);
    }
    return out;
  }

  void exchange(const LogicalExchange& e) {
    // One order is taken for the whole exchange and applied to the source and each receiver. If
    // the two sides were walked in different orders, byte i would no longer mean the same element
    // on both.
    const CopyOrder order = e.span_order(b_.shards);
    const auto from = addresses(e.source, order);
    for (const ShardView& d : e.destinations) {
      const auto to = addresses(d, order);
      // A mismatch ends only this function, as a fatal GoogleTest assertion returns from the
      // function it stands in. It also keeps the loop below from reading past the shorter list.
      ASSERT_EQ(from.size(), to.size());
      for (std::size_t i = 0; i < from.size(); ++i) *to[i] = *from[i];
    }
  }

  // A rearrangement moves every logical element of its output view from the
  // same coordinates of its input view; other kernels are not simulated.
  void rearrange(const kernel::KernelRun& run) {
    if (!run.spec().is<TileKernelSpec::Rearrange>()) return;
    const ShardView& in = run.inputs.at(0);
    const ShardView& out = run.outputs.at(0);
    const std::size_t bytes = b_.shards.at(out.shard.value).tensor_type.format.precision.element_bytes();
    std::vector<std::uint32_t> at;
    for (const ShardExtent& e : out.extents) at.push_back(e.start);
    while (true) {
      std::memcpy(element(out.shard, at), element(in.shard, at), bytes);
      std::size_t a = at.size();
      // Counts up like an odometer, last axis first. In a 2 x 3 view, {0, 2} wraps to column 0 and
      // carries to {1, 0}; after {1, 2} both axes wrap, a reaches 0 and the walk ends. It stops at
      // logical ends, so padding is not copied. One element is copied before any end is tested, so
      // no extent may be empty.
      while (a > 0 && ++at[a - 1] == out.extents[a - 1].logical_end) {
        at[a - 1] = out.extents[a - 1].start;
        --a;
      }
      if (a == 0) return;
    }
  }

  void copy(const CopyOperation& op) {
    std::uint8_t* from = base(op.source.shard) + op.source.offset;
    std::uint8_t* to = base(op.destination.shard) + op.destination.offset;
    if (const auto* s = op.pattern.strided_fields()) {
      for (std::uint32_t r = 0; r < s->rows; ++r) {
        // memmove allows source and destination to overlap within one shard. The row number is
        // widened first so that the product with the stride is not cut to 32 bits.
        std::memmove(to + std::size_t{r} * s->destination_stride, from + std::size_t{r} * s->source_stride,
                     s->row_bytes);
      }
    } else {
      std::memmove(to, from, op.bytes);
    }
  }

  const TileGraphBuilder& b_;
  std::map<std::uint32_t, std::vector<std::uint8_t>> bytes_;
};

TEST(CopyRuns, RetileOnSixtyFourTilesDeliversEveryElement) {
  ProgramFixture f(64);
  const MidValueId x = split_value(f, {64, 128}, 0, 64, {}, true);
  // Each source tile holds one row, while y gets 2 columns per tile and z gets 4. Every row
  // therefore has to be spread over all the tiles of both results.
  const MidValueId y = split_value(f, {64, 128}, 1, 64);
  const MidValueId z = split_value(f, {64, 128}, 1, 32);
  // Two independent retiles of one source: one step, one phase.
  f.program.operations = {mid::testing::copy_op(x, y), mid::testing::copy_op(x, z)};
  TileGraphBuilder builder = builder_of(f.program);
  auto region = builder.build_region(f.program.operations, false);
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(steps<BlockOperation::Exchange>(*region).size(), 1u);
  EXPECT_EQ(builder.exchange_phases.size(), 1u);

  Memory memory(builder);
  for (const ShardView& view : builder.views.at(x.value)) {
    const BlockValue& shard = builder.shards.at(view.shard.value);
    for (std::uint32_t r = shard.extents[0].start; r < shard.extents[0].logical_end; ++r) {
      for (std::uint32_t c = shard.extents[1].start; c < shard.extents[1].logical_end; ++c) {
        // The values are unique and fit in 16 bits, the largest being 63 * 128 + 127 = 8191. An
        // element that lands in the wrong place is thus always noticed.
        const std::uint16_t value = static_cast<std::uint16_t>(r * 128 + c);
        std::memcpy(memory.element(view.shard, {r, c}), &value, 2);
      }
    }
  }
  // The source has to be filled before this point, and the targets are read only afterwards.
  memory.run(*region);
  std::size_t checked = 0;
  std::size_t wrong = 0;
  for (MidValueId target : {y, z}) {
    for (const ShardView& view : builder.views.at(target.value)) {
      const BlockValue& shard = builder.shards.at(view.shard.value);
      for (std::uint32_t r = shard.extents[0].start; r < shard.extents[0].logical_end; ++r) {
        for (std::uint32_t c = shard.extents[1].start; c < shard.extents[1].logical_end; ++c) {
          std::uint16_t value = 0;
          std::memcpy(&value, memory.element(view.shard, {r, c}), 2);
          wrong += value != r * 128 + c;
          ++checked;
        }
      }
    }
  }
  // Without this count, views that covered nothing would leave wrong at 0 and the test would pass
  // without having compared anything.
  EXPECT_EQ(checked, 2u * 64 * 128);
  EXPECT_EQ(wrong, 0u);
}

TEST(CopyRuns, RowMajorRowsGatheredIntoAmpLeftMoveWholeColumnGroupsWhenPacked) {
  // Eight tiles of 8 row-major rows each, gathered into two AMP-left groups
  // of 32 rows. Sent as they are, every row of every 16-column group is one
  // 32-byte piece; packed on their tiles first (asked for only where a
  // program is over an exchange limit), a group's 8 rows are one.
  const ElementOrder left = ElementOrder::amp(tensor::AmpOrder::Left);
  for (const bool pack : {false, true}) {
    SCOPED_TRACE(pack ? "packed" : "as they are");
    ProgramFixture f(8);
    const MidValueId x = split_value(f, {1, 64, 32}, 1, 8, {}, true);
    // The destination's two tiles take 32 rows each, so each gathers from four source tiles of 8
    // rows.
    const MidValueId y = split_value(f, {1, 64, 32}, 1, 2, left);
    f.program.operations = {mid::testing::copy_op(x, y, {}, CopyPolicy::StageLogicalThenTransform)};
    TileGraphBuilder builder = builder_of(f.program);
    // Set before build_region, which is where the sources are packed or left as they are.
    builder.pack_row_major_sources = pack;
    auto region = builder.build_region(f.program.operations, false);
    ASSERT_TRUE(region) << region.error().message();

    std::size_t packed = 0;
    for (const auto* k : steps<BlockOperation::Kernel>(*region)) {
      const kernel::KernelRun& run = builder.kernel_runs.at(k->run);
      ASSERT_TRUE(run.spec().is<TileKernelSpec::Rearrange>());
      EXPECT_EQ(builder.shards.at(run.outputs.at(0).shard.value).tensor_type.format.layout.order, left);
      ++packed;
    }
    // The source that shares its tile with its destination still packs: a
    // copy moves in one order.
    EXPECT_EQ(packed, pack ? 8u : 0u);
    std::uint64_t pieces = 0;
    std::uint64_t receivers = 0;
    for (const ExchangePhase& phase : builder.exchange_phases) {
      for (const LogicalExchange& e : phase.exchanges) {
        receivers += e.destinations.size();
        const CopyOrder order = e.span_order(builder.shards);
        // The pieces are counted from traversals made in the exchange's own order, since the order
        // decides which bytes lie next to each other on both sides.
        const auto from = zaz_ozazoda::storage::traversal::byte_traversal(
            builder.shards.at(e.source.shard.value).stored_shard(), e.source.extents, order == CopyOrder::Physical);
        for (const ShardView& d : e.destinations) {
          const auto to = zaz_ozazoda::storage::traversal::byte_traversal(
              builder.shards.at(d.shard.value).stored_shard(), d.extents, order == CopyOrder::Physical);
          ASSERT_TRUE(from && to);
          pieces += *zaz_ozazoda::storage::ByteTraversal::copy_fragments(*from, *to, cache::kFragmentBytes);
        }
      }
    }
    // Every remote source, two column groups each, of one or of 8 rows.
    EXPECT_EQ(receivers, 7u);
    // Each remote source holds 8 rows of two column groups. Sent as they are, that is 16 pieces
    // for each and 7 * 16 = 112 in all; packed, it is 2 for each and 14 in all.
    EXPECT_EQ(pieces, receivers * (pack ? 2 : 16));

    Memory memory(builder);
    for (const ShardView& view : builder.views.at(x.value)) {
      const BlockValue& shard = builder.shards.at(view.shard.value);
      for (std::uint32_t r = shard.extents[1].start; r < shard.extents[1].logical_end; ++r) {
        for (std::uint32_t c = 0; c < 32; ++c) {
          // The largest value is 63 * 32 + 31 = 2047, so each element has its own. The column loop
          // runs over all 32, as neither side cuts that axis.
          const std::uint16_t value = static_cast<std::uint16_t>(r * 32 + c);
          std::memcpy(memory.element(view.shard, {0, r, c}), &value, 2);
        }
      }
    }
    memory.run(*region);
    std::size_t wrong = 0;
    for (const ShardView& view : builder.views.at(y.value)) {
      const BlockValue& shard = builder.shards.at(view.shard.value);
      for (std::uint32_t r = shard.extents[1].start; r < shard.extents[1].logical_end; ++r) {
        for (std::uint32_t c = 0; c < 32; ++c) {
          std::uint16_t value = 0;
          std::memcpy(&value, memory.element(view.shard, {0, r, c}), 2);
          wrong += value != r * 32 + c;
        }
      }
    }
    // Checked for both settings, so packing may change the number of pieces but not where any
    // element ends up.
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
}  // namespace zaz_ozazoda::low::expand
