// Binding kernel runs to shard values, dispatching them to their family, and
// materialising them into calls with tile addresses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/kernel/attention.h"
#include "zaz-ozazoda/kernel/binding.h"
#include "zaz-ozazoda/kernel/cast.h"
#include "zaz-ozazoda/kernel/gemm.h"
#include "zaz-ozazoda/kernel/materialize.h"
#include "zaz-ozazoda/kernel/normalization.h"
#include "zaz-ozazoda/kernel/pointwise.h"
#include "zaz-ozazoda/kernel/rearrange.h"
#include "zaz-ozazoda/kernel/reduce.h"
#include "zaz-ozazoda/kernel/tests/kernel_fixture.h"

namespace zaz_ozazoda::kernel {
namespace {

using namespace testing;
using low::BlockValue;
using low::BlockValueId;
using low::ShardDefinition;
using low::ShardView;
using low::WorkProvenance;
using zaz_ozazoda::storage::StorageError;
using zaz_ozazoda::storage::TileAddress;
using Spec = TileKernelSpec;
using MetadataList = std::vector<std::shared_ptr<const KernelRunMetadata>>;

// Builds small shards and takes kernel runs over them through binding, dispatch and
// materialisation. Binding checks views against their shards and attaches metadata, a bound run's
// call goes to its family's builder, and materialising adds the view's offset to a placed or
// overridden address. The shard list made for binding must also be passed to the offset and
// address steps, since ids are positions in it. The metadata list is carried from one bind to the
// next within a test, so its size and entries depend on the order of the binds.
const KernelAbiError kMismatch = KernelAbiError::requirement_mismatch();
const WorkProvenance kKernel{graph::OperationId(1), mid::MidValueId(2), low::WorkReason::OperatorKernel};
const auto kPacked = ElementOrder::block_major(BlockMajorOrder::matrix(32, 16));

// Shard values built one by one; each is a dense shard owning its storage
// unless a definition says otherwise.
struct Shards {
  std::vector<BlockValue> values;

  // The id is the shard's position in the list, and expected messages such as "shard 2" quote it,
  // so reordering the add calls in a test changes those texts. An id is returned rather than a
  // reference because a later push_back may move the values.
  BlockValueId add(Precision precision, std::vector<std::uint32_t> widths, std::uint16_t tile = 0,
                   ElementOrder order = ElementOrder::row_major(),
                   ShardDefinition definition = ShardDefinition::value(mid::MidValueId(0))) {
    BlockValue v;
    v.id = BlockValueId(static_cast<std::uint32_t>(values.size()));
    v.tile = tile;
    v.tensor_type.shape.dims = widths;
    v.tensor_type.format.precision = precision;
    v.tensor_type.format.layout.order = order;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      // Every axis starts at 0 and its last two values both equal the width, so these shards carry
      // no padding.
      v.extents.push_back({static_cast<std::uint16_t>(i), 0, widths[i], widths[i]});
    }
    v.definition = definition;
    values.push_back(std::move(v));
    return values.back().id;
  }

  // Indexes the list directly, so the id must come from this object's add; a test that needs an
  // unknown id has to borrow another shard's extents.
  ShardView whole(BlockValueId id) const { return {id, values[id.value].extents}; }
  // Rows [first, end) of a rank-2 shard, every column.
  ShardView rows(BlockValueId id, std::uint32_t first, std::uint32_t end) const {
    ShardView view = whole(id);
    view.extents[0] = {0, first, end, end};
    return view;
  }

  std::expected<KernelRun, KernelError> bind(Spec spec, std::vector<ShardView> inputs, std::vector<ShardView> outputs,
                                             MetadataList& metadata, WorkProvenance provenance = kKernel) const {
    return KernelRun::bind(provenance, std::move(spec), std::move(inputs), std::move(outputs), values, metadata);
  }
};

// Folds success into a string too, so a bind that unexpectedly succeeds shows up as "bound" in a
// failed comparison instead of reading an error that is not there.
std::string text(const std::expected<KernelRun, KernelError>& r) { return r ? "bound" : r.error().message(); }

// Only the multiply precision varies between tests, so a different outcome for the same views
// comes from that precision alone.
Spec gemm(Precision multiply) {
  return Spec::Gemm{multiply, AccumulationPrecision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 32, 32};
}

// ---- dispatch --------------------------------------------------------------

TEST(KernelRunCall, DispatchesToTheFamilyBuilder) {
  using Builder = std::expected<KernelCall, KernelAbiError> (*)(const KernelRun&);
  const Operand rows = f16_dense({4, 64});
  const Operand row = f16_dense({64});
  tensor::Layout amp_left;
  amp_left.order = ElementOrder::amp(AmpOrder::Left);
  // Pairs each run with the builder its spec must reach. Calling that builder directly gives the
  // expected call, so no kernel names or arguments are repeated here.
  const struct {
    RunFixture run;
    Builder family;
  } cases[] = {
      {RunFixture(Spec::FillZero{0, 16, false}, {}, {row}), &binding::fill_call},
      {RunFixture(gemm(Precision::f16()), {rows, f16_dense({64, 32})}, {f16_dense({4, 32})}), &gemm::call},
      {RunFixture(Spec::Gelu{}, {rows}, {rows}), &pointwise::call},
      {RunFixture(Spec::LayerNorm{}, {rows, row, row}, {rows}), &normalization::call},
      {RunFixture(Spec::ReductionSum{2}, {rows, rows}, {rows}), &reduce::call},
      {RunFixture(Spec::AttentionMerge{40, 64, true, true},
                  {f16({{16, 16}, {64, 64}}, ElementOrder::amp(AmpOrder::Left)),
                   dense(Precision::f32(), ElementOrder::row_major(), {2, 16})},
                  {f16_dense({16, 64})}),
       &attention::call},
      {RunFixture(Spec::Cast{Precision::f16(), Precision::f8f143(0)}, {rows},
                  {dense(Precision::f8f143(0), ElementOrder::row_major(), {4, 64})}),
       &cast::call},
      {RunFixture(Spec::Rearrange{{}, amp_left}, {rows}, {f16_dense({4, 64})}), &rearrange::call},
  };
  for (const auto& c : cases) {
    const auto call = c.run.run.call();
    // Equality alone would also hold if both paths returned the same error, so a value is demanded
    // first. The streamed message is evaluated only on failure, when there is an error to read.
    EXPECT_TRUE(call.has_value()) << support::debug(c.run.run.spec()) << ": " << call.error().message();
    EXPECT_EQ(call, c.family(c.run.run));
  }
}

TEST(KernelRunCall, OperandsMustMatchTheMetadata) {
  // The GEMM group [output 0, input 0] names existing operands.
  RunFixture f(gemm(Precision::f16()), {f16_dense({4, 64}), f16_dense({64, 32})}, {f16_dense({4, 32})});
  ASSERT_TRUE(f.run.call().has_value());

  // The copy still shares the metadata for two inputs, so a third operand makes the counts
  // disagree.
  KernelRun extra = f.run;
  extra.inputs.push_back(extra.inputs.front());
  EXPECT_EQ(extra.call(), std::unexpected(kMismatch));

  // Metadata is shared and const, so it is copied before editing. The added group names a second
  // output while the run has only one.
  KernelRunMetadata grouped = *f.run.metadata;
  grouped.requirements.groups.push_back({MemoryOperand::output(1)});
  KernelRun dangling = f.run;
  dangling.metadata = std::make_shared<const KernelRunMetadata>(grouped);
  EXPECT_EQ(dangling.call(), std::unexpected(kMismatch));
}

// ---- binding ---------------------------------------------------------------

TEST(KernelRunBind, ChecksTheOperands) {
  Shards s;
  const auto a = s.add(Precision::f16(), {4, 16});
  const auto b = s.add(Precision::f16(), {4, 16});
  const auto elsewhere = s.add(Precision::f16(), {4, 16}, 1);
  const auto empty = s.add(Precision::f16(), {4, 16}, 0, ElementOrder::row_major(), ShardDefinition::unmaterialized());
  // The alias leads to a shard without materialised storage, so a view of it has no bytes to bind.
  const auto alias = s.add(Precision::f16(), {4, 16}, 0, ElementOrder::row_major(), ShardDefinition::alias(empty));
  MetadataList metadata;

  EXPECT_EQ(text(s.bind(Spec::FillZero{0, 8, false}, {}, {}, metadata)),
            "kernel requirements do not match the tile-kernel family");
  EXPECT_EQ(text(s.bind(Spec::Gelu{}, {s.whole(elsewhere)}, {s.whole(a)}, metadata)),
            "kernel requirements do not match the tile-kernel family");
  EXPECT_EQ(s.bind(Spec::Gelu{}, {s.whole(a)}, {ShardView{BlockValueId(40), s.whole(a).extents}}, metadata).error(),
            KernelError::storage(StorageError::wrong_shard()));
  EXPECT_EQ(s.bind(Spec::Gelu{}, {s.whole(alias)}, {s.whole(a)}, metadata).error(),
            KernelError::storage(StorageError::invalid_view()));
  ShardView outside = s.whole(a);
  outside.extents[1].physical_end = 17;
  EXPECT_EQ(s.bind(Spec::Gelu{}, {outside}, {s.whole(b)}, metadata).error(),
            KernelError::storage(StorageError::invalid_view()));
  // Rows 0 and 1 of columns [0, 8) lie 32 bytes apart.
  ShardView columns = s.rows(a, 0, 2);
  // Eight F16 columns are 16 bytes of each 32-byte row, so the view covers bytes [0, 16) and [32,
  // 48): two spans.
  columns.extents[1] = {1, 0, 8, 8};
  ShardView dense_out = s.whole(b);
  // One row of 16 holds as many elements as two rows of 8, so the refusal rests on the split input
  // and not on a size difference.
  dense_out.extents = {{0, 0, 1, 1}, {1, 0, 16, 16}};
  EXPECT_EQ(text(s.bind(Spec::Gelu{}, {columns}, {dense_out}, metadata)),
            "kernel operand view of shard BlockValueId(0) has 2 physical byte spans");
  EXPECT_TRUE(s.bind(Spec::Gelu{}, {s.rows(a, 2, 4)}, {s.rows(b, 0, 2)}, metadata).has_value());
}

TEST(KernelRunBind, SharesMetadataPerDistinctCombination) {
  Shards s;
  const Spec cast = Spec::Cast{Precision::f8f143(-3), Precision::f16()};
  MetadataList metadata;
  // Each call adds fresh shards, so two binds can share metadata only through equal contents. The
  // result is a shared pointer, and comparing two of them compares addresses: equal means the same
  // object, not merely an equal one.
  auto bind_on = [&](std::uint16_t tile, Precision input, WorkProvenance provenance = kKernel) {
    const auto in = s.add(input, {64}, tile);
    const auto out = s.add(Precision::f16(), {64}, tile);
    auto run = s.bind(cast, {s.whole(in)}, {s.whole(out)}, metadata, provenance);
    EXPECT_TRUE(run.has_value()) << run.error().message();
    return run->metadata;
  };
  const auto first = bind_on(0, Precision::f8f143(-3));
  const auto second = bind_on(1, Precision::f8f143(-3));
  EXPECT_EQ(first, second);
  EXPECT_EQ(metadata.size(), 1u);

  // The spec is unchanged and only the operand's own precision differs, so operand formats must
  // count when metadata is compared, not just the spec.
  const auto rescaled = bind_on(2, Precision::f8f143(-4));
  EXPECT_NE(rescaled, first);
  EXPECT_EQ(rescaled->requirements.inputs[0].format.precision, Precision::f8f143(-4));
  WorkProvenance cast_reason = kKernel;
  cast_reason.reason = low::WorkReason::PrecisionCast;
  const auto other_reason = bind_on(3, Precision::f8f143(-3), cast_reason);
  EXPECT_NE(other_reason, first);
  EXPECT_EQ(metadata.size(), 3u);
  // The match is the second entry while the newest is the third, so reuse has to look past the
  // latest metadata.
  EXPECT_EQ(bind_on(4, Precision::f8f143(-4)), rescaled);

  // A run that fails after its metadata was made leaves the metadata behind.
  const auto in = s.add(Precision::f16(), {64});
  const auto out = s.add(Precision::f32(), {64});
  const auto refused = s.bind(Spec::Gelu{}, {s.whole(in)}, {s.whole(out)}, metadata);
  ASSERT_NE(refused.error().get<KernelAbiError>(), nullptr);
  EXPECT_TRUE(refused.error().get<KernelAbiError>()->is<KernelAbiError::Unavailable>());
  EXPECT_EQ(metadata.size(), 4u);
}

TEST(KernelRunBind, FillStaysInsideItsSpan) {
  Shards s;
  const auto shard = s.add(Precision::f16(), {4, 16});  // rows of 32 bytes
  MetadataList metadata;
  const ShardView middle = s.rows(shard, 1, 3);  // bytes [32, 96)
  // Offset and length are relative to the view, which is 64 bytes long: 8 + 56 ends exactly at its
  // end and is still accepted. The offset within the shard is then 32 + 8 = 40.
  const auto fits = s.bind(Spec::FillZero{8, 56, false}, {}, {middle}, metadata);
  ASSERT_TRUE(fits.has_value()) << fits.error().message();
  EXPECT_EQ(binding::view_offset(*fits, MemoryOperand::output(0), s.values), 40u);
  EXPECT_EQ(binding::view_offset(*fits, MemoryOperand::input(0), s.values),
            std::unexpected(KernelError::abi(kMismatch)));

  const KernelError invalid = KernelError::storage(StorageError::invalid_view());
  EXPECT_EQ(s.bind(Spec::FillZero{8, 64, false}, {}, {middle}, metadata).error(), invalid);
  // Bytes 4 to 12 lie inside the span, so it is the start that is refused: 4 is not a multiple of
  // 8.
  EXPECT_EQ(s.bind(Spec::FillZero{4, 8, false}, {}, {middle}, metadata).error(), invalid);
  // In 32 bits 4294967288 + 16 wraps to 8, which would seem to fit the 64-byte span, so the bounds
  // check must not wrap.
  EXPECT_EQ(s.bind(Spec::FillZero{4294967288u, 16, false}, {}, {middle}, metadata).error(), invalid);
}

TEST(KernelRunBind, PackedGemmOutputSpansWholeRowGroups) {
  Shards s;
  const auto left = s.add(Precision::f16(), {16, 32});
  const auto right = s.add(Precision::f16(), {32, 32});
  // 64 x 32 in blocks of 32 x 16: rows 16..32 are two separate 512-byte spans.
  const auto out = s.add(Precision::f16(), {64, 32}, 0, kPacked);
  MetadataList metadata;
  auto bind = [&](Precision multiply, const ShardView& view) {
    return s.bind(gemm(multiply), {s.whole(left), s.whole(right)}, {view}, metadata);
  };
  // A 32 x 16 block takes 1024 bytes and its 16-row half 512, so this view is bytes [512, 1024)
  // and [1536, 2048). A packed product accepts the gap and starts at the first span.
  const auto packed = bind(Precision::f16(), s.rows(out, 16, 32));
  ASSERT_TRUE(packed.has_value()) << packed.error().message();
  EXPECT_EQ(binding::view_offset(*packed, MemoryOperand::output(0), s.values), 512u);
  // Only an F16 product writes its output packed.
  EXPECT_EQ(text(bind(Precision::f32(), s.rows(out, 16, 32))),
            "kernel operand view of shard BlockValueId(2) has 2 physical byte spans");

  const KernelError mismatch = KernelError::abi(kMismatch);
  EXPECT_EQ(bind(Precision::f16(), s.rows(out, 8, 24)).error(), mismatch);   // not a whole row group
  EXPECT_EQ(bind(Precision::f16(), s.rows(out, 16, 48)).error(), mismatch);  // across two row blocks
  ShardView half = s.rows(out, 0, 32);
  // These columns are exactly the first block, one unbroken span of 1024 bytes, yet the view is
  // refused: a packed output must cover the full width even where the bytes are contiguous.
  half.extents[1] = {1, 0, 16, 16};
  EXPECT_EQ(bind(Precision::f16(), half).error(), mismatch);  // not every column
  const auto flat = s.add(Precision::f16(), {64}, 0, kPacked);
  EXPECT_EQ(bind(Precision::f16(), s.whole(flat)).error(), KernelError::abi(KernelAbiError::missing_gemm_rows()));
}

TEST(KernelRunBind, PackedGemmOutputOverSeveralMatricesIsOneSpan) {
  Shards s;
  const auto left = s.add(Precision::f16(), {16, 32});
  const auto right = s.add(Precision::f16(), {32, 32});
  // Three matrices of one row block each lie back to back: one run writes them all.
  const auto single = s.add(Precision::f16(), {3, 32, 32}, 0, kPacked);
  // Three matrices of two row blocks: a block's rows are 2048 bytes apart per matrix.
  const auto two = s.add(Precision::f16(), {3, 64, 32}, 0, kPacked);
  MetadataList metadata;
  auto bind = [&](const ShardView& view) {
    return s.bind(gemm(Precision::f16()), {s.whole(left), s.whole(right)}, {view}, metadata);
  };
  // Selects matrices [first, end) and the 32-row block starting at row `rows`, with every column.
  auto block = [&](BlockValueId id, std::uint32_t first, std::uint32_t end, std::uint32_t rows) {
    ShardView view = s.whole(id);
    view.extents[0] = {0, first, end, end};
    view.extents[1] = {1, rows, rows + 32, rows + 32};
    return view;
  };
  const auto all = bind(block(single, 0, 3, 0));
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(binding::view_offset(*all, MemoryOperand::output(0), s.values), 0u);
  // Each matrix takes 4096 bytes, so its second row block lies at 2048, 6144 and 10240, with
  // another block between each pair. Unlike the two halves of a row group, these spans cannot be
  // written by one run.
  EXPECT_EQ(text(bind(block(two, 0, 3, 32))), "kernel operand view of shard BlockValueId(3) has 3 physical byte spans");
  EXPECT_EQ(text(bind(block(two, 1, 3, 0))), "kernel operand view of shard BlockValueId(3) has 2 physical byte spans");
  // One matrix at a time still binds, at its own block.
  const auto one = bind(block(two, 1, 2, 32));
  ASSERT_TRUE(one.has_value()) << one.error().message();
  // One whole matrix (4096) plus one row block (2048).
  EXPECT_EQ(binding::view_offset(*one, MemoryOperand::output(0), s.values), 6144u);
}

// ---- materialisation -------------------------------------------------------

TEST(MaterializeKernelRun, AddressesArguments) {
  Shards s;
  const auto shard = s.add(Precision::f16(), {4, 16});
  const auto left = s.add(Precision::f16(), {16, 32});
  const auto right = s.add(Precision::f16(), {32, 32});
  const auto out = s.add(Precision::f16(), {16, 32});
  MetadataList metadata;
  const low::storage::PlacedAddresses placed{{shard, 0x4c000}, {left, 0x50000}, {right, 0x51000}, {out, 0x52000}};

  const auto fill = s.bind(Spec::FillZero{8, 56, false}, {}, {s.rows(shard, 1, 3)}, metadata);
  ASSERT_TRUE(fill.has_value());
  // The fill needs no symbol table, unlike the GEMM below. Its address is 0x4c000 + 32 for the
  // skipped row + 8 for the fill offset = 0x4c028.
  const auto filled = materialize_kernel_run(*fill, s.values, placed, {}, {});
  ASSERT_TRUE(filled.has_value()) << filled.error().message();
  EXPECT_EQ(*filled, (MaterializedKernelCall{"fill_zero_u64", {TileAddress::absolute(0x4c028)}, {1, 1}, std::nullopt,
                                             TileAddress::absolute(0x4c028)}));

  const auto product = s.bind(gemm(Precision::f16()), {s.rows(left, 8, 16), s.whole(right)}, {s.rows(out, 8, 16)},
                              metadata);
  ASSERT_TRUE(product.has_value()) << product.error().message();
  EXPECT_EQ(materialize_kernel_run(*product, s.values, placed, {}, {}).error().message(),
            "kernel requirements do not match the tile-kernel family");
  // The table is keyed by the implementation the run's call asks for, so the key is taken from the
  // call itself; with an empty table the same run was refused.
  const KernelSymbols symbols{{product->call()->implementation, "gemm_f16_variant_3"}};
  // The left operand's rows come from the repeat body's current input.
  const low::storage::AddressOverrides overrides{{left, TileAddress::relative(2, -32)}};
  const auto call = materialize_kernel_run(*product, s.values, placed, overrides, symbols);
  ASSERT_TRUE(call.has_value()) << call.error().message();
  EXPECT_EQ(call->symbol, "gemm_f16_variant_3");
  // The override replaces the placed base of the left shard, but the view offset is still added: 8
  // rows of 32 F16 values are 512 bytes. The right operand is viewed whole and stays at its base.
  EXPECT_EQ(call->pointers, (std::vector{TileAddress::relative(2, -32 + 512), TileAddress::absolute(0x51000),
                                         TileAddress::absolute(0x52000 + 512)}));
  EXPECT_EQ(call->output, TileAddress::absolute(0x52000 + 512));
  EXPECT_TRUE(call->arguments.empty());

  low::storage::PlacedAddresses unplaced = placed;
  unplaced.erase(right);
  EXPECT_EQ(materialize_kernel_run(*product, s.values, unplaced, {}, symbols).error().message(),
            "shard 2 has no assigned address");
  // The view offset of 40 carries 0xffffffe0 past the 32-bit limit, which must be an error and not
  // a wrapped address.
  const low::storage::PlacedAddresses high{{shard, 0xffffffe0}};
  EXPECT_EQ(materialize_kernel_run(*fill, s.values, high, {}, {}).error().message(),
            "storage address arithmetic overflowed");
}

}  // namespace
}  // namespace zaz_ozazoda::kernel
