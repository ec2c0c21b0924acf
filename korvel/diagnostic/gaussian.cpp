/*
 * Draws normal values by the ziggurat method, each from its own short random stream. `gaussian`
 * picks a layer and a point across it, accepts a point inside the next edge at once, and otherwise
 * tests it against the density or samples the tail. Layer edges and densities come from
 * `build_tables`, run on first use and read-only after.
 */
#include "korvel/diagnostic/gaussian.h"

#include <bit>
#include <cmath>

namespace korvel::diagnostic {

namespace {

constexpr double kR = 3.654152885361009;
constexpr double kV = 0.00492867323399;

double density(double x) { return std::exp(-x * x / 2.0); }

ZigguratTables build_tables() {
  ZigguratTables t{};
  // The bottom layer's width as a rectangle of area kV, wider than kR so that it also stands for
  // the tail.
  t.x[0] = kV / density(kR);
  t.x[1] = kR;
  // Solves density(x[i+1]) = kV / x[i] + density(x[i]), which gives each layer the area kV.
  for (std::size_t i = 1; i <= 254; ++i) t.x[i + 1] = std::sqrt(-2.0 * std::log(kV / t.x[i] + density(t.x[i])));
  t.x[256] = 0.0;
  for (std::size_t i = 0; i < 256; ++i) t.f[i] = density(t.x[i]);
  t.f[256] = 1.0;
  return t;
}

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t state) : state_(state) {}
  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// A double in (0, 1]: the mantissa bits under the exponent of 1.0, shifted down by 1 - 2^-53.
double open_unit(std::uint64_t bits) {
  return std::bit_cast<double>(0x3FF0000000000000ull | (bits >> 12)) - (1.0 - 0x1p-53);
}

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = build_tables();
  return tables;
}

float gaussian(std::uint64_t seed, std::uint64_t index) {
  const ZigguratTables& t = ziggurat_tables();
  SplitMix64 rng(seed ^ index);
  for (;;) {
    const std::uint64_t b = rng.next();
    // The low 8 bits pick the layer, the top 52 the point: no bit serves both.
    const std::size_t i = b & 0xFF;
    // A double in [-1, 1): the mantissa bits under the exponent of 2.0, less 3.
    const double u = std::bit_cast<double>(0x4000000000000000ull | (b >> 12)) - 3.0;
    const double x = u * t.x[i];
    if (std::fabs(x) < t.x[i + 1]) return static_cast<float>(x);
    if (i == 0) {
      double tail = 0.0;
      for (;;) {
        // `open_unit` never gives 0, so both logarithms are finite.
        const double a = open_unit(rng.next());
        const double c = open_unit(rng.next());
        tail = std::log(a) / kR;
        const double y = std::log(c);
        if (!(-2.0 * y < tail * tail)) break;
      }
      // `tail` is zero or below, so the result lies at kR or further out, on the side of `u`.
      return static_cast<float>(u < 0.0 ? tail - kR : kR - tail);
    }
    const double g = t.f[i + 1] + (t.f[i] - t.f[i + 1]) * (static_cast<double>(rng.next() >> 11) * 0x1p-53);
    if (g < std::exp(-0.5 * x * x)) return static_cast<float>(x);
  }
}

}  // namespace korvel::diagnostic
