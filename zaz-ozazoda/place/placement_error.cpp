/*
 * Turns a placement failure into readable text by visiting the variant with one lambda per case,
 * so a new case without a lambda does not compile. Debug output is the same text.
 */
#include "zaz-ozazoda/place/placement_error.h"

#include <fmt/format.h>

#include "support/json.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::place {

std::string PlacementError::message() const {
  return visit(support::Overloaded{
      [](const Storage& e) { return e.error.message(); },
      [](const InvalidAlias& e) { return fmt::format("shard {} refers to an invalid alias", e.shard); },
      [](const IncompatibleAlias&) { return std::string("alias group crosses tile or memory-class boundaries"); },
      [](const IteratedOverlap&) { return std::string("repeat iterated placement constraints overlap incompatibly"); },
      [](const IteratedStride&) { return std::string("repeat inputs do not form a valid word-aligned sequence"); },
      [](const OutOfMemory& e) {
        // The enumerator's numeric value indexes the name table, so the table has to follow the
        // enum's order.
        std::string text = fmt::format(
            "tile {} has insufficient {} SRAM for {} bytes", e.tile,
            support::json::EnumNames<tensor::MemoryClass>::names[static_cast<std::size_t>(e.memory_class)], e.bytes);
        // With nothing recorded as held, the sentence above is the whole message.
        if (e.held_bytes == 0) return text;
        // Both sizes are unsigned, so the shortfall is clamped to 0 instead of wrapping: 4096
        // bytes wanted with 1024 free gives 3072 short.
        text += fmt::format(" (largest free range {} bytes, {} bytes short; holding {} bytes:", e.largest_free,
                            e.bytes > e.largest_free ? e.bytes - e.largest_free : 0, e.held_bytes);
        for (std::size_t i = 0; i < e.largest_held.size(); ++i)
          text += fmt::format("{} {} {} bytes", i == 0 ? "" : ",", e.largest_held[i].name, e.largest_held[i].bytes);
        // The ellipsis marks the list as the largest values only, as in "holding 12 bytes: a 8
        // bytes, b 4 bytes, ...)".
        return text + (e.largest_held.empty() ? ")" : ", ...)");
      },
      [](const Overflow&) { return std::string("placement arithmetic overflowed"); },
  });
}

void debug_write(std::string& out, const PlacementError& error) { out += error.message(); }

}  // namespace zaz_ozazoda::place
