#pragma once
// The embedding cosine check: every row along the last axis of the device
// output against the same row of the reference.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "korvel/diagnostic/error.h"
#include "zaz-ozazoda/tensor/shape.h"

namespace korvel::diagnostic {

// The smallest cosine similarity over the embeddings of `shape`, computed in
// double precision; starts at 1, so no embedding gives 1.
std::expected<double, DiagnosticError> minimum_cosine_similarity(const zaz_ozazoda::tensor::TensorShape& shape,
                                                                 std::span<const float> device,
                                                                 std::span<const float> reference);

// "referenceMinimumCosineSimilarity={:.9}\n".
std::string cosine_similarity_record(double least);

// Passes only when `least` is strictly above `minimum`.
std::expected<void, DiagnosticError> require_cosine_above(double least, double minimum);

}  // namespace korvel::diagnostic
