/*
 * Renders each kind of ElfError as text with its own prefix, and exposes the operating-system
 * error behind a failed I/O operation.
 */
#include "ipu-elf/error.h"

#include <fmt/format.h>

#include "support/overloaded.h"

namespace ipu_elf {

std::string ElfError::message() const {
  return visit(support::Overloaded{
      [](const Io& e) { return fmt::format("I/O error: {}", e.source.message()); },
      [](const Object& e) { return fmt::format("object error: {}", e.reason); },
      [](const Json& e) { return fmt::format("JSON error: {}", e.reason); },
      [](const Tool& e) { return fmt::format("tool failed: {}", e.text); },
      [](const Link& e) { return fmt::format("link error: {}", e.text); },
  });
}

const support::OsError* ElfError::cause() const {
  if (const auto* io = get<Io>()) return &io->source;
  // The other cases carry text alone, so they have no cause to return.
  return nullptr;
}

}  // namespace ipu_elf
