#pragma once
// The one error of the device driver.
#include <string>
#include <variant>

#include "ipu-package/error.h"
#include "support/error.h"

namespace ipu_driver {

// The failure of the ELF object reader, as the driver passes it on.
struct ElfFailure {
  std::string description;
  std::string message() const { return description; }
  bool operator==(const ElfFailure&) const = default;
};

// An operating-system error number: "{description} (os error {n})".
struct SystemError {
  int code = 0;
  std::string message() const;
  bool operator==(const SystemError&) const = default;
};

// The lower error that `Io`, `Package` and `Elf` wrap.
struct DriverCause {
  std::variant<SystemError, ipu_package::PackageError, ElfFailure> error;
  std::string message() const;
  bool operator==(const DriverCause&) const = default;
};

struct DriverError : support::VariantError<DriverError> {
  struct Io {
    std::string operation;  // the failed system operation, e.g. "open IPU device"
    DriverCause source;
    bool operator==(const Io&) const = default;
  };
  struct Invalid {
    std::string reason;
    bool operator==(const Invalid&) const = default;
  };
  struct Timeout {
    std::string reason;
    bool operator==(const Timeout&) const = default;
  };
  struct Package {
    DriverCause source;
    bool operator==(const Package&) const = default;
  };
  struct Elf {
    DriverCause source;
    bool operator==(const Elf&) const = default;
  };

  using Variant = std::variant<Io, Invalid, Timeout, Package, Elf>;
  Variant variant;

  template <support::ErrorCase<Variant> C>
  DriverError(C c) : variant(std::move(c)) {}
  // A package error converts unchanged.
  DriverError(ipu_package::PackageError e) : variant(Package{{std::move(e)}}) {}

  static DriverError io(std::string operation, int code) { return Io{std::move(operation), {SystemError{code}}}; }
  // The error number errno holds now.
  static DriverError last_os_error(std::string operation);
  static DriverError invalid(std::string reason) { return Invalid{std::move(reason)}; }
  static DriverError timeout(std::string reason) { return Timeout{std::move(reason)}; }
  static DriverError elf(std::string description) { return Elf{{ElfFailure{std::move(description)}}}; }

  // "{operation}: {system error}", "invalid device data: {}", "device timeout: {}",
  // "package error: {}" or "ELF error: {}".
  std::string message() const;
  // The system error, package error or ELF error; nullptr for `Invalid` and `Timeout`.
  const DriverCause* cause() const;
  // The error number of an `Io` error, 0 otherwise.
  int os_error() const;

  bool operator==(const DriverError&) const = default;
};

// Variant name and fields, e.g. `Invalid { reason: "bad image" }`,
// `Io { operation: "attach IPU", source: System(25) }`.
void debug_write(std::string& out, const DriverError& e);

}  // namespace ipu_driver
