/*
 * Turns the weight, input and output bindings into a host exchange plan: programs and segments for
 * each tile, and the calls and pages the host uses. Slices are cut into chunks by `collect`,
 * grouped by `batch` so that a tile appears at most once in a batch, and then staged and checked.
 * The batches of all three groups are joined in the order weights, inputs, outputs, and each tile
 * is planned against that list. Later steps split the phases by position, so this order must stay
 * the same throughout.
 */
#include "zaz-ozazoda/host/plan.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "ipu-exchange/host_packets.h"
#include "support/debug.h"
#include "support/parallel.h"
#include "zaz-ozazoda/host/failures.h"
#include "zaz-ozazoda/host/tile_program.h"

namespace zaz_ozazoda::host {

namespace {

using ipu_package::Binding;
using package::PackageBuildError;

constexpr std::uint64_t kMaxSlot = 0xFFFFF;
constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 52;
// Twice this is 0xFFFFFFFE, so the phase count of the "initialize" call still fits in a u32.
constexpr std::uint64_t kMaxWeightBatches = 0x7FFFFFFF;

// Adds two offsets, or fails with the given text. The comparison is made against the maximum less
// `b`, which cannot wrap, before the sum is formed.
std::expected<std::uint64_t, PackageBuildError> add64(std::uint64_t a, std::uint64_t b, const char* failure) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) return std::unexpected(failures::invalid(failure));
  return a + b;
}

// The plan for a package without bindings: each tile gets a program with no phases and no
// segments, no host code is added after the base, and the exchange is left without calls.
HostPackagePlan empty_plan(std::uint16_t tile_count, std::uint32_t host_code_base) {
  HostPackagePlan plan;
  plan.programs.resize(tile_count);
  plan.tile_segments.resize(tile_count);
  plan.host_code_end = host_code_base;
  return plan;
}

// Stages host-to-tile chunks and checks that the encoder can move every chunk.
std::expected<void, PackageBuildError> stage(std::vector<Batch>& batches, TransferDirection direction) {
  for (Batch& batch : batches) {
    for (Transfer& t : batch) {
      std::expected<std::vector<ipu_exchange::HostTransferChunk>, ipu_exchange::ExchangeError> packets;
      if (direction == TransferDirection::ToTile) {
        // The real destination has to be saved before the next line replaces the address with the
        // staging one, or it would be lost.
        t.staged_destination = t.tile_address;
        t.tile_address = kStagingAddress;
        packets = ipu_exchange::plan_host_to_tile(kHostExchangeBase, t.tile, t.tile_address, t.host_offset, t.length);
      } else {
        packets = ipu_exchange::plan_tile_to_host(t.tile, t.tile_address, t.host_offset, t.length);
      }
      // Only success matters here; the packets themselves are dropped.
      if (!packets) return std::unexpected(failures::exchange(std::move(packets.error())));
    }
  }
  return {};
}

}  // namespace

// Cuts the slices of one group into transfers of at most `kChunkBytes`, each with its offset in
// the host file. The file is read as the bindings laid end to end, so `base` is where the current
// binding starts. Order is kept: bindings, then slices, then chunks by rising address.
std::expected<std::vector<PendingTransfer>, PackageBuildError> collect(std::span<const Binding> bindings,
                                                                       TransferDirection direction) {
  std::vector<PendingTransfer> out;
  std::uint64_t base = 0;
  for (const Binding& binding : bindings) {
    for (const ipu_package::RegionSlice& slice : binding.slices) {
      auto offset = add64(base, slice.offset, "host file offset overflow");
      if (!offset) return std::unexpected(offset.error());
      auto size = failures::to_u32(slice.size);
      if (!size) return std::unexpected(size.error());
      // Empty slices are dropped before the tile number is checked, and so never give their tile a
      // slot.
      if (*size == 0) continue;
      if (slice.physical_tile > std::numeric_limits<std::uint16_t>::max()) {
        return std::unexpected(failures::integer());
      }
      std::uint32_t remaining = *size;
      std::uint64_t address = slice.address;
      std::uint64_t host = *offset;
      while (remaining > 0) {
        // A slice of two and a half chunks becomes two full transfers and one of half a chunk.
        const std::uint32_t length = std::min(remaining, kChunkBytes);
        Transfer t;
        t.tile_address = static_cast<std::uint32_t>(address);
        t.length = length;
        t.tile = static_cast<std::uint16_t>(slice.physical_tile);
        t.direction = direction;
        out.push_back({t, host});
        remaining -= length;
        address += length;
        // Checked after each chunk, so the next one starts at an address that fits in 32 bits. A
        // slice ending exactly at 2^32 is refused too: 0xFFFFFFF0 plus 16 is already above the
        // limit.
        if (address > 0xFFFFFFFF) {
          return std::unexpected(failures::invalid("host tile address overflow"));
        }
        auto next = add64(host, length, "host file offset overflow");
        if (!next) return std::unexpected(next.error());
        host = *next;
      }
    }
    // The base moves by the binding's own length, not by the bytes its slices cover, so gaps
    // between slices still count in the file.
    auto len = binding.byte_len();
    if (!len) return std::unexpected(PackageBuildError(std::move(len.error())));
    auto next = add64(base, *len, "host binding offset overflow");
    if (!next) return std::unexpected(next.error());
    base = *next;
  }
  return out;
}

// Takes one waiting chunk from each tile per round, because a tile has a single slot in the data
// page and two chunks in one batch would share it. With three chunks on tile 3 and one on tile 5
// the batches are {3, 5}, {3}, {3} and the batch ends are 2, 3, 4. `slots` must hold each tile
// that occurs in `pending`.
std::expected<GroupBatches, PackageBuildError> batch(std::span<const PendingTransfer> pending,
                                                     const SlotTable& slots) {
  std::map<std::uint16_t, std::deque<const PendingTransfer*>> queues;
  // The queues point into `pending`, which must stay unchanged while they are in use. Within a
  // tile the chunks keep their order.
  for (const PendingTransfer& p : pending) queues[p.transfer.tile].push_back(&p);
  GroupBatches out;
  while (!queues.empty()) {
    Batch current;
    for (auto it = queues.begin(); it != queues.end();) {
      const PendingTransfer& p = *it->second.front();
      const auto slot = slots.find(it->first);
      KORVEL_INVARIANT(slot != slots.end(), "host tile {} has no slot", it->first);
      if (slot->second > kMaxSlot) return std::unexpected(failures::invalid("host page offset overflow"));
      const std::uint64_t page_offset = std::uint64_t{slot->second} * kSlotBytes;
      // Two offsets name the same bytes. The slice counts from the start of the data page, while
      // the transfer's offset also counts the command page in front of it, matching the order of
      // `attached_pages`.
      const std::uint64_t host_offset = page_offset + kCommandPageBytes;
      if (host_offset > 0xFFFFFFFF) return std::unexpected(failures::invalid("host exchange offset overflow"));
      out.slices.push_back({kDataPage, page_offset, p.file_offset, p.transfer.length});
      Transfer t = p.transfer;
      t.host_offset = static_cast<std::uint32_t>(host_offset);
      current.push_back(t);
      it->second.pop_front();
      // A drained tile leaves the map, and `erase` returns the next entry, so the iterator stays
      // valid. The outer loop ends once the map is empty.
      it = it->second.empty() ? queues.erase(it) : std::next(it);
    }
    out.batches.push_back(std::move(current));
    auto end = failures::to_u32(out.slices.size());
    if (!end) return std::unexpected(end.error());
    // A running total: the batch covers the slices from the previous end up to, but not including,
    // this one.
    out.batch_ends.push_back(*end);
  }
  return out;
}

// Builds the whole plan, or returns the first error met. `data_ranges` needs one entry per tile,
// since tile t is planned with entry t.
std::expected<HostPackagePlan, PackageBuildError> plan(std::span<const Binding> weights,
                                                       std::span<const Binding> inputs,
                                                       std::span<const Binding> outputs, std::uint16_t tile_count,
                                                       std::uint32_t host_code_base,
                                                       std::span<const std::vector<memory::AddressRange>> data_ranges) {
  if (data_ranges.size() != tile_count) {
    return std::unexpected(failures::invalid("host plan has no data ranges for every tile"));
  }
  if (weights.empty() && inputs.empty() && outputs.empty()) return empty_plan(tile_count, host_code_base);

  // The index into this table, 0 for weights, 1 for inputs and 2 for outputs, is also the index
  // into `pending` and `batched`.
  const struct {
    std::span<const Binding> bindings;
    TransferDirection direction;
  } groups[] = {{weights, TransferDirection::ToTile},
                {inputs, TransferDirection::ToTile},
                {outputs, TransferDirection::FromTile}};
  std::vector<PendingTransfer> pending[3];
  for (int g = 0; g < 3; ++g) {
    auto collected = collect(groups[g].bindings, groups[g].direction);
    if (!collected) return std::unexpected(collected.error());
    pending[g] = std::move(*collected);
  }

  SlotTable slots;
  // The groups share one table, so a tile used for both weights and outputs gets a single slot.
  // The zeros are placeholders until the numbering below.
  for (const auto& group : pending) {
    for (const PendingTransfer& p : group) slots.emplace(p.transfer.tile, 0);
  }
  // A chunk on a tile the plan makes no program for would never move: the
  // host would wait for it forever.
  if (!slots.empty() && slots.rbegin()->first >= tile_count) {
    return std::unexpected(failures::invalid(
        fmt::format("host binding slice on tile {} beyond the {} planned tiles", slots.rbegin()->first, tile_count)));
  }
  if (slots.size() >= kMaxSlots) return std::unexpected(failures::invalid("host page arena overflow"));
  std::uint32_t next_slot = 0;
  // Slots are numbered without gaps in tile order: tiles 2, 7 and 9 get 0, 1 and 2. The data page
  // thus grows with the tiles in use, not with `tile_count`.
  for (auto& [tile, slot] : slots) slot = next_slot++;

  GroupBatches batched[3];
  for (int g = 0; g < 3; ++g) {
    auto b = batch(pending[g], slots);
    if (!b) return std::unexpected(b.error());
    batched[g] = std::move(*b);
  }
  // Staging has to follow batching, because the packet check reads the host offset that `batch`
  // fills in.
  for (int g = 0; g < 3; ++g) {
    if (auto staged = stage(batched[g].batches, groups[g].direction); !staged) return std::unexpected(staged.error());
  }

  std::vector<Batch> all;
  // The batches are copied, so a position in `all` is also the position of the batch's phase in
  // each tile's list.
  for (const auto& group : batched) all.insert(all.end(), group.batches.begin(), group.batches.end());
  const std::size_t weight_batches = batched[0].batches.size();
  const std::size_t input_batches = batched[1].batches.size();
  const std::size_t output_batches = batched[2].batches.size();

  HostPackagePlan out;
  out.host_code_end = host_code_base;
  out.programs.reserve(tile_count);
  out.tile_segments.reserve(tile_count);
  // The tiles are planned side by side from one index of the batches; the
  // first failing tile in tile order names the error.
  const BatchIndex index(all);
  // The tasks only read the index and the ranges, and each returns its own result; merging waits
  // for the loop below.
  auto planned = support::parallel::map(tile_count, [&](std::size_t t) {
    return plan_tile(static_cast<std::uint16_t>(t), index, host_code_base, data_ranges[t]);
  });
  for (std::uint16_t t = 0; t < tile_count; ++t) {
    auto& tile = planned[t];
    if (!tile) return std::unexpected(tile.error());
    // Cuts the tile's phases at the group borders. With two weight batches, one input batch and
    // one output batch, phases 0 and 1 are for weights, 2 for inputs and 3 for outputs.
    const auto first = tile->phases.begin();
    HostProgram program;
    program.weight_phases.assign(first, first + weight_batches);
    program.input_phases.assign(first + weight_batches, first + weight_batches + input_batches);
    program.output_phases.assign(first + weight_batches + input_batches, tile->phases.end());
    out.programs.push_back(std::move(program));
    out.tile_segments.push_back(std::move(tile->segments));
    // The plan keeps the largest value of any tile, for the data size as for the code end.
    out.host_data_bytes = std::max(out.host_data_bytes, tile->host_data_bytes);
    out.host_code_end = std::max(out.host_code_end, tile->code_end);
  }

  ipu_package::HostExchange& exchange = out.exchange;
  // A package without weights gets no "initialize" call, whereas "run" is added even when it has
  // no batches.
  if (weight_batches > 0) {
    if (weight_batches > kMaxWeightBatches) return std::unexpected(failures::integer());
    ipu_package::HostCall initialize;
    initialize.name = "initialize";
    initialize.inputs = std::move(batched[0].slices);
    initialize.input_batch_ends = std::move(batched[0].batch_ends);
    // Two phases per batch, so three batches give 6. The limit checked above keeps this cast from
    // losing bits.
    initialize.phases = static_cast<std::uint32_t>(2 * weight_batches);
    exchange.calls.push_back(std::move(initialize));
  }
  ipu_package::HostCall run;
  run.name = "run";
  run.inputs = std::move(batched[1].slices);
  run.outputs = std::move(batched[2].slices);
  run.input_batch_ends = std::move(batched[1].batch_ends);
  run.output_batch_ends = std::move(batched[2].batch_ends);
  // The session's finish step performs the last acknowledgement of "run".
  const std::uint64_t run_batches = std::uint64_t{input_batches} + output_batches;
  // One phase fewer than two per batch: one input and two output batches give 2 * 3 - 1 = 5. Zero
  // batches are handled apart, because 0 - 1 would wrap to the largest 64-bit value.
  auto phases = failures::to_u32(run_batches == 0 ? 0 : 2 * run_batches - 1);
  if (!phases) return std::unexpected(phases.error());
  run.phases = *phases;
  exchange.calls.push_back(std::move(run));

  // If all slices were empty there are no slots, and the data page still gets the size of one.
  exchange.pages = {{kCommandPage, kCommandPageBytes},
                    {kDataPage, std::uint64_t{kSlotBytes} * std::max<std::uint64_t>(slots.size(), 1)}};
  exchange.attached_pages = {kCommandPage, kDataPage};
  exchange.command_offset = 0;
  exchange.startup_mark = kStartupMark;
  exchange.command_page = kCommandPage;
  out.staging_address = kStagingAddress;
  return out;
}

void debug_write(std::string& out, TransferDirection direction) {
  out += direction == TransferDirection::ToTile ? "ToTile" : "FromTile";
}

// Writes the transfer on one line, an absent staged destination as None. The text stops at
// `direction: ` so that the overload for the direction can append its name before the closing
// brace.
void debug_write(std::string& out, const Transfer& t) {
  out += fmt::format("Transfer {{ staged_destination: {}, tile_address: {}, host_offset: {}, length: {}, tile: {}, "
                     "direction: ",
                     t.staged_destination ? fmt::format("Some({})", *t.staged_destination) : "None",
                     t.tile_address, t.host_offset, t.length, t.tile);
  debug_write(out, t.direction);
  out += " }";
}

void debug_write(std::string& out, const HostPhase& phase) {
  out += fmt::format("HostPhase {{ descriptor: {}, program: {}, active: {} }}",
                     phase.descriptor ? fmt::format("Some({})", *phase.descriptor) : "None", phase.program,
                     phase.active);
}

void debug_write(std::string& out, const HostProgram& program) {
  // Writes one named phase list, with a comma before each entry but the first, so an empty list
  // comes out as `[]`.
  const auto list = [&](const char* name, const std::vector<HostPhase>& phases) {
    out += name;
    out += ": [";
    for (std::size_t i = 0; i < phases.size(); ++i) {
      if (i) out += ", ";
      debug_write(out, phases[i]);
    }
    out += "]";
  };
  out += "HostProgram { ";
  list("weight_phases", program.weight_phases);
  out += ", ";
  list("input_phases", program.input_phases);
  out += ", ";
  list("output_phases", program.output_phases);
  out += " }";
}

}  // namespace zaz_ozazoda::host
