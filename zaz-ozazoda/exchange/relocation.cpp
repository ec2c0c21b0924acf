/*
 * Finds, for each sending tile of a repeated phase, a base address that moves with the iterations,
 * and rewrites the tile's send words relative to it. The tile's varying transfers are grouped by
 * how their addresses move, and the chosen group yields a shard value and an offset. That pair
 * becomes one base per iteration, against which each varying send is recomputed. Rows are edited
 * in place, tile by tile, so an error leaves earlier tiles already rewritten.
 */
#include "zaz-ozazoda/exchange/relocation.h"

#include <algorithm>
#include <map>

#include "support/arith.h"
#include "support/error.h"

namespace zaz_ozazoda::exchange {

namespace {

// Bits 0 to 2 and 21 to 31 survive relocation; the cleared bits 3 to 20 are the 18-bit address
// field that kMaxAddressField bounds, so the two constants must change together.
constexpr std::uint32_t kKeptBits = 0xFFE00007u;
constexpr std::uint32_t kFixedBaseWord = 0x43F080A7u;  // copies register 15 into the outgoing base
constexpr std::uint8_t kRepeatBaseRegister = 6;
constexpr std::uint8_t kFixedBaseRegister = 15;
constexpr std::uint32_t kMaxAddressField = 0x3FFFF;

bool varies(const PendingTransfer& t) {
  return std::any_of(t.source_addresses.begin(), t.source_addresses.end(),
                     [&](std::uint32_t a) { return a != t.source_addresses.front(); });
}

// The address of iteration `i`: the first one beyond the list.
std::uint32_t address_at(const std::vector<std::uint32_t>& addresses, std::size_t i) {
  KORVEL_INVARIANT(!addresses.empty(), "a transfer has a source address");
  return i < addresses.size() ? addresses[i] : addresses.front();
}

}  // namespace

std::vector<std::optional<OutgoingBase>> repeat_outgoing_bases(std::span<const ipu_exchange::EncodedRow> rows,
                                                               std::span<const PendingTransfer> transfers,
                                                               const place::Placement& placement) {
  // Send words per transfer: the weight a transfer adds to its group when the base is chosen.
  std::vector<std::uint64_t> patch_count(transfers.size(), 0);
  for (const ipu_exchange::EncodedRow& row : rows) {
    for (const ipu_exchange::SendAddress& point : row.send_addresses) {
      KORVEL_INVARIANT(point.source < transfers.size(), "send address names a transfer of the phase");
      ++patch_count[point.source];
    }
  }
  std::vector<std::vector<std::size_t>> candidates(rows.size());
  for (std::size_t t = 0; t < transfers.size(); ++t) {
    if (varies(transfers[t]) && transfers[t].source < candidates.size()) candidates[transfers[t].source].push_back(t);
  }

  std::vector<std::optional<OutgoingBase>> bases(rows.size());
  for (std::size_t tile = 0; tile < rows.size(); ++tile) {
    const std::vector<std::size_t>& listed = candidates[tile];
    if (listed.empty()) continue;
    std::size_t iterations = 0;
    bool paired = false;
    for (const std::size_t c : listed) {
      iterations = std::max(iterations, transfers[c].source_addresses.size());
      paired = paired || transfers[c].width == ExchangeItemWidth::Paired64;
    }
    struct Group {
      std::uint64_t total = 0;
      std::size_t representative = 0;
    };
    // Keyed by movement since the first iteration, so transfers that advance in step share a key:
    // {100, 140} and {200, 240} both give {0, 40}. For falling addresses the subtraction wraps,
    // and equal movements still get equal keys.
    std::map<std::vector<std::uint32_t>, Group> groups;
    for (const std::size_t c : listed) {
      const auto& a = transfers[c].source_addresses;
      std::vector<std::uint32_t> delta(iterations);
      for (std::size_t j = 0; j < iterations; ++j) delta[j] = address_at(a, j) - a.front();
      const auto [at, inserted] = groups.try_emplace(std::move(delta), Group{0, c});
      at->second.total = support::sat_add(at->second.total, patch_count[c]);
      // The lowest start stands for the group, since a base must not lie above a send it serves.
      if (!inserted && a.front() < transfers[at->second.representative].source_addresses.front()) {
        at->second.representative = c;
      }
    }
    const Group* best = nullptr;
    for (const auto& [delta, group] : groups) {
      const auto& r = transfers[group.representative].source_addresses;
      // A single paired transfer on the tile is enough to demand a base whose first address is a
      // multiple of 8.
      if (paired && r.front() % 8 != 0) continue;
      bool admissible = true;
      for (const std::size_t c : listed) {
        for (std::size_t j = 0; j < iterations && admissible; ++j) {
          // Relative addresses are unsigned, so the base may not exceed a varying send in any
          // iteration. Of {100, 140} and {200, 220}, the first qualifies (200 >= 100, 220 >= 140),
          // while the second fails at once because 100 < 200.
          admissible = address_at(transfers[c].source_addresses, j) >= address_at(r, j);
        }
        if (!admissible) break;
      }
      if (!admissible) continue;
      const std::uint32_t first = r.front();
      // The group with more send words wins; on a tie the lower first address does, and if those
      // are equal too, the later key in map order.
      if (best == nullptr || group.total > best->total ||
          (group.total == best->total && first <= transfers[best->representative].source_addresses.front())) {
        best = &group;
      }
    }
    if (best == nullptr) continue;
    const PendingTransfer& representative = transfers[best->representative];
    const auto placed = placement.addresses.find(representative.source_value);
    // The offset is unsigned and counted from the value's placed address, so an unplaced value or
    // a start below that address leaves the tile without a base.
    if (placed == placement.addresses.end() || representative.source_addresses.front() < placed->second) continue;
    bases[tile] = OutgoingBase{representative.source_value, representative.source_addresses.front() - placed->second};
  }
  return bases;
}

namespace relocation {

std::expected<void, ExchangeLoweringError> relocate_repeat_rows(PhysicalExchangePhase& phase,
                                                                std::span<const PendingTransfer> transfers,
                                                                const RepeatBases& repeat_bases,
                                                                const place::Placement& placement) {
  const std::vector<std::optional<OutgoingBase>> outgoing = repeat_outgoing_bases(phase.rows, transfers, placement);
  const std::size_t tiles = phase.rows.size();
  phase.row_patches.resize(tiles);
  phase.outgoing_bases.resize(tiles);
  for (std::size_t tile = 0; tile < tiles; ++tile) {
    ipu_exchange::EncodedRow& row = phase.rows[tile];
    const std::optional<OutgoingBase>& base = outgoing[tile];
    std::vector<std::uint32_t> out;
    if (!base) {
      for (ipu_exchange::OutgoingBaseWrite& write : row.outgoing_base_writes) {
        if (write.base_register != kRepeatBaseRegister) continue;
        KORVEL_INVARIANT(write.word < row.words.size(), "base write inside its row");
        // The instruction word and its recorded register change together, so the row's record
        // keeps matching what it holds.
        row.words[write.word] = kFixedBaseWord;
        write.base_register = kFixedBaseRegister;
      }
    } else {
      const auto listed = repeat_bases.find(base->first);
      KORVEL_INVARIANT(listed != repeat_bases.end(), "an outgoing base value has repeat bases");
      for (const std::uint32_t b : listed->second) {
        // With repeat bases {96, 136} and offset 4, the tile's base runs through {100, 140}.
        const auto sum = support::checked_add(b, base->second);
        if (!sum) return std::unexpected(ExchangeLoweringError::Overflow{});
        out.push_back(*sum);
      }
    }

    std::vector<ExchangeRowPatch> patches;
    for (std::size_t k = 0; k < row.send_addresses.size(); ++k) {
      const ipu_exchange::SendAddress point = row.send_addresses[k];
      KORVEL_INVARIANT(point.source < transfers.size(), "send address names a transfer of the phase");
      KORVEL_INVARIANT(point.word < row.words.size(), "send word inside its row");
      const PendingTransfer& x = transfers[point.source];
      KORVEL_INVARIANT(!x.source_addresses.empty(), "a transfer has a source address");
      if (!varies(x)) continue;
      const std::size_t count = std::max(x.source_addresses.size(), out.size());
      const std::uint32_t shift = point.shift & 31u;
      const std::uint32_t encoded = row.words[point.word];
      std::vector<std::uint32_t> words;
      words.reserve(count);
      std::uint32_t first_value = 0;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t base_i = out.empty() ? 0 : address_at(out, i);
        const auto relative = support::checked_sub(address_at(x.source_addresses, i), base_i);
        if (!relative) return std::unexpected(ExchangeLoweringError::Overflow{});
        const auto value = support::checked_add(*relative, point.offset);
        if (!value) return std::unexpected(ExchangeLoweringError::Overflow{});
        // The field counts in units of 2^shift, so the low bits must be zero and the quotient must
        // fit 18 bits. With shift 2, value 0x40 becomes field 0x10, which sits in the word as
        // 0x80.
        if ((*value & ((1u << shift) - 1u)) != 0 || (*value >> shift) > kMaxAddressField) {
          return std::unexpected(ipu_exchange::ExchangeError{ipu_exchange::ExchangeError::Address{*value}});
        }
        if (i == 0) first_value = *value;
        words.push_back((encoded & kKeptBits) | ((*value >> shift) << 3));
      }
      // Without a base nothing is subtracted, so the first iteration has to reproduce the word
      // already encoded; with a base a different word is expected.
      if (!base && words.front() != encoded) {
        return std::unexpected(ExchangeLoweringError::IncompatibleRepeatRows{"relocation changes the first iteration"});
      }
      if (auto set = row.set_send_address(k, first_value); !set) return std::unexpected(set.error());
      // A send that moves in step with the base needs no patch: {200, 240} against {100, 140} is
      // 100 both times, whereas {200, 220} gives 100 and then 80.
      if (std::any_of(words.begin(), words.end(), [&](std::uint32_t w) { return w != words.front(); })) {
        patches.push_back(ExchangeRowPatch{std::move(words), point.word});
      }
    }
    phase.row_patches[tile] = std::move(patches);
    phase.outgoing_bases[tile] = base;
  }
  return {};
}

}  // namespace relocation
}  // namespace zaz_ozazoda::exchange
