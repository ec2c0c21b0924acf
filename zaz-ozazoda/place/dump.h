#pragma once
// Placement dumps: with TAVRIN_PLACEMENT_DUMP naming a directory, the
// placement problem of a tile (its base ranges, geometry, requests and the
// spans already given to roots) is written there as a self-contained JSON
// file, so a hard tile can be studied outside the compiler. Failing tiles
// only, unless TAVRIN_PLACEMENT_DUMP_ALL is set (to anything).
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "support/json.h"
#include "zaz-ozazoda/place/allocation.h"
#include "zaz-ozazoda/place/arena.h"

namespace zaz_ozazoda::place::dump {

inline constexpr const char* kDirectoryVariable = "TAVRIN_PLACEMENT_DUMP";
inline constexpr const char* kAllVariable = "TAVRIN_PLACEMENT_DUMP_ALL";

// The dump document, its keys sorted.
support::json::Value document(std::uint16_t tile, std::span<const AllocationRequest> requests, const Arena& arena,
                              bool placed);

// "tile-{tile}-{hash}.json", the hash SipHash-1-3 over the text's length
// (8 bytes, little-endian) followed by the text.
std::string file_name(std::uint16_t tile, const std::string& text);

// Writes the dump into `directory` (created with its parents) unless an
// identical one is there already. Failures are logged, never returned.
void write(const std::filesystem::path& directory, std::uint16_t tile, std::span<const AllocationRequest> requests,
           const Arena& arena, bool placed);

// Dumps the tile when the environment asks for it.
void capture(std::uint16_t tile, std::span<const AllocationRequest> requests, const Arena& arena, bool placed);

}  // namespace zaz_ozazoda::place::dump
