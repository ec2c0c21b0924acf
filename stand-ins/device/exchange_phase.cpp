#include "stand-ins/device/exchange_phase.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "ipu-driver/tile_state.h"
#include "ipu-exchange/decoder.h"
#include "ipu-target/ipu21/fabric.h"
#include "stand-ins/device/supervisor.h"
#include "support/parallel.h"

namespace stand_ins::device {

namespace {

using ipu_exchange::IncomingControl;
using ipu_exchange::IncomingControlStream;
using ipu_exchange::PlanOperation;
using ipu_exchange::SendEncoding;

// Receive error code of a write outside tile memory (bits 27 to 29 of the state word).
constexpr std::uint32_t kReceiveAddressError = 3;
// A row that runs past this many words has no end word.
constexpr std::size_t kMaxRowWords = 1u << 20;

struct Item {
  std::uint32_t cycle = 0;    // issue cycle
  std::uint32_t address = 0;  // source byte address
  std::uint8_t bytes = 4;
};

struct MuxChange {
  std::uint32_t cycle = 0;
  std::optional<std::uint16_t> source;  // the sender selected from this cycle, none after a teardown
  bool paired = false;                  // made for both tiles of a receiving pair
};

struct Pointer {
  std::uint32_t cycle = 0;
  std::uint32_t address = 0;
  bool paired = false;  // set inside a paired receive format: the stream it starts has 64-bit items
};

// A supervisor word inside a row that reads or writes registers, the
// address controls or tile memory rather than exchanging.
struct RegisterWord {
  std::uint32_t cycle = 0;
  std::uint32_t word = 0;
};

// A control taking a new value at a cycle.
struct ControlMove {
  std::uint32_t cycle = 0;
  std::uint32_t value = 0;
};

struct TileRun {
  std::vector<Item> items;
  std::vector<MuxChange> mux;
  std::vector<Pointer> pointers;
  // A paired receive format is open; a row may take ordinary streams before,
  // between and after its paired ones.
  bool paired_open = false;
  bool paired_format = false;  // the row receives some paired stream
  std::uint32_t horizon = 0;
  std::array<std::uint32_t, 16> registers{};  // as the row found them
  std::vector<RegisterWord> register_words;    // set-immediates and the words below, in row order
  std::vector<ControlMove> incoming;           // control 0xA2 after each landed item, in cycle order
};

// Words of the address controls and tile memory a row may hold: a register
// written to control 0xA2 or 0xA8, a control copied into a register, and a
// register stored at another register plus a word offset.
constexpr std::uint32_t kControlFieldMask = 0xFF0FFFFF;
constexpr std::uint32_t kWriteIncomingAddress = 0x430080A2;
constexpr std::uint32_t kWriteOutgoingAddress = 0x430080A8;
constexpr std::uint32_t kReadIncomingAddress = 0x410000A2;
constexpr std::uint32_t kReadOutgoingAddress = 0x410000A8;
constexpr std::uint32_t kStoreMask = 0xFF00F000;
constexpr std::uint32_t kStore = 0x4F00F000;

bool is_register_word(std::uint32_t w) {
  const std::uint32_t control = w & kControlFieldMask;
  return control == kWriteIncomingAddress || control == kWriteOutgoingAddress || control == kReadIncomingAddress ||
         control == kReadOutgoingAddress || (w & kStoreMask) == kStore;
}

std::optional<std::vector<std::uint32_t>> read_row(const SimulatedTile& tile, std::uint32_t address) {
  std::vector<std::uint32_t> words;
  for (std::uint64_t at = address; words.size() < kMaxRowWords; at += 4) {
    if (at % 4 != 0 || at < ipu_driver::kTileMemoryStart || at + 4 > ipu_driver::kTileMemoryEnd) return std::nullopt;
    const std::uint32_t w = tile.memory.read32(static_cast<std::uint32_t>(at));
    words.push_back(w);
    if (w >= 0xF0000000u) {  // a two-word send: its second word is never an end word
      at += 4;
      if (at + 4 > ipu_driver::kTileMemoryEnd) return std::nullopt;
      words.push_back(tile.memory.read32(static_cast<std::uint32_t>(at)));
    } else if (w == ipu_exchange::kReturnWord) {
      return words;
    }
  }
  return std::nullopt;
}

void apply_control(TileRun& run, const PhaseTile& pt, std::uint32_t in_base, IncomingControl control,
                   std::uint32_t cycle) {
  if (control.stream == IncomingControlStream::Xpic) {
    const std::uint32_t value = control.value & 0x1FFF;
    const bool paired = (control.value & 0x2000) != 0;
    if (value == 0x640) {
      run.mux.push_back({cycle, std::nullopt, paired});
    } else {
      // A paired source names the sender as the receiver's pair sees it.
      run.mux.push_back({cycle, static_cast<std::uint16_t>(paired ? value ^ (pt.number & 2u) : value), paired});
    }
    return;
  }
  if ((control.value & 0x40000) != 0) {
    run.paired_open = (control.value & 0x3FFFF) != 0;
    run.paired_format = run.paired_format || run.paired_open;
    return;
  }
  // A pointer names a word address; 0 is the phase's configured receive address.
  const std::uint32_t field = control.value & 0x3FFFF;
  run.pointers.push_back({cycle, field == 0 ? in_base : field * 4, run.paired_open});
}

// Walks the decoded row: sends, controls and base writes in row order.
bool walk_row(const PhaseTile& pt, TileRun& run) {
  SimulatedTile& tile = *pt.tile;
  auto words = read_row(tile, pt.row);
  if (!words) return false;
  auto decoded = ipu_exchange::diagnose_plan_program(*words, pt.row);
  if (!decoded) return false;
  std::array<std::uint32_t, 16>& regs = tile.contexts[0].m;
  std::uint32_t in_base = tile.supervisor.exchange[4];
  std::uint32_t out_base = tile.supervisor.exchange[7];
  std::uint64_t pointer = 0;
  std::uint32_t shift = 2;
  run.pointers.push_back({0, in_base});
  run.registers = regs;
  for (const auto& instruction : decoded->instructions) {
    const PlanOperation& op = instruction.operation;
    if (const auto* unknown = op.get<PlanOperation::Unknown>()) {
      if (!is_register_word(unknown->word)) return false;
      run.register_words.push_back({instruction.start, unknown->word});
    } else if (const auto* set = op.get<PlanOperation::SetImmediate>()) {
      regs[set->base_register & 0xF] = set->value;
      run.register_words.push_back({instruction.start, (*words)[instruction.word_index]});
    } else if (const auto* base = op.get<PlanOperation::WriteBase>()) {
      (base->incoming ? in_base : out_base) = regs[base->base_register & 0xF];
      (base->incoming ? tile.supervisor.exchange[4] : tile.supervisor.exchange[7]) = regs[base->base_register & 0xF];
    } else if (const auto* control = op.get<PlanOperation::IncomingControl>()) {
      apply_control(run, pt, in_base, control->control, instruction.end);
    } else if (const auto* send = op.get<PlanOperation::Send>()) {
      for (const IncomingControl& c : send->controls) apply_control(run, pt, in_base, c, instruction.start + 1);
      if (send->send_control && *send->send_control == 0) continue;  // controls only
      if (send->send_control) shift = (*send->send_control & 4) != 0 ? 3 : 2;
      switch (send->encoding) {
        case SendEncoding::Explicit:
        case SendEncoding::PicPair:
          pointer = std::uint64_t{out_base} + (std::uint64_t{send->raw_operand} << shift);
          break;
        case SendEncoding::Offset:
          pointer += std::uint64_t{send->raw_operand} << shift;
          break;
        case SendEncoding::Pic:
          break;
      }
      for (std::uint32_t i = 0; i < send->words; ++i) {
        run.items.push_back({instruction.start + i, static_cast<std::uint32_t>(pointer), static_cast<std::uint8_t>(1u << shift)});
        pointer += 1u << shift;
      }
    }
  }
  run.horizon = decoded->horizon;
  return true;
}

bool in_memory(std::uint64_t address, std::uint64_t bytes) {
  return address >= ipu_driver::kTileMemoryStart && address + bytes <= ipu_driver::kTileMemoryEnd;
}

// The value of a control at `cycle`: the later of the last explicit write
// and the last move of the exchange itself, both at or before the cycle.
std::uint32_t control_at(std::uint32_t cycle, std::uint32_t initial, std::span<const ControlMove> written,
                         std::span<const ControlMove> moved) {
  std::optional<ControlMove> latest;
  for (const auto* list : {&written, &moved}) {
    auto after = std::upper_bound(list->begin(), list->end(), cycle,
                                  [](std::uint32_t c, const ControlMove& m) { return c < m.cycle; });
    if (after == list->begin()) continue;
    const ControlMove& last = *std::prev(after);
    if (!latest || last.cycle > latest->cycle) latest = last;
  }
  return latest ? latest->value : initial;
}

// Replays the row's register words once the phase's exchanges are known,
// so that a control read after a transfer sees where the transfer left it.
void run_register_words(const PhaseTile& pt, const TileRun& run) {
  SimulatedTile& tile = *pt.tile;
  SupervisorState& s = tile.supervisor;
  std::array<std::uint32_t, 16> regs = run.registers;
  std::vector<ControlMove> outgoing;
  for (const Item& item : run.items) outgoing.push_back({item.cycle, item.address + item.bytes});
  std::vector<ControlMove> written_in, written_out;
  for (const RegisterWord& r : run.register_words) {
    const std::uint32_t w = r.word;
    const std::uint32_t d = (w >> 20) & 0xF;
    const std::uint32_t control = w & kControlFieldMask;
    if ((w & 0xFF000000u) == 0x19000000u) {
      regs[d] = w & 0xFFFFF;
    } else if (control == kWriteIncomingAddress) {
      written_in.push_back({r.cycle, regs[d]});
    } else if (control == kWriteOutgoingAddress) {
      written_out.push_back({r.cycle, regs[d]});
    } else if (control == kReadIncomingAddress) {
      regs[d] = control_at(r.cycle, s.incoming_address, written_in, run.incoming);
    } else if (control == kReadOutgoingAddress) {
      regs[d] = control_at(r.cycle, s.outgoing_address, written_out, outgoing);
    } else {
      const std::uint64_t address = std::uint64_t{regs[d]} + 4 * std::uint64_t{w & 0xFFF};
      if (address % 4 != 0 || !in_memory(address, 4)) {
        tile.receive_error = kReceiveAddressError;
        continue;
      }
      tile.memory.write32(static_cast<std::uint32_t>(address), regs[(w >> 16) & 0xF]);
    }
  }
  tile.contexts[0].m = regs;
  constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();
  s.incoming_address = control_at(kEnd, s.incoming_address, written_in, run.incoming);
  s.outgoing_address = control_at(kEnd, s.outgoing_address, written_out, outgoing);
}

// Items a receiver takes one after another from one sender, consecutive in
// the sender's sends and in both memories: each is read from the sender's
// memory when it is sent and written into the receiver's memory `latency`
// cycles later.
struct Delivery {
  std::uint32_t sender = 0;  // index into the phase's tiles
  std::uint32_t item = 0;    // the first item, by index into the sender's items
  std::uint32_t count = 1;
  std::uint32_t from = 0;    // sender's address of the first item
  std::uint32_t to = 0;      // receiver's address of the first item
  std::uint32_t latency = 0; // write cycle less issue cycle
  std::uint8_t bytes = 4;    // of every item
  std::uint32_t length() const { return count * bytes; }
};

// What one receiver takes in the phase, in the order its writes happen (a
// send whose write would leave tile memory is read, which changes nothing,
// and lands nowhere).
struct Received {
  std::vector<Delivery> deliveries;
};

// Works out every item the receiver's mux takes, with the cycle it passed
// the mux, and where each lands.
Received receive(std::span<const PhaseTile> tiles, std::span<TileRun> runs,
                 const std::unordered_map<std::uint16_t, std::size_t>& by_number, std::size_t r) {
  Received out;
  const std::uint16_t receiver = tiles[r].number;
  // Ordinary streams follow the tile's own selections; a paired stream
  // follows the selections either tile of the receiving pair makes (the
  // late tile of the pair makes none of its own).
  std::vector<MuxChange> ordinary;
  std::vector<MuxChange> paired;
  for (const MuxChange& m : runs[r].mux) (m.paired ? paired : ordinary).push_back(m);
  if (runs[r].paired_format) {
    if (auto partner = by_number.find(static_cast<std::uint16_t>(receiver ^ 2u)); partner != by_number.end()) {
      for (const MuxChange& m : runs[partner->second].mux) {
        if (m.paired) paired.push_back(m);
      }
      std::stable_sort(paired.begin(), paired.end(),
                       [](const MuxChange& a, const MuxChange& b) { return a.cycle < b.cycle; });
    }
  }
  struct Taken {
    std::uint32_t arrival;
    std::uint32_t sender;
    const Item* item;
    bool paired;
  };
  std::vector<Taken> taken;
  const auto take = [&](const std::vector<MuxChange>& mux, bool pairs) {
    for (std::size_t k = 0; k < mux.size(); ++k) {
      if (!mux[k].source) continue;
      auto sender = by_number.find(*mux[k].source);
      if (sender == by_number.end()) continue;
      // A control issued at cycle e governs the items that pass the mux from
      // e - 1, or from e on a paired stream.
      const std::int64_t lead = pairs ? 0 : 1;
      const std::int64_t from = std::int64_t{mux[k].cycle} - lead;
      const std::int64_t to = k + 1 < mux.size() ? std::int64_t{mux[k + 1].cycle} - lead : INT64_MAX;
      // A paired stream reaches the pair's mux once it has reached both tiles.
      const std::int64_t flight = pairs ? ipu_target::ipu21::fabric::paired_time_to_mux(*mux[k].source, receiver)
                                        : ipu_target::ipu21::fabric::time_to_mux(*mux[k].source, receiver);
      const auto& items = runs[sender->second].items;  // in issue order
      auto first = std::lower_bound(items.begin(), items.end(), std::max<std::int64_t>(from, 0) - flight,
                                    [](const Item& item, std::int64_t c) { return std::int64_t{item.cycle} < c; });
      for (auto item = first; item != items.end() && std::int64_t{item->cycle} + flight < to; ++item) {
        const auto arrival = static_cast<std::uint32_t>(std::int64_t{item->cycle} + flight);
        taken.push_back({arrival, static_cast<std::uint32_t>(sender->second), &*item, pairs});
      }
    }
  };
  take(ordinary, false);
  take(paired, true);
  const auto by_arrival = [](const Taken& a, const Taken& b) { return a.arrival < b.arrival; };
  if (!std::ranges::is_sorted(taken, by_arrival)) std::ranges::stable_sort(taken, by_arrival);
  // Writes leave the pipeline in arrival order at the receive pointer; the
  // pointer's stream takes only items of its own format.
  const auto& pointers = runs[r].pointers;
  std::size_t next_pointer = 0;
  std::uint64_t address = 0;
  std::optional<bool> pointer_paired;
  const std::uint32_t latency = receive_latency(receiver);
  for (const Taken& t : taken) {
    const std::uint32_t write_cycle = t.arrival + latency;
    while (next_pointer < pointers.size() && pointers[next_pointer].cycle <= write_cycle) {
      address = pointers[next_pointer].address;
      pointer_paired = pointers[next_pointer++].paired;
    }
    if (pointer_paired && *pointer_paired != t.paired) continue;
    // A paired item fills 8 bytes of the stream; its send carries its own width.
    const std::uint8_t bytes = t.paired ? 8 : t.item->bytes;
    if (in_memory(address, bytes)) {
      const auto& items = runs[t.sender].items;
      const auto index = static_cast<std::uint32_t>(t.item - items.data());
      const std::uint32_t to = static_cast<std::uint32_t>(address), delay = write_cycle - t.item->cycle;
      Delivery* last = out.deliveries.empty() ? nullptr : &out.deliveries.back();
      if (last != nullptr && last->sender == t.sender && last->item + last->count == index &&
          last->bytes == t.item->bytes && bytes == t.item->bytes && last->latency == delay &&
          last->from + last->length() == t.item->address && last->to + last->length() == to) {
        ++last->count;
      } else {
        out.deliveries.push_back({t.sender, index, 1, t.item->address, to, delay, t.item->bytes});
      }
      runs[r].incoming.push_back({write_cycle, static_cast<std::uint32_t>(address + bytes)});
    } else {
      tiles[r].tile->receive_error = kReceiveAddressError;
    }
    address += bytes;
  }
  return out;
}

// [first, end) byte ranges, sorted and joined where they touch.
using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
Ranges joined(Ranges ranges) {
  std::ranges::sort(ranges);
  Ranges out;
  for (const auto& r : ranges) {
    if (!out.empty() && r.first <= out.back().second) out.back().second = std::max(out.back().second, r.second);
    else out.push_back(r);
  }
  return out;
}

bool meets(const Ranges& joined_ranges, std::uint32_t first, std::uint32_t end) {
  auto after = std::upper_bound(joined_ranges.begin(), joined_ranges.end(), first,
                                [](std::uint32_t a, const auto& r) { return a < r.second; });
  return after != joined_ranges.end() && after->first < end;
}

// Whether no tile takes items into bytes it sends from in the phase: every
// read then sees the memory as it was before the phase, whatever the order.
bool sends_apart_from_receives(std::span<const TileRun> runs, std::span<const Received> received) {
  std::vector<std::uint8_t> apart(runs.size(), 1);
  support::parallel::for_each(runs.size(), [&](std::size_t t) {
    if (runs[t].items.empty() || received[t].deliveries.empty()) return;
    Ranges sent;
    sent.reserve(runs[t].items.size());
    for (const Item& item : runs[t].items) sent.push_back({item.address, item.address + item.bytes});
    const Ranges from = joined(std::move(sent));
    for (const Delivery& d : received[t].deliveries) {
      if (meets(from, d.to, d.to + d.length())) {
        apart[t] = 0;
        return;
      }
    }
  });
  return std::ranges::find(apart, 0) == apart.end();
}

// Carries the items when sends and receives lie apart: on the pool, first
// every receiver reads what it takes from the senders, then writes it, in
// its own order. A run of items moves as one when it starts at an even
// address with items of even width: the memory's check for copied poison
// looks at aligned pairs, which then never straddle two items.
void carry_apart(std::span<const PhaseTile> tiles, std::span<const Received> received) {
  std::vector<std::vector<std::uint8_t>> bytes(tiles.size());
  support::parallel::for_each(tiles.size(), [&](std::size_t r) {
    std::size_t total = 0;
    for (const Delivery& d : received[r].deliveries) total += d.length();
    bytes[r].resize(total);
    std::size_t at = 0;
    for (const Delivery& d : received[r].deliveries) {
      tiles[d.sender].tile->memory.read(d.from, std::span(bytes[r]).subspan(at, d.length()));
      at += d.length();
    }
  });
  support::parallel::for_each(tiles.size(), [&](std::size_t r) {
    const std::span<const std::uint8_t> all(bytes[r]);
    std::size_t at = 0;
    for (const Delivery& d : received[r].deliveries) {
      if (d.to % 2 == 0 && d.bytes % 2 == 0) {
        tiles[r].tile->memory.write(d.to, all.subspan(at, d.length()));
      } else {
        for (std::uint32_t k = 0; k < d.count; ++k) tiles[r].tile->memory.write(d.to + k * d.bytes, all.subspan(at + k * d.bytes, d.bytes));
      }
      at += d.length();
    }
  });
}

// Carries the items one memory change at a time, in cycle order, a read
// before a write of the same cycle: a tile may send what it takes in the
// same phase.
void carry_in_order(std::span<const PhaseTile> tiles, std::span<const TileRun> runs,
                    std::span<const Received> received) {
  struct Access {
    std::uint32_t cycle = 0;
    bool write = false;
    std::uint32_t tile = 0;
    std::uint32_t address = 0;
    std::uint8_t bytes = 4;
    std::uint32_t value = 0;  // index of the item's value
  };
  std::vector<Access> accesses;
  std::uint32_t values = 0;
  for (std::uint32_t r = 0; r < received.size(); ++r) {
    for (const Delivery& d : received[r].deliveries) {
      for (std::uint32_t k = 0; k < d.count; ++k) {
        const std::uint32_t cycle = runs[d.sender].items[d.item + k].cycle;
        accesses.push_back({cycle, false, d.sender, d.from + k * d.bytes, d.bytes, values});
        accesses.push_back({cycle + d.latency, true, r, d.to + k * d.bytes, d.bytes, values});
        ++values;
      }
    }
  }
  // Values are numbered in the order the items were taken: among changes
  // of one cycle and kind, that is the order they happen in.
  support::parallel::sort(accesses, [](const Access& a, const Access& b) {
    if (a.cycle != b.cycle) return a.cycle < b.cycle;
    if (a.write != b.write) return !a.write;
    return a.value < b.value;
  });
  std::vector<std::array<std::uint8_t, 8>> carried(values);
  for (const Access& a : accesses) {
    SimulatedTile& tile = *tiles[a.tile].tile;
    std::span<std::uint8_t> bytes(carried[a.value].data(), a.bytes);
    if (a.write) tile.memory.write(a.address, bytes);
    else tile.memory.read(a.address, bytes);
  }
}

}  // namespace

std::uint32_t receive_latency(std::uint16_t tile) { return 53 + 2 * ((tile >> 6) & 0x1Fu); }

std::uint32_t run_exchange_phase(std::span<const PhaseTile> tiles) {
  // Every tile's row is walked, every receiver's stream worked out and every
  // tile's memory written on the pool, each by the tile it belongs to; what
  // the tiles share is joined in tile order, so that the phase comes out the
  // same on any number of threads.
  std::vector<TileRun> runs(tiles.size());
  std::vector<std::uint8_t> ok(tiles.size(), 0);
  support::parallel::for_each(tiles.size(), [&](std::size_t i) {
    if (!walk_row(tiles[i], runs[i])) {
      raise_exception(*tiles[i].tile, kExceptionExchange);
      return;
    }
    // A send reads its items from tile memory: one outside it is a memory
    // fault of the sender, not an item of zeros.
    if (std::ranges::any_of(runs[i].items, [](const Item& item) { return !in_memory(item.address, item.bytes); })) {
      raise_exception(*tiles[i].tile, kExceptionInvalidAddress);
      return;
    }
    ok[i] = 1;
  });
  std::unordered_map<std::uint16_t, std::size_t> by_number;
  std::uint32_t horizon = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (!ok[i]) continue;
    by_number[tiles[i].number] = i;
    horizon = std::max(horizon, runs[i].horizon);
  }
  std::vector<Received> received(tiles.size());
  support::parallel::for_each(tiles.size(), [&](std::size_t r) {
    if (ok[r]) received[r] = receive(tiles, runs, by_number, r);
  });
  if (sends_apart_from_receives(runs, received)) {
    carry_apart(tiles, received);
  } else {
    carry_in_order(tiles, runs, received);
  }
  support::parallel::for_each(tiles.size(), [&](std::size_t i) {
    if (ok[i]) run_register_words(tiles[i], runs[i]);
  });
  return horizon;
}

}  // namespace stand_ins::device
