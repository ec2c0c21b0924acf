#pragma once
// The error of the package format: reading, writing, validating and querying
// packages and profile reports.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "support/error.h"

namespace ipu_package {

// A failure reported by the Cap'n Proto library: a malformed message or a
// failed stream (which carries the operating system's error in its text).
struct CapnpError {
  std::string description;
  std::string message() const { return description; }
  bool operator==(const CapnpError&) const = default;
};

// A stored text that is not UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;                // bytes before the bad sequence
  std::optional<std::size_t> error_len;       // its length; none when the text ends inside it
  std::string place;                          // the record holding the text, when known
  std::string message() const;
  bool operator==(const Utf8Error&) const = default;
};

// A stored enumeration value that the schema does not define.
struct NotInSchema {
  std::uint16_t value = 0;
  std::string place;  // the record holding the value, when known
  std::string message() const;
  bool operator==(const NotInSchema&) const = default;
};

// The lower error that `Capnp`, `Io`, `Utf8` and `SchemaEnum` wrap.
struct PackageCause {
  std::variant<CapnpError, support::OsError, Utf8Error, NotInSchema> error;
  std::string message() const;
  bool operator==(const PackageCause&) const;
};

struct PackageError : support::VariantError<PackageError> {
  struct Capnp {
    PackageCause source;
    bool operator==(const Capnp&) const = default;
  };
  struct Io {
    PackageCause source;
    bool operator==(const Io&) const = default;
  };
  struct Utf8 {
    PackageCause source;
    bool operator==(const Utf8&) const = default;
  };
  struct SchemaEnum {
    PackageCause source;
    bool operator==(const SchemaEnum&) const = default;
  };
  struct Invalid {
    std::string reason;
    bool operator==(const Invalid&) const = default;
  };

  using Variant = std::variant<Capnp, Io, Utf8, SchemaEnum, Invalid>;
  Variant variant;

  template <support::ErrorCase<Variant> C>
  PackageError(C c) : variant(std::move(c)) {}

  static PackageError capnp(std::string description) { return Capnp{{CapnpError{std::move(description)}}}; }
  static PackageError io(support::OsError e) { return Io{{std::move(e)}}; }
  static PackageError utf8(Utf8Error e) { return Utf8{{std::move(e)}}; }
  static PackageError schema_enum(std::uint16_t value, std::string place = {}) {
    return SchemaEnum{{NotInSchema{value, std::move(place)}}};
  }
  static PackageError invalid(std::string reason) { return Invalid{std::move(reason)}; }

  // "Cap'n Proto error: {}", "I/O error: {}", "invalid UTF-8 text: {}",
  // "unknown schema enum value: {}" or "invalid package: {}".
  std::string message() const;
  // The wrapped error of the first four cases; nullptr for `Invalid`.
  const PackageCause* cause() const;

  bool operator==(const PackageError&) const = default;
};

}  // namespace ipu_package
