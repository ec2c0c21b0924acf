/*
 * Turns a build error into text and gives access to the lower-level error inside it. The message
 * is composed by visiting the active case, which either formats its own fields or delegates to the
 * error it holds. The cause lookup visits the same cases but returns the wrapped error itself, and
 * the debug form combines a case name with the finished message.
 */
#include "zaz-ozazoda/package/build_error.h"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::package {

// Each alternative of the variant must offer its own `message()`; adding one without it fails to
// compile.
std::string PackageBuildCause::message() const {
  return std::visit([](const auto& e) -> std::string { return e.message(); }, error);
}

namespace {

// The tail that names the busiest tile of a per-tile limit, when known.
std::string on_tile(std::optional<std::uint16_t> tile) {
  // Yields an empty string when no tile is known, so callers can append it unconditionally.
  return tile ? fmt::format(" (busiest tile {})", *tile) : std::string();
}

}  // namespace

// There is no catch-all, so a new case does not compile until it has wording here. With 700 bytes,
// a budget of 512 and tile 3, the budget case reads "exchange tables exceed per-tile budget: 700
// bytes, limit 512 bytes (busiest tile 3)".
std::string PackageBuildError::message() const {
  return visit(support::Overloaded{
      [](const Topology& e) { return e.error.message(); },
      [](const Instruction& e) { return e.error.message(); },
      [](const ExchangeTransferLimitExceeded& e) {
        return fmt::format("exchange transfer count exceeds per-tile limit: {} fragments, limit {}{}", e.transfers,
                           e.limit, on_tile(e.tile));
      },
      [](const ExchangeBudgetExceeded& e) {
        return fmt::format("exchange tables exceed per-tile budget: {} bytes, limit {} bytes{}", e.bytes, e.budget,
                           on_tile(e.tile));
      },
      [](const Codegen& e) { return fmt::format("code generation failed: {}", e.source.message()); },
      [](const Elf& e) { return fmt::format("ELF processing failed: {}", e.source.message()); },
      [](const Exchange& e) { return fmt::format("exchange encoding failed: {}", e.source.message()); },
      [](const Package& e) { return fmt::format("package construction failed: {}", e.source.message()); },
      [](const Io& e) { return fmt::format("I/O error: {}", e.source.message()); },
      [](const Integer& e) { return fmt::format("integer conversion failed: {}", e.source.message()); },
      [](const Invalid& e) { return fmt::format("invalid package build: {}", e.detail); },
      [](const Planning& e) { return fmt::format("planning failed: {}", e.source.message()); },
      [](const Program& e) { return e.error.message(); },
      [](const Low& e) { return fmt::format("tile scheduling failed: {}", e.source.message()); },
      [](const Kernel& e) { return fmt::format("kernel planning failed: {}", e.source.message()); },
      [](const Placement& e) { return fmt::format("placement failed: {}", e.source.message()); },
      [](const ExchangeLowering& e) { return fmt::format("exchange lowering failed: {}", e.source.message()); },
      [](const TileLowering& e) { return fmt::format("tile-program lowering failed: {}", e.source.message()); },
      [](const Storage& e) { return fmt::format("storage layout failed: {}", e.source.message()); },
  });
}

// The returned pointer refers into this error and is valid only while the error lives unchanged.
// Cases named explicitly win over the generic last handler, which requires a `source` member, so a
// new case without one must be listed here.
const PackageBuildCause* PackageBuildError::cause() const {
  return visit(support::Overloaded{
      [](const Topology&) -> const PackageBuildCause* { return nullptr; },
      [](const Instruction&) -> const PackageBuildCause* { return nullptr; },
      [](const ExchangeTransferLimitExceeded&) -> const PackageBuildCause* { return nullptr; },
      [](const ExchangeBudgetExceeded&) -> const PackageBuildCause* { return nullptr; },
      [](const Invalid&) -> const PackageBuildCause* { return nullptr; },
      [](const Program&) -> const PackageBuildCause* { return nullptr; },
      [](const auto& e) -> const PackageBuildCause* { return &e.source; },
  });
}

void debug_write(std::string& out, const PackageBuildError& error) {
  // Names are looked up by variant index, so their order must follow `Variant` exactly: index 3 is
  // `ExchangeBudgetExceeded`. The array size follows the variant, but a forgotten name still
  // compiles and leaves an empty entry at the end.
  static constexpr std::array<std::string_view, std::variant_size_v<PackageBuildError::Variant>> kNames{
      "Topology", "Instruction", "ExchangeTransferLimitExceeded", "ExchangeBudgetExceeded", "Codegen",
      "Elf",      "Exchange",    "Package",                       "Io",                     "Integer",
      "Invalid",  "Planning",    "Program",                       "Low",                    "Kernel",
      "Placement", "ExchangeLowering", "TileLowering",            "Storage"};
  support::DebugTuple(out, kNames[error.index()]).field(error.message()).finish();
}

}  // namespace zaz_ozazoda::package
