#pragma once
// The host exchange plan: how the bytes of a package's weights, inputs and
// outputs travel between the host and the tiles. Bindings are cut into
// chunks of at most 4096 bytes, every tile with a chunk gets one 4096-byte
// slot in the host data page, and the chunks are grouped into batches that
// move at most one chunk per tile. Each tile then gets one host phase per
// batch (see tile_program.h).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu-package/application.h"
#include "zaz-ozazoda/host/host_program.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/package/build_error.h"

namespace zaz_ozazoda::host {

inline constexpr std::uint32_t kChunkBytes = 4096;
inline constexpr std::uint32_t kSlotBytes = 4096;
inline constexpr std::uint32_t kCommandPageBytes = 4096;
// Every tile's host exchange area, as the encoder sees it, and the fixed
// places in it.
inline constexpr std::uint32_t kHostExchangeBase = memory::kHostExchangeAperture.start;
// Where a tile's exchange program keeps the packet headers it sends.
inline constexpr std::uint32_t kHostHeaderAddress = kHostExchangeBase + 0x8;
// Where a tile-to-host program's closing notification packet lands.
inline constexpr std::uint32_t kHostNotifyAddress = kHostExchangeBase + 0x160;
// Where every host-to-tile chunk is received before the tile copies it home.
inline constexpr std::uint32_t kStagingAddress = kHostExchangeBase + 0x180;
inline constexpr std::uint32_t kStartupMark = 23;
inline constexpr std::uint32_t kCommandPage = 0;
inline constexpr std::uint32_t kDataPage = 1;

enum class TransferDirection : std::uint8_t { ToTile, FromTile };

// One chunk of host exchange.
struct Transfer {
  // Host to tile, once staged: where the chunk finally belongs.
  std::optional<std::uint32_t> staged_destination;
  std::uint32_t tile_address = 0;  // written (to tile) or read (from tile)
  std::uint32_t host_offset = 0;   // 4096 + 4096 x slot: the command page comes first
  std::uint32_t length = 0;        // 1 to 4096 bytes
  std::uint16_t tile = 0;          // physical
  TransferDirection direction = TransferDirection::ToTile;
  bool operator==(const Transfer&) const = default;
};

// A chunk before batching, with its offset in its group's host data.
struct PendingTransfer {
  Transfer transfer;
  std::uint64_t file_offset = 0;
  bool operator==(const PendingTransfer&) const = default;
};

// At most one transfer per tile, in ascending tile order.
using Batch = std::vector<Transfer>;

// Slot of every tile with a chunk, numbered in ascending tile order.
using SlotTable = std::map<std::uint16_t, std::uint32_t>;

struct GroupBatches {
  std::vector<Batch> batches;
  std::vector<ipu_package::HostSlice> slices;  // in batch order
  std::vector<std::uint32_t> batch_ends;       // cumulative slice counts
};

struct HostPackagePlan {
  std::vector<HostProgram> programs;                          // per tile index
  std::vector<std::vector<ipu_package::Segment>> tile_segments;  // per tile index
  ipu_package::HostExchange exchange;
  std::uint32_t host_data_bytes = 0;  // the largest of any tile
  std::uint32_t host_code_end = 0;    // never below the host code base
  std::uint32_t staging_address = 0;  // 0 when nothing is planned
};

// Plans the three groups: weights ("initialize"), inputs and outputs ("run").
// Tile indices are physical tile numbers; `data_ranges` holds each tile's
// free memory for host data and descriptors.
std::expected<HostPackagePlan, package::PackageBuildError> plan(
    std::span<const ipu_package::Binding> weights, std::span<const ipu_package::Binding> inputs,
    std::span<const ipu_package::Binding> outputs, std::uint16_t tile_count, std::uint32_t host_code_base,
    std::span<const std::vector<memory::AddressRange>> data_ranges);

// The group's chunks, bindings laid end to end from offset 0.
std::expected<std::vector<PendingTransfer>, package::PackageBuildError> collect(
    std::span<const ipu_package::Binding> bindings, TransferDirection direction);

// Batch k holds the k-th chunk of every tile that has more than k. Every
// tile of `pending` must have a slot.
std::expected<GroupBatches, package::PackageBuildError> batch(std::span<const PendingTransfer> pending,
                                                              const SlotTable& slots);

void debug_write(std::string& out, TransferDirection direction);
void debug_write(std::string& out, const Transfer& transfer);

}  // namespace zaz_ozazoda::host
