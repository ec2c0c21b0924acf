/*
 * Turns the package errors into text and compares them by that text. A `PackageError` puts a
 * prefix for its case before the message of the cause it wraps, and that cause adds the record's
 * place when one is known, as in "invalid package: ..." or "at tiles[3]: ...".
 */
#include "ipu-package/error.h"

#include "support/overloaded.h"

namespace ipu_package {

namespace {
std::string placed(const std::string& place, std::string what) {
  return place.empty() ? what : fmt::format("at {}: {}", place, what);
}
}  // namespace

std::string Utf8Error::message() const {
  if (error_len) {
    return placed(place, fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to));
  }
  return placed(place, fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to));
}

std::string NotInSchema::message() const { return placed(place, fmt::format("{}", value)); }

std::string PackageCause::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

// Two causes are equal when they hold the same kind of error and print the same text; the fields
// themselves are not compared.
bool PackageCause::operator==(const PackageCause& other) const {
  return error.index() == other.error.index() && message() == other.message();
}

std::string PackageError::message() const {
  return visit(support::Overloaded{
      [](const Capnp& e) { return fmt::format("Cap'n Proto error: {}", e.source.message()); },
      [](const Io& e) { return fmt::format("I/O error: {}", e.source.message()); },
      [](const Utf8& e) { return fmt::format("invalid UTF-8 text: {}", e.source.message()); },
      [](const SchemaEnum& e) { return fmt::format("unknown schema enum value: {}", e.source.message()); },
      [](const Invalid& e) { return fmt::format("invalid package: {}", e.reason); },
  });
}

// The pointer leads into this error, so it is valid only while the error lives unchanged.
const PackageCause* PackageError::cause() const {
  return visit(support::Overloaded{
      [](const Invalid&) -> const PackageCause* { return nullptr; },
      [](const auto& e) -> const PackageCause* { return &e.source; },
  });
}

}  // namespace ipu_package
