/*
 * Turns a tile's placement problem into pretty-printed JSON and stores it under a name derived
 * from that same text. Control enters at capture, which reads the environment on each call and,
 * when a dump is wanted, passes its arguments on to write. There document builds the JSON value,
 * which is rendered once, and that one string serves both as input to file_name and as the file's
 * contents. Failures end in a logged warning, so the caller gets no signal of them.
 */
#include "zaz-ozazoda/place/dump.h"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <system_error>
#include <vector>

#include "support/atomic_file.h"
#include "support/log.h"
#include "support/siphash.h"

namespace zaz_ozazoda::place::dump {

using support::json::Array;
using support::json::Object;
using support::json::Value;

namespace {

constexpr const char* kTarget = "zaz_ozazoda::place::dump";

Value range_value(memory::AddressRange r) { return Array{r.start, r.end}; }

void warn(std::uint16_t tile, const std::string& error) {
  KORVEL_EVENT(Warn, kTarget, "could not dump placement constraints", {"tile", tile}, {"error", error});
}

}  // namespace

Value document(std::uint16_t tile, std::span<const AllocationRequest> requests, const Arena& arena, bool placed) {
  // Keys of roots sort as text, as every object of the document does.
  std::map<std::string, Value> spans;
  // The map compares characters, not numbers: a root printed as 10 comes before one printed as 9.
  for (const auto& [root, span] : arena.assigned_root_spans) spans.emplace(fmt::format("{}", root), range_value(span));
  Object assigned;
  for (auto& [key, value] : spans) assigned.emplace_back(key, std::move(value));
  Array ranges;
  for (const memory::AddressRange r : arena.base) ranges.push_back(range_value(r));
  Array listed;
  for (const AllocationRequest& request : requests) listed.push_back(support::json::to_value(request));
  // The entries are listed by hand in sorted order, so a new key has to be inserted at its
  // alphabetical place. The rendered text also feeds the hash in the file name, so a changed key
  // or order gives the same problem a new name.
  return Object{{"assigned_root_spans", std::move(assigned)},
                {"host_scratch_range", range_value(memory::kHostExchangeAperture)},
                {"interleaved_offset", arena.interleaved_offset},
                {"placed", placed},
                {"ranges", std::move(ranges)},
                {"region0_element_bytes", memory::kRegion0ElementBytes},
                {"region1_element_bytes", memory::kRegion1ElementBytes},
                {"region_boundary", memory::kRegion1Start},
                {"requests", std::move(listed)},
                {"tile", tile},
                {"version", 1}};
}

// The hash is padded with zeros to 16 hex digits: tile 3 with hash 0x2a gives
// tile-3-000000000000002a.json. Different problems of one tile thus get separate files.
std::string file_name(std::uint16_t tile, const std::string& text) {
  std::vector<std::uint8_t> message;
  message.reserve(text.size() + 8);
  support::put_le(message, static_cast<std::uint64_t>(text.size()));
  message.insert(message.end(), text.begin(), text.end());
  return fmt::format("tile-{}-{:016x}.json", tile, support::siphash13(message));
}

void write(const std::filesystem::path& directory, std::uint16_t tile, std::span<const AllocationRequest> requests,
           const Arena& arena, bool placed) {
  const std::string text = support::json::dump_pretty(document(tile, requests, arena, placed));
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  // A directory that already exists leaves ec clear, so only a real failure stops the dump here.
  if (ec) {
    warn(tile, fmt::format("create {}: {}", directory.string(), ec.message()));
    return;
  }
  // Same tile and same hash: the file already holds this very text. The text
  // gets its name only once complete, so no name ever holds a partial dump.
  auto created = support::create_file_atomic(directory / file_name(tile, text), text);
  if (!created) warn(tile, created.error().message());
}

void capture(std::uint16_t tile, std::span<const AllocationRequest> requests, const Arena& arena, bool placed) {
  const char* directory = std::getenv(kDirectoryVariable);
  if (directory == nullptr) return;
  if (placed && std::getenv(kAllVariable) == nullptr) return;
  write(directory, tile, requests, arena, placed);
}

}  // namespace zaz_ozazoda::place::dump
