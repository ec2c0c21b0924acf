/*
 * Renders the kernel errors in two forms: a sentence for people, and a structured debug form that
 * names the case and its fields. Both visit the variant with one handler per case, so a new case
 * without a handler does not compile, except in the message of the outer error, where a generic
 * handler forwards to the carried error's own message.
 */
#include "zaz-ozazoda/kernel/kernel_error.h"

#include <fmt/format.h>

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::kernel {

std::string KernelAbiError::message() const {
  using E = KernelAbiError;
  // The handlers must all return the same type for the visit to compile, hence the explicit
  // std::string on those that return a bare literal.
  return std::visit(
      support::Overloaded{
          [](const E::RequirementMismatch&) -> std::string {
            return "kernel requirements do not match the tile-kernel family";
          },
          [](const E::Fp8Scale& e) { return fmt::format("FP8 hardware scale {} is outside -32..=31", e.scale); },
          [](const E::PointerArity& e) {
            return fmt::format("kernel run has {} pointer operands, ABI requires {}", e.actual, e.expected);
          },
          [](const E::Unavailable& e) {
            // The spec has no sentence of its own here, so its debug form is embedded in the
            // message.
            return fmt::format("kernel {} has no device implementation", support::debug(e.spec));
          },
          [](const E::MissingGemmRows&) -> std::string { return "GEMM output view does not have a matrix row axis"; },
          [](const E::ElementCountOverflow&) -> std::string { return "kernel element count overflowed"; },
          [](const E::UnsupportedElementCount& e) {
            // The divisor is printed before the count, unlike the field order of the struct; keep
            // the arguments in step with the text.
            return fmt::format("kernel {} requires an element count divisible by {}, got {}", e.symbol, e.divisor,
                               e.count);
          },
      },
      variant);
}

void debug_write(std::string& out, const KernelAbiError& error) {
  using E = KernelAbiError;
  // Cases without fields are written as a bare name, single values as a tuple and several values
  // as named fields.
  std::visit(support::Overloaded{
                 [&](const E::RequirementMismatch&) { out += "RequirementMismatch"; },
                 [&](const E::Fp8Scale& e) { support::DebugTuple(out, "Fp8Scale").field(e.scale).finish(); },
                 [&](const E::PointerArity& e) {
                   support::DebugStruct(out, "PointerArity").field("actual", e.actual).field("expected", e.expected).finish();
                 },
                 [&](const E::Unavailable& e) { support::DebugTuple(out, "Unavailable").field(e.spec).finish(); },
                 [&](const E::MissingGemmRows&) { out += "MissingGemmRows"; },
                 [&](const E::ElementCountOverflow&) { out += "ElementCountOverflow"; },
                 [&](const E::UnsupportedElementCount& e) {
                   support::DebugStruct(out, "UnsupportedElementCount")
                       .field("symbol", e.symbol)
                       .field("count", e.count)
                       .field("divisor", e.divisor)
                       .finish();
                 },
             },
             error.variant);
}

std::string KernelError::message() const {
  // The fragmented view is plain data without a message method, so it needs its own handler.
  // Overload resolution prefers that exact match to the generic one, which takes the remaining
  // cases and requires a message method of them.
  return std::visit(support::Overloaded{
                        [](const KernelError::FragmentedView& e) {
                          return fmt::format("kernel operand view of shard {} has {} physical byte spans",
                                             support::debug(e.shard), e.spans);
                        },
                        [](const auto& inner) { return inner.message(); },
                    },
                    variant);
}

void debug_write(std::string& out, const KernelError& error) {
  // The tags are shorter than the type names and tell apart the layers an error came from: a bad
  // FP8 scale of 32 is written as an Fp8Scale inside an Abi. There is no generic handler here, so
  // a new case needs its own tag.
  std::visit(support::Overloaded{
                 [&](const KernelAbiError& e) { support::DebugTuple(out, "Abi").field(e).finish(); },
                 [&](const zaz_ozazoda::storage::StorageError& e) { support::DebugTuple(out, "Storage").field(e).finish(); },
                 [&](const low::storage::AddressError& e) { support::DebugTuple(out, "Address").field(e).finish(); },
                 [&](const KernelError::FragmentedView& e) {
                   support::DebugStruct(out, "FragmentedView").field("shard", e.shard).field("spans", e.spans).finish();
                 },
             },
             error.variant);
}

}  // namespace zaz_ozazoda::kernel
