/*
 * Pins the wording of lowering errors and their short debug form. A table pairs errors built from
 * fixed ids with the full expected text, and one loop checks message() and fmt formatting against
 * the same string, so the two outputs cannot drift apart. Rows that wrap a layout or storage error
 * take their expected text from the inner error itself, so rewording that error needs no change
 * here.
 */
#include <gtest/gtest.h>

#include "support/debug.h"
#include "zaz-ozazoda/planner/error.h"

namespace zaz_ozazoda::planner::error {
namespace {

using E = LoweringError;

TEST(LoweringError, MessagesOfEveryCase) {
  // The site's text comes from the debug printer, so the two cast rows check the words around it
  // and not how a WorkSite is printed.
  const mid::WorkSite site{graph::OperationId(3), mid::LocalSite::from("output")};
  const std::string site_text = support::debug(site);
  const struct {
    LoweringError error;
    std::string message;
  } cases[] = {
      {E::UnavailableCastChoice{site}, "cast-before-copy choice is unavailable at " + site_text},
      {E::UnavailableCastStorageChoice{site}, "cast-storage choice is unavailable at " + site_text},
      {E::UnknownLegacyCastChoice{std::nullopt, 7}, "legacy cast choice has no constructed site: operation None, ordinal 7"},
      {E::UnknownLegacyCastChoice{graph::OperationId(2), 0},
       "legacy cast choice has no constructed site: operation Some(OperationId(2)), ordinal 0"},
      {E::InvalidImplementation{}, "selected operator implementation is invalid"},
      {E::InvalidProgram{mid::ProgramError::invalid("bad yield")}, "invalid mid program: bad yield"},
      {E::InvalidProgram{mid::ProgramError::layout(tensor::LayoutError::EmptyTileGroup{})},
       tensor::LayoutError(tensor::LayoutError::EmptyTileGroup{}).message()},
      {E::MemoryProfile{"disk full"}, "cannot write planner memory profile: disk full"},
      {E::Layout{tensor::LayoutError::TileCountOverflow{}},
       tensor::LayoutError(tensor::LayoutError::TileCountOverflow{}).message()},
      {E::Storage{storage::StorageError::matrix_rank()}, storage::StorageError::matrix_rank().message()},
      {E::EmptyTileGroup{}, "mid-level lowering requires a nonzero tile count"},
      {E::MissingInputType{graph::ValueId(4)}, "no tensor type was supplied for graph input ValueId(4)"},
      {E::MissingShape{graph::ValueId(5)}, "graph has no stored shape for value ValueId(5)"},
      {E::NoCandidate{graph::OperationId(3)}, "operation OperationId(3) has no legal format candidate"},
      {E::UnsupportedGemmBatching{graph::OperationId(9)},
       "GEMM operation OperationId(9) has per-batch right operands; only weights broadcast across every batch "
       "dimension are currently supported"},
      {E::UnknownValue{graph::ValueId(1)}, "internal lowering error: value ValueId(1) is unavailable"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    // No case reports an underlying cause: the chain holds the one message.
    EXPECT_EQ(support::ErrorChain::from(c.error).messages().size(), 1u);
  }
  // Wrapped errors give their text through message() and are not exposed as causes. If a cause
  // were added, the chain would hold the inner text a second time.
  static_assert(!support::HasCause<LoweringError>);
  // rfind with position 0 returns 0 just when the text starts with the prefix. This keeps the
  // wrapped layout row meaningful: its expected text has no "invalid mid program" of its own.
  EXPECT_NE(tensor::LayoutError(tensor::LayoutError::EmptyTileGroup{}).message().rfind("invalid mid program", 0), 0u);
}

TEST(LoweringError, CasesAndDebugForm) {
  const LoweringError none(E::NoCandidate{graph::OperationId(3)});
  EXPECT_TRUE(none.is<E::NoCandidate>());
  // An ASSERT, because the next line dereferences the pointer.
  ASSERT_NE(none.get<E::NoCandidate>(), nullptr);
  EXPECT_EQ(none.get<E::NoCandidate>()->operation, graph::OperationId(3));
  EXPECT_EQ(none.get<E::UnknownValue>(), nullptr);
  // The debug form gives the field values without field names, leaves out the parentheses for a
  // case without fields, and prints an empty optional as None.
  EXPECT_EQ(support::debug(none), "NoCandidate(OperationId(3))");
  EXPECT_EQ(support::debug(LoweringError(E::EmptyTileGroup{})), "EmptyTileGroup");
  EXPECT_EQ(support::debug(LoweringError(E::UnknownLegacyCastChoice{std::nullopt, 7})),
            "UnknownLegacyCastChoice(None, 7)");
}

}  // namespace
}  // namespace zaz_ozazoda::planner::error
