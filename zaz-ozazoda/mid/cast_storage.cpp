#include "zaz-ozazoda/mid/cast_storage.h"

namespace zaz_ozazoda::mid {

void debug_write(std::string& out, CastStorage storage) {
  out += support::json::EnumNames<CastStorage>::names[static_cast<std::size_t>(storage)];
}

}  // namespace zaz_ozazoda::mid
