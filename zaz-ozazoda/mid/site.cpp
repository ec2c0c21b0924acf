/*
 * Extends site names and converts them to debug text and JSON. The three types nest: a result site
 * holds a work site, which holds a local site, and the writers and readers follow that nesting
 * field by field.
 */
#include "zaz-ozazoda/mid/site.h"

#include <fmt/format.h>

#include "support/debug.h"

namespace zaz_ozazoda::mid {

// The parent is left unchanged: "pv" with child "product" gives "pv/product" and the same
// coordinates.
LocalSite LocalSite::child(std::string_view name) const {
  return LocalSite{fmt::format("{}/{}", role, name), coordinates};
}

// Appends to the expiring object and moves it out, so a chain such as from("output").at(0).at(1)
// extends one vector instead of copying it at each step.
LocalSite LocalSite::at(std::uint32_t coordinate) && {
  coordinates.push_back(coordinate);
  return std::move(*this);
}

// Copies first, so a named site can serve as the base for several coordinates.
LocalSite LocalSite::at(std::uint32_t coordinate) const& {
  LocalSite copy = *this;
  return std::move(copy).at(coordinate);
}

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

namespace support::json {

using zaz_ozazoda::mid::LocalSite;
using zaz_ozazoda::mid::ResultSite;
using zaz_ozazoda::mid::WorkSite;

// The keys here and in read must stay the same, or written sites no longer read back.
Value Codec<LocalSite>::write(const LocalSite& site) {
  return write_record(site, field("role", &LocalSite::role), field("coordinates", &LocalSite::coordinates));
}

Result<LocalSite> Codec<LocalSite>::read(const Value& v) {
  return read_record<LocalSite>(v, "struct LocalSite", field("role", &LocalSite::role),
                                field("coordinates", &LocalSite::coordinates));
}

Value Codec<WorkSite>::write(const WorkSite& site) {
  return write_record(site, field("source", &WorkSite::source), field("local", &WorkSite::local));
}

Result<WorkSite> Codec<WorkSite>::read(const Value& v) {
  return read_record<WorkSite>(v, "struct WorkSite", field("source", &WorkSite::source),
                               field("local", &WorkSite::local));
}

Value Codec<ResultSite>::write(const ResultSite& site) {
  return write_record(site, field("work", &ResultSite::work), field("result", &ResultSite::result));
}

Result<ResultSite> Codec<ResultSite>::read(const Value& v) {
  return read_record<ResultSite>(v, "struct ResultSite", field("work", &ResultSite::work),
                                 field("result", &ResultSite::result));
}

}  // namespace support::json
