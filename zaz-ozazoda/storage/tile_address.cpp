/*
 * Reads, moves and prints a tile address held as a variant of either an absolute byte address or a
 * base with a displacement. The two getters answer only for their own alternative and return
 * nothing for the other, so a caller tests the kind and reads the value in one step. offset_by
 * visits the variant and builds a new address, leaving the original as it was.
 */
#include "zaz-ozazoda/storage/tile_address.h"

#include <utility>

#include "support/arith.h"
#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::storage {

std::optional<std::uint32_t> TileAddress::absolute_address() const {
  if (const auto* a = std::get_if<Absolute>(&kind)) return a->address;
  return std::nullopt;
}

std::optional<TileAddress::Relative> TileAddress::relative_address() const {
  if (const auto* r = std::get_if<Relative>(&kind)) return *r;
  return std::nullopt;
}

std::optional<TileAddress> TileAddress::offset_by(std::int64_t bytes) const {
  return std::visit(support::Overloaded{
                        [&](const Absolute& a) -> std::optional<TileAddress> {
                          std::int64_t moved = 0;
                          // The 64-bit sum itself can overflow for a huge byte count, so that is
                          // caught before the narrower range test.
                          if (support::add_overflows(std::int64_t{a.address}, bytes, moved)) return std::nullopt;
                          if (!std::in_range<std::uint32_t>(moved)) return std::nullopt;
                          return absolute(static_cast<std::uint32_t>(moved));
                        },
                        [&](const Relative& r) -> std::optional<TileAddress> {
                          std::int64_t moved = 0;
                          if (support::add_overflows(std::int64_t{r.displacement}, bytes, moved)) return std::nullopt;
                          // A displacement is signed: 4 moved by -12 gives -8 on the same base,
                          // while absolute address 4 gives nothing.
                          if (!std::in_range<std::int32_t>(moved)) return std::nullopt;
                          return relative(r.base, static_cast<std::int32_t>(moved));
                        },
                    },
                    kind);
}

void debug_write(std::string& out, const TileAddress& address) {
  std::visit(support::Overloaded{
                 [&](const TileAddress::Absolute& a) { support::DebugTuple(out, "Absolute").field(a.address).finish(); },
                 [&](const TileAddress::Relative& r) {
                   support::DebugStruct(out, "Relative")
                       .field("base", r.base)
                       .field("displacement", r.displacement)
                       .finish();
                 },
             },
             address.kind);
}

}  // namespace zaz_ozazoda::storage
