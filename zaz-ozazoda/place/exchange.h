#pragma once
// How much of the exchange traffic of a tile graph a placement puts in
// memory elements that a tile both reads and writes during one phase. The
// scheduler delays such transfers, so the exchange-placement optimisation
// prefers placements with a lower score.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "zaz-ozazoda/low/block_value.h"
#include "zaz-ozazoda/storage/byte_traversal.h"
#include "zaz-ozazoda/storage/storage_error.h"

namespace zaz_ozazoda::low {
struct ShardView;
struct TileGraph;
}

namespace zaz_ozazoda::place {

struct Placement;

// Byte pairs; sums and products wrap.
__extension__ typedef unsigned __int128 ConflictScore;

class ExchangeConflicts {
 public:
  // One view of a stored value, resolved once: only its spans are kept, in
  // traversal order, successive spans of one length at one positive stride
  // held as one run (a view walks millions of them). Walking is most of the
  // cost, so a view is walked only when a score first needs its spans; until
  // then the bytes that hold them tell whether it can share an element.
  struct Access {
    low::BlockValueId value;                                 // the view's own value, alias or not
    std::vector<zaz_ozazoda::storage::RegularSpan> runs;  // within that value, once walked
    std::uint32_t slot = 0;                                  // position of `value` in `values()`
    // The bytes [first, end) of the value hold every span; equal without spans.
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    const low::ShardView* view = nullptr;  // the view in the graph, walked on demand
  };

  // One tile's traffic in one phase in which it both sends and receives.
  struct Traffic {
    std::uint32_t phase = 0;
    std::uint16_t tile = 0;
    std::vector<Access> sources;
    std::vector<Access> destinations;
  };

  // Resolves every view of every exchange phase on the pool; the first view
  // (in phase, exchange and view order) that does not resolve fails with its
  // storage error. The graph must outlive the conflicts: scores walk its views.
  static std::expected<ExchangeConflicts, zaz_ozazoda::storage::StorageError> make(const low::TileGraph& graph);

  // 0 when no tile sends and receives within one memory element in any phase.
  // Every value an access names must have an address in the placement. The
  // tiles' traffic is scored on the pool; the wrapping sum does not depend on
  // the order. A tile's views are walked the first time the bytes that hold
  // them share an element; scores may run side by side.
  ConflictScore score(const Placement& placement) const;

  // In phase order, then tile order; runs only of the traffic walked so far.
  const std::vector<Traffic>& traffic() const { return traffic_; }
  // Every value an access names, ascending.
  const std::vector<low::BlockValueId>& values() const { return values_; }

 private:
  ConflictScore traffic_score(std::size_t index, std::span<const std::uint32_t> addresses) const;

  const low::TileGraph* graph_ = nullptr;
  // Runs are filled in once per traffic, under its flag.
  mutable std::vector<Traffic> traffic_;
  std::unique_ptr<std::once_flag[]> walked_;
  std::vector<low::BlockValueId> values_;
};

}  // namespace zaz_ozazoda::place
