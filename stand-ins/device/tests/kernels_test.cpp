/*
 * Runs kernels on one simulated tile and compares their output with the same computation done on
 * the host. A KernelRun owns a device with the runtime in place: a test places an encoded routine
 * at kKernel, writes the operands, calls with a list of registers and reads the result back. Index
 * functions such as amp_left give the stored position of a logical element, so operands and
 * results follow the order the kernel uses. The run report tells a kernel that returned (halted)
 * from one that faulted (stopped). Later tests cover routines that must be refused and the kernel
 * table itself.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "stand-ins/device/kernels_common.h"
#include "stand-ins/device/simulated_d600.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tests/tile_program.h"
#include "zaz-ozazoda/kernel/cost.h"
#include "zaz-ozazoda/storage/traversal.h"
#include "zaz-ozazoda/tensor/element_codes.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace stand_ins::device {
namespace {

namespace tensor = zaz_ozazoda::tensor;
using testing::Program;

constexpr std::uint32_t kTile = 9;
constexpr std::uint32_t kKernel = 0x4E000;
// The areas from kOut to kC lie 0x4000 bytes apart and kD follows kC after 0x2000, which bounds
// what a test may put in each.
constexpr std::uint32_t kOut = 0x60000, kA = 0x64000, kB = 0x68000, kC = 0x6C000, kD = 0x6E000;

// A kernel body at kKernel as its compile job would leave it, called with
// the registers given, then the program completes.
struct KernelRun {
  // sim stands before symbols because members are initialised in the order of declaration and
  // symbols needs the device.
  std::shared_ptr<SimulatedD600> sim = SimulatedD600::create();
  std::map<std::string, std::uint32_t> symbols = testing::place_runtime(*sim, kTile);

  void place(const std::string& name, std::vector<std::string> defines = {}) {
    // Placing again overwrites the routine but leaves the operand areas alone, so one KernelRun
    // can run several kernels on each other's results.
    sim->tiles().write_tile_memory(kTile, kKernel, sdk::encode_routine({name, std::move(defines), {}}).bytes);
  }
  TileExecution::RunReport call(std::vector<std::pair<std::uint32_t, std::uint32_t>> registers) {
    Program p;
    for (auto [r, v] : registers) p.setzi(r, v);
    // A kernel that returns goes on to the completion routine and the tile halts; one that faults
    // does not get there and counts as stopped.
    p.call(kKernel).call_routine(symbols.at("tavrin_static_complete"));
    p.write(*sim, kTile);
    sim->execution().start_supervisor(kTile, symbols.at("tavrin_static_start"));
    return sim->execution().run(100000);
  }
  void put_f16(std::uint32_t address, const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes;
    for (float v : values) {
      // Values are rounded to F16 here, so expected results have to start from values F16 holds
      // exactly or from values rounded the same way.
      const std::uint16_t b = tensor::f16_from_f32(v);
      bytes.push_back(static_cast<std::uint8_t>(b));
      bytes.push_back(static_cast<std::uint8_t>(b >> 8));
    }
    sim->tiles().write_tile_memory(kTile, address, bytes);
  }
  void put_bytes(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
    sim->tiles().write_tile_memory(kTile, address, bytes);
  }
  std::vector<float> f16_at(std::uint32_t address, std::size_t n) const {
    std::vector<std::uint8_t> bytes(2 * n);
    sim->tiles().read_tile_memory(kTile, address, bytes);
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = tensor::f32_from_f16(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    return out;
  }
};

// Small values with exact F16 forms and varied signs.
std::vector<float> pattern(std::size_t n, int seed) {
  std::vector<float> v(n);
  // Gives multiples of 1/8 from -1 to 1 that repeat after 17 elements. For seed 1, element 0 is 13
  // % 17 - 8 = 5, so 0.625, and element 1 is 20 % 17 - 8 = -5, so -0.625. Because 17 shares no
  // factor with the row widths in use, neighbouring rows differ.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>((i * 7 + seed * 13) % 17) - 8) / 8.0f;
  return v;
}

// Gives what a value becomes once it is stored as F16; expected results pass through it at the
// points where a kernel is expected to round.
float round16(float v) { return tensor::f32_from_f16(tensor::f16_from_f32(v)); }

// Positions of the matrix operands, element units, F16 (16 elements per 32 bytes).
std::size_t amp_left(std::size_t m, std::size_t k, std::size_t rows) { return (k / 16) * rows * 16 + m * 16 + k % 16; }
std::size_t transposed_right(std::size_t n, std::size_t k, std::size_t inner) {
  // Blocks of 16 n are split into 16 x 16 tiles along k, with k running fastest. For inner 32, n =
  // 17 and k = 20 give 512 + 256 + 16 + 4 = 788. inner has to be a multiple of 16, or the blocks
  // overlap.
  return (n / 16) * (inner / 16) * 256 + (k / 16) * 256 + (n % 16) * 16 + k % 16;
}
std::size_t amp_output(std::size_t m, std::size_t n, std::size_t rows) {
  const std::size_t j = n % 16;
  // Within 16 columns, pairs from the first and the second half alternate: columns 0, 1, 8, 9, 2,
  // 3 take positions 0 to 5. For m = 1, n = 10 and 16 rows the position is 16 + 4 + 2 = 22.
  return (n / 16) * rows * 16 + m * 16 + ((j / 2) % 4) * 4 + (j / 8) * 2 + j % 2;
}
std::size_t packed(std::size_t m, std::size_t n, std::size_t group, std::size_t columns) {
  // Inside a 16 x 16 tile m runs fastest. With group 16 and 32 columns, m = 3 and n = 18 give 0 +
  // 256 + 0 + 32 + 3 = 291.
  return (m / group) * columns * group + (n / 16) * group * 16 + ((m % group) / 16) * 256 + (n % 16) * 16 + m % 16;
}

// A packed product groups its columns: every block of 16 rows holds the whole
// group of `group` columns in 16 x 16 tiles, rows fastest inside a tile.
std::size_t column_grouped(std::size_t m, std::size_t n, std::size_t group) {
  // With group 32, m = 1 and n = 18 give 0 + 256 + 16 + 2 = 274, so neighbouring columns of a tile
  // lie next to each other.
  return (m / 16) * group * 16 + (n / 16) * 256 + (m % 16) * 16 + n % 16;
}

std::vector<std::string> gemm_defines(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns,
                                      std::uint32_t group, bool fp8) {
  // The list carries the small and large row counts and symbols together, whichever entry is
  // placed. The products computed in these tests all use a small entry, so rows is their row
  // count.
  std::vector<std::string> d{"GEMM_DISPATCH_SYMBOL=gemm_f16_dispatch",
                             "GEMM_OUTPUT_GROUP=" + std::to_string(group),
                             "GEMM_OUTPUT_GROUP_SHIFT=0",
                             "GEMM_SMALL_ROWS=" + std::to_string(rows),
                             "GEMM_LARGE_ROWS=" + std::to_string(rows * 2),
                             "GEMM_OUTPUT_COLUMNS=" + std::to_string(columns),
                             "GEMM_INNER_BLOCK_DIMENSION=" + std::to_string(inner),
                             "GEMM_INIT_SMALL_SYMBOL=gemm_init_small",
                             "GEMM_INIT_LARGE_SYMBOL=gemm_init_large",
                             "GEMM_ACCUMULATE_SMALL_SYMBOL=gemm_accumulate_small",
                             "GEMM_ACCUMULATE_LARGE_SYMBOL=gemm_accumulate_large"};
  if (fp8) d.push_back("GEMM_NATIVE_FP8=1");
  return d;
}

struct GemmCase {
  const char* entry;
  // 0 stands for ungrouped output in amp_left order; otherwise this is the width of the column
  // group.
  std::uint32_t group;
  std::int32_t left_shift;  // bytes added to the left operand's address in the call
};

// Runs a 16 x 32 x 32 F16 product and returns (device, expected) outputs in
// logical row-major order.
std::pair<std::vector<float>, std::vector<float>> f16_gemm(const GemmCase& c, std::uint64_t* cycles = nullptr) {
  constexpr std::uint32_t M = 16, K = 32, N = 32;
  KernelRun run;
  run.place(c.entry, gemm_defines(M, K, N, c.group, false));
  const auto a = pattern(M * K, 1), b = pattern(N * K, 2), prior = pattern(M * N, 3);
  // A group wider than the product makes the stored output larger: group 64 with 32 columns stores
  // 16 x 64 elements, of which the product fills half.
  const std::uint32_t stored = M * std::max(N, c.group);
  std::vector<float> left(M * K), right(N * K), out(stored);
  for (std::uint32_t m = 0; m < M; ++m)
    for (std::uint32_t k = 0; k < K; ++k) left[amp_left(m, k, M)] = a[m * K + k];
  for (std::uint32_t n = 0; n < N; ++n)
    for (std::uint32_t k = 0; k < K; ++k) right[transposed_right(n, k, K)] = b[n * K + k];
  const auto at = [&](std::uint32_t m, std::uint32_t n) {
    return c.group != 0 ? column_grouped(m, n, c.group) : amp_left(m, n, M);
  };
  const bool accumulate = std::string(c.entry).find("accumulate") != std::string::npos;
  // The prior values are stored for the initialising kernels too, so one that added to the output
  // instead of overwriting it would give a wrong sum.
  for (std::uint32_t m = 0; m < M; ++m)
    for (std::uint32_t n = 0; n < N; ++n) out[at(m, n)] = prior[m * N + n];
  run.put_f16(kA, left);
  run.put_f16(kB, right);
  run.put_f16(kOut, out);
  // The shift is in bytes, so a shift of 4 makes the kernel read two F16 elements further on than
  // the data lies.
  EXPECT_EQ(run.call({{2, kOut}, {3, kA + c.left_shift}, {4, kB}}).halted, 1u);
  if (cycles) *cycles = run.sim->tiles().tile_cycles(kTile);
  const auto got = run.f16_at(kOut, stored);
  std::vector<float> device(M * N), expected(M * N);
  for (std::uint32_t m = 0; m < M; ++m) {
    for (std::uint32_t n = 0; n < N; ++n) {
      float sum = 0;
      for (std::uint32_t k = 0; k < K; ++k) sum += a[m * K + k] * b[n * K + k];
      // The sum stays in single precision and is rounded to F16 once, after the prior value has
      // been added.
      expected[m * N + n] = round16(accumulate ? prior[m * N + n] + sum : sum);
      // Undoes the storage order, so that the two returned vectors can be compared element by
      // element.
      device[m * N + n] = got[at(m, n)];
    }
  }
  return {device, expected};
}

TEST(Kernels, F16GemmComputesTheProductInItsOperandOrders) {
  const GemmCase cases[] = {
      {"gemm_init_small", 0, 0}, {"gemm_accumulate_small", 0, 0}, {"gemm_init_small", 32, 0},
      {"gemm_accumulate_small", 64, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.entry) + " group " + std::to_string(c.group));
    const auto [device, expected] = f16_gemm(c);
    EXPECT_EQ(device, expected);
  }
}

// A product whose weights nobody wrote: every output element is a NaN
// (zeroed memory would give the product of zero weights), and the card
// counts the kernel's reads of the unwritten elements on its tile.
TEST(Kernels, AProductOfUnwrittenWeightsIsNaNAndItsReadsAreReported) {
  KernelRun run;
  // Nothing is put at kB, so the weights the kernel reads are memory that was not written.
  run.place("gemm_init_small", gemm_defines(16, 32, 32, 0, false));
  run.put_f16(kA, pattern(16 * 32, 1));
  ASSERT_EQ(run.call({{2, kOut}, {3, kA}, {4, kB}}).halted, 1u);
  for (float v : run.f16_at(kOut, 16 * 32)) ASSERT_TRUE(std::isnan(v));
  const auto reads = run.sim->tiles().unwritten_reads();
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads.begin()->first, kTile);
  EXPECT_EQ(reads.begin()->second.elements, 16u * 32u * 32u);  // every weight read once per row
  EXPECT_EQ(reads.begin()->second.first_address, kB);
}

TEST(Kernels, AWrongOperandAddressGivesAWrongProduct) {
  const auto [device, expected] = f16_gemm({"gemm_init_small", 0, 4});
  EXPECT_NE(device, expected);
}

TEST(Kernels, APackedGemmWiderThanItsColumnGroupStops) {
  // 32 output columns do not fit one group of 16.
  KernelRun run;
  run.place("gemm_init_small", gemm_defines(16, 32, 32, 16, false));
  EXPECT_EQ(run.call({{2, kOut}, {3, kA}, {4, kB}}).stopped, 1u);
  EXPECT_EQ(run.sim->tiles().context_status(kTile, 0) >> 4 & 0xF, kExceptionInvalidOperand);
}

TEST(Kernels, PackedGemmAdvancesTheCounterByItsFormula) {
  std::uint64_t cycles = 0;
  f16_gemm({"gemm_init_small", 32, 0}, &cycles);
  const std::uint64_t kernel = zaz_ozazoda::kernel::cost::f16_packed_gemm_cycles(16, 32, 32, false);
  // The lower bound catches a kernel that charges less than its formula; the upper one leaves at
  // most 63 cycles for the words around the call.
  EXPECT_GE(cycles, kernel);
  EXPECT_LT(cycles, kernel + 64);  // plus the supervisor's own words
}

TEST(Kernels, Fp8GemmScalesTheProductByTheHardwareScale) {
  constexpr std::uint32_t M = 16, K = 32, N = 16;
  constexpr std::int8_t kScale = -2;  // operands' scale; the call passes twice it
  KernelRun run;
  run.place("gemm_init_small", gemm_defines(M, K, N, 0, true));
  const auto a = pattern(M * K, 4), b = pattern(N * K, 5);
  std::vector<std::uint8_t> left(M * K), right(N * K);
  // 32 F143 elements per 32-byte group.
  for (std::uint32_t m = 0; m < M; ++m)
    for (std::uint32_t k = 0; k < K; ++k) left[(k / 32) * M * 32 + m * 32 + k % 32] = tensor::f143_from_f32(kScale, a[m * K + k]);
  // K = 32 fills one 32-byte group and N = 16 fills one block, so the weights of column n simply
  // start at byte 32 n.
  for (std::uint32_t n = 0; n < N; ++n)
    for (std::uint32_t k = 0; k < K; ++k) right[(n % 16) * 32 + k] = tensor::f143_from_f32(kScale, b[n * K + k]);
  run.put_bytes(kA, left);
  run.put_bytes(kB, right);
  // The negative scale takes the three-word load.
  EXPECT_EQ(run.call({{2, kOut}, {3, kA}, {4, kB}, {5, static_cast<std::uint32_t>(2 * kScale)}}).halted, 1u);
  const auto got = run.f16_at(kOut, M * N);
  for (std::uint32_t m = 0; m < M; ++m) {
    for (std::uint32_t n = 0; n < N; ++n) {
      float sum = 0;
      for (std::uint32_t k = 0; k < K; ++k) {
        // The expected sum uses the decoded stored bytes, not a and b, so the loss from rounding
        // the operands to F143 is on both sides of the comparison.
        sum += tensor::f32_from_f143(kScale, left[(k / 32) * M * 32 + m * 32 + k % 32]) *
               tensor::f32_from_f143(kScale, right[(n % 16) * 32 + k]);
      }
      EXPECT_EQ(got[amp_left(m, n, M)], round16(sum)) << m << "," << n;
    }
  }
}

TEST(Kernels, PointwiseAndNormalisationKernelsComputeTheirRows) {
  constexpr std::uint32_t R = 3, W = 8;
  const auto x = pattern(R * W, 6), y = pattern(R * W, 7), s = pattern(W, 8), o = pattern(W, 9);
  // Results are compared for equality, so the grouping of these operations matters: regrouping a
  // product or a sum in single precision can change its last bit.
  const auto gelu = [](float v) { return (std::tanh((v + (v * (v * v)) * 0.044715f) * 0.7978846f) + 1.0f) * (0.5f * v); };
  const auto norm = [&](const std::vector<float>& in) {
    std::vector<float> out(R * W);
    for (std::uint32_t r = 0; r < R; ++r) {
      // Starting from -0 leaves the first addend as it is, the sign of a zero included; starting
      // from +0 would turn a -0 into +0.
      float sum = -0.0f, squares = -0.0f;
      for (std::uint32_t c = 0; c < W; ++c) sum += in[r * W + c];
      const float mean = sum / W;
      for (std::uint32_t c = 0; c < W; ++c) squares += (in[r * W + c] - mean) * (in[r * W + c] - mean);
      // The 1e-6 inside the root keeps a row of equal values from dividing by zero.
      const float inv = 1.0f / std::sqrt(squares / W + 1e-6f);
      // Only the final value is rounded to F16; mean, variance and scaling stay in single
      // precision.
      for (std::uint32_t c = 0; c < W; ++c) out[r * W + c] = round16((inv * (in[r * W + c] - mean)) * s[c] + o[c]);
    }
    return out;
  };
  std::vector<float> sum(R * W);
  // The fused kernel is expected to normalise the sum already rounded to F16, so it must agree
  // with adding first and normalising the stored result.
  for (std::uint32_t i = 0; i < R * W; ++i) sum[i] = round16(x[i] + y[i]);
  // Each kernel has its own register order, with the output in register 2 and the first input in
  // register 3; expected maps an output element's index to its value.
  const struct {
    const char* name;
    std::vector<std::string> defines;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
    std::function<float(std::uint32_t)> expected;
  } cases[] = {
      {"gelu_tanh_approx_f16", {}, {{2, kOut}, {3, kA}, {4, R * W}}, [&](std::uint32_t i) { return round16(gelu(x[i])); }},
      {"bias_gelu_f16", {"GELU_WITH_BIAS"}, {{2, kOut}, {3, kA}, {4, kC}, {5, R}, {6, W}},
       [&](std::uint32_t i) { return round16(gelu(round16(x[i] + s[i % W]))); }},
      {"layer_norm_f16", {"VERTEX_LayerNormF16"}, {{2, kOut}, {3, kA}, {4, kC}, {5, kD}, {6, R}, {7, W}},
       [&](std::uint32_t i) { return norm(x)[i]; }},
      {"add_layer_norm_f16", {"NORM_WITH_ADD"}, {{2, kOut}, {3, kA}, {4, kB}, {5, kC}, {6, kD}, {7, R}, {8, W}},
       [&](std::uint32_t i) { return norm(sum)[i]; }},
      {"add_f16", {"VERTEX_AddF16"}, {{2, kOut}, {3, kA}, {4, kC}, {5, R * W}, {6, R * W}, {7, W}},
       [&](std::uint32_t i) { return round16(x[i] + s[i % W]); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelRun run;
    run.place(c.name, c.defines);
    run.put_f16(kA, x);
    run.put_f16(kB, y);
    run.put_f16(kC, s);
    run.put_f16(kD, o);
    ASSERT_EQ(run.call(c.registers).halted, 1u);
    const auto got = run.f16_at(kOut, R * W);
    for (std::uint32_t i = 0; i < R * W; ++i) EXPECT_EQ(got[i], c.expected(i)) << i;
    EXPECT_GT(run.sim->tiles().tile_cycles(kTile), 20u);
  }
}

std::vector<float> f32_at(const KernelRun& k, std::uint32_t address, std::size_t n) {
  std::vector<float> out(n);
  std::vector<std::uint8_t> bytes(4 * n);
  k.sim->tiles().read_tile_memory(kTile, address, bytes);
  // Copies the bit patterns, so nothing is rounded on the way out and tests can check the values
  // to the last bit.
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

TEST(Kernels, RowStatisticsNormaliseRowsSplitIntoParts) {
  // Rows of 8 split into two parts of 4: the moments of each part, then
  // each part normalised from both parts' moments, give the whole row's
  // layer norm.
  constexpr std::uint32_t kRows = 3, kPart = 4, kWidth = 8;
  const auto x = pattern(kRows * kWidth, 2), y = pattern(kRows * kWidth, 5);
  const auto scale = pattern(kPart, 3), offset = pattern(kPart, 4);
  std::vector<float> sums(x.size()), moments;  // per row: part 0 then part 1, each (sum, squares)
  // Rounded as the stored F16 sum is, since the moments of part 1 are computed from stored values.
  for (std::uint32_t i = 0; i < x.size(); ++i) sums[i] = round16(x[i] + y[i]);
  std::vector<float> parts[2];
  for (std::uint32_t p = 0; p < 2; ++p) {
    for (std::uint32_t r = 0; r < kRows; ++r) {
      for (std::uint32_t c = 0; c < kPart; ++c) parts[p].push_back(sums[r * kWidth + p * kPart + c]);
    }
  }
  // Twelve values: for each of the 3 rows, the sum and squares of both parts. Row 1, part 1 starts
  // at (1 * 2 + 1) * 2 = 6.
  std::vector<float> gathered(2 * kRows * 2);
  for (std::uint32_t p = 0; p < 2; ++p) {
    // Part 0 through the fused addition, part 1 from the stored sum.
    KernelRun k;
    std::vector<float> xs, ys;
    for (std::uint32_t r = 0; r < kRows; ++r) {
      for (std::uint32_t c = 0; c < kPart; ++c) {
        xs.push_back(x[r * kWidth + p * kPart + c]);
        ys.push_back(y[r * kWidth + p * kPart + c]);
      }
    }
    if (p == 0) {
      k.place("add_layer_norm_moments", {"-DNORM_STORE_SUM"});
      k.put_f16(kA, xs);
      k.put_f16(kB, ys);
      ASSERT_EQ(k.call({{2, kOut}, {3, kA}, {4, kB}, {5, kC}, {6, kRows}, {7, kPart}}).halted, 1u);
      // The fused kernel also leaves the rounded sum at kC, and it has to be the very input part 1
      // style moments would use.
      EXPECT_EQ(k.f16_at(kC, kRows * kPart), parts[0]);
    } else {
      k.place("layer_norm_moments");
      k.put_f16(kA, parts[1]);
      ASSERT_EQ(k.call({{2, kOut}, {3, kA}, {4, kRows}, {5, kPart}}).halted, 1u);
    }
    const auto got = f32_at(k, kOut, 2 * kRows);
    for (std::uint32_t r = 0; r < kRows; ++r) {
      float sum = 0, squares = 0;
      for (std::uint32_t c = 0; c < kPart; ++c) {
        const float v = parts[p][r * kPart + c];
        sum += v;
        // These are squares of the raw values, not of deviations: raw sums can be added across
        // parts, while a deviation needs the mean of the whole row, which a single part does not
        // know.
        squares += v * v;
      }
      EXPECT_FLOAT_EQ(got[2 * r], sum) << p << " row " << r;
      EXPECT_FLOAT_EQ(got[2 * r + 1], squares) << p << " row " << r;
      gathered[(r * 2 + p) * 2] = got[2 * r];
      gathered[(r * 2 + p) * 2 + 1] = got[2 * r + 1];
    }
  }
  KernelRun apply;
  apply.place("layer_norm_apply");
  std::vector<float> part1;
  for (std::uint32_t r = 0; r < kRows; ++r) {
    for (std::uint32_t c = 0; c < kPart; ++c) part1.push_back(sums[r * kWidth + kPart + c]);
  }
  apply.put_f16(kA, part1);
  apply.put_f16(kB, scale);
  apply.put_f16(kC, offset);
  std::vector<std::uint8_t> moment_bytes(4 * gathered.size());
  std::memcpy(moment_bytes.data(), gathered.data(), moment_bytes.size());
  // The moments are written as F32 bit patterns; put_f16 would round them.
  apply.put_bytes(kD, moment_bytes);
  // Registers 7 to 9 are the rows, the columns of this part and the number of parts whose moments
  // are combined.
  ASSERT_EQ(apply.call({{2, kOut}, {3, kA}, {4, kB}, {5, kC}, {6, kD}, {7, kRows}, {8, kPart}, {9, 2}}).halted, 1u);
  const auto normalised = apply.f16_at(kOut, kRows * kPart);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    double mean = 0, variance = 0;
    // Mean and variance run over all 8 columns although only the last 4 are normalised; the kernel
    // has to get the same from the gathered moments of both parts.
    for (std::uint32_t c = 0; c < kWidth; ++c) mean += sums[r * kWidth + c] / kWidth;
    for (std::uint32_t c = 0; c < kWidth; ++c) variance += std::pow(sums[r * kWidth + c] - mean, 2) / kWidth;
    for (std::uint32_t c = 0; c < kPart; ++c) {
      const double expected = (sums[r * kWidth + kPart + c] - mean) / std::sqrt(variance + 1e-6) * scale[c] + offset[c];
      // The tolerance grows with the expected value and keeps a floor of 4e-3 near zero.
      EXPECT_NEAR(normalised[r * kPart + c], expected, 4e-3 * (1 + std::abs(expected))) << r << "," << c;
    }
  }
}

TEST(Kernels, ReductionAddsEveryPartialAndRoundsOnce) {
  constexpr std::uint32_t kCount = 16, kOthers = 3;
  // F16 partials give a sum rounded once to F16; F32 partials (an F32
  // product's) are read, added and written in single precision.
  for (const bool single : {false, true}) {
    const std::string name = single ? "reduce_sum_f32" : "reduce_sum_f16";
    KernelRun k;
    k.place(name);
    auto first = pattern(kCount, 1), rest = pattern(kOthers * kCount, 6);
    if (single) {
      for (auto& v : first) v += 1.0f / 4096;  // below F16's resolution near 1
    }
    const auto put = [&](std::uint32_t address, const std::vector<float>& values) {
      if (!single) return k.put_f16(address, values);
      std::vector<std::uint8_t> bytes(4 * values.size());
      std::memcpy(bytes.data(), values.data(), bytes.size());
      k.put_bytes(address, bytes);
    };
    put(kA, first);
    put(kB, rest);
    // kB holds the 3 other partials one after the other, 16 elements each, and register 5 gives
    // their number.
    ASSERT_EQ(k.call({{2, kOut}, {3, kA}, {4, kB}, {5, kOthers}, {6, kCount}}).halted, 1u) << name;
    std::vector<float> got(kCount);
    if (single) {
      std::vector<std::uint8_t> bytes(4 * kCount);
      k.sim->tiles().read_tile_memory(kTile, kOut, bytes);
      std::memcpy(got.data(), bytes.data(), bytes.size());
    } else {
      got = k.f16_at(kOut, kCount);
    }
    for (std::uint32_t i = 0; i < kCount; ++i) {
      float expected = first[i];
      for (std::uint32_t p = 0; p < kOthers; ++p) expected += rest[p * kCount + i];
      EXPECT_EQ(got[i], single ? expected : round16(expected)) << name << " " << i;
    }
    // A count the kernel does not take stops the tile.
    KernelRun odd;
    odd.place(name);
    EXPECT_EQ(odd.call({{2, kOut}, {3, kA}, {4, kB}, {5, kOthers}, {6, 12}}).stopped, 1u) << name;
  }
}

TEST(Kernels, Fp8OutputKernelsRoundToTheOutputScale) {
  constexpr std::uint32_t R = 2, W = 8, kPadded = 12;  // the GeLU reads and writes padded rows
  constexpr std::int32_t kScale = -4;
  // x holds 24 values: the GeLU reads them as two padded rows of 12, while the other two kernels
  // read the same area as rows of 8 and use the first 16.
  const auto x = pattern(R * kPadded, 3), s = pattern(W, 8), o = pattern(W, 9);
  const auto gelu = [](float v) { return (std::tanh((v + (v * (v * v)) * 0.044715f) * 0.7978846f) + 1.0f) * (0.5f * v); };
  const auto f8 = [](float v) { return tensor::f143_from_f32(kScale, v); };
  const auto norm = [&](std::uint32_t r, std::uint32_t c) {
    float sum = -0.0f, squares = -0.0f;
    for (std::uint32_t k = 0; k < W; ++k) sum += x[r * W + k];
    const float mean = sum / W;
    for (std::uint32_t k = 0; k < W; ++k) squares += (x[r * W + k] - mean) * (x[r * W + k] - mean);
    return ((1.0f / std::sqrt(squares / W + 1e-6f)) * (x[r * W + c] - mean)) * s[c] + o[c];
  };
  // The conversion to unsigned keeps the bit pattern, so -4 is passed as 0xFFFFFFFC.
  const auto scale = static_cast<std::uint32_t>(kScale);
  // The padded GeLU must write the code for zero in columns 8 to 11; the other kernels have no
  // padding, so their output rows are 8 wide.
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
    std::uint32_t out_width;
    std::function<std::uint8_t(std::uint32_t, std::uint32_t)> expected;
  } cases[] = {
      {"gelu_f8", {{2, kOut}, {3, kA}, {4, R}, {5, W}, {6, scale}, {7, 0}, {8, kPadded}, {9, kPadded}}, kPadded,
       [&](std::uint32_t r, std::uint32_t c) { return c < W ? f8(gelu(x[r * kPadded + c])) : f8(0); }},
      {"bias_gelu_f8", {{2, kOut}, {3, kA}, {4, kC}, {5, R}, {6, W}, {7, scale}, {8, 0}, {9, W}}, W,
       [&](std::uint32_t r, std::uint32_t c) { return f8(gelu(round16(x[r * W + c] + s[c]))); }},
      {"layer_norm_f8", {{2, kOut}, {3, kA}, {4, kC}, {5, kD}, {6, R}, {7, W}, {8, scale}, {9, 0}}, W,
       [&](std::uint32_t r, std::uint32_t c) { return f8(norm(r, c)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelRun run;
    run.place(c.name);
    run.put_f16(kA, x);
    run.put_f16(kC, s);
    run.put_f16(kD, o);
    // Prefilled so that a byte the kernel leaves out does not pass for a zero result.
    run.put_bytes(kOut, std::vector<std::uint8_t>(R * kPadded, 0xEE));
    ASSERT_EQ(run.call(c.registers).halted, 1u);
    std::vector<std::uint8_t> got(R * c.out_width);
    run.sim->tiles().read_tile_memory(kTile, kOut, got);
    for (std::uint32_t r = 0; r < R; ++r) {
      for (std::uint32_t col = 0; col < c.out_width; ++col) {
        EXPECT_EQ(got[r * c.out_width + col], c.expected(r, col)) << r << "," << col;
      }
    }
  }
  // A scale the format cannot hold stops the tile.
  KernelRun bad;
  bad.place("gelu_f8");
  EXPECT_EQ(bad.call({{2, kOut}, {3, kA}, {4, R}, {5, W}, {6, 40}, {7, 0}, {8, W}, {9, W}}).stopped, 1u);
}

// One 16-query attention over 64 keys (head and value width 16) of the
// row-major query, key and value rows given, with the scale's define; the
// F32 output rows, or nothing when the run did not complete.
std::optional<std::vector<float>> flash_attention_16x64(const std::vector<float>& q, const std::vector<float>& k,
                                                        const std::vector<float>& v, const std::string& scale) {
  constexpr std::uint32_t Q = 16, K = 64, D = 16, V = 16;
  std::vector<float> query(Q * D), key(K * D), value(K * V);
  for (std::uint32_t i = 0; i < Q; ++i) {
    for (std::uint32_t c = 0; c < D; ++c) query[amp_left(i, c, Q)] = q[i * D + c];
  }
  // The key operand uses the transposed right order over D. The value operand uses the same order
  // with its roles turned: its columns take the place of n and the 64 keys that of k.
  for (std::uint32_t j = 0; j < K; ++j) {
    for (std::uint32_t c = 0; c < D; ++c) key[transposed_right(j, c, D)] = k[j * D + c];
    // One 64 x 16 block: the bytes of the transposed-right order of its columns.
    for (std::uint32_t c = 0; c < V; ++c) value[transposed_right(c, j, K)] = v[j * V + c];
  }
  KernelRun run;
  run.place("flash_attention_online_f16_m1_q16_k64_d16_v16",
            {"ATTENTION_MATRICES=1", "ATTENTION_QUERY_ROWS=16", "ATTENTION_KEY_ROWS=64", "ATTENTION_QUERY_DIMENSION=16",
             "ATTENTION_VALUE_DIMENSION=16", "ATTENTION_SCALE=" + scale});
  run.put_f16(kA, query);
  run.put_f16(kB, key);
  run.put_f16(kC, value);
  if (run.call({{2, kOut}, {3, kA}, {4, kB}, {5, kC}}).halted != 1) return std::nullopt;
  return f32_at(run, kOut, Q * V);
}

TEST(Kernels, FlashAttentionIsTheSoftmaxWeightedSumOfTheValues) {
  constexpr std::uint32_t Q = 16, K = 64, D = 16, V = 16;
  // Has to match the 0.25 passed as a define below, or the kernel and the expectation scale the
  // scores differently.
  constexpr float kScale = 0.25f;
  const auto q = pattern(Q * D, 1), k = pattern(K * D, 2), v = pattern(K * V, 3);
  const auto output = flash_attention_16x64(q, k, v, "0.25");
  ASSERT_TRUE(output);
  const auto& got = *output;
  for (std::uint32_t i = 0; i < Q; ++i) {
    std::vector<double> weights(K);
    double top = -1e30, total = 0;
    for (std::uint32_t j = 0; j < K; ++j) {
      double dot = 0;
      for (std::uint32_t c = 0; c < D; ++c) dot += double{q[i * D + c]} * k[j * D + c];
      weights[j] = dot * kScale;
      top = std::max(top, weights[j]);
    }
    // Taking off the row's maximum makes the largest weight exactly 1 and keeps exp from
    // overflowing, and the division by total cancels it again. The inner assignment replaces the
    // score by its weight before that weight is added.
    for (double& w : weights) total += w = std::exp(w - top);
    for (std::uint32_t c = 0; c < V; ++c) {
      double expected = 0;
      for (std::uint32_t j = 0; j < K; ++j) expected += weights[j] * v[j * V + c] / total;
      EXPECT_NEAR(got[i * V + c], expected, 1e-5) << i << "," << c;
    }
  }
}

// Values of varied magnitudes whose sums round: a sum formed in another
// order than the card's comes out different in its last bits.
std::vector<float> rounding_values(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<float> v(n);
  // Spreads the magnitudes up to 128. The values are rounded to F16 so that storing them loses
  // nothing, while the product of two can need 22 bits, close to the 24 of a float, so that adding
  // many of them rounds.
  for (float& x : v) x = round16(value(random) * (1.0f + static_cast<float>(random() % 64)));
  return v;
}

TEST(Kernels, ProductsAndAttentionSumInTheCardsOrder) {
  {
    SCOPED_TRACE("gemm");
    constexpr std::uint32_t M = 16, K = 64, N = 48;
    const auto a = rounding_values(M * K, 1), b = rounding_values(N * K, 2);
    std::vector<float> left(M * K), right(N * K);
    for (std::uint32_t m = 0; m < M; ++m)
      for (std::uint32_t k = 0; k < K; ++k) left[amp_left(m, k, M)] = a[m * K + k];
    for (std::uint32_t n = 0; n < N; ++n)
      for (std::uint32_t k = 0; k < K; ++k) right[transposed_right(n, k, K)] = b[n * K + k];
    KernelRun run;
    run.place("gemm_init_small", gemm_defines(M, K, N, 0, false));
    run.put_f16(kA, left);
    run.put_f16(kB, right);
    ASSERT_EQ(run.call({{2, kOut}, {3, kA}, {4, kB}}).halted, 1u);
    const auto got = run.f16_at(kOut, M * N);
    for (std::uint32_t m = 0; m < M; ++m) {
      for (std::uint32_t n = 0; n < N; ++n) {
        float sum = 0;
        // k rises from 0 and the sum stays in single precision; the equality check below depends
        // on this order.
        for (std::uint32_t k = 0; k < K; ++k) sum += a[m * K + k] * b[n * K + k];
        EXPECT_EQ(got[amp_left(m, n, M)], round16(sum)) << m << "," << n;
      }
    }
  }
  SCOPED_TRACE("attention");
  constexpr std::uint32_t Q = 16, K = 64, D = 16, V = 16;
  const auto q = rounding_values(Q * D, 3), k = rounding_values(K * D, 4), v = rounding_values(K * V, 5);
  // The scale is 1/128, a power of two, so multiplying a score by it adds no rounding of its own
  // to the comparison.
  const auto output = flash_attention_16x64(q, k, v, "0.0078125");
  ASSERT_TRUE(output);
  const auto& got = *output;
  for (std::uint32_t i = 0; i < Q; ++i) {
    // Single precision throughout, every sum in key or column order.
    std::vector<float> scores(K);
    float top = -INFINITY, total = 0;
    for (std::uint32_t j = 0; j < K; ++j) {
      float dot = 0;
      for (std::uint32_t c = 0; c < D; ++c) dot += q[i * D + c] * k[j * D + c];
      scores[j] = dot * 0.0078125f;
      top = std::max(top, scores[j]);
    }
    for (float& s : scores) total += s = std::exp(s - top);
    for (std::uint32_t c = 0; c < V; ++c) {
      float sum = 0;
      for (std::uint32_t j = 0; j < K; ++j) sum += scores[j] * v[j * V + c];
      // The division comes once, after the sum; dividing each weight by the total first would
      // round differently and could break the equality.
      EXPECT_EQ(got[i * V + c], sum / total) << i << "," << c;
    }
  }
}

// The split attention's kernels by their compile jobs' defines.
std::vector<std::string> softmax_defines(std::uint32_t padded, bool full, bool fp8) {
  // ATTENTION_SCALE_BITS is the bit pattern of the float 0.25, which the tests cancel by storing
  // their scores times 4.
  std::vector<std::string> d{"ATTENTION_HEAD_DIMENSION=16", fmt::format("ATTENTION_FULL_BLOCK={}", full ? 1 : 0),
                             fmt::format("ATTENTION_KEY_BLOCK_COLUMNS={}", padded),
                             "ATTENTION_SCALE_BITS=0x3e800000", "ATTENTION_SOFTMAX_SYMBOL=attention_softmax"};
  if (fp8) d.insert(d.end(), {"ATTENTION_OUTPUT_F8", "ATTENTION_OUTPUT_SCALE=-1"});
  return d;
}
std::vector<std::string> merge_defines(std::uint32_t v, std::uint32_t padded, bool f16) {
  return {fmt::format("ATTENTION_VALUE_DIMENSION={}", v), fmt::format("ATTENTION_PADDED_VALUE_DIMENSION={}", padded),
          "ATTENTION_MERGE_SYMBOL=attention_merge", fmt::format("ATTENTION_MERGE_OUTPUT_F16={}", f16 ? 1 : 0)};
}

TEST(Kernels, AttentionSoftmaxKeepsEachRowsMaximumAndSum) {
  constexpr std::uint32_t kRows = 16, kPadded = 32;
  // valid counts the columns that hold real keys; the rest of the 32 are padding that the kernel
  // has to ignore and write as zero.
  const struct {
    const char* what;
    std::uint32_t valid;
    bool fp8;
  } cases[] = {{"full F16 block", 32, false}, {"tail F16 block", 20, false}, {"tail F143 block", 9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto scores = pattern(kRows * kPadded, 5);
    std::vector<float> stored(kRows * kPadded);
    for (std::uint32_t r = 0; r < kRows; ++r) {
      // All 32 columns get scores, the padding too, so a kernel that read past valid could show a
      // wrong maximum or sum. The factor 4 undoes the scale of 0.25.
      for (std::uint32_t j = 0; j < kPadded; ++j) stored[amp_left(r, j, kRows)] = 4 * scores[r * kPadded + j];
    }
    KernelRun run;
    run.place(c.fp8 ? "attention_softmax_d16_p32_tail_f8_sm1" : "attention_softmax_d16_p32_f16",
              softmax_defines(kPadded, c.valid == kPadded, c.fp8));
    run.put_f16(kA, stored);
    // A third workspace (F143 tail blocks only) moves the scalar arguments one register on.
    const std::uint32_t first = c.fp8 ? 7 : 6;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registers{{2, kOut}, {3, kA}, {4, kB}, {5, kC}, {6, kD}};
    // For F16 blocks register 6 is listed twice and the later load, the row count, wins. For the
    // F143 block register 6 keeps kD and the three scalars go to registers 7 to 9.
    registers.insert(registers.end(), {{first, kRows}, {first + 1, c.valid}, {first + 2, 0}});
    ASSERT_EQ(run.call(registers).halted, 1u);

    // The call leaves 32 values at kB: the 16 row maxima, then the 16 row sums.
    const auto statistics = f32_at(run, kB, 2 * kRows);
    std::vector<std::uint8_t> bytes(kRows * kPadded);
    run.sim->tiles().read_tile_memory(kTile, kOut, bytes);
    // The same output area is read twice, as bytes and as F16; only the reading that fits the
    // case's format is used below.
    const auto probabilities = run.f16_at(kOut, kRows * kPadded);
    for (std::uint32_t r = 0; r < kRows; ++r) {
      float top = -INFINITY, total = 0;
      for (std::uint32_t j = 0; j < c.valid; ++j) top = std::max(top, scores[r * kPadded + j]);
      for (std::uint32_t j = 0; j < c.valid; ++j) total += std::exp(scores[r * kPadded + j] - top);
      EXPECT_EQ(statistics[r], top) << r;
      EXPECT_NEAR(statistics[kRows + r], total, 1e-5f * total) << r;
      for (std::uint32_t j = 0; j < kPadded; ++j) {
        // The stored probabilities are not divided by the row's sum: the largest of a row is 1,
        // and the sum is kept beside them for the merge.
        const float expected = j < c.valid ? std::exp(scores[r * kPadded + j] - top) : 0.0f;
        // F143 rows group 32 columns.
        const float got = c.fp8 ? tensor::f32_from_f143(-1, bytes[r * 32 + j])
                                : probabilities[amp_left(r, j, kRows)];
        EXPECT_EQ(got, c.fp8 ? tensor::f32_from_f143(-1, tensor::f143_from_f32(-1, expected)) : round16(expected))
            << r << "," << j;
      }
    }
    EXPECT_GT(run.sim->tiles().tile_cycles(kTile), 100u);
  }

  // More valid columns than the block holds is no shape the kernel computes.
  KernelRun run;
  run.place("attention_softmax_d16_p32_full_f16", softmax_defines(kPadded, true, false));
  EXPECT_EQ(run.call({{2, kOut}, {3, kA}, {4, kB}, {5, kC}, {6, kRows}, {7, 33}}).stopped, 1u);
  EXPECT_EQ(run.sim->tiles().context_status(kTile, 0) >> 4 & 0xF, kExceptionInvalidOperand);
}

TEST(Kernels, SplitAttentionMergesItsBlocksIntoTheWholeSoftmax) {
  // Key blocks of 32 padded columns; the host forms each block's product of
  // the device's probabilities with the values, as the product kernel would.
  constexpr std::uint32_t kRows = 16, kPadded = 32, kValues = 12, kValuesPadded = 16, kAccumulated = 16;
  const struct {
    const char* what;
    std::vector<std::uint32_t> blocks;  // valid key columns of each block
    // Decides where the last merge writes: straight to the F16 result, or to the F32 accumulator.
    bool f16_result;
  } cases[] = {
      {"one block straight into F16", {32}, true},
      {"an F32 accumulator, then the F16 result", {32, 20}, true},
      {"F32 accumulator throughout", {32, 32, 7}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint32_t keys = 0;
    for (std::uint32_t b : c.blocks) keys += b;
    // Each block's rows peak at another height, so the blocks must be
    // rescaled against each other both ways.
    auto scores = pattern(kRows * keys, 7);
    const auto values = pattern(keys * kValues, 8);
    for (std::uint32_t r = 0, first = 0; r < kRows; ++r, first = 0) {
      // first is the block's first column; it moves on by the width of the block just done, before
      // b is raised. Row 0 lifts blocks 0, 1 and 2 by 0, 0.5 and 1, row 2 by 1, 0 and 0.5, so an
      // earlier or a later block can hold the larger maximum.
      for (std::size_t b = 0; b < c.blocks.size(); first += c.blocks[b++]) {
        for (std::uint32_t j = 0; j < c.blocks[b]; ++j) scores[r * keys + first + j] += 0.5f * ((r + b) % 3);
      }
    }
    KernelRun run;
    // First key column of the current block, moved on by valid at the end of the loop.
    std::uint32_t key = 0;
    for (std::size_t b = 0; b < c.blocks.size(); ++b) {
      const std::uint32_t valid = c.blocks[b];
      const bool initial = b == 0, last = b + 1 == c.blocks.size();
      std::vector<float> stored(kRows * kPadded, 0.0f);
      for (std::uint32_t r = 0; r < kRows; ++r) {
        for (std::uint32_t j = 0; j < valid; ++j) stored[amp_left(r, j, kRows)] = 4 * scores[r * keys + key + j];
      }
      run.place("attention_softmax_d16_p32_f16", softmax_defines(kPadded, valid == kPadded, false));
      run.put_f16(kA, stored);
      // Writes the probabilities to kB and the row maxima and sums to kC, where the merge picks
      // them up through register 4.
      ASSERT_EQ(run.call({{2, kB}, {3, kA}, {4, kC}, {5, kD}, {6, kRows}, {7, valid}, {8, 0}}).halted, 1u);
      const auto probabilities = run.f16_at(kB, kRows * kPadded);
      std::vector<float> product(kRows * kValuesPadded, 0.0f);
      for (std::uint32_t r = 0; r < kRows; ++r) {
        for (std::uint32_t v = 0; v < kValues; ++v) {
          float sum = 0;
          for (std::uint32_t j = 0; j < valid; ++j) {
            sum += probabilities[amp_left(r, j, kRows)] * values[(key + j) * kValues + v];
          }
          // Columns 12 to 15 of the padded product stay zero, and the F16 result is checked to be
          // zero there too.
          product[amp_left(r, v, kRows)] = sum;
        }
      }
      run.put_f16(kA, product);
      const bool direct = last && c.f16_result;
      run.place("attention_merge_v12_p16_f16", merge_defines(kValues, kValuesPadded, direct));
      // The accumulator lives at 0x70000; a direct merge reads it and writes the result.
      constexpr std::uint32_t kAccumulator = 0x70000;
      // The merge with an F16 output reads the accumulator as an input. For a single block there
      // is none yet, so address 0 goes with the initial flag set.
      if (direct) {
        ASSERT_EQ(run.call({{2, kOut}, {3, kA}, {4, kC}, {5, initial ? 0 : kAccumulator}, {6, initial}, {7, 1},
                            {8, kRows}})
                      .halted,
                  1u);
      } else {
        // The first block starts the accumulator and later ones are combined with what it holds,
        // so the blocks have to run in this order on the same KernelRun.
        ASSERT_EQ(run.call({{2, kAccumulator}, {3, kA}, {4, kC}, {5, initial}, {6, last}, {7, kRows}}).halted, 1u);
      }
      if (last && !c.f16_result) {
        const auto accumulator = f32_at(run, kAccumulator, kRows * kAccumulated);
        std::vector<std::uint8_t> bytes(4 * kRows * kValues);
        for (std::uint32_t r = 0; r < kRows; ++r) {
          // Drops the padding: an accumulator row has 16 floats, of which 12 are kept. The source
          // offset counts floats, the target offset bytes.
          std::memcpy(bytes.data() + 4 * r * kValues, accumulator.data() + r * kAccumulated, 4 * kValues);
        }
        run.put_bytes(kOut, bytes);
      }
      key += valid;
    }

    const std::vector<float> got = c.f16_result ? run.f16_at(kOut, kRows * kValuesPadded) : f32_at(run, kOut, kRows * kValues);
    const std::uint32_t stride = c.f16_result ? kValuesPadded : kValues;
    for (std::uint32_t r = 0; r < kRows; ++r) {
      double top = -1e30, total = 0;
      for (std::uint32_t j = 0; j < keys; ++j) top = std::max(top, double{scores[r * keys + j]});
      std::vector<double> weights(keys);
      // The reference is one softmax over the keys of all blocks together, with one maximum and
      // one sum per row.
      for (std::uint32_t j = 0; j < keys; ++j) total += weights[j] = std::exp(scores[r * keys + j] - top);
      for (std::uint32_t v = 0; v < stride; ++v) {
        double expected = 0;
        // For v of 12 and up the loop does not run, so the padding is expected to be 0.
        for (std::uint32_t j = 0; j < keys && v < kValues; ++j) expected += weights[j] * values[j * kValues + v] / total;
        // The probabilities and each block's product are F16 values.
        EXPECT_NEAR(got[r * stride + v], expected, 4e-3) << r << "," << v;
      }
    }
  }
}

TEST(Kernels, CastsConvertAsTheHostRounds) {
  KernelRun run;
  run.place("cast_f32_f16");
  // 70000 lies above 65504, the largest finite F16, and 2.5e-8 below half of F16's smallest step
  // of about 6e-8; the other two fall between F16 values.
  const std::vector<float> values{1.0f / 3, -2.5e-8f, 70000.0f, 0.1f};
  std::vector<std::uint8_t> bytes(16);
  std::memcpy(bytes.data(), values.data(), 16);
  run.put_bytes(kA, bytes);
  ASSERT_EQ(run.call({{2, kOut}, {3, kA}, {4, 4}}).halted, 1u);
  const auto got = run.f16_at(kOut, 4);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(got[i], round16(values[i]));

  KernelRun f8;
  f8.place("cast_f16_f8");
  f8.put_f16(kA, {1.0f, -3.0f, 0.3f, 500.0f});
  ASSERT_EQ(f8.call({{2, kOut}, {3, kA}, {4, 4}, {5, 0}, {6, 1}, {7, 0}, {8, 4}, {9, 0}}).halted, 1u);
  std::vector<std::uint8_t> codes(4);
  f8.sim->tiles().read_tile_memory(kTile, kOut, codes);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(codes[i], tensor::f143_from_f32(1, std::vector<float>{1.0f, -3.0f, 0.3f, 500.0f}[i]));
  }
}

// FP8 AMP-left order: panels of 32 columns, each holding every row.
std::size_t f8_amp_left(std::size_t m, std::size_t k, std::size_t rows) { return (k / 32) * rows * 32 + m * 32 + k % 32; }

TEST(Kernels, F16ToFp8CastRepacksRowMajorRowsIntoAmpLeftPanels) {
  constexpr std::int32_t kScale = -2;
  constexpr std::uint8_t kUntouched = 0xEE;
  const struct {
    const char* name;
    std::uint32_t rows, stored, walked, width;  // rows, source row stride, cast columns, output row width
    std::uint32_t logical_rows, matrix_rows;    // of one matrix when its source rows are padded, else 0
    bool amp;
  } cases[] = {
      {"plain", 1, 24, 24, 24, 0, 0, false},
      {"whole panels", 8, 32, 32, 32, 0, 0, true},
      {"padded rows and columns", 12, 40, 36, 64, 4, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> x = pattern(c.rows * c.stored, 12);
    for (float& v : x) v = round16(v * 2.7f + 0.01f);  // values between F8 steps
    KernelRun run;
    run.place("cast_f16_f8");
    run.put_f16(kA, x);
    const std::uint32_t count = c.rows * c.width;
    run.put_bytes(kOut, std::vector<std::uint8_t>(count, kUntouched));
    // Logical rows go into the low half and matrix rows into the high half: 4 of 6 gives
    // 0x00060004.
    const std::uint32_t padded = c.matrix_rows == 0 ? 0 : c.logical_rows | (c.matrix_rows << 16);
    const std::uint32_t scale = static_cast<std::uint32_t>(kScale);
    ASSERT_EQ(run.call({{2, kOut}, {3, kA}, {4, count}, {5, padded}, {6, scale}, {7, c.amp ? c.rows : 0},
                        {8, c.walked}, {9, c.amp ? c.stored : 0}})
                  .halted,
              1u);
    std::vector<std::uint8_t> got(count);
    run.sim->tiles().read_tile_memory(kTile, kOut, got);
    for (std::uint32_t r = 0; r < c.rows; ++r) {
      // With 4 logical rows in matrices of 6, rows 4, 5, 10 and 11 are padding and must keep the
      // fill byte.
      const bool padding_row = c.matrix_rows != 0 && r % c.matrix_rows >= c.logical_rows;
      for (std::uint32_t col = 0; col < c.width; ++col) {
        const std::size_t at = c.amp ? f8_amp_left(r, col, c.rows) : r * c.width + col;
        // Columns from walked on are padding within a real row and come out as the code for zero,
        // unlike padding rows, which are left as they were.
        const std::uint8_t expected = padding_row ? kUntouched
                                      : tensor::f143_from_f32(kScale, col < c.walked ? x[r * c.stored + col] : 0.0f);
        EXPECT_EQ(got[at], expected) << r << "," << col;
      }
    }
  }
  // Output rows that are not whole panels stop the tile.
  KernelRun bad;
  bad.place("cast_f16_f8");
  EXPECT_EQ(bad.call({{2, kOut}, {3, kA}, {4, 8 * 48}, {5, 0}, {6, 0}, {7, 8}, {8, 32}, {9, 32}}).stopped, 1u);
}

// Byte offset of an element under the compiler's storage rules, which the
// compiled call's operands follow.
std::uint32_t stored_at(const std::vector<zaz_ozazoda::storage::traversal::Digit>& digits,
                        const std::vector<std::uint32_t>& x) {
  std::uint32_t at = 0;
  // Each digit takes a part of one coordinate: unit 16, count 4 and stride 512 turn 37 into 37 /
  // 16 = 2, then 2 % 4 = 2, and add 1024 bytes.
  for (const auto& d : digits) at += ((x[d.axis] / d.unit) % d.count) * d.stride;
  return at;
}

std::vector<zaz_ozazoda::storage::traversal::Digit> storage_digits(tensor::ElementOrder order, tensor::Precision p,
                                                                   const std::vector<std::uint32_t>& widths) {
  zaz_ozazoda::storage::StoredShard shard;
  shard.format.precision = p;
  shard.format.layout.order = order;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // Each extent covers its axis from 0 to the full width, so the shard is the whole tensor.
    shard.extents.push_back({static_cast<std::uint16_t>(i), 0, widths[i], widths[i]});
  }
  auto digits = zaz_ozazoda::storage::traversal::digits(shard);
  EXPECT_TRUE(digits.has_value());
  // After a failure the list is empty and stored_at gives offset 0 for every coordinate; the test
  // is already marked as failed by then.
  return digits.value_or(std::vector<zaz_ozazoda::storage::traversal::Digit>{});
}

// Every coordinate of `widths` in row-major order.
void each_coordinate(const std::vector<std::uint32_t>& widths, const std::function<void(const std::vector<std::uint32_t>&)>& f) {
  std::vector<std::uint32_t> x(widths.size(), 0);
  // A zero width means there are no coordinates; without this check f would still be called with x
  // all zero.
  for (std::uint32_t w : widths) {
    if (w == 0) return;
  }
  while (true) {
    f(x);
    // Counts up like an odometer, last axis fastest. For widths {2, 3}, {0, 2} overflows its last
    // place and becomes {1, 0}; after {1, 2} every place overflows, i reaches 0 and the walk ends.
    std::size_t i = x.size();
    while (i > 0 && ++x[i - 1] == widths[i - 1]) x[--i] = 0;
    if (i == 0) return;
  }
}

TEST(Kernels, F16ToFp8CastKeepsEveryElementInItsOperandOrder) {
  using tensor::AmpOrder;
  using tensor::BlockMajorOrder;
  using tensor::ElementOrder;
  constexpr std::int32_t kScale = 1;
  const struct {
    const char* name;
    ElementOrder order;
    // Input and output differ, if at all, in the last width only; the extra output columns are
    // padding.
    std::vector<std::uint32_t> in, out;  // F16 input and F143 output widths
    std::uint32_t panel;                 // the call's panel rows
  } cases[] = {
      {"row-major", ElementOrder::row_major(), {2, 64}, {2, 64}, 0},
      {"AMP left, one row", ElementOrder::amp(AmpOrder::Left), {1, 64}, {1, 64}, 0},
      {"AMP left, three rows", ElementOrder::amp(AmpOrder::Left), {3, 64}, {3, 64}, 3},
      {"AMP left, two matrices", ElementOrder::amp(AmpOrder::Left), {2, 3, 64}, {2, 3, 64}, 6},
      {"AMP left, width 48 into 64", ElementOrder::amp(AmpOrder::Left), {4, 48}, {4, 64}, 4},
      {"AMP left, width 16 into 32, batched", ElementOrder::amp(AmpOrder::Left), {2, 2, 16}, {2, 2, 32}, 4},
      {"block-major 32 x 16", ElementOrder::block_major(BlockMajorOrder::matrix(32, 16)), {64, 32}, {64, 32}, 16},
      {"block-major 64 x 32", ElementOrder::block_major(BlockMajorOrder::matrix(64, 32)), {64, 64}, {64, 64}, 32},
      {"transposed block-major 32 x 16", ElementOrder::block_major(BlockMajorOrder::transposed_matrix(32, 16)),
       {32, 64}, {32, 64}, 16},
      {"AMP transposed left", ElementOrder::amp(AmpOrder::TransposedLeft), {64, 8}, {64, 8}, 8},
      {"AMP transposed right", ElementOrder::amp(AmpOrder::TransposedRight), {32, 64}, {32, 64}, 16},
      {"AMP output", ElementOrder::amp(AmpOrder::Output), {4, 32}, {4, 32}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto in_digits = storage_digits(c.order, tensor::Precision::f16(), c.in);
    // Strides count bytes and an F143 element takes one byte where F16 takes two, so input and
    // output need their own digits.
    const auto out_digits = storage_digits(c.order, tensor::Precision::f8f143(kScale), c.out);
    std::uint32_t in_count = 1, out_count = 1;
    for (std::uint32_t w : c.in) in_count *= w;
    for (std::uint32_t w : c.out) out_count *= w;
    // Quarters up to 3.5 are exact in F143 at this scale; neighbours differ.
    const auto value = [&](const std::vector<std::uint32_t>& x) {
      std::uint32_t flat = 0;
      // Flattened with the input widths, so an element has the same value wherever the output
      // places it.
      for (std::size_t i = 0; i < x.size(); ++i) flat = flat * c.in[i] + x[i];
      return static_cast<float>(static_cast<int>((flat * 7) % 29) - 14) / 4.0f;
    };
    std::vector<float> input(in_count);
    each_coordinate(c.in, [&](const auto& x) { input[stored_at(in_digits, x) / 2] = value(x); });
    KernelRun run;
    run.place("cast_f16_f8");
    run.put_f16(kA, input);
    ASSERT_EQ(run.call({{2, kOut}, {3, kA}, {4, out_count}, {5, 0}, {6, static_cast<std::uint32_t>(kScale)},
                        {7, c.panel}, {8, in_count}, {9, 0}})
                  .halted,
              1u);
    std::vector<std::uint8_t> got(out_count);
    run.sim->tiles().read_tile_memory(kTile, kOut, got);
    std::string first_wrong;
    each_coordinate(c.out, [&](const auto& x) {
      // Only the last axis is widened, so its coordinate alone tells padding: with 48 into 64,
      // columns 48 to 63 must be zero.
      const bool padding = x.back() >= c.in.back();
      const std::uint8_t expected = tensor::f143_from_f32(kScale, padding ? 0.0f : value(x));
      // Keeps only the first wrong element, so a wrong order gives one readable message instead of
      // one per element.
      if (first_wrong.empty() && got[stored_at(out_digits, x)] != expected) {
        first_wrong = fmt::format("element ({}) holds 0x{:02x}, expected 0x{:02x}", fmt::join(x, ", "),
                                  got[stored_at(out_digits, x)], expected);
      }
    });
    EXPECT_EQ(first_wrong, "");
  }
  // An input that is neither the output's count nor half a panel short stops.
  KernelRun bad;
  bad.place("cast_f16_f8");
  // 160 input elements are neither the 256 of the output nor 192, which is 256 less half a panel,
  // 16 columns, in each of 4 rows.
  EXPECT_EQ(bad.call({{2, kOut}, {3, kA}, {4, 4 * 64}, {5, 0}, {6, 0}, {7, 4}, {8, 4 * 40}, {9, 0}}).stopped, 1u);
}

// A codelet kernel: the worker-call wrapper at kKernel calls the codelet,
// whose body carries the job's shape.
void place_codelet_pair(KernelRun& run, const std::string& symbol, std::vector<std::string> codelet_defines) {
  // Lies 0x1000 bytes above kKernel, so the wrapper placed there must not be longer than that.
  constexpr std::uint32_t kCodelet = 0x4F000;
  run.sim->tiles().write_tile_memory(kTile, kCodelet,
                             sdk::encode_routine({"__runCodelet_" + symbol, std::move(codelet_defines), {}}).bytes);
  auto wrapper = sdk::encode_routine({symbol,
                                      {"WORKER_CALL_SYMBOL=" + symbol, "WORKER_CODELET_SYMBOL=__runCodelet_" + symbol,
                                       "WORKER_ARGUMENTS=$m3,$m2,$m4,$m5,$m6,$m7,$m8,$m9", "WORKER_FRAME_BYTES=32"},
                                      {{sdk::ReferenceKind::Call, "__runCodelet_" + symbol}}});
  // The call word holds the codelet's address in words: 0x4F000 / 4 = 0x13C00, which gives
  // 0x18A13C00.
  const std::uint32_t word = 0x18A00000u | (kCodelet >> 2);
  // The wrapper is encoded with an open reference to the codelet; its call word is filled in, low
  // byte first, before the bytes go to the tile.
  for (int b = 0; b < 4; ++b) wrapper.bytes[wrapper.reference_offsets[0] + b] = static_cast<std::uint8_t>(word >> (8 * b));
  run.sim->tiles().write_tile_memory(kTile, kKernel, wrapper.bytes);
}

TEST(Kernels, RearrangeAndUnpackMoveBetweenRowMajorAndTheBlockOrders) {
  constexpr std::uint32_t R = 12, P = 16, C = 20, PC = 32;
  const auto x = pattern(R * C, 10);
  {
    // The generic codelet: the block comes from the codelet's defines.
    KernelRun run;
    place_codelet_pair(run, "rearrange_row_major_to_amp_f16_o2_r12_p16_c20_p32_b16x16",
                       {"REARRANGE_TARGET_ORDER=2", "REARRANGE_ROW_BLOCK=16", "REARRANGE_COLUMN_BLOCK=16"});
    run.put_f16(kA, x);
    ASSERT_EQ(run.call({{2, kOut}, {3, kA}, {4, R}, {5, P}, {6, 2}, {7, C}, {8, PC}, {9, 1}}).halted, 1u);
    const auto got = run.f16_at(kOut, P * PC);
    for (std::uint32_t r = 0; r < P; ++r) {
      for (std::uint32_t c = 0; c < PC; ++c) {
        // Rows 12 to 15 and columns 20 to 31 of the target are padding and must be written as
        // zero. The output is one group of 16 rows, stored as two 16 x 16 tiles with the row index
        // fastest.
        EXPECT_EQ(got[packed(r, c, 16, PC)], r < R && c < C ? x[r * C + c] : 0.0f) << r << "," << c;
      }
    }
  }
  {
    // Back from the AMP output order of a 16 x 32 block into 12 x 20 rows.
    KernelRun run;
    place_codelet_pair(run, "unpack_amp_to_row_major_f16_o0_r16_p16_c32_p32",
                       {"UNPACK_LOGICAL_ROWS=16", "UNPACK_PHYSICAL_ROWS=16", "UNPACK_LOGICAL_COLUMNS=32",
                        "UNPACK_PHYSICAL_COLUMNS=32", "UNPACK_SOURCE_ORDER=0"});
    // The whole 16 x 32 block is filled, beyond the 12 x 20 part too, so an unpack that used the
    // wrong row or column limits would bring in other values.
    const auto block = pattern(P * PC, 11);
    std::vector<float> stored(P * PC);
    for (std::uint32_t r = 0; r < P; ++r)
      for (std::uint32_t c = 0; c < PC; ++c) stored[amp_output(r, c, P)] = block[r * PC + c];
    run.put_f16(kA, stored);
    ASSERT_EQ(run.call({{2, kOut}, {3, kA}, {4, 1}, {5, R}, {6, R}, {7, C}, {8, C}}).halted, 1u);
    const auto got = run.f16_at(kOut, R * C);
    for (std::uint32_t r = 0; r < R; ++r)
      for (std::uint32_t c = 0; c < C; ++c) EXPECT_EQ(got[r * C + c], block[r * PC + c]) << r << "," << c;
  }
}

// A call over no elements is a call like any other: it returns, writing
// nothing.
TEST(Kernels, AKernelOverNoElementsReturnsAndWritesNothing) {
  const struct {
    const char* name;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
  } cases[] = {
      {"gelu_tanh_approx_f16", {{2, kOut}, {3, kA}, {4, 0}}},
      {"add_f16", {{2, kOut}, {3, kA}, {4, kB}, {5, 0}, {6, 0}, {7, 0}}},
      {"cast_f32_f16", {{2, kOut}, {3, kA}, {4, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelRun run;
    run.place(c.name);
    // Marks the first output element, which has to be read back unchanged after the call.
    run.put_f16(kOut, {1.0f});
    EXPECT_EQ(run.call(c.registers).halted, 1u);
    EXPECT_EQ(run.f16_at(kOut, 1)[0], 1.0f);
  }
}

TEST(Kernels, OperandsOutsideTileMemoryStopTheTile) {
  KernelRun run;
  run.place("gelu_tanh_approx_f16");
  // 64 F16 results from 0xE7FF0 need 128 bytes and run past the end of tile memory, while the
  // input address is an ordinary one.
  const auto report = run.call({{2, 0xE7FF0}, {3, kA}, {4, 64}});
  EXPECT_EQ(report.stopped, 1u);
  EXPECT_EQ((run.sim->tiles().context_status(kTile, 0) >> 4) & 0xF, kExceptionInvalidAddress);
}

std::vector<std::string> without(std::vector<std::string> defines, std::string_view name) {
  // Matches by prefix, so a name that begins other names removes those as well: GEMM_OUTPUT_GROUP
  // would also take GEMM_OUTPUT_GROUP_SHIFT. defines is a copy, so the caller's list is unchanged.
  std::erase_if(defines, [&](const std::string& d) { return d.starts_with(name); });
  return defines;
}

// A routine whose symbol the device knows, built without the define that
// selects that kernel (or with one that selects another variant), is no
// kernel: the tile stops rather than run it as the wrong one, though the
// job defines all the kernel would read.
TEST(Kernels, ARoutineOfNoKnownKernelStopsTheTile) {
  const struct {
    const char* name;
    std::vector<std::string> defines;
  } cases[] = {
      {"no_such_kernel", {}},
      {"gelu_tanh_approx_f16", {"GELU_WITH_BIAS"}},
      {"gemm_init_large", without(gemm_defines(16, 32, 32, 0, false), "GEMM_INIT_SMALL_SYMBOL")},
      {"attention_softmax_block", without(softmax_defines(16, true, false), "ATTENTION_SOFTMAX_SYMBOL")},
      {"attention_merge_block", without(merge_defines(16, 16, false), "ATTENTION_MERGE_SYMBOL")},
      {"rearrange_row_major_to_amp_f16", {}},  // the prefix needs a shape after it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KernelRun run;
    run.place(c.name, c.defines);
    run.put_f16(kA, pattern(64, 1));
    // All cases share these registers, since the tile has to stop before any kernel would use
    // them.
    const auto report = run.call({{2, kOut}, {3, kA}, {4, 64}});
    EXPECT_EQ(report.stopped, 1u);
    EXPECT_EQ((run.sim->tiles().context_status(kTile, 0) >> 4) & 0xF, kExceptionInvalidInstruction);
  }
}

// Each entry of the kernel table is the one its symbol and define select:
// no entry hides another, and an entry's define is what tells it apart.
TEST(Kernels, EveryKernelTableEntrySelectsOnlyItself) {
  std::vector<const kernels::KernelEntry*> entries;
  for (const auto family : {kernels::gemm_kernels, kernels::attention_kernels, kernels::norm_kernels,
                            kernels::elementwise_kernels, kernels::conversion_kernels}) {
    // The addresses are kept after the loop, so they must point into tables that last, not into a
    // temporary list.
    for (const kernels::KernelEntry& entry : family()) entries.push_back(&entry);
  }
  for (const kernels::KernelEntry* entry : entries) {
    const std::string symbol_pattern(entry->symbol), define(entry->define);
    SCOPED_TRACE(symbol_pattern + " " + define);
    // A trailing * stands for at least one more character, so the star is replaced by an x; the
    // bare prefix would be no match.
    const std::string symbol =
        symbol_pattern.ends_with('*') ? symbol_pattern.substr(0, symbol_pattern.size() - 1) + "x" : symbol_pattern;
    // An entry's define has three forms: empty sets no condition, a plain name must be present,
    // and a name after ! must be absent.
    const bool required = !define.empty() && define[0] != '!';
    const std::string name = define.empty() ? "" : required ? define : define.substr(1);
    const kernels::Defines selecting = required ? kernels::Defines{{name, "1"}} : kernels::Defines{};
    const kernels::KernelEntry* found = kernels::find_kernel(symbol, selecting);
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(*found == *entry) << found->symbol << " " << found->define;
    if (!define.empty()) {
      // Turns the condition round: the required define is left out, or the forbidden one is given.
      // No other entry may then take the symbol.
      const kernels::Defines other = required ? kernels::Defines{} : kernels::Defines{{name, "1"}};
      EXPECT_EQ(kernels::find_kernel(symbol, other), nullptr);
    }
  }
}

}  // namespace
}  // namespace stand_ins::device
