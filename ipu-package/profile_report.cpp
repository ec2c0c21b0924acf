// Implements ipu-package/application.h and ipu-package/profile.h.
// The profile report: a run's cycle samples paired with the plans' steps,
// written as one Cap'n Proto message.
#include <capnp/serialize.h>

#include <unordered_map>

#include "ipu-package/codec.h"
#include "support/arith.h"
#include "support/atomic_file.h"
#include "support/parallel.h"

namespace ipu_package {

namespace {

std::unexpected<PackageError> invalid(std::string reason) {
  return std::unexpected(PackageError::invalid(std::move(reason)));
}

// Builds the value byte by byte, lowest first, so neither the host's byte order nor the alignment
// of `p` matters: bytes 01 02 00 00 give 0x201, or 513.
std::uint32_t load_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// One tile's samples, from its slice of "profile.cycles" at `base` in `output`.
std::expected<profile::TileProfile, PackageError> profile_tile(
    const TileProfilePlan& plan, const std::unordered_map<std::uint32_t, const RegionSlice*>& by_tile,
    std::uint64_t base, std::span<const std::uint8_t> output) {
  auto found = by_tile.find(plan.tile);
  if (found == by_tile.end()) return invalid(fmt::format("cycle profile has no slice for tile {}", plan.tile));
  const RegionSlice& slice = *found->second;
  // Each step lies between two samples and neighbours share one, so n steps need n + 1 words: 3
  // steps take 16 bytes. The exact match keeps the loop below inside the slice.
  const std::uint64_t expected = 4 * (std::uint64_t{plan.steps.size()} + 1);
  if (slice.size != expected) {
    return invalid(
        fmt::format("cycle profile slice for tile {} has size {}, expected {}", plan.tile, slice.size, expected));
  }
  // Both sums are checked before `end` is compared with the output, since a wrapped sum could look
  // like a small, valid range.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  if (support::add_overflows(base, slice.offset, start) || support::add_overflows(start, slice.size, end)) {
    return invalid("profile output range overflow");
  }
  if (end > output.size()) return invalid("profile binding exceeds runtime output");

  const std::uint8_t* samples = output.data() + start;
  profile::TileProfile tile{plan.tile, {}};
  tile.samples.reserve(plan.steps.size());
  for (std::size_t k = 0; k < plan.steps.size(); ++k) {
    // The sample that ends step k also starts step k + 1: samples 10, 25, 40 give the pairs (10,
    // 25) and (25, 40).
    tile.samples.push_back({plan.steps[k], load_u32(samples + 4 * k), load_u32(samples + 4 * (k + 1))});
  }
  return tile;
}

}  // namespace

// Finds where "profile.cycles" starts in `output`, then gives each plan its tile's slice. One bad
// tile fails the whole report.
std::expected<profile::ProfileReport, PackageError> Application::profile_report(std::span<const std::uint8_t> output,
                                                                                std::uint64_t clock_hz) const {
  auto cycles = output_binding("profile.cycles");
  if (!cycles) return std::unexpected(std::move(cycles.error()));
  const Binding& binding = *cycles->binding;

  std::unordered_map<std::uint32_t, const RegionSlice*> by_tile;
  by_tile.reserve(binding.slices.size());
  // The map points into the binding's slices, which this package owns and which stay put during
  // the call. If a tile occurs twice, the later slice wins.
  for (const RegionSlice& slice : binding.slices) by_tile[slice.physical_tile] = &slice;

  // Tiles are read side by side (each copies its plan's steps); the first
  // bad tile in plan order is the one reported.
  auto tiles = support::parallel::map(profile_tiles.size(), [&](std::size_t t) {
    // The calls share the map and the output but only read them, so they need no lock.
    return profile_tile(profile_tiles[t], by_tile, cycles->offset, output);
  });
  profile::ProfileReport report;
  report.clock_hz = clock_hz;
  report.tiles.reserve(tiles.size());
  for (auto& tile : tiles) {
    if (!tile) return std::unexpected(std::move(tile.error()));
    report.tiles.push_back(std::move(*tile));
  }
  return report;
}

namespace profile {

std::size_t ProfileReport::sample_count() const {
  std::size_t n = 0;
  for (const TileProfile& tile : tiles) n += tile.samples.size();
  return n;
}

// Not guarded here: a library failure leaves as an exception, which `write_file` catches by
// calling this inside `guarded`.
std::vector<std::uint8_t> ProfileReport::encode() const {
  capnp::MallocMessageBuilder message;
  codec::build_profile(*this, message);
  return codec::framed_bytes(message);
}

std::expected<void, PackageError> ProfileReport::write(support::UniqueFd file) const {
  return codec::guarded([&]() -> std::expected<void, PackageError> {
    capnp::MallocMessageBuilder message;
    codec::build_profile(*this, message);
    // A failed write is thrown by the library, so it comes back as a `Capnp` error rather than
    // `Io`.
    capnp::writeMessageToFd(file.get(), message);
    return {};
  });
}

std::expected<void, PackageError> ProfileReport::write_file(const std::filesystem::path& path) const {
  // The whole message is encoded before the path is touched, so a failure up to here cannot affect
  // an existing file.
  auto bytes = codec::guarded([&]() -> std::expected<std::vector<std::uint8_t>, PackageError> { return encode(); });
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (auto written = support::write_file_atomic(path, *bytes); !written) {
    return std::unexpected(PackageError::io(std::move(written.error())));
  }
  return {};
}

}  // namespace profile

}  // namespace ipu_package
