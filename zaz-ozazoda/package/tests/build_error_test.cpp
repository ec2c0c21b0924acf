/*
 * Checks how errors from the other build stages turn into a PackageBuildError and what a reader of
 * the error chain then sees. Errors fall into two groups: those that keep the original as their
 * cause and show two messages, and those that put everything into a single message and have no
 * cause. The tables rely on conversion from each stage's error type, so they also show which types
 * convert. The last test sends such an error through the thread pool and expects it back with its
 * chain intact.
 */
#include "zaz-ozazoda/package/build_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <expected>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/parallel.h"

namespace zaz_ozazoda::package {
namespace {

std::vector<std::string> chain(const PackageBuildError& e) { return support::ErrorChain::from(e).messages(); }

TEST(PackageBuildError, StageErrorsWrapWithTheirMessageAndCause) {
  const place::PlacementError placement = place::PlacementError::OutOfMemory{3, tensor::MemoryClass::Ipu21Standard, 64};
  const storage::StorageError storage_error = storage::StorageError::wrong_shard();
  const ipu_elf::ElfError elf = ipu_elf::ElfError::Tool{"tile-cc exited with exit status: 1"};
  const ipu_package::PackageError package_error = ipu_package::PackageError::invalid("no tiles");
  const planner::error::LoweringError lowering = planner::error::LoweringError::EmptyTileGroup{};
  const low::expand::ExpansionError expansion = low::expand::ExpansionError::storage(storage_error);
  const kernel::KernelError kernel_error = kernel::KernelError::storage(storage_error);
  const support::OsError os{"write state", ENOSPC};

  struct Case {
    PackageBuildError error;
    std::string prefix;
    std::string lower;
  };
  // The lower text is taken from the wrapped error itself, so rewording a stage's message does not
  // break this table; only the prefixes are fixed here. The integer conversion has no separate
  // source object, so its lower text is written out.
  const std::vector<Case> cases = {
      {placement, "placement failed: ", placement.message()},
      {storage_error, "storage layout failed: ", storage_error.message()},
      {elf, "ELF processing failed: ", elf.message()},
      {package_error, "package construction failed: ", package_error.message()},
      {lowering, "planning failed: ", lowering.message()},
      {expansion, "tile scheduling failed: ", expansion.message()},
      {kernel_error, "kernel planning failed: ", kernel_error.message()},
      {os, "I/O error: ", os.message()},
      {PackageBuildError::integer_conversion(), "integer conversion failed: ",
       "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Exactly two messages are expected, the outer one first. This holds even for the expansion
    // and kernel errors, which are themselves built from a storage error.
    EXPECT_EQ(chain(c.error), (std::vector<std::string>{c.prefix + c.lower, c.lower}));
  }
}

TEST(PackageBuildError, KernelAbiFailureIsAKernelPlanningFailure) {
  const PackageBuildError e = kernel::KernelAbiError::missing_gemm_rows();
  ASSERT_TRUE(e.is<PackageBuildError::Kernel>());
  // The ABI error is wrapped twice: first as a KernelError, then as the source of the Kernel case.
  // The lookup gives a pointer, which is checked before it is read.
  const auto* wrapped = e.get<PackageBuildError::Kernel>()->source.get<kernel::KernelError>();
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(*wrapped, kernel::KernelError(kernel::KernelAbiError::missing_gemm_rows()));
  EXPECT_EQ(e.message(), "kernel planning failed: " + wrapped->message());
}

TEST(PackageBuildError, CasesWithoutCause) {
  const ipu_target::TopologyError topology = ipu_target::TopologyError::invalid_mapping();
  const mid::ProgramError program = mid::ProgramError::invalid("value 3 has no definition");
  const memory::MemoryLayoutError reservation = memory::MemoryLayoutError::Unsatisfiable{4096, "stack"};

  struct Case {
    PackageBuildError error;
    std::string message;
  };
  // The topology message passes through unchanged, while the reservation failure is folded into
  // the text of an invalid build. The two limit cases print the actual figure before the limit.
  const std::vector<Case> cases = {
      {topology, topology.message()},
      {program, "invalid mid program: value 3 has no definition"},
      {reservation, "invalid package build: " + reservation.message()},
      {PackageBuildError::ExchangeTransferLimitExceeded{16'385, 16'384},
       "exchange transfer count exceeds per-tile limit: 16385 fragments, limit 16384"},
      {PackageBuildError::ExchangeBudgetExceeded{90'000, 81'920},
       "exchange tables exceed per-tile budget: 90000 bytes, limit 81920 bytes"},
      {PackageBuildError::invalid("tile count 0 is not a nonzero multiple of 64"),
       "invalid package build: tile count 0 is not a nonzero multiple of 64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.cause(), nullptr);
    EXPECT_EQ(chain(c.error), std::vector<std::string>{c.message});
  }
  // A failed memory reservation has no case of its own, so callers can tell it from other invalid
  // builds only by the text.
  EXPECT_TRUE(PackageBuildError(reservation).is<PackageBuildError::Invalid>());
}

TEST(PackageBuildError, MovesWholeFromAPoolWorker) {
  const place::PlacementError placement = place::PlacementError::Overflow{};
  auto r = support::parallel::try_for_each(64, [&](std::size_t i) -> std::expected<void, PackageBuildError> {
    // Only one of the 64 items fails, so the expected error does not depend on the order in which
    // the workers run.
    if (i == 17) return std::unexpected(PackageBuildError(placement));
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PackageBuildError(placement));
  EXPECT_EQ(chain(r.error()), (std::vector<std::string>{"placement failed: " + placement.message(),
                                                        placement.message()}));
}

}  // namespace
}  // namespace zaz_ozazoda::package
