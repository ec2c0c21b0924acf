/*
 * Turns each kind of diagnostic failure into one line of text. `message` visits the error's
 * variant with one lambda per alternative and no catch-all, so an alternative added to the variant
 * needs a lambda here as well. Cases without fields give fixed text, the others format or choose
 * by their fields, and the cases wrapping a driver, storage or package error hand back that
 * error's own message. The two comparison failures share `mismatch_list` for their element lists.
 */
#include "korvel/diagnostic/error.h"

#include <fmt/format.h>

#include "korvel/diagnostic/float_text.h"
#include "support/overloaded.h"

namespace korvel::diagnostic {

namespace {

// "[(index, reference, device, error), ...]".
std::string mismatch_list(const std::vector<DiagnosticError::Mismatch>& failures) {
  std::string list = "[";
  for (const auto& m : failures) {
    // The opening bracket is already in the text, so a size above 1 means an earlier entry was
    // written and a separator is due; an empty vector gives "[]".
    if (list.size() > 1) list += ", ";
    // The debug form keeps a point or exponent on whole floats, so they stand apart from the
    // integer index: (5, 1.0, 1.5, 0.5).
    list += fmt::format("({}, {}, {}, {})", m.index, float_debug_text(m.reference), float_debug_text(m.device),
                        float_debug_text(m.error));
  }
  return list + "]";
}

}  // namespace

std::string DiagnosticError::message() const {
  using E = DiagnosticError;
  // The lambdas must agree on one return type: those giving a literal name std::string, as they
  // would otherwise return const char*, while fmt::format yields std::string already.
  return visit(support::Overloaded{
      [](const E::GemmRank&) -> std::string { return "GEMM diagnostic operands must have rank at least two"; },
      [](const E::GemmInnerDimensions&) -> std::string { return "GEMM diagnostic inner dimensions differ"; },
      [](const E::BroadcastIncompatible&) -> std::string { return "diagnostic broadcast shapes are incompatible"; },
      [](const E::InvalidView&) -> std::string { return "invalid diagnostic view"; },
      [](const E::AttentionRank& e) -> std::string {
        // `Value` breaks out to the return after the switch, so the lambda returns text on every
        // path, even for an operand outside the enumerators.
        switch (e.operand) {
          case AttentionRank::Operand::Query:
            return "attention query must have rank three";
          case AttentionRank::Operand::Key:
            return "attention key must have rank three";
          case AttentionRank::Operand::Value:
            break;
        }
        return "attention value must have rank three";
      },
      [](const E::AttentionShapes&) -> std::string { return "attention diagnostic shapes are incompatible"; },
      [](const E::IntegerConversion&) -> std::string { return "out of range integral type conversion attempted"; },
      [](const E::GemmOutputDimensions&) -> std::string { return "host GEMM output dimensions are inconsistent"; },
      [](const E::MissingMetadata& e) { return fmt::format("diagnostic metadata for {} is missing", e.name); },
      [](const E::MissingSlice& e) { return fmt::format("binding slice for {} shard is missing", e.binding); },
      [](const E::ElementBeyondSlice& e) { return fmt::format("logical element exceeds binding {} shard", e.binding); },
      [](const E::FileOffsetOverflow&) -> std::string { return "binding file offset overflows"; },
      [](const E::FileRangeOverflow&) -> std::string { return "binding file range overflows"; },
      [](const E::BeyondHostBuffer&) -> std::string { return "input binding exceeds host buffer"; },
      [](const E::ImageTooLarge& e) {
        // `bytes` need not be the named binding's own length: when a whole image cannot be
        // allocated, the packer gives the sum over its bindings and names the largest.
        return fmt::format("binding {} image of {} bytes cannot be held in memory", e.binding, e.bytes);
      },
      [](const E::UnstoredElement& e) {
        return fmt::format("binding {} does not store logical element {}", e.binding, e.index);
      },
      [](const E::TruncatedValue&) -> std::string { return "truncated diagnostic value"; },
      [](const E::EmbeddingNoFeature&) -> std::string { return "embedding has no feature dimension"; },
      [](const E::EmbeddingDimensions&) -> std::string { return "invalid embedding dimensions for cosine similarity"; },
      [](const E::EmbeddingNonfinite& e) {
        return fmt::format("embedding {} contains a non-finite value", e.embedding);
      },
      [](const E::EmbeddingZeroNorm& e) { return fmt::format("embedding {} has zero norm", e.embedding); },
      [](const E::CosineBelowMinimum& e) {
        // Both numbers print with digits that read back exactly, so a least value just under the
        // minimum never shows as equal to it. Two equal numbers are still a failure, as the
        // minimum must be exceeded.
        return fmt::format("minimum embedding cosine similarity {} must exceed {}", float_text(e.least),
                           float_text(e.minimum));
      },
      [](const E::OutputReferenceLength&) -> std::string {
        return "logical output metadata is inconsistent with its reference";
      },
      [](const E::BeyondHostOutput&) -> std::string { return "logical output exceeds host output"; },
      [](const E::OutputMissingElement& e) {
        return fmt::format("output does not contain logical element {}", e.index);
      },
      [](const E::ComparisonFailed& e) {
        // `failed` counts every failing value while the list holds at most 16, so "20/1000" may be
        // followed by 16 entries.
        return fmt::format("numerical comparison failed for {}/{} logical shard values (maximum absolute error {}): {}",
                           e.failed, e.compared, float_text(e.largest), mismatch_list(e.first));
      },
      [](const E::InitialOutputTruncated&) -> std::string { return "initial output is truncated"; },
      [](const E::NoTiles&) -> std::string { return "diagnostic application has no tiles"; },
      [](const E::PreviousCheckpointMissing&) -> std::string { return "previous diagnostic checkpoint is missing"; },
      [](const E::ExtraCheckpoint& e) { return fmt::format("unexpected extra device checkpoint {}", e.counter); },
      [](const E::WrongStop& e) {
        // `{:#x}` prints the status in hexadecimal with its prefix: 26 gives 0x1a.
        return fmt::format("tile {} stopped at operator {} with {} (status {:#x})", e.tile, e.operation, e.exception,
                           e.status);
      },
      [](const E::ReferenceMissing& e) { return fmt::format("host reference for value {} is missing", e.value); },
      [](const E::TensorAddressOverflow&) -> std::string { return "diagnostic tensor address overflow"; },
      [](const E::SampleAbsent& e) {
        return fmt::format("value {} sample {} is absent from all diagnostic shards", e.value, e.sample);
      },
      [](const E::ReferenceSampleOutOfRange&) -> std::string { return "host reference sample is out of range"; },
      [](const E::CheckpointComparison& e) {
        // No total is given here: the list is capped at 16, so 16 entries can mean that more
        // failed.
        return fmt::format("operator {} value {} numerical comparison failed: {}", e.operation, e.value,
                           mismatch_list(e.failures));
      },
      [](const E::MissingCheckpoints& e) {
        return fmt::format("program completed after {} diagnostic checkpoints; expected {}", e.completed, e.expected);
      },
      [](const E::Driver& e) { return e.source.message(); },
      [](const E::OutputTruncated&) -> std::string { return "output is truncated"; },
      [](const E::InferenceChangedOutput& e) {
        return fmt::format("inference {} changed output with identical inputs", e.inference);
      },
      // Lower errors are passed up as they are.
      [](const E::Storage& e) { return e.source.message(); },
      [](const E::Package& e) { return e.source.message(); },
      [](const E::BlasLibrary& e) { return fmt::format("load the BLAS library {}: {}", e.path, e.detail); },
      [](const E::BlasBuffer& e) {
        // Shifting by 20 turns bytes into whole MiB, rounded down. The spare figure can exceed the
        // needed one and still be too small, as the text lets the buffer take only half: 150 MiB
        // spare offers 75 to a need of 100.
        return fmt::format(
            "allocate the host reference's BLAS work buffer ({} MiB): Cannot allocate memory (the address-space limit "
            "leaves {} MiB, of which it may take half)",
            e.needed >> 20, e.spare >> 20);
      },
  });
}

}  // namespace korvel::diagnostic
