/*
 * Checks how a set of kernel implementations becomes a list of compile jobs, without compiling
 * anything. Small helpers build an inventory, turn it into a plan and reduce that to job names;
 * the tests then compare names, sources, defines and retained symbols. Job order is part of what
 * is expected, and later checks index into the list by position. A further subject is the map from
 * generated implementations to the symbols they are called by, in which several implementations
 * may share one symbol.
 */
#include "zaz-ozazoda/kernel/build_plan.h"

#include <bit>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/low/tests/tile_graph_fixture.h"

namespace zaz_ozazoda::kernel::build {
namespace {
using inventory::GemmGroupKey;
using inventory::KernelInventory;
using tensor::Precision;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Impl = KernelImplementation;

// Reduces a plan to its job names in plan order, so that one comparison covers which jobs exist,
// how many and in what sequence.
std::vector<std::string> names(const KernelBuildPlan& plan) {
  std::vector<std::string> out;
  for (const auto& c : plan.compilations) out.push_back(c.name);
  return out;
}

// A refused inventory is recorded as a failure with its message, but the test carries on with an
// empty plan. Tests that index into the jobs check the count or names first, though a names check
// does not stop the test.
KernelBuildPlan plan_of(KernelInventory inventory) {
  auto plan = KernelBuildPlan::from_inventory(std::move(inventory));
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : plan.error().message());
  return plan ? *plan : KernelBuildPlan{};
}

KernelInventory named(std::initializer_list<const char*> symbols) {
  KernelInventory inventory;
  for (const char* s : symbols) inventory.add(Impl::named(s));
  return inventory;
}

// Lets the matrix tests write a variant on one line; leaving out the group means 0, which shows up
// as packed0 in the worker's name.
Impl gemm(Precision p, GemmWeightLoad w, std::uint32_t k, std::uint32_t c, GemmKernelMode mode, std::uint32_t rows,
          std::uint32_t group = 0) {
  return {Impl::Gemm{p, w, k, c, mode, rows, group}};
}

// Goes through a whole program instead of a hand-made inventory: two tiles run the same kernel,
// and the plan must hold a single job for it.
TEST(KernelBuildPlan, FromProgramCollectsEachImplementationOnce) {
  using namespace low;
  using namespace low::fixture;
  auto graph = std::make_shared<TileGraph>();
  graph->tile_count = 2;
  // One 8 by 32 F16 row-major value per tile; the two differ only in their tile number.
  for (std::uint16_t t = 0; t < 2; ++t) {
    add_value(*graph, {{axis(0, 8, 8), axis(1, 32, 32)}, Precision::f16(), tensor::ElementOrder::row_major(),
                       ShardDefinition::staging(), t});
  }
  // Each operation uses the same shard as input and output. Equal shapes and layouts make both
  // resolve to the same F16 GeLU symbol.
  const auto gelu0 = add_kernel(*graph, TileKernelSpec::Gelu{}, {whole(*graph, id(0))}, {whole(*graph, id(0))});
  const auto gelu1 = add_kernel(*graph, TileKernelSpec::Gelu{}, {whole(*graph, id(1))}, {whole(*graph, id(1))});
  graph->schedule.operations = {gelu0, gelu1};
  auto plan = KernelBuildPlan::from_program(LowProgram::project(graph, false));
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->compilations.size(), 1u);
  EXPECT_EQ(plan->compilations[0],
            (KernelCompilation{"gelu_tanh_approx_f16", "gelu_f16.S", {}, {"gelu_tanh_approx_f16"}}));
  // A named kernel is called by its own name, so it needs no entry in the symbol map.
  EXPECT_TRUE(plan->implementation_symbols.empty());

  // A program without operations is valid and gives an empty plan, not an error.
  auto empty = KernelBuildPlan::from_program(LowProgram{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(empty->compilations, IsEmpty());
  EXPECT_THAT(empty->implementation_symbols, IsEmpty());
}

// Covers kernels requested by name: which jobs each brings along, in what order they come out, and
// which symbols have to be kept for the linker.
TEST(KernelBuildPlan, NamedCatalogue) {
  auto plan = plan_of(named({"layer_norm_f8"}));
  // One name expands to three jobs: a C++ codelet, the assembly wrapper that calls it, and the
  // worker support. Only the wrapper retains a symbol, since it is what gets called from outside.
  ASSERT_EQ(plan.compilations.size(), 3u);
  EXPECT_EQ(plan.compilations[0], (KernelCompilation{"layer_norm_f8_codelet",
                                                     "elementwise_f16.cpp",
                                                     {"-O2", "-DVERTEX_LayerNormF16", "-DNORM_FP8"},
                                                     {}}));
  EXPECT_EQ(plan.compilations[1],
            (KernelCompilation{"layer_norm_f8_wrapper", "layer_norm_f16.S", {"-DNORM_FP8"}, {"layer_norm_f8"}}));
  EXPECT_EQ(plan.compilations[2], (KernelCompilation{"worker_support", "worker_support.S", {}, {}}));

  // Five names give three jobs. The zero fill and the unknown name add none and raise no error,
  // and the order of the request does not matter.
  plan = plan_of(named({"reduce_sum_f32", "reduce_sum_f16", "fill_zero_u64", "no_such_kernel", "bias_gelu_f8"}));
  // catalogue order, no worker support
  EXPECT_THAT(names(plan), ElementsAre("bias_gelu_f8", "reduce_add_f16", "reduce_add_f32"));
  EXPECT_EQ(plan.compilations[0].defines, std::vector<std::string>{"-DGELU_WITH_BIAS"});
  // Job and symbol names may differ: the job is called reduce_add_f16, but the symbol to keep is
  // reduce_sum_f16.
  EXPECT_THAT(plan.compilations[1].retained_symbols, ElementsAre("reduce_sum_f16"));
  EXPECT_EQ(plan.compilations[2], (KernelCompilation{"reduce_add_f32", "reduce_add_f32.S", {}, {"reduce_sum_f32"}}));

  // Three kernels with a codelet and wrapper each make six jobs, plus a single worker support that
  // they share. The two casts come out in the reverse of the order requested.
  plan = plan_of(named({"cast_f16_f8", "cast_f8_f16", "add_f16"}));
  EXPECT_THAT(names(plan), ElementsAre("add_f16_codelet", "add_f16_wrapper", "cast_f8_f16_codelet",
                                       "cast_f8_f16_wrapper", "cast_f16_f8_codelet", "cast_f16_f8_wrapper",
                                       "worker_support"));
  // The wrapper learns through defines which symbol it provides, which codelet it calls, and which
  // registers it stores as arguments, in the codelet's order.
  EXPECT_THAT(plan.compilations[1].defines,
              ElementsAre("-DWORKER_CALL_SYMBOL=add_f16", "-DWORKER_CODELET_SYMBOL=__runCodelet_AddF16",
                          "-DWORKER_ARGUMENTS=$m3,$m4,$m2,$m5,$m6,$m7", "-DWORKER_FRAME_BYTES=32"));
  // Both casts use a codelet and a wrapper, but from different wrapper sources: the one that
  // writes F8 has its own.
  EXPECT_EQ(plan.compilations[3].source, "worker_call.S");
  EXPECT_EQ(plan.compilations[5].source, "cast_f8_call.S");
  // The F16 to F8 cast is described by element sizes, 2 bytes in and 1 byte out, and the vertex
  // name follows from them.
  EXPECT_THAT(plan.compilations[4].defines,
              ElementsAre("-O2", "-DINPUT_BYTES=2", "-DOUTPUT_BYTES=1", "-DCAST_VERTEX=Cast2To1"));
  EXPECT_THAT(plan.retained_symbols(), ElementsAre("add_f16", "cast_f8_f16", "cast_f16_f8"));
}

// Calls add_vertex directly to pin down how registers and frame size are written, and that
// retained symbols are listed without removing repeats.
TEST(KernelBuildPlan, AddVertexFrameAndRetainedSymbolsKeepDuplicates) {
  KernelBuildPlan plan;
  // The returned wrapper is checked before the next add_vertex, because growing the job vector can
  // invalidate references into it. The registers 3, 2, 4 appear in the order given, not sorted.
  auto& wrapper = plan.add_vertex("x.cpp", "k", "K", {"-O2"}, {3, 2, 4});
  EXPECT_EQ(wrapper.defines[2], "-DWORKER_ARGUMENTS=$m3,$m2,$m4");
  EXPECT_EQ(wrapper.defines[3], "-DWORKER_FRAME_BYTES=16");
  plan.add_vertex("x.cpp", "k", "K", {"-O2"}, {3, 4, 2, 5, 6, 7});
  // Each call adds two jobs, codelet then wrapper, so index 3 is the second wrapper. Its six
  // registers need a 32-byte frame, where three took 16.
  EXPECT_EQ(plan.compilations[3].defines[3], "-DWORKER_FRAME_BYTES=32");
  plan.compilations.push_back({"extra", "e.S", {}, {"a", "k"}});
  // The first two k entries come from the two wrappers, the others from the extra job; the list
  // follows job order.
  EXPECT_THAT(plan.retained_symbols(), ElementsAre("k", "k", "a", "k"));
}

// Covers how matrix variants are grouped into objects. Up to two row counts share a row object,
// while the dispatch and worker objects are shared more widely.
TEST(KernelBuildPlan, GemmGroups) {
  KernelInventory inventory;
  const auto f16 = Precision::f16();
  // Three row counts times two modes make six implementations, which need just four jobs.
  for (std::uint32_t rows : {16u, 32u, 48u}) {
    for (auto mode : {GemmKernelMode::Initialize, GemmKernelMode::Accumulate}) {
      inventory.add(gemm(f16, GemmWeightLoad::Standard, 64, 32, mode, rows));
    }
  }
  auto plan = plan_of(inventory);
  EXPECT_THAT(names(plan), ElementsAre("gemm_f16_dispatch", "gemm_f16_packed0_worker", "gemm_f16_k64_c32_r16_r32",
                                       "gemm_f16_k64_c32_r48_r48"));
  // In the r16_r32 object, small_rows stands for 16 and large_rows for 32. Both modes were asked
  // for, so all four entry points are retained.
  EXPECT_THAT(plan.compilations[2].retained_symbols,
              ElementsAre("gemm_f16_init_small_rows_k64_c32_r16_r32", "gemm_f16_init_large_rows_k64_c32_r16_r32",
                          "gemm_f16_accumulate_small_rows_k64_c32_r16_r32",
                          "gemm_f16_accumulate_large_rows_k64_c32_r16_r32"));
  // 48 has no partner, so the name repeats it and only the small_rows entry points exist to be
  // retained. The define checked next marks this case.
  EXPECT_THAT(plan.compilations[3].retained_symbols,
              ElementsAre("gemm_f16_init_small_rows_k64_c32_r48_r48", "gemm_f16_accumulate_small_rows_k64_c32_r48_r48"));
  EXPECT_THAT(plan.compilations[3].defines, ::testing::Contains("-DGEMM_SINGLE_ROWS=1"));
  EXPECT_THAT(plan.compilations[2].defines, ::testing::Not(::testing::Contains("-DGEMM_SINGLE_ROWS=1")));
  EXPECT_THAT(plan.compilations[0].defines,
              ElementsAre("-DGEMM_DISPATCH_ONLY=1", "-DGEMM_DISPATCH_SYMBOL=gemm_f16_dispatch"));
  EXPECT_THAT(plan.compilations[1].defines,
              ElementsAre("-DGEMM_WORKER_SYMBOL=gemm_f16_packed0_worker",
                          "-DGEMM_WORKER_OUTPUT_SYMBOL=gemm_f16_packed0_worker_output",
                          "-DGEMM_WORKER_INNER_SYMBOL=gemm_f16_packed0_worker_inner", "-DGEMM_WORKER_ONLY=1",
                          "-DGEMM_OUTPUT_GROUP=0", "-DGEMM_OUTPUT_GROUP_SHIFT=0"));
  // Accumulating 48 rows maps to a small_rows symbol, as small is relative to the object's own
  // pair of row counts.
  EXPECT_EQ(plan.implementation_symbols.at(gemm(f16, GemmWeightLoad::Standard, 64, 32, GemmKernelMode::Accumulate, 48)),
            "gemm_f16_accumulate_small_rows_k64_c32_r48_r48");
  // Six implementations keep six entries even though two row objects hold them all.
  EXPECT_EQ(plan.implementation_symbols.size(), 6u);

  // Sparse use retains only the used entries; groups share dispatch and
  // worker by name; F32 gets only row jobs.
  KernelInventory mixed;
  // These two pair up by row count although their modes differ. In the r32_r64 object, accumulate
  // is used for 32 rows and initialize for 64, so just one small and one large entry point are
  // kept.
  mixed.add(gemm(f16, GemmWeightLoad::Standard, 64, 32, GemmKernelMode::Accumulate, 32));
  mixed.add(gemm(f16, GemmWeightLoad::Standard, 64, 32, GemmKernelMode::Initialize, 64));
  // Another first block size means another row object, but it reuses the F16 dispatch and worker
  // already planned.
  mixed.add(gemm(f16, GemmWeightLoad::Standard, 128, 32, GemmKernelMode::Initialize, 16));
  mixed.add(gemm(f16, GemmWeightLoad::Interleaved, 64, 32, GemmKernelMode::Initialize, 16, 32));
  mixed.add(gemm(Precision::f8f143(0), GemmWeightLoad::Standard, 64, 32, GemmKernelMode::Initialize, 16, 64));
  mixed.add(gemm(Precision::f32(), GemmWeightLoad::Standard, 64, 16, GemmKernelMode::Initialize, 8));
  plan = plan_of(mixed);
  // Six implementations give eleven jobs: three for F8, four for standard F16, three for
  // interleaved F16 and one for F32. Dispatch and worker come before the row objects that need
  // them.
  EXPECT_THAT(names(plan),
              ElementsAre("gemm_f8_dispatch", "gemm_f8_packed64_worker", "gemm_f8_packed64_k64_c32_r16_r16",
                          "gemm_f16_dispatch", "gemm_f16_packed0_worker", "gemm_f16_k64_c32_r32_r64",
                          "gemm_f16_k128_c32_r16_r16", "gemm_f16_interleaved_dispatch", "gemm_f16_packed32_worker",
                          "gemm_f16_interleaved_packed32_k64_c32_r16_r16", "gemm_f32_k64_c16_r8_r8"));
  EXPECT_THAT(plan.compilations[5].retained_symbols,
              ElementsAre("gemm_f16_init_large_rows_k64_c32_r32_r64", "gemm_f16_accumulate_small_rows_k64_c32_r32_r64"));
  // The group size is also passed as a shift: 2 for a group of 64 here, 1 for 32 in the next
  // check, and 0 for group 0 in the earlier plan.
  EXPECT_THAT(plan.compilations[1].defines, ::testing::Contains("-DGEMM_OUTPUT_GROUP_SHIFT=2"));
  EXPECT_THAT(plan.compilations[8].defines, ::testing::Contains("-DGEMM_OUTPUT_GROUP_SHIFT=1"));
  EXPECT_THAT(plan.compilations[7].defines, ElementsAre("-DGEMM_DISPATCH_ONLY=1",
                                                        "-DGEMM_DISPATCH_SYMBOL=gemm_f16_interleaved_dispatch",
                                                        "-DGEMM_INTERLEAVED_WEIGHTS=1"));
  EXPECT_EQ(plan.compilations.back().source, "gemm_f32_64_amp.S");
  // F8 has no source of its own; it builds the F16 source with a define that switches it over.
  EXPECT_EQ(plan.compilations[2].source, "gemm_f16_amp.S");
  EXPECT_THAT(plan.compilations[2].defines, ::testing::Contains("-DGEMM_NATIVE_FP8=1"));
}

// Covers the attention kernels, whose job names and defines are generated from their parameters.
// Six implementations give eight jobs: two for each flash attention, one for each of two softmax
// objects, one merge and one worker support.
TEST(KernelBuildPlan, GeneratedKernels) {
  KernelInventory inventory;
  inventory.add({Impl::AttentionSoftmax{64, 100, 128, Precision::f16()}});
  inventory.add({Impl::AttentionSoftmax{64, 120, 128, Precision::f16()}});  // same object
  inventory.add({Impl::AttentionSoftmax{16, 64, 64, Precision::f8f143(-3)}});
  inventory.add({Impl::AttentionMerge{64, 64, Precision::f32()}});
  inventory.add({Impl::FlashAttention{{2, 16, 32, 64, 64, std::bit_cast<std::uint32_t>(0.125f)}}});
  inventory.add({Impl::FlashAttention{{1, 8, 8, 8, 8, std::bit_cast<std::uint32_t>(1.0f)}}});
  auto plan = plan_of(inventory);
  // Jobs are ordered by their parameters, not by insertion: m1 precedes m2 although it was added
  // last. The scale appears in the name as the bits of a float, so 3f800000 is 1 and 3e000000 is
  // 0.125.
  EXPECT_THAT(names(plan),
              ElementsAre("flash_attention_online_f16_m1_q8_k8_d8_v8_3f800000_codelet",
                          "flash_attention_online_f16_m1_q8_k8_d8_v8_3f800000_wrapper",
                          "flash_attention_online_f16_m2_q16_k32_d64_v64_3e000000_codelet",
                          "flash_attention_online_f16_m2_q16_k32_d64_v64_3e000000_wrapper",
                          "attention_softmax_d16_p64_full_f8_sm3", "attention_softmax_d64_p128_tail_f16",
                          "attention_merge_v64_p64_out32_f16", "worker_support"));
  EXPECT_THAT(plan.compilations[0].defines, ::testing::Contains("-DATTENTION_SCALE=1"));
  EXPECT_THAT(plan.compilations[2].defines, ::testing::Contains("-DATTENTION_SCALE=0.125"));
  // 100 and 120 real columns of 128 both count as a tail block, so neither number appears in the
  // defines. The scale bits are one over the square root of the head dimension: 0x3e000000 is
  // 0.125 for 64.
  EXPECT_THAT(plan.compilations[5].defines,
              ElementsAre("-DATTENTION_HEAD_DIMENSION=64", "-DATTENTION_FULL_BLOCK=0",
                          "-DATTENTION_KEY_BLOCK_COLUMNS=128", "-DATTENTION_SCALE_BITS=0x3e000000",
                          "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d64_p128_tail_f16"));
  // For head dimension 16 the scale is 1/4, or 0x3e800000. The output scale -3 is written sm3 in
  // the symbol, where a minus sign could not stand, and stays -3 in the define.
  EXPECT_THAT(plan.compilations[4].defines,
              ElementsAre("-DATTENTION_HEAD_DIMENSION=16", "-DATTENTION_FULL_BLOCK=1",
                          "-DATTENTION_KEY_BLOCK_COLUMNS=64", "-DATTENTION_SCALE_BITS=0x3e800000",
                          "-DATTENTION_SOFTMAX_SYMBOL=attention_softmax_d16_p64_full_f8_sm3", "-DATTENTION_OUTPUT_F8",
                          "-DATTENTION_OUTPUT_SCALE=-3"));
  // The two tail softmax variants keep an entry each and point to the same symbol, so the map has
  // six entries for five kernels.
  EXPECT_EQ(plan.implementation_symbols.size(), 6u);
  EXPECT_EQ(plan.implementation_symbols.at({Impl::AttentionSoftmax{64, 120, 128, Precision::f16()}}),
            "attention_softmax_d64_p128_tail_f16");
  EXPECT_EQ(shortest_decimal(0.1f), "0.1");
  // Small values are written out in full, without an exponent.
  EXPECT_EQ(shortest_decimal(1e-5f), "0.00001");

  // Each of these is refused: a softmax with F32 output, an F8 softmax on a 48-column block, and a
  // merge with F8 output.
  for (const Impl& refused : {Impl{Impl::AttentionSoftmax{64, 64, 64, Precision::f32()}},
                              Impl{Impl::AttentionSoftmax{64, 48, 48, Precision::f8f143(0)}},
                              Impl{Impl::AttentionMerge{64, 64, Precision::f8f143(1)}}}) {
    // The inventory also holds a valid kernel, which shows that one refused entry fails the whole
    // plan and no partial one is returned.
    KernelInventory bad = named({"add_f16"});
    bad.add(refused);
    auto r = KernelBuildPlan::from_inventory(bad);
    ASSERT_FALSE(r.has_value()) << support::debug(refused);
    EXPECT_EQ(r.error().message(), "kernel requirements do not match the tile-kernel family");
  }
}

// Covers conversions to and from row-major. The AMP orders here take one assembly job each, while
// the block-major ones need a codelet and a wrapper, and so bring in the worker support.
TEST(KernelBuildPlan, UnpackAndRearrange) {
  KernelInventory inventory;
  inventory.add({Impl::Unpack{{UnpackSource::AmpTransposedLeft{}}, 16, 16, 16, 16}});
  inventory.add({Impl::Unpack{{UnpackSource::BlockMajor{tensor::BlockMajorOrder::transposed_matrix(32, 16)}}, 8, 32, 4, 16}});
  inventory.add({Impl::Rearrange{{RearrangeTarget::BlockMajor{64, 16}}, 30, 32, 8, 16}});
  inventory.add({Impl::Rearrange{{RearrangeTarget::AmpTransposedRight{}}, 64, 64, 16, 16}});
  auto plan = plan_of(inventory);
  // The number after o is the order code. For rearrangements, 1 is transposed right and 2 is
  // block-major, the same codes that the rearrange call passes as an argument. Block sizes are
  // added to the name, so different blocks cannot collide.
  EXPECT_THAT(names(plan), ElementsAre("unpack_transposed_amp_f16_o1_r16_p16_c16_p16",
                                       "unpack_amp_to_row_major_f16_o3_r8_p32_c4_p16_b32_16_codelet",
                                       "unpack_amp_to_row_major_f16_o3_r8_p32_c4_p16_b32_16_wrapper",
                                       "rearrange_f16_codelet_o1_r64_p64_c16_p16",
                                       "rearrange_row_major_to_amp_f16_o2_r30_p32_c8_p16_b64x16_codelet",
                                       "rearrange_row_major_to_amp_f16_o2_r30_p32_c8_p16_b64x16_wrapper",
                                       "worker_support"));
  EXPECT_EQ(plan.compilations[3].source, "rearrange_transposed_right_f16.S");
  EXPECT_EQ(plan.compilations[4].source, "rearrange_f16.cpp");
  // The inner dimension is the column block of the 64 by 16 target.
  EXPECT_THAT(plan.compilations[4].defines, ::testing::Contains("-DREARRANGE_INNER_DIMENSION=16"));
  // Real and stored sizes are both fixed at compile time, so 8 of 32 rows and 4 of 16 columns get
  // an object of their own. The vertex name repeats them to stay distinct.
  EXPECT_THAT(plan.compilations[1].defines,
              ElementsAre("-DUNPACK_LOGICAL_ROWS=8", "-DUNPACK_PHYSICAL_ROWS=32", "-DUNPACK_LOGICAL_COLUMNS=4",
                          "-DUNPACK_PHYSICAL_COLUMNS=16", "-O2", "-DUNPACK_SOURCE_ORDER=3", "-DUNPACK_ROW_BLOCK=32",
                          "-DUNPACK_COLUMN_BLOCK=16",
                          "-DUNPACK_VERTEX_NAME=UnpackAmpToRowMajorF16_o3_r8_p32_c4_p16_b32_16"));
  // One symbol per conversion, no matter whether it took one job or two.
  EXPECT_EQ(plan.implementation_symbols.size(), 4u);
}

}  // namespace
}  // namespace zaz_ozazoda::kernel::build
