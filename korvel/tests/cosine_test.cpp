/*
 * Exercises the cosine comparison of device embeddings with reference embeddings, from raw values
 * to the pass decision and the printed record. The last axis of the shape is the embedding width,
 * and the result is the lowest similarity among the rows. Bad input and a similarity that is too
 * low both come back as an error whose exact text is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "korvel/diagnostic/cosine.h"

namespace {

using korvel::diagnostic::minimum_cosine_similarity;
using zaz_ozazoda::tensor::TensorShape;

TEST(EmbeddingCosine, SmallestSimilarityOverTheLastAxis) {
  // [1, 0] against [2, 0] is exactly aligned.
  auto aligned = minimum_cosine_similarity(TensorShape({1, 2}), std::vector<float>{1, 0}, std::vector<float>{2, 0});
  ASSERT_TRUE(aligned);
  EXPECT_EQ(*aligned, 1.0);

  // The second embedding is orthogonal to its reference, the first aligned.
  auto mixed = minimum_cosine_similarity(TensorShape({2, 2}), std::vector<float>{1, 1, 0, 1},
                                         std::vector<float>{2, 2, 1, 0});
  ASSERT_TRUE(mixed);
  EXPECT_NEAR(*mixed, 0.0, 1e-12);

  // [4, 7] forms 4 embeddings of 7.
  std::vector<float> device(28, 1.0f), reference(28, 1.0f);
  // Index 27 is the last feature of row 3, so that row's dot product is 6 - 1 = 5 over norms of
  // sqrt(7) each, giving 5/7, while the other rows stay at 1.
  reference[27] = -1.0f;
  auto rows = minimum_cosine_similarity(TensorShape({4, 7}), device, reference);
  ASSERT_TRUE(rows);
  EXPECT_NEAR(*rows, 5.0 / 7.0, 1e-12);
}

TEST(EmbeddingCosine, RefusedEmbeddings) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    TensorShape shape;
    std::vector<float> device, reference;
    std::string message;
  };
  // Both sides are covered, and the number in a message is the row index. The {1, 3} case has
  // buffers of equal length that still disagree with the shape.
  const std::vector<Case> cases = {
      {TensorShape({}), {1}, {1}, "embedding has no feature dimension"},
      {TensorShape({2, 2}), {1, 1, 1}, {1, 1, 1, 1}, "invalid embedding dimensions for cosine similarity"},
      {TensorShape({2, 0}), {}, {}, "invalid embedding dimensions for cosine similarity"},
      {TensorShape({1, 3}), {1, 1, 1, 1}, {1, 1, 1, 1}, "invalid embedding dimensions for cosine similarity"},
      {TensorShape({2, 2}), {1, 1, 1, nan}, {1, 1, 1, 1}, "embedding 1 contains a non-finite value"},
      {TensorShape({2, 2}), {1, 1, 1, 1}, {inf, 1, 1, 1}, "embedding 0 contains a non-finite value"},
      {TensorShape({1, 2}), {0, 0}, {1, 1}, "embedding 0 has zero norm"},
      {TensorShape({2, 2}), {1, 1, 1, 1}, {1, 1, 0, 0}, "embedding 1 has zero norm"},
  };
  for (const auto& c : cases) {
    auto r = minimum_cosine_similarity(c.shape, c.device, c.reference);
    // A case that unexpectedly succeeds ends the test here, before error() is read from a result
    // that holds a value.
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(EmbeddingCosine, MinimumMustBeExceededAndTheRecord) {
  EXPECT_TRUE(korvel::diagnostic::require_cosine_above(0.995, 0.99));
  // The comparison is strict, so a similarity equal to the limit is refused.
  auto equal = korvel::diagnostic::require_cosine_above(0.99, 0.99);
  ASSERT_FALSE(equal);
  EXPECT_EQ(equal.error().message(), "minimum embedding cosine similarity 0.99 must exceed 0.99");
  EXPECT_EQ(korvel::diagnostic::require_cosine_above(1.0, 0.99).has_value(), true);
  EXPECT_EQ(korvel::diagnostic::require_cosine_above(0.5, 0.99).error().message(),
            "minimum embedding cosine similarity 0.5 must exceed 0.99");
  EXPECT_EQ(korvel::diagnostic::cosine_similarity_record(1.0), "referenceMinimumCosineSimilarity=1.000000000\n");
  EXPECT_EQ(korvel::diagnostic::cosine_similarity_record(0.25), "referenceMinimumCosineSimilarity=0.250000000\n");
}

}  // namespace
