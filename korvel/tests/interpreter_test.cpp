/*
 * Checks the host reference that evaluates graph operations on float tensors, and the BLAS product
 * beneath it. Single operations read their operands from a value map under small ids and leave the
 * result under id 100; the repeat tests build real graphs and evaluate their operation lists.
 * Expected numbers are worked out by hand or by a plain loop, and compared exactly where float
 * arithmetic allows it. The BLAS library opens and sets its threads once per process, so checks of
 * that first use run in child processes whose exit code carries the verdict.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "korvel/diagnostic/blas_threads.h"
#include "korvel/diagnostic/interpreter.h"
#include "korvel/tests/repeat_bodies.h"
#include "support/log.h"
#include "support/memory.h"
#include "zaz-ozazoda/graph/region_builder.h"

#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

using namespace korvel::diagnostic;
namespace graph = zaz_ozazoda::graph;
using graph::ValueId;
using zaz_ozazoda::tensor::Precision;
using Dims = std::vector<std::uint32_t>;

// Fills in row-major order with first, first + 1 and so on. The whole numbers stay small enough
// that sums of their products are exact in float, whatever the order of addition.
HostTensor iota(Dims dims, float first = 0.0f) {
  HostTensor t{{std::move(dims)}, {}};
  t.values.resize(t.shape.elements());
  std::iota(t.values.begin(), t.values.end(), first);
  return t;
}

ValueId v(std::uint32_t n) { return ValueId(n); }

// One operation over values 0.. (inputs) producing value 100.
graph::Operation op(graph::OperationKind kind, std::vector<ValueId> inputs, std::uint32_t id = 0) {
  // The result id is fixed at 100, so input ids must differ from it. `id` matters where
  // multiply_precisions has an entry for it.
  return graph::Operation{graph::OperationId(id), std::move(inputs), {v(100)}, std::move(kind)};
}

// Holds the state for evaluating one operation at a time. `graph` stays empty, which is enough for
// operations without a region. The maps persist between eval calls, so a test can keep its
// operands and replace one of them.
struct Walk {
  ValueMap values;
  ValuePrecisions value_precisions;
  MultiplyPrecisions multiply_precisions;
  graph::ComputeGraph graph;

  // Returns a copy of value 100, which the next successful call replaces. On failure the error is
  // handed on and the map is not read.
  std::expected<HostTensor, DiagnosticError> eval(const graph::Operation& operation) {
    auto status = evaluate_operations({operation}, graph, values, value_precisions, multiply_precisions);
    if (!status) return std::unexpected(status.error());
    return values.at(v(100));
  }
};

// Plain triple loop for checking the BLAS calls.
std::vector<float> naive(const HostTensor& a, const HostTensor& b, std::size_t m, std::size_t n, std::size_t k,
                         std::size_t a_off = 0, std::size_t b_off = 0) {
  // The offsets pick one matrix out of a batch stored back to back; rows and columns count from
  // there.
  std::vector<float> c(m * n, 0.0f);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t p = 0; p < k; ++p) c[i * n + j] += a.values[a_off + i * k + p] * b.values[b_off + p * n + j];
  return c;
}

TEST(Gemm, ShapesBatchesAndTranspositions) {
  {
    Walk run;
    run.values[v(0)] = iota({3, 4});
    run.values[v(1)] = iota({4, 2}, 1.0f);
    auto out = run.eval(op(graph::GemmOptions{}, {v(0), v(1)}));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->shape.dims, (Dims{3, 2}));
    EXPECT_EQ(out->values, naive(run.values[v(0)], run.values[v(1)], 3, 2, 4));
  }
  {
    // Left [2, 1, 4, 8] and right [3, 8, 5]: block (i, j) multiplies left block i by right block j.
    Walk run;
    run.values[v(0)] = iota({2, 1, 4, 8});
    run.values[v(1)] = iota({3, 8, 5}, -20.0f);
    auto out = run.eval(op(graph::GemmOptions{}, {v(0), v(1)}));
    ASSERT_TRUE(out);
    // The batch axes [2, 1] and [3] broadcast to [2, 3] and precede the 4 x 5 matrix.
    EXPECT_EQ(out->shape.dims, (Dims{2, 3, 4, 5}));
    for (std::size_t i = 0; i < 2; ++i)
      for (std::size_t j = 0; j < 3; ++j) {
        // A left block has 4 * 8 = 32 elements, a right one 8 * 5 = 40 and a result 4 * 5 = 20.
        // Block (1, 2) thus reads from 32 and 80 and is found at (1 * 3 + 2) * 20 = 100.
        const auto expected = naive(run.values[v(0)], run.values[v(1)], 4, 5, 8, i * 32, j * 40);
        const std::vector<float> got(out->values.begin() + (i * 3 + j) * 20, out->values.begin() + (i * 3 + j + 1) * 20);
        EXPECT_EQ(got, expected) << i << "," << j;
      }
  }
  {
    // Transposed left [8, 4] and right [8, 5], or right [5, 8] transposed: both [4, 5].
    Walk run;
    HostTensor left = iota({8, 4});
    HostTensor right = iota({8, 5}, 2.0f);
    HostTensor left_t{{{4, 8}}, std::vector<float>(32)};
    HostTensor right_t{{{5, 8}}, std::vector<float>(40)};
    // Transposes by hand: element (r, c) moves to (c, r), where a row is 8 long.
    for (std::size_t r = 0; r < 8; ++r) {
      for (std::size_t c = 0; c < 4; ++c) left_t.values[c * 8 + r] = left.values[r * 4 + c];
      for (std::size_t c = 0; c < 5; ++c) right_t.values[c * 8 + r] = right.values[r * 5 + c];
    }
    // One expected result serves both cases below, since transposing a stored transpose gives back
    // the same operand.
    const auto expected = naive(left_t, right, 4, 5, 8);
    run.values[v(0)] = left;
    run.values[v(1)] = right;
    run.values[v(2)] = right_t;
    auto a = run.eval(op(graph::GemmOptions{.transpose_left = true}, {v(0), v(1)}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->shape.dims, (Dims{4, 5}));
    EXPECT_EQ(a->values, expected);
    // The second case transposes just the right operand, so the left one has to be in its plain 4
    // x 8 form.
    run.values[v(0)] = left_t;
    auto b = run.eval(op(graph::GemmOptions{.transpose_right = true}, {v(0), v(2)}));
    ASSERT_TRUE(b);
    EXPECT_EQ(b->values, expected);
  }
}

TEST(Gemm, Errors) {
  struct Case {
    Dims left, right;
    std::string message;
  };
  // In turn: 8 columns against 7 rows, a vector on the left, and batch sizes 2 and 3, neither of
  // which is 1 and could be stretched.
  const Case cases[] = {
      {{4, 8}, {7, 5}, "GEMM diagnostic inner dimensions differ"},
      {{8}, {8, 5}, "GEMM diagnostic operands must have rank at least two"},
      {{2, 4, 8}, {3, 8, 5}, "diagnostic broadcast shapes are incompatible"},
  };
  for (const auto& c : cases) {
    Walk run;
    run.values[v(0)] = iota(c.left);
    run.values[v(1)] = iota(c.right);
    auto out = run.eval(op(graph::GemmOptions{}, {v(0), v(1)}));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    // A failed operation must not leave a result behind for a later one to read.
    EXPECT_FALSE(run.values.contains(v(100)));
  }
}

TEST(Gemm, MultipliesRoundedCopiesAndKeepsOperands) {
  Walk run;
  run.values[v(0)] = HostTensor{{{1, 1}}, {1.0f / 3.0f}};
  run.values[v(1)] = HostTensor{{{1, 1}}, {3.0f}};
  // Rounds the operands of operation 7 and not its result: 1/3 becomes 0.333251953125 in F16, and
  // times 3 that is 0.999755859375, which F16 itself cannot hold.
  run.multiply_precisions[graph::OperationId(7)] = Precision::f16();
  auto out = run.eval(op(graph::GemmOptions{}, {v(0), v(1)}, 7));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->values[0], 0.333251953125f * 3.0f);
  // Rounding has to work on a copy, as other operations may read the same operand at full
  // precision.
  EXPECT_EQ(run.values[v(0)].values[0], 1.0f / 3.0f);
  // Another operation id is not in the map: full precision.
  auto plain = run.eval(op(graph::GemmOptions{}, {v(0), v(1)}, 8));
  EXPECT_EQ(plain->values[0], (1.0f / 3.0f) * 3.0f);
}

TEST(HostSgemm, ChecksDimensions) {
  // `c` has 3 elements where a 2 x 2 result needs 4.
  std::vector<float> a(4, 1.0f), b(4, 1.0f), c(3);
  auto wrong = host_sgemm(a, b, c, 2, 2, 2, 2, 2, false, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "host GEMM output dimensions are inconsistent");
  // 2^31 is one more than a 32-bit int can hold. `c` is still too short here, yet the conversion
  // is what gets reported, so it is checked before the output size.
  auto big = host_sgemm(a, b, c, 2, 2, 2, 0x80000000u, 2, false, false);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "out of range integral type conversion attempted");
  // The previous contents of c do not matter; an empty contraction gives zeros.
  std::vector<float> out(4, 9.0f);
  ASSERT_TRUE(host_sgemm(a, b, out, 2, 2, 2, 2, 2, false, false));
  EXPECT_EQ(out, (std::vector<float>{2, 2, 2, 2}));
  // With an inner size of 0 there is nothing to sum, and the output must be overwritten with zeros
  // instead of keeping the 2s from before.
  ASSERT_TRUE(host_sgemm({}, {}, out, 2, 2, 0, 0, 2, false, false));
  EXPECT_EQ(out, (std::vector<float>{0, 0, 0, 0}));
}

TEST(BlasThreads, LeavesAUsersChoiceAlone) {
  // The count is held between 1 and 4: 8 gives 4, 2 stays 2 and 0 gives 1. Either flag alone means
  // that no choice is made.
  EXPECT_EQ(blas_thread_choice(false, false, 8), 4);
  EXPECT_EQ(blas_thread_choice(false, false, 2), 2);
  EXPECT_EQ(blas_thread_choice(false, false, 0), 1);
  EXPECT_EQ(blas_thread_choice(true, false, 8), std::nullopt);
  EXPECT_EQ(blas_thread_choice(false, true, 8), std::nullopt);
}

TEST(BlasThreads, UnderAnAddressSpaceLimitTheBuffersTakeAtMostHalf) {
  // The limits are written in units of one thread's address space. Half of 6 units holds 3
  // threads, half of 3 rounds down to 1, and a limit of 0 still gives 1. With a count of 2, the
  // count is what binds.
  const std::uint64_t thread = kBlasThreadAddressSpace;
  EXPECT_EQ(blas_thread_choice(false, false, 8, std::nullopt), 4);
  EXPECT_EQ(blas_thread_choice(false, false, 8, 8 * thread), 4);
  EXPECT_EQ(blas_thread_choice(false, false, 8, 6 * thread), 3);
  EXPECT_EQ(blas_thread_choice(false, false, 8, 3 * thread), 1);
  EXPECT_EQ(blas_thread_choice(false, false, 8, 0), 1);
  EXPECT_EQ(blas_thread_choice(false, false, 2, 8 * thread), 2);
  EXPECT_EQ(blas_thread_choice(true, false, 8, 0), std::nullopt);
}

// Linux lists a process's mapped files in /proc/self/maps, so a loaded shared library shows up by
// name. If the file cannot be opened, the loop does not run and the answer is false.
bool blas_library_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libopenblas") != std::string::npos) return true;
  return false;
}

// Each in a process of its own: the library opens once per process.
[[noreturn]] void opened_by_the_first_product() {
  // Its threads and their buffers must not exist before a product needs them.
  if (blas_library_mapped()) std::exit(2);
  // The exit code tells which check failed: 2 for a library mapped too early, 3 for a failed or
  // wrong product, 4 for a product after which the library is still not mapped.
  std::vector<float> one(1, 1.0f), out(1);
  if (!host_sgemm(one, one, out, 1, 1, 1, 1, 1, false, false) || out[0] != 1.0f) std::exit(3);
  std::exit(blas_library_mapped() ? 0 : 4);
}

[[noreturn]] void refused_when_the_limit_leaves_no_buffer() {
  // Less room than one work buffer under the limit: a clean error, no hang.
  const auto spare = support::memory::spare_address_space();
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  // The first number in statm is the total mapped size in pages, the quantity that RLIMIT_AS
  // bounds.
  statm >> pages;
  const rlim_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // 64 MiB above the current use leaves room for the small allocations below but not for the 144
  // MiB work buffer.
  const struct rlimit limit{used + (std::uint64_t{64} << 20), RLIM_INFINITY};
  // Code 2 marks a setup in which the check cannot run: `spare` already holds a value, or the
  // limit could not be set.
  if (spare || ::setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
  std::vector<float> one(1, 1.0f), out(1);
  auto r = host_sgemm(one, one, out, 1, 1, 1, 1, 1, false, false);
  // The refusal must come before the library is opened, so it has to be unmapped even after the
  // call.
  if (r || !r.error().is<DiagnosticError::BlasBuffer>() || blas_library_mapped()) std::exit(3);
  const bool named = r.error().message().starts_with("allocate the host reference's BLAS work buffer (144 MiB)");
  std::exit(named ? 0 : 4);
}

TEST(BlasLibraryDeathTest, OpenedByTheFirstProductWithinTheAddressSpace) {
  // The threadsafe style starts the test program afresh for the child. A plain fork would inherit
  // a library that earlier products in this process had already opened.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(opened_by_the_first_product(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(refused_when_the_limit_leaves_no_buffer(), ::testing::ExitedWithCode(0), "");
}

// The thread configuration happens once per process, so each case runs in a
// fresh process of its own.
[[noreturn]] void first_products(bool omp_variable) {
  // The environment has to be settled before the first product, as that is when the threads are
  // configured.
  unsetenv("OPENBLAS_NUM_THREADS");
  if (omp_variable) {
    // An empty value still counts as the user's choice: that the variable is set is what matters.
    setenv("OMP_NUM_THREADS", "", 1);
  } else {
    unsetenv("OMP_NUM_THREADS");
  }
  support::log::Capture capture;
  std::vector<float> one(1, 1.0f), out(1);
  // The second product must not configure again, so one event is expected after both. The
  // products' own results are of no interest here.
  for (int i = 0; i < 2; ++i) (void)host_sgemm(one, one, out, 1, 1, 1, 1, 1, false, false);
  const auto events = capture.find("configured host reference BLAS");
  if (omp_variable) std::exit(events.empty() ? 0 : 1);
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this process may run on, which can be fewer than the machine has, and
  // falls back to 1. An affinity of 2 expects 2 threads, one of 16 expects 4.
  const int available = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
  const auto expected = std::to_string(std::clamp(available, 1, 4));
  const bool ok = events.size() == 1 && events[0].target == "mirradine_test::diagnostic" &&
                  events[0].level == support::log::Level::Info && events[0].field("threads") == expected;
  std::exit(ok ? 0 : 1);
}

TEST(BlasThreadsDeathTest, ConfiguredOnceUnlessTheUserChose) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_products(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(first_products(true), ::testing::ExitedWithCode(0), "");
}

TEST(Elementwise, GeluLayerNormAndAdd) {
  Walk run;
  run.values[v(0)] = HostTensor{{{1, 3}}, {0.0f, 1.0f, -2.0f}};
  auto gelu = run.eval(op(graph::Gelu{}, {v(0)}));
  ASSERT_TRUE(gelu);
  EXPECT_EQ(gelu->shape.dims, (Dims{1, 3}));
  EXPECT_EQ(gelu->values[0], 0.0f);
  // These are values of the tanh approximation; the exact GELU is about 0.841345 at 1, outside the
  // tolerance.
  EXPECT_NEAR(gelu->values[1], 0.841192f, 1e-6);
  EXPECT_NEAR(gelu->values[2], -0.0454023f, 1e-6);

  // A row of equal elements has variance 0 and yields exactly the bias.
  run.values[v(1)] = HostTensor{{{2, 3}}, {5.0f, 5.0f, 5.0f, 1.0f, 2.0f, 3.0f}};
  run.values[v(2)] = HostTensor{{{3}}, {2.0f, 2.0f, 2.0f}};
  run.values[v(3)] = HostTensor{{{3}}, {0.25f, -1.5f, 7.0f}};
  auto norm = run.eval(op(graph::LayerNorm{}, {v(1), v(2), v(3)}));
  ASSERT_TRUE(norm);
  EXPECT_EQ(norm->values[0], 0.25f);
  EXPECT_EQ(norm->values[1], -1.5f);
  EXPECT_EQ(norm->values[2], 7.0f);
  // The row [1, 2, 3] has mean 2 and variance 2/3, a division by 3 and not by 2, with 1e-6 added
  // under the root. Element 3 is then (1 - 2) * inv * 2 + 0.25, and element 4 equals the mean, so
  // just its bias is left.
  const float inv = 1.0f / std::sqrt(2.0f / 3.0f + 1e-6f);
  EXPECT_EQ(norm->values[3], ((inv * -1.0f) * 2.0f) + 0.25f);
  EXPECT_EQ(norm->values[4], -1.5f);

  // [4, 1] + [3] broadcasts to [4, 3].
  run.values[v(4)] = iota({4, 1}, 10.0f);
  run.values[v(5)] = iota({3});
  auto sum = run.eval(op(graph::Add{}, {v(4), v(5)}));
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->shape.dims, (Dims{4, 3}));
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(sum->values[i * 3 + j], 10.0f + i + j);
  // Neither 2 nor 3 is 1, so the axes cannot be broadcast.
  run.values[v(6)] = iota({2});
  auto bad = run.eval(op(graph::Add{}, {v(6), v(5)}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "diagnostic broadcast shapes are incompatible");
}

TEST(Movement, ViewAndSlice) {
  Walk run;
  run.values[v(0)] = iota({6, 2});
  // The 6 rows are split into 2 groups of 3, and the group number becomes the fastest part of axis
  // 1: X[g * 3 + r][c] moves to [r][c * 2 + g].
  const zaz_ozazoda::tensor::AxisFactorView forward{.split_axis = 0, .merge_axis = 1, .factor = 2};
  auto viewed = run.eval(op(forward, {v(0)}));
  ASSERT_TRUE(viewed);
  EXPECT_EQ(viewed->shape.dims, (Dims{3, 4}));
  // The first row is X[0][0], X[3][0], X[0][1], X[3][1].
  EXPECT_EQ(std::vector<float>(viewed->values.begin(), viewed->values.begin() + 4), (std::vector<float>{0, 6, 1, 7}));
  run.values[v(1)] = *viewed;
  // The reversed view with the same factor must restore the original shape and order.
  auto back = run.eval(op(zaz_ozazoda::tensor::AxisFactorView{.split_axis = 0, .merge_axis = 1, .factor = 2,
                                                               .reversed = true},
                          {v(1)}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, run.values[v(0)]);
  // 6 rows cannot be split by 4.
  auto invalid = run.eval(op(zaz_ozazoda::tensor::AxisFactorView{.split_axis = 0, .merge_axis = 1, .factor = 4},
                             {v(0)}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "invalid diagnostic view");

  // [2, 5, 3] sliced on axis 1 from 1, length 2: elements 3 to 8 of each block of 15.
  run.values[v(2)] = iota({2, 5, 3});
  // One step on axis 1 is 3 elements, so start 1 skips 3 and length 2 copies 6. The second block
  // does the same from element 15, giving 18 to 23.
  auto sliced = run.eval(op(graph::AxisSlice{.axis = 1, .start = 1, .length = 2}, {v(2)}));
  ASSERT_TRUE(sliced);
  EXPECT_EQ(sliced->shape.dims, (Dims{2, 2, 3}));
  EXPECT_EQ(sliced->values, (std::vector<float>{3, 4, 5, 6, 7, 8, 18, 19, 20, 21, 22, 23}));
}

TEST(Attention, CausalMaskScaleAndErrors) {
  // Sq = 3, Sk = 2, causal: row 0 sees key 0 only, rows 1 and 2 see both.
  Walk run;
  // The inputs are queries, keys and values. The two keys are unit vectors, so a query's unscaled
  // scores are its own two components.
  run.values[v(0)] = HostTensor{{{1, 3, 2}}, {1, 0, 0, 1, 1, 1}};
  run.values[v(1)] = HostTensor{{{1, 2, 2}}, {1, 0, 0, 1}};
  run.values[v(2)] = HostTensor{{{1, 2, 1}}, {10, 20}};
  auto out = run.eval(op(graph::AttentionOptions{.causal = true}, {v(0), v(1), v(2)}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->shape.dims, (Dims{1, 3, 1}));
  // A single visible key gets the whole weight, so the result is exactly its value.
  EXPECT_EQ(out->values[0], 10.0f);
  // Row 1: scores (0, 1) / sqrt(2); row 2: (1, 1) / sqrt(2) gives the mean.
  const float s = 1.0f / std::sqrt(2.0f);
  // The largest score is subtracted before exp, which keeps the ratio of the weights and makes the
  // largest exponent 0.
  const float e0 = std::exp(0.0f - s), e1 = std::exp(s - s);
  EXPECT_NEAR(out->values[1], (10.0f * e0 + 20.0f * e1) / (e0 + e1), 1e-5);
  EXPECT_EQ(out->values[2], 15.0f);

  // An explicit scale of 0.5 whatever the width.
  graph::AttentionOptions explicit_scale{.scale = graph::AttentionScale::value(0.5f)};
  // This query scores (2, 0) and the scale of 0.5 makes it (1, 0); the default of 1 / sqrt(2)
  // would give 1.41. Without the causal option its only row sees both keys.
  run.values[v(3)] = HostTensor{{{1, 1, 2}}, {2, 0}};
  auto scaled = run.eval(op(explicit_scale, {v(3), v(1), v(2)}));
  ASSERT_TRUE(scaled);
  const float a = std::exp(1.0f - 1.0f), b = std::exp(0.0f - 1.0f);
  EXPECT_NEAR(scaled->values[0], (10.0f * a + 20.0f * b) / (a + b), 1e-5);

  run.values[v(4)] = iota({2, 2});
  // The first three cases put a rank-2 tensor in each position in turn. In the last the ranks are
  // right, but there are 3 keys for 2 values.
  const struct {
    std::vector<ValueId> inputs;
    std::string message;
  } errors[] = {
      {{v(4), v(1), v(2)}, "attention query must have rank three"},
      {{v(0), v(4), v(2)}, "attention key must have rank three"},
      {{v(0), v(1), v(4)}, "attention value must have rank three"},
      {{v(0), v(0), v(2)}, "attention diagnostic shapes are incompatible"},
  };
  for (const auto& e : errors) {
    auto failed = run.eval(op(graph::AttentionOptions{}, e.inputs));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), e.message);
  }
}

TEST(Precision, RoundingThroughDevicePrecisions) {
  EXPECT_EQ(round_to_precision(1.0f / 3.0f, Precision::f16()), 0.333251953125f);
  EXPECT_EQ(round_to_precision(0x1p-24f, Precision::f16()), 0x1p-24f);  // subnormals kept
  // The formats differ beyond their range: F16 turns to infinity above its maximum of 65504, while
  // f8f143 stops at its largest value, 240.
  EXPECT_EQ(round_to_precision(1e6f, Precision::f16()), std::numeric_limits<float>::infinity());
  EXPECT_EQ(round_to_precision(300.0f, Precision::f8f143(0)), 240.0f);
  EXPECT_EQ(round_to_precision(-300.0f, Precision::f8f143(0)), -240.0f);
  EXPECT_TRUE(std::isnan(round_to_precision(std::nanf(""), Precision::f8f143(0))));
  EXPECT_TRUE(std::isnan(round_to_precision(std::nanf(""), Precision::f16())));
  // Both signs must become +0, because the f8f143 pattern for a negative zero means NaN.
  for (const float tiny : {1e-9f, -1e-9f}) {
    const float r = round_to_precision(tiny, Precision::f8f143(0));
    EXPECT_EQ(r, 0.0f);
    EXPECT_FALSE(std::signbit(r));
  }
  EXPECT_EQ(round_to_precision(3.0f, Precision::f8f143(2)), 3.0f);
  EXPECT_EQ(round_to_precision(0.1f, Precision::f32()), 0.1f);

  // Results are rounded by their value id; empty maps round nothing.
  Walk run;
  run.values[v(0)] = HostTensor{{{1}}, {1.0f / 3.0f}};
  run.values[v(1)] = HostTensor{{{1}}, {0.0f}};
  EXPECT_EQ(run.eval(op(graph::Add{}, {v(0), v(1)}))->values[0], 1.0f / 3.0f);
  // Keyed by the result's id: the same sum is now rounded after the addition.
  run.value_precisions[v(100)] = Precision::f16();
  EXPECT_EQ(run.eval(op(graph::Add{}, {v(0), v(1)}))->values[0], 0.333251953125f);
}

TEST(Repeat, CarriesInvariantsIteratesSequencesAndForgetsBodyValues) {
  graph::ComputeGraph g;
  const ValueId x = *g.host_input("x", {1, 2});
  const ValueId a = *g.host_input("a", {1, 2});
  const ValueId s0 = *g.host_input("s0", {1, 2});
  const ValueId s1 = *g.host_input("s1", {1, 2});
  const auto seq = *g.value_sequence("steps", {s0, s1});
  // Receives the id of the body's intermediate sum, so that the test can look for it after the
  // evaluation.
  ValueId inner;
  auto body = [&](graph::RegionBuilder& r, const graph::RepeatArguments& args)
      -> std::expected<std::vector<ValueId>, graph::GraphError> {
    // The body adds the invariant and then this iteration's sequence element; what it returns is
    // carried into the next iteration.
    auto plus_a = r.add(args.carried[0], args.invariant[0]);
    if (!plus_a) return std::unexpected(plus_a.error());
    inner = *plus_a;
    auto plus_s = r.add(*plus_a, args.iterated[0]);
    if (!plus_s) return std::unexpected(plus_s.error());
    return std::vector<ValueId>{*plus_s};
  };
  const auto results = g.repeat(2, {x}, {a}, {seq}, body);
  ASSERT_TRUE(results);

  ValueMap values;
  values[x] = HostTensor{{{1, 2}}, {1, 2}};
  values[a] = HostTensor{{{1, 2}}, {10, 20}};
  values[s0] = HostTensor{{{1, 2}}, {100, 200}};
  values[s1] = HostTensor{{{1, 2}}, {1000, 2000}};
  ASSERT_TRUE(evaluate_operations(g.operations(), g, values, {}, {}));
  // x + a + s0 + a + s1
  EXPECT_EQ(values.at((*results)[0]).values, (std::vector<float>{1121, 2242}));
  // A value made inside the body belongs to its iteration and must not remain in the caller's map.
  EXPECT_FALSE(values.contains(inner));

  // A count of 0 yields the initial carried value.
  graph::ComputeGraph zero;
  const ValueId y = *zero.host_input("y", {1, 2});
  const ValueId b = *zero.host_input("b", {1, 2});
  auto add_body = [&](graph::RegionBuilder& r, const graph::RepeatArguments& args)
      -> std::expected<std::vector<ValueId>, graph::GraphError> {
    auto sum = r.add(args.carried[0], args.invariant[0]);
    if (!sum) return std::unexpected(sum.error());
    return std::vector<ValueId>{*sum};
  };
  const auto none = zero.repeat(1, {y}, {b}, {}, add_body);
  ASSERT_TRUE(none);
  // The graph is built with a count of 1, and a copy of its operations is then edited to 0. If the
  // body ran even once, the result would be [8, 10] and not [3, 4].
  auto operations = zero.operations();
  std::get<graph::Repeat>(operations.back().kind).count = 0;
  ValueMap zero_values;
  zero_values[y] = HostTensor{{{1, 2}}, {3, 4}};
  zero_values[b] = HostTensor{{{1, 2}}, {5, 6}};
  ASSERT_TRUE(evaluate_operations(operations, zero, zero_values, {}, {}));
  EXPECT_EQ(zero_values.at((*none)[0]).values, (std::vector<float>{3, 4}));
}

TEST(Repeat, TakesTheSequenceElementsTheMapLacksFromTheSourceOneIterationAtATime) {
  graph::ComputeGraph g;
  const ValueId x = *g.host_input("x", {1, 2});
  const ValueId s0 = *g.parameter("s0", {1, 2});
  const ValueId s1 = *g.parameter("s1", {1, 2});
  const ValueId s2 = *g.parameter("s2", {1, 2});
  const auto seq = *g.value_sequence("steps", {s0, s1, s2});
  const auto results = g.repeat(3, {x}, {}, {seq}, korvel::testing::add_each_step);
  ASSERT_TRUE(results);
  const std::map<ValueId, HostTensor> steps{{s0, HostTensor{{{1, 2}}, {10, 20}}},
                                            {s1, HostTensor{{{1, 2}}, {100, 200}}},
                                            {s2, HostTensor{{{1, 2}}, {1000, 2000}}}};

  // s1 is in the map and is taken from there; s0 and s2 come from the source
  // in iteration order and stay out of the map.
  ValueMap values;
  values[x] = HostTensor{{{1, 2}}, {1, 2}};
  values[s1] = steps.at(s1);
  // Records the ids requested, which shows the order of the calls and that s1 is not asked for.
  std::vector<ValueId> asked;
  const InputSource source = [&](ValueId id) -> std::expected<HostTensor, DiagnosticError> {
    asked.push_back(id);
    return steps.at(id);
  };
  ASSERT_TRUE(evaluate_operations(g.operations(), g, values, {}, {}, source));
  // 1 + 10 + 100 + 1000 = 1111, so steps from the map and from the source are both added.
  EXPECT_EQ(values.at((*results)[0]).values, (std::vector<float>{1111, 2222}));
  EXPECT_EQ(asked, (std::vector<ValueId>{s0, s2}));
  EXPECT_FALSE(values.contains(s0));
  EXPECT_FALSE(values.contains(s2));

  // A source's failure ends the evaluation with its error.
  ValueMap failing{{x, HostTensor{{{1, 2}}, {1, 2}}}};
  const InputSource broken = [](ValueId) -> std::expected<HostTensor, DiagnosticError> {
    return std::unexpected(DiagnosticError::TruncatedValue{});
  };
  // This map holds none of the steps, so the first iteration already needs the source and the
  // evaluation ends there.
  const auto status = evaluate_operations(g.operations(), g, failing, {}, {}, broken);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is<DiagnosticError::TruncatedValue>());
  EXPECT_FALSE(failing.contains((*results)[0]));
}

TEST(Indices, DecodeBroadcastAndShapes) {
  // Row-major order: 5 = 1 * 3 + 2.
  EXPECT_EQ(decode_index(5, Dims{2, 3}), (Dims{1, 2}));
  EXPECT_EQ(decode_index(0, Dims{4, 5, 6}), (Dims{0, 0, 0}));
  // Shapes align at their last axis, and an axis of length 1 adds nothing. Index (1, 2, 3) in [1,
  // 4] drops the leading 1, ignores the 2 and gives 3; in [3, 1, 4] the first axis has stride 4,
  // which gives 7.
  EXPECT_EQ(broadcast_offset(Dims{1, 2, 3}, Dims{1, 4}), 3u);
  EXPECT_EQ(broadcast_offset(Dims{1, 2, 3}, Dims{3, 1, 4}), 1u * 4 + 3);
  EXPECT_EQ(*broadcast_shape(Dims{}, Dims{}), Dims{});
  EXPECT_EQ(*broadcast_shape(Dims{4, 1}, Dims{3}), (Dims{4, 3}));
  EXPECT_FALSE(broadcast_shape(Dims{2}, Dims{3}));
}

}  // namespace
