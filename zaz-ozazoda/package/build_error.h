#pragma once
// The one error of compilation as its caller sees it: every stage's own error
// is wrapped as it rises, and the few failures that belong to no stage carry
// their own fields or a free-text detail.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "ipu-elf/error.h"
#include "ipu-exchange/error.h"
#include "ipu-package/error.h"
#include "ipu-target/ipu21/instruction.h"
#include "ipu-target/ipu21/topology.h"
#include "support/error.h"
#include "zaz-ozazoda/exchange/lowering_error.h"
#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/low/expand/expansion_error.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/mid/program.h"
#include "zaz-ozazoda/place/placement_error.h"
#include "zaz-ozazoda/planner/error.h"
#include "zaz-ozazoda/storage/storage_error.h"
#include "zaz-ozazoda/tile/emit/codegen_error.h"
#include "zaz-ozazoda/tile/lowering_error.h"

namespace zaz_ozazoda::package {

// A value did not fit the narrower integer type it was converted to.
struct IntegerConversionError {
  std::string message() const { return "out of range integral type conversion attempted"; }
  bool operator==(const IntegerConversionError&) const = default;
};

// The lower error a wrapping case carries, reported as the cause.
struct PackageBuildCause {
  std::variant<ipu_elf::ElfError, ipu_exchange::ExchangeError, ipu_package::PackageError, support::OsError,
               IntegerConversionError, planner::error::LoweringError, low::expand::ExpansionError,
               kernel::KernelError, place::PlacementError, exchange::ExchangeLoweringError,
               storage::StorageError, tile::emit::CodegenError, tile::TileLoweringError>
      error;

  // The wrapped error as `E`, or null when it is another one.
  template <class E>
  const E* get() const {
    return std::get_if<E>(&error);
  }
  std::string message() const;
  bool operator==(const PackageBuildCause&) const = default;
};

struct PackageBuildError : support::VariantError<PackageBuildError> {
  struct Topology {
    ipu_target::TopologyError error;
    bool operator==(const Topology&) const = default;
  };
  struct Instruction {
    ipu_target::InstructionError error;
    bool operator==(const Instruction&) const = default;
  };
  // `tile`: the busiest tile, when the check knows it.
  struct ExchangeTransferLimitExceeded {
    std::uint64_t transfers = 0;
    std::uint64_t limit = 0;
    std::optional<std::uint16_t> tile;
    bool operator==(const ExchangeTransferLimitExceeded&) const = default;
  };
  struct ExchangeBudgetExceeded {
    std::uint64_t bytes = 0;
    std::uint64_t budget = 0;
    std::optional<std::uint16_t> tile;
    bool operator==(const ExchangeBudgetExceeded&) const = default;
  };
  struct Codegen {
    PackageBuildCause source;
    bool operator==(const Codegen&) const = default;
  };
  struct Elf {
    PackageBuildCause source;
    bool operator==(const Elf&) const = default;
  };
  struct Exchange {
    PackageBuildCause source;
    bool operator==(const Exchange&) const = default;
  };
  struct Package {
    PackageBuildCause source;
    bool operator==(const Package&) const = default;
  };
  struct Io {
    PackageBuildCause source;
    bool operator==(const Io&) const = default;
  };
  struct Integer {
    PackageBuildCause source;
    bool operator==(const Integer&) const = default;
  };
  struct Invalid {
    std::string detail;
    bool operator==(const Invalid&) const = default;
  };
  struct Planning {
    PackageBuildCause source;
    bool operator==(const Planning&) const = default;
  };
  struct Program {
    mid::ProgramError error;
    bool operator==(const Program&) const = default;
  };
  struct Low {
    PackageBuildCause source;
    bool operator==(const Low&) const = default;
  };
  struct Kernel {
    PackageBuildCause source;
    bool operator==(const Kernel&) const = default;
  };
  struct Placement {
    PackageBuildCause source;
    bool operator==(const Placement&) const = default;
  };
  struct ExchangeLowering {
    PackageBuildCause source;
    bool operator==(const ExchangeLowering&) const = default;
  };
  struct TileLowering {
    PackageBuildCause source;
    bool operator==(const TileLowering&) const = default;
  };
  struct Storage {
    PackageBuildCause source;
    bool operator==(const Storage&) const = default;
  };

  using Variant = std::variant<Topology, Instruction, ExchangeTransferLimitExceeded, ExchangeBudgetExceeded, Codegen,
                               Elf, Exchange, Package, Io, Integer, Invalid, Planning, Program, Low, Kernel,
                               Placement, ExchangeLowering, TileLowering, Storage>;
  Variant variant;

  template <support::ErrorCase<Variant> C>
  PackageBuildError(C c) : variant(std::move(c)) {}
  // Each stage's error converts unchanged into its case.
  PackageBuildError(ipu_target::TopologyError e) : variant(Topology{std::move(e)}) {}
  PackageBuildError(ipu_target::InstructionError e) : variant(Instruction{std::move(e)}) {}
  PackageBuildError(tile::emit::CodegenError e) : variant(Codegen{{std::move(e)}}) {}
  PackageBuildError(ipu_elf::ElfError e) : variant(Elf{{std::move(e)}}) {}
  PackageBuildError(ipu_exchange::ExchangeError e) : variant(Exchange{{std::move(e)}}) {}
  PackageBuildError(ipu_package::PackageError e) : variant(Package{{std::move(e)}}) {}
  PackageBuildError(support::OsError e) : variant(Io{{std::move(e)}}) {}
  PackageBuildError(IntegerConversionError e) : variant(Integer{{e}}) {}
  PackageBuildError(planner::error::LoweringError e) : variant(Planning{{std::move(e)}}) {}
  PackageBuildError(mid::ProgramError e) : variant(Program{std::move(e)}) {}
  PackageBuildError(low::expand::ExpansionError e) : variant(Low{{std::move(e)}}) {}
  PackageBuildError(kernel::KernelError e) : variant(Kernel{{std::move(e)}}) {}
  PackageBuildError(kernel::KernelAbiError e) : variant(Kernel{{kernel::KernelError(std::move(e))}}) {}
  PackageBuildError(place::PlacementError e) : variant(Placement{{std::move(e)}}) {}
  PackageBuildError(exchange::ExchangeLoweringError e) : variant(ExchangeLowering{{std::move(e)}}) {}
  PackageBuildError(tile::TileLoweringError e) : variant(TileLowering{{std::move(e)}}) {}
  PackageBuildError(storage::StorageError e) : variant(Storage{{std::move(e)}}) {}
  // A tile-memory reservation failure has no case of its own: it is `Invalid`
  // with the map's message.
  PackageBuildError(const memory::MemoryLayoutError& e) : variant(Invalid{e.message()}) {}

  static PackageBuildError invalid(std::string detail) { return Invalid{std::move(detail)}; }
  // The operating-system error errno holds now, for the named operation.
  static PackageBuildError last_os_error(std::string operation) { return support::OsError::last(std::move(operation)); }
  static PackageBuildError integer_conversion() { return IntegerConversionError{}; }

  // The stage's message with the lower message filled in; `Topology`,
  // `Instruction` and `Program` show the lower message alone.
  std::string message() const;
  // The wrapped error of a wrapping case; null for the cases that show the
  // lower message as their own and for those without a lower error.
  const PackageBuildCause* cause() const;

  bool operator==(const PackageBuildError&) const = default;
};

// The case name and its message, for test output.
void debug_write(std::string& out, const PackageBuildError& error);

}  // namespace zaz_ozazoda::package
