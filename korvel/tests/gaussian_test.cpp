/*
 * Checks the gaussian generator and the random ViT inputs built on it. The first tests cover the
 * lookup tables, the dependence on seed xor index, and the statistics of a long run of draws. The
 * last one checks how random_input picks a scale from an input's name and shape. Its expected
 * values come from calling gaussian itself, so an error in the generator would not show there,
 * only in the earlier tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "korvel/diagnostic/gaussian.h"
#include "korvel/vit/random_input.h"

namespace {

using korvel::diagnostic::gaussian;
using korvel::diagnostic::ziggurat_tables;

// Reads both doubles as 64-bit integers and subtracts. For two values of the same sign this counts
// the representable steps between them, so neighbouring doubles are 1 apart.
std::int64_t ulp_distance(double a, double b) {
  std::int64_t x, y;
  std::memcpy(&x, &a, 8);
  std::memcpy(&y, &b, 8);
  return x > y ? x - y : y - x;
}

TEST(Ziggurat, TablesFollowTheirRule) {
  const auto& t = ziggurat_tables();
  EXPECT_EQ(t.x[0], 3.91075795953709);
  EXPECT_EQ(t.x[1], 3.654152885361009);
  EXPECT_EQ(t.x[2], 3.4492782985609645);
  EXPECT_EQ(t.x[128], 1.5353425714388431);
  EXPECT_EQ(t.x[255], 0.2152418959132738);
  EXPECT_EQ(t.x[256], 0.0);
  EXPECT_EQ(t.f[1], 0.001260285930498598);
  EXPECT_EQ(t.f[128], 0.30769741250555377);
  EXPECT_EQ(t.f[255], 0.9771017012827313);
  EXPECT_EQ(t.f[256], 1.0);
  // The commonly quoted F[0] is a few ulp off the rule; no draw reads it.
  EXPECT_LE(ulp_distance(t.f[0], 0.000477467764586655), 6);
}

TEST(Gaussian, DependsOnlyOnSeedXorIndex) {
  // For the first pair 7 ^ 3 = 4, so gaussian(7, 3), gaussian(3, 7) and gaussian(4, 0) must be the
  // same draw.
  for (const auto& [s, i] : {std::pair<std::uint64_t, std::uint64_t>{7, 3}, {0x444941474E4F5354ull, 12345}, {0, 0}}) {
    EXPECT_EQ(gaussian(s, i), gaussian(s ^ i, 0));
    EXPECT_EQ(gaussian(s, i), gaussian(i, s));
  }
  EXPECT_NE(gaussian(1, 0), gaussian(2, 0));
}

TEST(Gaussian, SameOnEveryThreadAndStandardNormal) {
  constexpr std::size_t n = 200000;
  std::vector<float> here(n), there(n);
  for (std::size_t i = 0; i < n; ++i) here[i] = gaussian(99, i);
  std::thread other([&] {
    for (std::size_t i = 0; i < n; ++i) there[i] = gaussian(99, i);
  });
  // The join must come before the comparison, because the other thread is still filling `there`
  // until then.
  other.join();
  EXPECT_EQ(here, there);
  double sum = 0, squares = 0;
  std::size_t tail = 0;
  for (const float x : here) {
    sum += x;
    squares += double{x} * x;
    if (std::fabs(x) > 3.654152885361009) ++tail;
  }
  // With 200000 draws the standard error of the mean is about 0.0022, so 0.01 leaves more than
  // four of them.
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(squares / n, 1.0, 0.02);
  // About 2.6e-4 of the mass lies beyond R: the tail is drawn.
  EXPECT_GT(tail, 20u);
  // The expected count is about 200000 * 2.6e-4 = 52, which lies well inside 20 to 110.
  EXPECT_LT(tail, 110u);
}

zaz_ozazoda::graph::GraphInput vit_input(std::string name, std::vector<std::uint32_t> dims) {
  return {std::move(name), zaz_ozazoda::graph::GraphInputKind::Parameter, zaz_ozazoda::graph::ValueId(1), {dims}};
}

TEST(VitRandomInput, PerNameRules) {
  using korvel::vit::random_input;
  constexpr std::uint64_t seed = 42;
  const auto qkv = vit_input("vit.encoder.attention.qkv.weight", {1152, 3456});
  // The divisor is 1152 + 1152, not 1152 + 3456: the output width counts as one of its three
  // 1152-wide parts. The kv weight below is likewise two parts, while mlp.up uses its full 1152 +
  // 4304 = 5456.
  EXPECT_EQ(random_input(qkv, seed, 17), gaussian(seed, 17) * std::sqrt(2.0f / 2304.0f));
  const auto kv = vit_input("vit.map.attention.kv.weight", {1152, 2304});
  EXPECT_EQ(random_input(kv, seed, 5), gaussian(seed, 5) * std::sqrt(2.0f / 2304.0f));
  const auto up = vit_input("vit.encoder.mlp.up.weight", {1152, 4304});
  EXPECT_EQ(random_input(up, seed, 3), gaussian(seed, 3) * std::sqrt(2.0f / 5456.0f));
  const auto probe = vit_input("vit.map.probe", {4, 1, 1152});
  for (std::uint64_t i : {0u, 7u, 1151u}) {
    // Adding 3 * 1152 moves to the same column of the fourth row, so the rows repeat.
    EXPECT_EQ(random_input(probe, seed, i), random_input(probe, seed, i + 3 * 1152));
    EXPECT_EQ(random_input(probe, seed, i), gaussian(seed, i) * std::sqrt(1.0f / 1152.0f));
  }
  const auto position = vit_input("vit.position", {1, 730, 1152});
  EXPECT_EQ(random_input(position, seed, 9), gaussian(seed, 9) * (1.0f / std::sqrt(1152.0f)));
  EXPECT_EQ(random_input(vit_input("vit.encoder.ln1.bias", {1152}), seed, 2), gaussian(seed, 2) * 1e-6f);
  EXPECT_EQ(random_input(vit_input("vit.encoder.ln1.scale", {1152}), seed, 2), 1.0f);
  EXPECT_EQ(random_input(vit_input("vit.head.other", {8}), seed, 2), gaussian(seed, 2) * 0.5f);
  EXPECT_EQ(random_input(vit_input("gemm.left", {8, 8}), seed, 2), std::nullopt);
  EXPECT_EQ(random_input(vit_input("vit", {8}), seed, 2), std::nullopt);

  // The class-token slot of every batch row of the patches is zero.
  const auto patches = vit_input("vit.pe.image.patches", {2, 3, 588});
  for (std::uint64_t batch = 0; batch < 2; ++batch) {
    EXPECT_EQ(random_input(patches, seed, batch * 3 * 588), 0.0f);
    EXPECT_EQ(random_input(patches, seed, batch * 3 * 588 + 587), 0.0f);
    const std::uint64_t next = batch * 3 * 588 + 588;
    EXPECT_EQ(random_input(patches, seed, next), gaussian(seed, next) * 0.5f);
  }
}

}  // namespace
