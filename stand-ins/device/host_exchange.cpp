#include "stand-ins/device/host_exchange.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ipu-driver/tile_state.h"
#include "ipu-exchange/decoder.h"

namespace stand_ins::device {

namespace {

using ipu_exchange::PlanOperation;

constexpr std::uint32_t kEndWord = 0x43A00000;
constexpr std::uint8_t kRequestSync = 0x0F;
// A host program is a few dozen words; one that runs on this long has lost its end word.
constexpr std::size_t kMaxProgramWords = 4096;

bool in_memory(std::uint64_t address, std::uint64_t bytes) {
  return address >= ipu_driver::kTileMemoryStart && address + bytes <= ipu_driver::kTileMemoryEnd;
}

// The bytes of the host address space at [address, address + length), inside one buffer.
std::span<std::uint8_t> host_range(std::span<const HostRegion> host, std::uint64_t address, std::uint64_t length) {
  for (const HostRegion& region : host) {
    if (address >= region.address && address - region.address <= region.bytes.size() &&
        length <= region.bytes.size() - (address - region.address)) {
      return region.bytes.subspan(static_cast<std::size_t>(address - region.address), static_cast<std::size_t>(length));
    }
  }
  return {};
}

bool copy_words(SimulatedTile& tile, std::uint32_t destination, std::uint32_t source, std::uint64_t words) {
  if (!in_memory(destination, 4 * words) || !in_memory(source, 4 * words)) return false;
  std::vector<std::uint8_t> bytes(4 * words);
  tile.memory.read(source, bytes);
  tile.memory.write(destination, bytes);
  return true;
}

// The words the program sends to the host, in order; the masks a request
// sync's first send carries name the tiles the host serves and are not
// packets, so they are left out.
bool send_stream(SimulatedTile& tile, std::uint32_t program, std::vector<std::uint32_t>& stream) {
  std::vector<std::uint32_t> words;
  for (std::uint64_t at = program;; at += 4) {
    if (!in_memory(at, 4) || words.size() == kMaxProgramWords) return false;
    words.push_back(tile.memory.read32(static_cast<std::uint32_t>(at)));
    if (words.back() == kEndWord) break;
  }
  std::array<std::uint32_t, 16>& regs = tile.contexts[0].m;
  bool request_next = false;
  std::uint64_t pointer = 0;
  for (std::size_t i = 0; i < words.size();) {
    const std::uint32_t w = words[i];
    auto decoded = ipu_exchange::decode_operation(words, i);
    if (!decoded) return false;
    const PlanOperation& op = decoded->operation;
    if (const auto* set = op.get<PlanOperation::SetImmediate>()) {
      regs[set->base_register & 0xF] = set->value;
    } else if (const auto* sync = op.get<PlanOperation::Sync>()) {
      if (sync->value == kRequestSync) request_next = true;
    } else if (const auto* send = op.get<PlanOperation::Send>()) {
      const std::uint32_t shift = send->send_control && (*send->send_control & 4) != 0 ? 3 : 2;
      if (send->encoding == ipu_exchange::SendEncoding::Explicit) {
        pointer = std::uint64_t{send->raw_operand} << shift;
      } else if (send->encoding == ipu_exchange::SendEncoding::Offset) {
        pointer += std::uint64_t{send->raw_operand} << shift;
      } else {
        return false;  // receive controls have no place in a host program
      }
      const std::uint64_t bytes = std::uint64_t{send->words} << shift;
      if (!in_memory(pointer, bytes)) return false;
      for (std::uint64_t at = pointer; at < pointer + bytes; at += 4) {
        const std::uint32_t value = tile.memory.read32(static_cast<std::uint32_t>(at));
        if (!request_next) stream.push_back(value);
      }
      pointer += bytes;
      request_next = false;
    } else if (op.is<PlanOperation::Unknown>()) {
      if ((w & 0xFF0FFFF8u) == 0x430080A0u) {
        tile.supervisor.exchange[w & 7] = regs[(w >> 20) & 0xF];
      } else if ((w & 0xFFFFFFF0u) != 0x40C00000u) {  // anything but a boundary word
        return false;
      }
    } else if (!op.is<PlanOperation::Delay>() && !op.is<PlanOperation::Return>()) {
      return false;
    }
    tile.supervisor.cycles += decoded->cycles;
    i += decoded->length;
  }
  return true;
}

// The host serves the packets in the order the tile sent them; it answers
// the tile that asked, so a header naming another tile is a fault. The
// transfers up to a fault are planned; false at the fault.
bool plan_packets(std::uint32_t tile_number, std::span<const std::uint32_t> stream, std::span<const HostRegion> host,
                  std::vector<HostTransfer>& transfers) {
  for (std::size_t k = 0; k < stream.size();) {
    if (k + 1 >= stream.size()) return false;
    const auto packet = decode_host_packet(stream[k], stream[k + 1]);
    k += 2;
    if (!packet) return false;
    const std::uint32_t own = packet->direction == HostPacket::Direction::ToTile ? tile_number & 0x7FF : tile_number;
    if (packet->tile != own) return false;
    if (packet->direction == HostPacket::Direction::ToTile) {
      if (packet->length == 0) continue;  // the notification that ends a tile-to-host transfer
      const std::uint64_t destination = std::uint64_t{kHostWindow} + packet->window_offset;
      const auto source = host_range(host, packet->host_address, packet->length);
      if (source.empty() || !in_memory(destination, packet->length)) return false;
      transfers.push_back({source, true, static_cast<std::uint32_t>(destination), 0});
    } else {
      const std::size_t words = packet->length / 4;
      if (stream.size() - k < words) return false;
      const auto target = host_range(host, packet->host_address, packet->length);
      if (target.empty()) return false;
      transfers.push_back({target, false, 0, k});
      k += words;
    }
  }
  return true;
}

void carry(SimulatedTile& tile, std::span<const std::uint32_t> stream, const HostTransfer& transfer) {
  if (transfer.to_tile) {
    tile.memory.write(transfer.tile_address, transfer.host);
    return;
  }
  for (std::size_t i = 0; i < transfer.host.size() / 4; ++i) {
    const std::uint32_t value = stream[transfer.stream_word + i];
    for (int b = 0; b < 4; ++b) transfer.host[4 * i + b] = static_cast<std::uint8_t>(value >> (8 * b));
  }
}

struct HostBytes {
  std::uintptr_t first = 0, end = 0;
  std::size_t tile = 0;
};

}  // namespace

std::optional<HostPacket> decode_host_packet(std::uint32_t h0, std::uint32_t h1) {
  if ((h0 & 0x80000000u) == 0) return std::nullopt;
  const bool large = (h0 & 0x20000000u) != 0;
  const std::uint64_t host_field = (h1 >> 4) & 0x7FFFFFFu;
  const std::uint32_t code = h1 & 0xFu;
  HostPacket p;
  if ((h0 & 0x40000000u) != 0) {
    // Host to tile: bit 9 marks the request; bits 26 and 27 stay set only in
    // a transfer's last packet.
    if ((h0 & 0x10007E00u) != 0x200u) return std::nullopt;
    p.direction = HostPacket::Direction::ToTile;
    p.tile = (h0 >> 15) & 0x7FFu;
    p.window_offset = (h0 & 0x1FFu) << 5;
    p.last = (h0 & 0x08000000u) != 0;
    p.length = large ? (code == 0 ? 1024 : code << 6) : code << 2;
    if (!large && p.length == 0 && host_field != 0) return std::nullopt;
  } else {
    if ((h0 & 0x18007FFFu) != 0) return std::nullopt;
    p.direction = HostPacket::Direction::FromTile;
    p.tile = (h0 >> 15) & 0xFFFu;
    p.length = large ? code << 6 : code << 2;
    if (p.length == 0 || (large && code > 4)) return std::nullopt;
  }
  const std::uint64_t host_address = host_field << (large ? 6 : 2);
  if (host_address > 0xFFFFFFFFu) return std::nullopt;
  p.host_address = static_cast<std::uint32_t>(host_address);
  if ((h1 >> 31) != (p.tile & 1u)) return std::nullopt;
  return p;
}

HostPhasePlan plan_host_phase(SimulatedTile& tile, std::uint32_t tile_number, std::span<const HostRegion> host) {
  const HostPhaseRun& run = tile.supervisor.host;
  HostPhasePlan plan;
  if (run.active) {
    // The descriptor: staged destination, then the copy count (bits 0..22),
    // "no requests" (bit 23) and the data word count (bits 24..31), then the
    // data words' address.
    const std::uint32_t descriptor = run.run_table + 12 * run.done;
    plan.destination = tile.memory.read32(descriptor);
    const std::uint32_t counts = tile.memory.read32(descriptor + 4);
    const std::uint32_t data = tile.memory.read32(descriptor + 8);
    plan.copied = counts & 0x7FFFFFu;
    const std::uint32_t area = (counts & 0x800000u) != 0 ? kHostHeaders : kHostWindow;
    if (!copy_words(tile, area, data, counts >> 24)) return plan;
  }
  if (!send_stream(tile, run.program, plan.stream)) return plan;
  plan.complete = plan_packets(tile_number, plan.stream, host, plan.transfers);
  return plan;
}

bool finish_host_phase(SimulatedTile& tile, const HostPhasePlan& plan) {
  for (const HostTransfer& transfer : plan.transfers) carry(tile, plan.stream, transfer);
  if (!plan.complete) return false;
  tile.supervisor.cycles += plan.stream.size();
  if (plan.copied == 0) return true;
  return tile.supervisor.host_staging && copy_words(tile, plan.destination, *tile.supervisor.host_staging, plan.copied);
}

bool host_transfers_apart(std::span<const HostPhasePlan> plans) {
  // Reads of the same bytes by many tiles (a shared input) are common and
  // harmless; a written range must meet no other tile's range. Writes that
  // meet one another at all are taken as a clash, which only costs the
  // phase its threads.
  std::vector<HostBytes> writes, reads;
  for (std::size_t t = 0; t < plans.size(); ++t) {
    for (const HostTransfer& transfer : plans[t].transfers) {
      const auto first = reinterpret_cast<std::uintptr_t>(transfer.host.data());
      (transfer.to_tile ? reads : writes).push_back({first, first + transfer.host.size(), t});
    }
  }
  if (writes.empty()) return true;
  const auto by_first = [](const HostBytes& a, const HostBytes& b) { return a.first < b.first; };
  std::sort(writes.begin(), writes.end(), by_first);
  for (std::size_t i = 1; i < writes.size(); ++i) {
    if (writes[i].first < writes[i - 1].end) return false;
  }
  // The writes now lie apart in address order, so their ends are sorted too.
  for (const HostBytes& read : reads) {
    auto w = std::upper_bound(writes.begin(), writes.end(), read.first,
                              [](std::uintptr_t address, const HostBytes& write) { return address < write.end; });
    for (; w != writes.end() && w->first < read.end; ++w) {
      if (w->tile != read.tile) return false;
    }
  }
  return true;
}

}  // namespace stand_ins::device
