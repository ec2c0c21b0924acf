/*
 * Renders mid-level values and program inputs as debug text with named fields, for messages and
 * dumps. The fields are listed by hand, so a new member stays invisible until it is added here.
 */
#include "zaz-ozazoda/mid/value.h"

#include "support/debug.h"

namespace zaz_ozazoda::mid {

void debug_write(std::string& out, const MidValue& value) {
  support::DebugStruct(out, "MidValue")
      .field("tensor_type", value.tensor_type)
      .field("owners", value.owners)
      .field("id", value.id)
      .field("origin", value.origin)
      .field("storage_group", value.storage_group)
      .finish();
}

void debug_write(std::string& out, const MidInput& input) {
  support::DebugStruct(out, "MidInput")
      .field("name", input.name)
      .field("value", input.value)
      .field("parameter", input.parameter)
      .finish();
}

}  // namespace zaz_ozazoda::mid
