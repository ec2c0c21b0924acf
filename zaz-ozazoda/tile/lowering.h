#pragma once
// Each tile's work list turned into tile steps against the placed memory,
// the kernel plan and the tile's laid-out exchange rows. Execution tiles
// beyond the scheduled ones follow tile 0's exchange and repeat structure on
// the inactive row, so every tile passes through the same phases.
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <vector>

#include "zaz-ozazoda/exchange/physical_phase.h"
#include "zaz-ozazoda/kernel/build_plan.h"
#include "zaz-ozazoda/low/low_program.h"
#include "zaz-ozazoda/low/storage.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"
#include "zaz-ozazoda/place/placement.h"
#include "zaz-ozazoda/tile/lowering_error.h"
#include "zaz-ozazoda/tile/row_layout.h"
#include "zaz-ozazoda/tile/tile_program.h"

namespace zaz_ozazoda::tile {

// Exchange tables must end at or below this address: code runs only from
// the lower memory region.
inline constexpr std::uint32_t kExecutableLimit = memory::kExecutableRegion.end;

// A borrowed argument that must be a named object: a temporary would not
// outlive the lowering that keeps it.
template <class T>
class Lent {
 public:
  Lent(const T& value) : value_(&value) {}
  Lent(const T&&) = delete;
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_; }

 private:
  const T* value_;
};

class TileProgramLowering {
 public:
  // Checks, before any tile is lowered, that there are enough execution
  // tiles and that every tile's exchange table fits from `base` below the
  // executable limit. Borrows everything it is given.
  static std::expected<TileProgramLowering, TileLoweringError> make(
      Lent<low::LowProgram> program, Lent<place::Placement> placement, Lent<kernel::build::KernelBuildPlan> plan,
      Lent<std::vector<exchange::PhysicalExchangePhase>> phases, std::uint32_t base, std::uint16_t execution_tiles,
      bool diagnose);

  std::expected<TileProgram, TileLoweringError> lower_tile(std::uint16_t tile) const;

  std::uint32_t base() const { return base_; }
  std::uint32_t end() const { return end_; }
  std::uint16_t execution_tiles() const { return execution_tiles_; }

 private:
  TileProgramLowering(Lent<low::LowProgram> program, Lent<place::Placement> placement,
                      Lent<kernel::build::KernelBuildPlan> plan, Lent<std::vector<exchange::PhysicalExchangePhase>> phases)
      : program_(program), placement_(placement), plan_(plan), phase_list_(phases) {}

  friend struct WorkLowering;

  Lent<low::LowProgram> program_;
  Lent<place::Placement> placement_;
  Lent<kernel::build::KernelBuildPlan> plan_;
  Lent<std::vector<exchange::PhysicalExchangePhase>> phase_list_;
  std::map<low::ExchangePhaseId, const exchange::PhysicalExchangePhase*> phases_;
  std::uint32_t base_ = 0;
  std::uint32_t end_ = 0;
  std::uint16_t execution_tiles_ = 0;
  bool diagnose_ = false;
};

}  // namespace zaz_ozazoda::tile
