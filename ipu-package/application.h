#pragma once
// The package: everything the device needs to run one compiled program, its
// one integrity check and the questions asked of it. On disk it is one
// Cap'n Proto message (see package_file.cpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-package/error.h"
#include "ipu-package/profile.h"
#include "ipu-target/ipu21/tile_memory_map.h"
#include "support/unique_fd.h"

namespace ipu_package {

// The tile memory window every package address lies in; constants of the file format.
inline constexpr std::uint32_t kTileMemoryBase = ipu_target::ipu21::tile_memory::kTileMemoryStart;
inline constexpr std::uint32_t kTileMemoryEnd = ipu_target::ipu21::tile_memory::kTileMemoryEnd;
inline constexpr std::uint32_t kTileMemorySize = kTileMemoryEnd - kTileMemoryBase;
inline constexpr std::uint32_t kFormatVersion = 5;
inline constexpr const char* kTarget = "ipu21";
// `DebugRegion::physical_tile` of a region that holds on every tile.
inline constexpr std::uint32_t kEveryTile = 0xffffffff;

struct Segment {
  std::uint32_t address = 0;
  std::uint32_t memory_size = 0;  // at least data.size(); the rest is zero-filled
  std::uint32_t flags = 0;        // 4 marks code
  std::vector<std::uint8_t> data;
  bool operator==(const Segment&) const = default;
};

struct TileImage {
  std::uint32_t physical_tile = 0;
  std::uint32_t entry_address = 0;
  std::uint32_t reserved = 0;  // carried unchanged
  std::uint32_t completion_address = 0;
  std::vector<Segment> segments;
  bool operator==(const TileImage&) const = default;
};

// One piece of a binding's host data on one tile.
struct RegionSlice {
  std::uint32_t physical_tile = 0;
  std::uint32_t address = 0;
  std::uint64_t offset = 0;  // within the binding's host data
  std::uint64_t size = 0;
  bool operator==(const RegionSlice&) const = default;
};

// One host-visible tensor.
struct Binding {
  std::string name;
  std::string element_type;  // "f8f143", "f16", "f32", "u32"
  std::vector<std::uint32_t> shape;
  std::vector<RegionSlice> slices;

  // The largest offset + size over the slices, 0 without slices.
  std::expected<std::uint64_t, PackageError> byte_len() const;
  bool operator==(const Binding&) const = default;
};

// The sum of the bindings' byte lengths, or the first failure.
std::expected<std::uint64_t, PackageError> total_byte_len(std::span<const Binding> bindings);

struct HostPage {
  std::uint32_t id = 0;
  std::uint64_t size = 0;
  bool operator==(const HostPage&) const = default;
};

// One window of a call's data in a host page.
struct HostSlice {
  std::uint32_t page = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t size = 0;
  bool operator==(const HostSlice&) const = default;
};

struct HostCall {
  std::string name;
  std::vector<HostSlice> inputs;
  std::vector<HostSlice> outputs;
  std::vector<std::uint32_t> input_batch_ends;   // cumulative slice counts
  std::vector<std::uint32_t> output_batch_ends;
  std::uint32_t command = 0;
  std::uint32_t phases = 0;
  std::uint32_t invocations = 1;
  bool operator==(const HostCall&) const = default;
};

struct HostExchange {
  std::vector<HostPage> pages;
  std::vector<std::uint32_t> attached_pages;
  std::vector<HostCall> calls;
  std::uint32_t startup_mark = 0;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  bool operator==(const HostExchange&) const = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t value0 = 0;  // carried unchanged
  std::uint32_t value1 = 0;
  bool operator==(const EntryPoint&) const = default;
};

struct DeviceConfigWrite {
  std::uint32_t offset = 0;  // byte offset in configuration space
  std::uint32_t value = 0;
  bool operator==(const DeviceConfigWrite&) const = default;
};

struct DebugSymbol {
  std::string name;
  std::uint32_t address = 0;
  bool operator==(const DebugSymbol&) const = default;
};

struct DebugRegion {
  std::string name;
  std::uint32_t physical_tile = kEveryTile;
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  bool operator==(const DebugRegion&) const = default;
};

// An output binding and the byte offset of its data in the output data
// (all outputs' host data end to end). Points into the application.
struct OutputBindingRef {
  const Binding* binding = nullptr;
  std::uint64_t offset = 0;
};

// Rejects a boundary list that is not strictly increasing from at least 1
// up to exactly `slices`; `direction` ("input" or "output") is part of the text.
std::expected<void, PackageError> validate_host_batch_ends(const HostCall& call, std::string_view direction,
                                                           std::span<const std::uint32_t> ends,
                                                           std::size_t slices);

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles;
  std::vector<Binding> inputs;
  std::vector<Binding> outputs;
  std::vector<Binding> weights;
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<DeviceConfigWrite> device_config_writes;
  std::vector<TileProfilePlan> profile_tiles;
  std::vector<DebugSymbol> debug_symbols;
  std::vector<DebugRegion> debug_regions;

  // The first broken invariant, as `Invalid`.
  std::expected<void, PackageError> validate() const;

  // Validates, then writes one framed message to the open file (not closed here).
  std::expected<void, PackageError> write(int fd) const;
  // Validates, then writes the file whole or not at all.
  std::expected<void, PackageError> write_file(const std::filesystem::path& path) const;
  // Validates and encodes the package as one framed message.
  std::expected<std::vector<std::uint8_t>, PackageError> encode() const;
  // Reads one framed message from the file, which is closed on return; checks
  // the header before any record and validates the result.
  static std::expected<Application, PackageError> read(support::UniqueFd file);
  static std::expected<Application, PackageError> read_file(const std::filesystem::path& path);
  static std::expected<Application, PackageError> decode(std::span<const std::uint8_t> bytes);

  // Queries; they assume a validated package.
  std::expected<OutputBindingRef, PackageError> output_binding(std::string_view name) const;
  // The tile's memory from its lowest segment address to its highest segment
  // end, zero where no segment data lies.
  std::expected<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;
  // "{name}+0x{offset}" for a program counter inside a debug region.
  std::optional<std::string> symbolize_pc(std::uint32_t physical_tile, std::uint32_t pc) const;
  // Pairs every plan step with the samples around it, taken from the
  // "profile.cycles" output in `output` (all outputs' host data end to end).
  std::expected<profile::ProfileReport, PackageError> profile_report(std::span<const std::uint8_t> output,
                                                                     std::uint64_t clock_hz) const;

  bool operator==(const Application&) const = default;
};

}  // namespace ipu_package
