/*
 * Pins the order and the message text of the alternatives ExchangeLoweringError can hold, by
 * walking one table of sample errors and checking index, text and non-emptiness for each row.
 */
#include "zaz-ozazoda/exchange/lowering_error.h"

#include <gtest/gtest.h>

namespace zaz_ozazoda::exchange {
namespace {

using E = ExchangeLoweringError;

TEST(ExchangeLoweringError, VariantsInOrderWithTheirTexts) {
  // A row's position is its expected variant index, so a new alternative needs its row at the
  // matching place. The first three rows take their text from the wrapped error's own message(),
  // which proves that wrapping leaves that text unchanged.
  const std::vector<std::pair<E, std::string>> cases = {
      {E(ipu_target::TopologyError::out_of_range(3)), ipu_target::TopologyError::out_of_range(3).message()},
      {E(ipu_target::InstructionError(ipu_target::InstructionError::Unencodable{"delay out of range"})), ipu_target::InstructionError(ipu_target::InstructionError::Unencodable{"delay out of range"}).message()},
      {E(ipu_exchange::ExchangeError::schedule("SENDPICP instruction alignment")),
       ipu_exchange::ExchangeError::schedule("SENDPICP instruction alignment").message()},
      {E(zaz_ozazoda::storage::StorageError::invalid_view()), "view extents are not a valid subset of the shard"},
      {E::UnplacedShard{}, "exchange refers to an unplaced shard"},
      {E::InvalidDestination{}, "exchange destination is not writable"},
      {E::UnalignedPayload{}, "exchange payload is not a nonempty whole number of words"},
      {E::SizeMismatch{}, "exchange source and destination byte counts differ"},
      {E::Overflow{}, "exchange address arithmetic overflowed"},
      {E::IncompatibleRepeatRows{"relocation changes the first iteration"},
       "structured-repeat exchange incompatibility: relocation changes the first iteration"},
      {E::DiagnosticTile{1471}, "exchange diagnostic refers to missing tile 1471"},
      {E::InvalidSnapshot{"phase 0 transfer 1 has no destinations"},
       "invalid exchange-schedule snapshot: phase 0 transfer 1 has no destinations"},
      {E::Invariant{"exchange order is not a topological permutation"},
       "exchange-schedule invariant failed: exchange order is not a topological permutation"},
  };
  // An alternative added without a row stops the test here instead of going untested.
  ASSERT_EQ(cases.size(), std::variant_size_v<E::Variant>);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].first.index(), i);
    EXPECT_EQ(cases[i].first.message(), cases[i].second);
    // Where both sides come from message(), two empty strings would compare equal; this rules that
    // out.
    EXPECT_FALSE(cases[i].second.empty());
  }
  // Ties row 2 to its alternative by type as well as by position.
  EXPECT_TRUE(cases[2].first.is<E::Exchange>());
}

}  // namespace
}  // namespace zaz_ozazoda::exchange
