/*
 * Renders the placement types as debug text: each overload passes the caller's string, the type's
 * name and its fields to support::DebugStruct. The labels are plain strings, so the compiler
 * catches neither a label that no longer matches its member nor a new member left out here.
 */
#include "zaz-ozazoda/place/placement.h"

#include "support/debug.h"

namespace zaz_ozazoda::place {

void debug_write(std::string& out, const AuxiliaryRequest& request) {
  support::DebugStruct(out, "AuxiliaryRequest")
      .field("label", request.label)
      .field("bytes", request.bytes)
      .field("alignment", request.alignment)
      .field("first", request.first)
      .field("last", request.last)
      .finish();
}

// Where a request shows its alignment, an allocation shows its address.
void debug_write(std::string& out, const AuxiliaryAllocation& allocation) {
  support::DebugStruct(out, "AuxiliaryAllocation")
      .field("label", allocation.label)
      .field("address", allocation.address)
      .field("bytes", allocation.bytes)
      .field("first", allocation.first)
      .field("last", allocation.last)
      .finish();
}

void debug_write(std::string& out, const TilePlacement& placement) {
  support::DebugStruct(out, "TilePlacement")
      .field("spare_ranges", placement.spare_ranges)
      .field("auxiliary", placement.auxiliary)
      .field("addresses", placement.addresses)
      .field("strides", placement.strides)
      .finish();
}

// The fields and their order match those of TilePlacement, so only the type name tells the two
// apart.
void debug_write(std::string& out, const Placement& placement) {
  support::DebugStruct(out, "Placement")
      .field("spare_ranges", placement.spare_ranges)
      .field("auxiliary", placement.auxiliary)
      .field("addresses", placement.addresses)
      .field("strides", placement.strides)
      .finish();
}

}  // namespace zaz_ozazoda::place
