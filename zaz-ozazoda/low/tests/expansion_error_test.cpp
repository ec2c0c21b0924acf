// The expansion error's messages, debug forms and wrapped causes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/debug.h"
#include "support/error.h"
#include "zaz-ozazoda/low/expand/expansion_error.h"

namespace zaz_ozazoda::low::expand {
namespace {

using zaz_ozazoda::storage::StorageError;

// The texts are compared whole, so a change of wording in a wrapped layout, kernel or storage
// error breaks a row here as well as one in the expansion error itself.
TEST(ExpansionError, MessagesAndDebugForms) {
  using E = ExpansionError;
  struct Case {
    ExpansionError error;
    std::string message;
    // Empty when the row leaves the debug form unchecked.
    std::string debug;
  };
  for (const Case& c : std::vector<Case>{
           {{E::EmptyTileGroup{}}, "tile expansion requires a nonzero tile count", "EmptyTileGroup"},
           {{E::UnknownValue{mid::MidValueId(7)}}, "value MidValueId(7) does not exist", "UnknownValue(MidValueId(7))"},
           {{E::ResultArity{}}, "operation must have exactly one result", "ResultArity"},
           {{E::InvalidOperatorPlan{}}, "operator plan is incompatible with its values or block dimensions",
            "InvalidOperatorPlan"},
           {{E::InvalidCopyPlan{}}, "copy policy is incompatible with its mapping or bindings", "InvalidCopyPlan"},
           {{E::InvalidRepeat{}}, "repeat structure is inconsistent with its inputs, arguments, yields, or results",
            "InvalidRepeat"},
           {{E::RepeatRequiresInPlace{2}}, "repeat carried value 2 cannot alias its body argument",
            "RepeatRequiresInPlace(2)"},
           {{E::IdOverflow{}}, "too many logical shards or exchange phases", "IdOverflow"},
           {E::layout(tensor::LayoutError(tensor::LayoutError::EmptyTileGroup{})),
            "invalid tensor layout: layout has an empty tile group", ""},
           {E::kernel(kernel::KernelError::storage(StorageError::overflow())),
            "invalid kernel binding: tensor storage size overflowed", ""},
           {E::storage(StorageError::wrong_shard()),
            "invalid tensor storage view: view does not refer to the supplied shard", "Storage(WrongShard)"},
       }) {
    EXPECT_EQ(c.error.message(), c.message);
    // Formatting through fmt has to give the same text as message().
    EXPECT_EQ(fmt::format("{}", c.error), c.message);
    if (!c.debug.empty()) {
      EXPECT_EQ(support::debug(c.error), c.debug);
    }
    // Checks both directions: the three kinds that wrap another error expose a cause, and the
    // remaining kinds return null.
    EXPECT_EQ(c.error.cause() != nullptr,
              c.error.is<E::Layout>() || c.error.is<E::Kernel>() || c.error.is<E::Storage>());
  }
}

TEST(ExpansionError, WrappedErrorsChainAsTheirCause) {
  const ExpansionError error = ExpansionError::storage(StorageError::invalid_view());
  const auto* storage = error.get<ExpansionError::Storage>();
  ASSERT_NE(storage, nullptr);
  // The wrapped error can be fetched back by its concrete type; a null pointer would mean the type
  // was lost, so this is asserted before the dereference below.
  ASSERT_NE(storage->cause.get<StorageError>(), nullptr);
  EXPECT_EQ(*storage->cause.get<StorageError>(), StorageError::invalid_view());
  // The chain runs from the outermost error inward. The first message already contains the text of
  // the cause, which then stands alone as the second.
  EXPECT_EQ(support::ErrorChain::from(error).messages(),
            (std::vector<std::string>{"invalid tensor storage view: view extents are not a valid subset of the shard",
                                      "view extents are not a valid subset of the shard"}));
  EXPECT_FALSE(ExpansionError{ExpansionError::IdOverflow{}}.is<ExpansionError::Storage>());
  // The kind test looks at the outermost error only: a kernel error that wraps a storage error is
  // still a kernel error, so code that searches for storage failures has to follow the causes.
  EXPECT_FALSE(ExpansionError::kernel(kernel::KernelError::storage(StorageError::invalid_view()))
                  .is<ExpansionError::Storage>());
}

}  // namespace
}  // namespace zaz_ozazoda::low::expand
