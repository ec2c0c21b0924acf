#include "zaz-ozazoda/mid/site.h"

#include "support/debug.h"

namespace zaz_ozazoda::mid {

void debug_write(std::string& out, const LocalSite& site) {
  support::DebugStruct(out, "LocalSite").field("role", site.role).field("coordinates", site.coordinates).finish();
}

void debug_write(std::string& out, const WorkSite& site) {
  support::DebugStruct(out, "WorkSite").field("source", site.source).field("local", site.local).finish();
}

void debug_write(std::string& out, const ResultSite& site) {
  support::DebugStruct(out, "ResultSite").field("work", site.work).field("result", site.result).finish();
}

}  // namespace zaz_ozazoda::mid
