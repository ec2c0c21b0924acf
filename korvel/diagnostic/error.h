#pragma once
// The host reference's error: every failure of the interpreter, the input
// generation and the binding packing, each with its one-line message.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ipu-driver/error.h"
#include "ipu-package/error.h"
#include "support/error.h"
#include "zaz-ozazoda/storage/storage_error.h"

namespace korvel::diagnostic {

struct DiagnosticError : support::VariantError<DiagnosticError> {
  struct GemmRank {
    bool operator==(const GemmRank&) const = default;
  };
  struct GemmInnerDimensions {
    bool operator==(const GemmInnerDimensions&) const = default;
  };
  struct BroadcastIncompatible {
    bool operator==(const BroadcastIncompatible&) const = default;
  };
  struct InvalidView {
    bool operator==(const InvalidView&) const = default;
  };
  // Which attention operand is not of rank three.
  struct AttentionRank {
    enum class Operand : std::uint8_t { Query, Key, Value };
    Operand operand = Operand::Query;
    bool operator==(const AttentionRank&) const = default;
  };
  struct AttentionShapes {
    bool operator==(const AttentionShapes&) const = default;
  };
  // A matrix-product extent or leading dimension that does not fit 32 signed bits.
  struct IntegerConversion {
    bool operator==(const IntegerConversion&) const = default;
  };
  struct GemmOutputDimensions {
    bool operator==(const GemmOutputDimensions&) const = default;
  };
  // No description for a graph input or a binding of this name.
  struct MissingMetadata {
    std::string name;
    bool operator==(const MissingMetadata&) const = default;
  };
  struct MissingSlice {
    std::string binding;
    bool operator==(const MissingSlice&) const = default;
  };
  struct ElementBeyondSlice {
    std::string binding;
    bool operator==(const ElementBeyondSlice&) const = default;
  };
  struct FileOffsetOverflow {
    bool operator==(const FileOffsetOverflow&) const = default;
  };
  struct FileRangeOverflow {
    bool operator==(const FileRangeOverflow&) const = default;
  };
  struct BeyondHostBuffer {
    bool operator==(const BeyondHostBuffer&) const = default;
  };
  // A binding image too long to allocate.
  struct ImageTooLarge {
    std::string binding;
    std::uint64_t bytes = 0;
    bool operator==(const ImageTooLarge&) const = default;
  };
  struct UnstoredElement {
    std::string binding;
    std::uint64_t index = 0;
    bool operator==(const UnstoredElement&) const = default;
  };
  struct TruncatedValue {
    bool operator==(const TruncatedValue&) const = default;
  };
  // The embedding cosine check.
  struct EmbeddingNoFeature {
    bool operator==(const EmbeddingNoFeature&) const = default;
  };
  struct EmbeddingDimensions {
    bool operator==(const EmbeddingDimensions&) const = default;
  };
  struct EmbeddingNonfinite {
    std::uint64_t embedding = 0;
    bool operator==(const EmbeddingNonfinite&) const = default;
  };
  struct EmbeddingZeroNorm {
    std::uint64_t embedding = 0;
    bool operator==(const EmbeddingZeroNorm&) const = default;
  };
  struct CosineBelowMinimum {
    double least = 0;
    double minimum = 0;
    bool operator==(const CosineBelowMinimum&) const = default;
  };
  // Comparing a device output with its reference.
  struct OutputReferenceLength {
    bool operator==(const OutputReferenceLength&) const = default;
  };
  struct BeyondHostOutput {
    bool operator==(const BeyondHostOutput&) const = default;
  };
  struct OutputMissingElement {
    std::uint64_t index = 0;
    bool operator==(const OutputMissingElement&) const = default;
  };
  // One failing element: (logical index, reference, device, absolute error).
  struct Mismatch {
    std::uint64_t index = 0;
    float reference = 0;
    float device = 0;
    float error = 0;
    bool operator==(const Mismatch&) const = default;
  };
  struct ComparisonFailed {
    std::uint64_t failed = 0;
    std::uint64_t compared = 0;
    float largest = 0;
    std::vector<Mismatch> first;  // the first 16 in visiting order
    bool operator==(const ComparisonFailed&) const = default;
  };
  // Repeated inferences with identical inputs.
  struct InitialOutputTruncated {
    bool operator==(const InitialOutputTruncated&) const = default;
  };
  struct OutputTruncated {
    bool operator==(const OutputTruncated&) const = default;
  };
  struct InferenceChangedOutput {
    std::uint32_t inference = 0;  // counted from 1
    bool operator==(const InferenceChangedOutput&) const = default;
  };
  // Servicing the checkpoints of a diagnostic run.
  struct NoTiles {
    bool operator==(const NoTiles&) const = default;
  };
  struct PreviousCheckpointMissing {
    bool operator==(const PreviousCheckpointMissing&) const = default;
  };
  struct ExtraCheckpoint {
    std::uint64_t counter = 0;
    bool operator==(const ExtraCheckpoint&) const = default;
  };
  struct WrongStop {
    std::uint16_t tile = 0;
    std::uint32_t operation = 0;
    std::string exception;
    std::uint32_t status = 0;
    bool operator==(const WrongStop&) const = default;
  };
  struct ReferenceMissing {
    std::uint32_t value = 0;
    bool operator==(const ReferenceMissing&) const = default;
  };
  struct TensorAddressOverflow {
    bool operator==(const TensorAddressOverflow&) const = default;
  };
  struct SampleAbsent {
    std::uint32_t value = 0;
    std::uint64_t sample = 0;
    bool operator==(const SampleAbsent&) const = default;
  };
  struct ReferenceSampleOutOfRange {
    bool operator==(const ReferenceSampleOutOfRange&) const = default;
  };
  struct CheckpointComparison {
    std::uint32_t operation = 0;
    std::uint32_t value = 0;
    std::vector<Mismatch> failures;  // at most 16, ascending index
    bool operator==(const CheckpointComparison&) const = default;
  };
  struct MissingCheckpoints {
    std::uint64_t completed = 0;
    std::uint64_t expected = 0;
    bool operator==(const MissingCheckpoints&) const = default;
  };
  // A tile access failed; shown with the driver's message.
  struct Driver {
    ipu_driver::DriverError source;
    bool operator==(const Driver&) const = default;
  };
  struct Storage {
    zaz_ozazoda::storage::StorageError source;
    bool operator==(const Storage&) const = default;
  };
  struct Package {
    ipu_package::PackageError source;
    bool operator==(const Package&) const = default;
  };
  // The BLAS library could not be opened; the loader's own words.
  struct BlasLibrary {
    std::string path;
    std::string detail;
    bool operator==(const BlasLibrary&) const = default;
  };
  // The address-space limit leaves no room for the BLAS library's work
  // buffer: `spare` bytes under the limit, `needed` for the buffer.
  struct BlasBuffer {
    std::uint64_t spare = 0;
    std::uint64_t needed = 0;
    bool operator==(const BlasBuffer&) const = default;
  };

  using Variant = std::variant<GemmRank, GemmInnerDimensions, BroadcastIncompatible, InvalidView, AttentionRank,
                               AttentionShapes, IntegerConversion, GemmOutputDimensions, MissingMetadata,
                               MissingSlice, ElementBeyondSlice, FileOffsetOverflow, FileRangeOverflow,
                               BeyondHostBuffer, ImageTooLarge, UnstoredElement, TruncatedValue, EmbeddingNoFeature,
                               EmbeddingDimensions, EmbeddingNonfinite, EmbeddingZeroNorm, CosineBelowMinimum,
                               OutputReferenceLength, BeyondHostOutput, OutputMissingElement, ComparisonFailed,
                               InitialOutputTruncated, OutputTruncated, InferenceChangedOutput, NoTiles,
                               PreviousCheckpointMissing, ExtraCheckpoint, WrongStop, ReferenceMissing,
                               TensorAddressOverflow, SampleAbsent, ReferenceSampleOutOfRange, CheckpointComparison,
                               MissingCheckpoints, Driver, Storage, Package, BlasLibrary, BlasBuffer>;
  Variant variant;

  template <support::ErrorCase<Variant> C>
  DiagnosticError(C c) : variant(std::move(c)) {}

  std::string message() const;
};

}  // namespace korvel::diagnostic
