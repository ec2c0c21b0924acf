#pragma once
// The error of the whole ELF component: kernel object inspection, the
// toolchain runs with the kernel cache, and the tile-image linker.
#include <string>
#include <utility>
#include <variant>

#include "support/error.h"

namespace ipu_elf {

struct ElfError : support::VariantError<ElfError> {
  // A failed file-system or process operation.
  struct Io {
    support::OsError source;
    bool operator==(const Io&) const = default;
  };
  // The ELF object reader refused the bytes.
  struct Object {
    std::string reason;
    bool operator==(const Object&) const = default;
  };
  struct Json {
    std::string reason;
    bool operator==(const Json&) const = default;
  };
  struct Tool {
    std::string text;
    bool operator==(const Tool&) const = default;
  };
  struct Link {
    std::string text;
    bool operator==(const Link&) const = default;
  };

  using Variant = std::variant<Io, Object, Json, Tool, Link>;
  template <support::ErrorCase<Variant> C>
  ElfError(C c) : variant(std::move(c)) {}
  Variant variant;

  static ElfError link(std::string text) { return Link{std::move(text)}; }
  static ElfError object(std::string reason) { return Object{std::move(reason)}; }
  static ElfError io(std::string operation) { return Io{support::OsError::last(std::move(operation))}; }

  // "I/O error: {}", "object error: {}", "JSON error: {}", "tool failed: {}", "link error: {}".
  std::string message() const;
  // The operating-system error of `Io`; the reader's and JSON reasons are part of the message.
  const support::OsError* cause() const;
};

}  // namespace ipu_elf
