/*
 * Packages tile programs together with the host's read-back outputs, and later checks the
 * collected output against the expected words. The two halves meet in the binding names:
 * readback_bindings names each span by its index, and validate_readbacks looks the same name up
 * again. The order of the expected spans must therefore stay the same from packaging to
 * validation.
 */
#include "korvel/exchange_stress/stress_package.h"

#include <cstdio>

#include "ipu-target/ipu21/topology.h"
#include "support/arith.h"

namespace korvel::exchange_stress {

namespace {

// Caps the mismatches gathered for one span, so a wholly wrong buffer still gives a short error.
constexpr std::size_t kListedDifferences = 16;

std::string readback_name(std::size_t index) { return fmt::format("exchange-result-{}", index); }

// Lowest byte first: 78 56 34 12 gives 0x12345678. The caller must make sure that four bytes are
// there from `at`.
std::uint32_t le_word(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::expected<std::vector<ipu_package::Binding>, StressError> readback_bindings(std::span<const ExpectedSpan> expected) {
  const auto topology = ipu_target::ipu21::fabric::Topology::d600();
  std::vector<ipu_package::Binding> bindings;
  bindings.reserve(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ExpectedSpan& span = expected[i];
    const auto words = support::checked_cast<std::uint32_t>(span.words.size());
    if (!words) return std::unexpected(StressError::IntegerConversion{});
    // Spans carry logical tile numbers while a region slice needs the physical one, so a tile the
    // topology cannot map fails here.
    auto physical = topology.physical(span.tile);
    if (!physical) return std::unexpected(StressError(std::move(physical.error())));
    bindings.push_back(ipu_package::Binding{
        .name = readback_name(i),
        .element_type = "u32",
        .shape = {*words},
        .slices = {ipu_package::RegionSlice{.physical_tile = *physical,
                                            .address = span.address,
                                            .offset = 0,
                                            .size = std::uint64_t{4} * *words}},
    });
  }
  return bindings;
}

std::expected<StressPackage, StressError> package_programs(StressPrograms programs,
                                                           const ipu_elf::Toolchain& toolchain,
                                                           const std::filesystem::path& runtime_source) {
  // Must come before programs.expected is moved into the package below.
  auto outputs = readback_bindings(programs.expected);
  if (!outputs) return std::unexpected(std::move(outputs.error()));
  auto application = zaz_ozazoda::package::tile_program::build_tile_program_package(
      programs.programs, programs.data, *outputs, toolchain, runtime_source);
  if (!application) return std::unexpected(StressError(std::move(application.error())));
  return StressPackage{
      .application = std::move(*application),
      .transfers = std::move(programs.transfers),
      .rows = std::move(programs.rows),
      .expected = std::move(programs.expected),
      .active_tiles = programs.active_tiles,
  };
}

std::expected<void, StressError> StressPackage::validate_readbacks(std::span<const std::uint8_t> output) const {
  if (expected.empty()) return {};
  std::uint64_t total_words = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const ExpectedSpan& span = expected[i];
    // The package's own outputs ("run-finish", "completion") may sit among
    // the spans, so each span is read where its binding starts.
    auto binding = application.output_binding(readback_name(i));
    if (!binding) return std::unexpected(StressError::PackageFormat{std::move(binding.error())});
    const std::uint64_t bytes = support::sat_mul(4, span.words.size());
    // The offset is tested first so that the subtraction cannot wrap. With 1024 bytes of output, a
    // span of 128 words at offset 768 needs 512 bytes but only 256 remain, so it is refused. The
    // saturated byte count keeps a huge span from wrapping to a small one.
    if (binding->offset > output.size() || bytes > output.size() - binding->offset)
      return std::unexpected(StressError::OutputTruncated{});
    const auto words = output.subspan(binding->offset, bytes);
    StressError::Corrupted corrupted{.tile = span.tile, .address = span.address, .differences = {}};
    // Each entry holds the word index, the expected word and the word read. The first span with a
    // mismatch ends the check, so later spans go unreported.
    for (std::size_t w = 0; w < span.words.size() && corrupted.differences.size() < kListedDifferences; ++w) {
      const std::uint32_t actual = le_word(words, 4 * w);
      if (actual != span.words[w]) corrupted.differences.emplace_back(w, span.words[w], actual);
    }
    if (!corrupted.differences.empty()) return std::unexpected(std::move(corrupted));
    total_words += span.words.size();
  }
  std::fprintf(stderr, "exchange hardwareReadback=PASS spans=%zu words=%llu\n", expected.size(),
               static_cast<unsigned long long>(total_words));
  return {};
}

}  // namespace korvel::exchange_stress
