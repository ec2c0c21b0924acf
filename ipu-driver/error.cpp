/*
 * Turns driver failures into user text and debug text, and gives access to the lower error inside
 * them. Both forms are built by visiting the variant, so a new case needs its own branch in each
 * visitor that has no catch-all. A wrapped cause is formatted by a visit of its own, which nests
 * the text of the system, package or ELF failure in the driver's.
 */
#include "ipu-driver/error.h"

#include <cerrno>

#include "support/debug.h"
#include "support/overloaded.h"

namespace ipu_driver {

std::string SystemError::message() const { return support::OsError{"", code}.description(); }

std::string DriverCause::message() const {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

DriverError DriverError::last_os_error(std::string operation) {
  // errno is copied first, because building the error may allocate and overwrite it.
  int code = errno;
  return io(std::move(operation), code);
}

std::string DriverError::message() const {
  return visit(support::Overloaded{
      [](const Io& e) { return fmt::format("{}: {}", e.operation, e.source.message()); },
      [](const Invalid& e) { return fmt::format("invalid device data: {}", e.reason); },
      [](const Timeout& e) { return fmt::format("device timeout: {}", e.reason); },
      [](const Package& e) { return fmt::format("package error: {}", e.source.message()); },
      [](const Elf& e) { return fmt::format("ELF error: {}", e.source.message()); },
  });
}

const DriverCause* DriverError::cause() const {
  // The pointer leads into this error and must not outlive it. The branches spell out their return
  // type because a visit needs one common type, which a bare nullptr would not give.
  return visit(support::Overloaded{
      [](const Io& e) -> const DriverCause* { return &e.source; },
      [](const Package& e) -> const DriverCause* { return &e.source; },
      [](const Elf& e) -> const DriverCause* { return &e.source; },
      [](const auto&) -> const DriverCause* { return nullptr; },
  });
}

int DriverError::os_error() const {
  const Io* io = get<Io>();
  if (io == nullptr) return 0;
  // An `Io` error can also hold another kind of cause, which gives 0 too; SystemError{25} gives
  // 25.
  const auto* system = std::get_if<SystemError>(&io->source.error);
  return system != nullptr ? system->code : 0;
}

namespace {

void debug_cause(std::string& out, const DriverCause& cause) {
  std::visit(support::Overloaded{
                 [&](const SystemError& e) { support::DebugTuple(out, "System").field(e.code).finish(); },
                 [&](const ipu_package::PackageError& e) {
                   support::DebugTuple(out, "Package").field(e.message()).finish();
                 },
                 [&](const ElfFailure& e) { support::DebugTuple(out, "Elf").field(e.description).finish(); },
             },
             cause.error);
}

// Lets a cause be passed as a field value and printed by the overload below. It only refers to the
// cause, so use it within one expression.
struct CauseField {
  const DriverCause& cause;
};
void debug_write(std::string& out, const CauseField& c) { debug_cause(out, c.cause); }

}  // namespace

void debug_write(std::string& out, const DriverError& e) {
  e.visit(support::Overloaded{
      [&](const DriverError::Io& v) {
        support::DebugStruct(out, "Io").field("operation", v.operation).field("source", CauseField{v.source}).finish();
      },
      [&](const DriverError::Invalid& v) { support::DebugStruct(out, "Invalid").field("reason", v.reason).finish(); },
      [&](const DriverError::Timeout& v) { support::DebugStruct(out, "Timeout").field("reason", v.reason).finish(); },
      [&](const DriverError::Package& v) {
        support::DebugStruct(out, "Package").field("source", CauseField{v.source}).finish();
      },
      [&](const DriverError::Elf& v) { support::DebugStruct(out, "Elf").field("source", CauseField{v.source}).finish(); },
  });
}

}  // namespace ipu_driver
