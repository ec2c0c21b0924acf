/*
 * Checks what a kernel run demands of its operands, how many matrices it covers, how kernel
 * implementations sort and how kernel errors read. The requirement and matrix-count tests build a
 * RunFixture, which makes one shard per operand, inputs before outputs, and derives the
 * requirements from those shards. They then read run.metadata or hand the run to
 * binding::matrix_count. The ordering and message tests build their values directly and need no
 * shards.
 */
#include "zaz-ozazoda/kernel/kernel_run.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/debug.h"
#include "zaz-ozazoda/kernel/kernel_implementation.h"
#include "zaz-ozazoda/kernel/tests/kernel_fixture.h"

namespace zaz_ozazoda::kernel {
namespace {

using namespace testing;
using Spec = TileKernelSpec;
using K = KernelImplementation;

// Fixes everything but the multiply precision, so a difference between two cases can come from
// that alone.
Spec gemm_spec(Precision multiply) {
  return Spec::Gemm{multiply, AccumulationPrecision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64, 16};
}

TEST(KernelRequirements, GemmAlignsEveryOperandAndGroupsOutputWithLeftOperand) {
  const struct {
    Precision multiply;
    std::uint32_t stride;
  } cases[] = {{Precision::f8f143(-2), 8}, {Precision::f16(), 16}, {Precision::f32(), 32}};
  for (const auto& c : cases) {
    const RunFixture f(gemm_spec(c.multiply), {f16_dense({4, 8}), f16_dense({8, 16})}, {f16_dense({4, 16})});
    const KernelRequirements& r = f.run.metadata->requirements;
    ASSERT_EQ(r.inputs.size(), 2u);
    ASSERT_EQ(r.outputs.size(), 1u);
    // The operands are F16 in all three cases, so the stride follows the spec's multiply precision
    // and not the stored format.
    EXPECT_EQ(r.inputs[0].left_operand_stride, c.stride) << support::debug(c.multiply);
    EXPECT_EQ(r.inputs[1].left_operand_stride, 0u);
    EXPECT_EQ(r.outputs[0].left_operand_stride, 0u);
    for (const auto* list : {&r.inputs, &r.outputs}) {
      for (const KernelAccess& a : *list) EXPECT_EQ(a.alignment, 32u);
    }
    // Vector equality is order-sensitive: there is one group, the output comes first in it, and
    // input 1 belongs to none.
    EXPECT_EQ(r.groups, (std::vector<std::vector<MemoryOperand>>{{MemoryOperand::output(0), MemoryOperand::input(0)}}));
  }
  // Without an input there is no left operand to keep apart from the output.
  const RunFixture none(gemm_spec(Precision::f16()), {}, {f16_dense({4, 16})});
  EXPECT_TRUE(none.run.metadata->requirements.groups.empty());
  // The output's alignment of 32 does not depend on there being an input.
  EXPECT_EQ(none.run.metadata->requirements.outputs[0].alignment, 32u);
}

TEST(KernelRequirements, OtherSpecsCopyTheShardFormats) {
  const Operand fp8 = dense(Precision::f8f143(-5), ElementOrder::amp(AmpOrder::Left), {4, 32});
  const RunFixture f(Spec::Gelu{}, {f16_dense({4, 32})}, {fp8});
  const KernelRequirements& r = f.run.metadata->requirements;
  EXPECT_TRUE(r.groups.empty());
  ASSERT_EQ(r.outputs.size(), 1u);
  // The fixture adds inputs before outputs, so values[0] is the input shard and values[1] the
  // output shard.
  EXPECT_EQ(r.outputs[0].format, f.values[1].tensor_type.format);
  EXPECT_EQ(r.outputs[0].precision(), Precision::f8f143(-5));
  EXPECT_EQ(r.inputs[0].format, f.values[0].tensor_type.format);
  for (const KernelAccess& a : {r.inputs[0], r.outputs[0]}) {
    EXPECT_EQ(a.alignment, 8u);
    EXPECT_EQ(a.left_operand_stride, 0u);
  }
}

TEST(MatrixCount, MultipliesTheWidthsBeforeTheLastTwoAxes) {
  const RunFixture rank2(Spec::Gelu{}, {f16_dense({7, 9})}, {f16_dense({7, 9})});
  // A rank-2 view has no axis before the last two, so the empty product gives 1. The rank-1 view
  // below gives 1 as well.
  EXPECT_EQ(binding::matrix_count(rank2.run), 1u);
  const RunFixture rank1(Spec::Gelu{}, {f16_dense({7})}, {f16_dense({7})});
  EXPECT_EQ(binding::matrix_count(rank1.run), 1u);
  // Stored widths count, padding included.
  const RunFixture rank4(Spec::Gelu{}, {f16({{3, 3}, {4, 5}, {2, 2}, {8, 8}})}, {f16_dense({1})});
  // The leading stored widths 3 and 5 give 15, where the logical widths 3 and 4 would give 12. The
  // output has a single element, so the count comes from the input.
  EXPECT_EQ(binding::matrix_count(rank4.run), 15u);

  // 65536 * 65536 is 2^32, one more than the largest 32-bit value. The two trailing 1s keep both
  // large widths ahead of the last two axes, so they are multiplied.
  const RunFixture huge(Spec::Gelu{}, {f16_dense({65536, 65536, 1, 1})}, {f16_dense({1})});
  EXPECT_EQ(binding::matrix_count(huge.run).error(), KernelAbiError::element_count_overflow());
  // The output alone cannot supply the count: a run without inputs yields an error, not 1.
  const RunFixture no_input(Spec::FillZero{0, 8, false}, {}, {f16_dense({4})});
  EXPECT_EQ(binding::matrix_count(no_input.run).error(), KernelAbiError::requirement_mismatch());
}

TEST(KernelImplementation, OrdersByVariantThenFields) {
  const K named_z = K::named("zzz_last_by_text");
  const K gemm{K::Gemm{Precision::f8f143(0), GemmWeightLoad::Standard, 0, 0, GemmKernelMode::Initialize, 0, 0}};
  // The variant outranks the text, so even a name starting with "zzz" sorts before a Gemm.
  EXPECT_LT(named_z, gemm);
  EXPECT_LT(K::named("add_f16"), named_z);

  // Precisions order by kind first; FP8 scales only matter between FP8.
  const auto softmax = [](Precision p) { return K{K::AttentionSoftmax{64, 100, 128, p}}; };
  EXPECT_LT(softmax(Precision::f8f143(30)), softmax(Precision::f16()));
  EXPECT_LT(softmax(Precision::f8f143(-1)), softmax(Precision::f8f143(1)));
  EXPECT_LT(softmax(Precision::f16()), softmax(Precision::f32()));
  // The second field decides here, 100 against 101. Comparing the precision first would reverse
  // the result, since F32 sorts after FP8.
  EXPECT_LT((K{K::AttentionSoftmax{64, 100, 128, Precision::f32()}}), (K{K::AttentionSoftmax{64, 101, 128, Precision::f8f143(0)}}));

  K later_field = gemm;
  std::get<K::Gemm>(later_field.value).output_group = 1;
  K earlier_field = gemm;
  std::get<K::Gemm>(earlier_field.value).inner_block = 1;
  EXPECT_LT(later_field, earlier_field);  // inner_block is compared before output_group

  // Six entries collapse to four because gemm and named_z each occur twice. A set treats two
  // values as equal when neither is less than the other, so this also checks that equal contents
  // compare that way.
  const std::set<K> inventory{gemm, named_z, gemm, K::named("zzz_last_by_text"), K{K::Unpack{}}, K{K::Rearrange{}}};
  EXPECT_EQ(inventory.size(), 4u);
  EXPECT_EQ(*inventory.begin(), named_z);
  EXPECT_EQ(*inventory.rbegin(), K{K::Unpack{}});
}

// Pins the full texts, including the order of arguments: pointer_arity takes the actual count
// before the required one, and unsupported_element_count takes the count before its divisor.
TEST(KernelErrors, Messages) {
  const struct {
    KernelError error;
    const char* message;
  } cases[] = {
      {KernelError::abi(KernelAbiError::requirement_mismatch()),
       "kernel requirements do not match the tile-kernel family"},
      {KernelError::abi(KernelAbiError::fp8_scale(-40)), "FP8 hardware scale -40 is outside -32..=31"},
      {KernelError::abi(KernelAbiError::pointer_arity(3, 2)), "kernel run has 3 pointer operands, ABI requires 2"},
      {KernelError::abi(KernelAbiError::unavailable(Spec::Cast{Precision::f16(), Precision::f32()})),
       "kernel Cast { from: F16, to: F32 } has no device implementation"},
      {KernelError::abi(KernelAbiError::missing_gemm_rows()), "GEMM output view does not have a matrix row axis"},
      {KernelError::abi(KernelAbiError::element_count_overflow()), "kernel element count overflowed"},
      {KernelError::abi(KernelAbiError::unsupported_element_count("fill_zero_u64", 100, 8)),
       "kernel fill_zero_u64 requires an element count divisible by 8, got 100"},
      {KernelError::storage(zaz_ozazoda::storage::StorageError::invalid_view()),
       "view extents are not a valid subset of the shard"},
      {KernelError::address(low::storage::AddressError::overflow()), "storage address arithmetic overflowed"},
      {KernelError::address(low::storage::AddressError::unplaced_shard(low::BlockValueId(4))),
       "shard 4 has no assigned address"},
      {KernelError::fragmented_view(low::BlockValueId(3), 2),
       "kernel operand view of shard BlockValueId(3) has 2 physical byte spans"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace zaz_ozazoda::kernel
