#pragma once
// The reproducible standard-normal draw behind every generated input value.
#include <array>
#include <cstdint>

namespace korvel::diagnostic {

// One standard-normal value for (seed, index): a SplitMix64 state started at
// seed XOR index feeding a 256-layer ziggurat. Pure; any thread.
float gaussian(std::uint64_t seed, std::uint64_t index);

// The ziggurat's layer edges `x` and densities `f`, built once by the
// defining recurrence and shared read-only.
struct ZigguratTables {
  std::array<double, 257> x;
  std::array<double, 257> f;
};
const ZigguratTables& ziggurat_tables();

}  // namespace korvel::diagnostic
