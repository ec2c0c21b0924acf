/*
 * Scores a device output against the host reference by the direction of its embedding rows: the
 * lowest cosine over the rows is computed first, then formatted as a record and held against a
 * threshold by separate functions, so a caller can print the value before a failing decision.
 */
#include "korvel/diagnostic/cosine.h"

#include <cmath>

#include <fmt/format.h>

namespace korvel::diagnostic {

std::expected<double, DiagnosticError> minimum_cosine_similarity(const zaz_ozazoda::tensor::TensorShape& shape,
                                                                 std::span<const float> device,
                                                                 std::span<const float> reference) {
  if (shape.dims.empty()) return std::unexpected<DiagnosticError>(DiagnosticError::EmbeddingNoFeature{});
  const std::size_t features = shape.dims.back();
  const std::size_t n = device.size();
  // The zero test on features must precede the modulo, which would otherwise divide by zero. With
  // shape {2, 3}, six values give two rows of three.
  if (n != reference.size() || features == 0 || n == 0 || n % features != 0)
    return std::unexpected<DiagnosticError>(DiagnosticError::EmbeddingDimensions{});
  // Starting at 1.0 also caps the result when rounding lifts a cosine slightly above 1.
  double least = 1.0;
  for (std::size_t k = 0; k < n / features; ++k) {
    double dot = 0, xx = 0, yy = 0;
    for (std::size_t j = 0; j < features; ++j) {
      const float x = device[k * features + j];
      const float y = reference[k * features + j];
      if (!std::isfinite(x) || !std::isfinite(y))
        return std::unexpected<DiagnosticError>(DiagnosticError::EmbeddingNonfinite{k});
      // Widened to double first, since squares of large or tiny floats would overflow or vanish in
      // float.
      dot += double{x} * double{y};
      xx += double{x} * double{x};
      yy += double{y} * double{y};
    }
    if (xx == 0 || yy == 0) return std::unexpected<DiagnosticError>(DiagnosticError::EmbeddingZeroNorm{k});
    const double c = dot / std::sqrt(xx * yy);
    // A NaN similarity leaves the minimum as it was.
    if (c < least) least = c;
  }
  return least;
}

std::string cosine_similarity_record(double least) {
  return fmt::format("referenceMinimumCosineSimilarity={:.9f}\n", least);
}

std::expected<void, DiagnosticError> require_cosine_above(double least, double minimum) {
  // Equality fails too: 0.99 against a minimum of 0.99 is rejected.
  if (minimum >= least) return std::unexpected<DiagnosticError>(DiagnosticError::CosineBelowMinimum{least, minimum});
  return {};
}

}  // namespace korvel::diagnostic
