/*
 * Turns a failed check into text and, for one kind of failure, names the failure beneath it. A
 * CheckError holds one of several alternatives, and the wording is picked by the alternative held,
 * with its fields filled in where it carries them. The cause is a separate CheckError with its own
 * message, so code that prints a chain reads the message, then follows the cause until it is null.
 * Neither method changes the error.
 */
#include "korvel/run/check_error.h"

#include <fmt/format.h>

#include "korvel/diagnostic/float_text.h"
#include "support/overloaded.h"

namespace korvel::run {

// Lambdas returning a bare literal spell out std::string because the visitor needs one return
// type, and they would otherwise deduce const char*. There is no catch-all lambda, so a new
// alternative needs its own entry here.
std::string CheckError::message() const {
  return visit(support::Overloaded{
      [](const NoOutputStorage&) -> std::string { return "package has no logical output storage map"; },
      [](const NoReferenceOutput&) -> std::string { return "host reference has no graph output"; },
      [](const GemmNoOutputStorage&) -> std::string { return "GEMM package has no logical output storage map"; },
      [](const GemmShape& e) {
        return fmt::format("GEMM smoke tensor {} has too few axes or an empty axis for its pattern", e.name);
      },
      [](const BenchmarkClock&) -> std::string { return "benchmark clock must be nonzero"; },
      [](const BenchmarkNoOutputStorage&) -> std::string {
        return "benchmark package has no logical output storage map";
      },
      [](const AttentionNoOutputStorage&) -> std::string {
        return "attention package has no logical output storage map";
      },
      [](const ProfileSamples& e) {
        // Both counts are printed so the short side shows: 4 starts and 3 ends on 4 tiles name the
        // end binding.
        return fmt::format("benchmark profile bindings have {} start and {} end samples for {} tiles", e.start, e.end,
                           e.tiles);
      },
      [](const ZeroCycleInterval&) -> std::string { return "benchmark cycle interval is zero"; },
      [](const ProfileSliceNotU32& e) { return fmt::format("profile binding {} contains a non-u32 slice", e.binding); },
      [](const ProfileOffsetOverflow&) -> std::string { return "profile offset overflow"; },
      [](const ProfileBeyondOutput& e) { return fmt::format("profile binding {} exceeds host output", e.binding); },
      [](const BindingTileCount&) -> std::string { return "binding tile count exceeds u16"; },
      [](const IntegerConversion&) -> std::string { return "out of range integral type conversion attempted"; },
      [](const AttentionBinding& e) { return fmt::format("attention package has no {} binding", e.binding); },
      [](const NoPopulatedQuery&) -> std::string { return "attention query has no populated shards"; },
      [](const NoSlices&) -> std::string { return "binding has no slices"; },
      [](const NonF16Slice& e) { return fmt::format("binding {} has a non-F16 slice", e.binding); },
      [](const AttentionBeyondImage& e) {
        return fmt::format("attention binding {} does not cover the element its layout places", e.binding);
      },
      [](const AttentionOutputShards&) -> std::string {
        return "attention output has fewer shards than its query tiling";
      },
      [](const AttentionNumerical& e) {
        // Stays "None" when no single element was recorded as mismatching.
        std::string first = "None";
        if (e.first_mismatch) {
          // Binds by position, so reordering the mismatch's fields could silently swap expected
          // and device.
          const auto& [b, t, c, expected, device] = *e.first_mismatch;
          first = fmt::format("Some(({}, {}, {}, {}, {}))", b, t, c, diagnostic::float_debug_text(expected),
                              diagnostic::float_debug_text(device));
        }
        // Six fixed decimals round an error of 0.0000004 to 0.000000.
        return fmt::format(
            "FlashAttention numerical verification failed: checks={} maxError={:.6f} rmsError={:.6f} firstMismatch={}",
            e.checks, e.max_error, e.rms_error, first);
      },
  });
}

const CheckError* CheckError::cause() const {
  // Static, so the returned pointer outlives the call. Its own cause is null, which ends the chain
  // after one step.
  static const CheckError conversion(IntegerConversion{});
  return is<BindingTileCount>() ? &conversion : nullptr;
}

}  // namespace korvel::run
