/*
 * Saves a graph program as JSON and reads it back. The reader checks the format marker first, then
 * the top-level members, then each function with its references, and stops at the first problem
 * with a short message. Both directions must agree on member names and on the numbers used for
 * reference kinds.
 */
#include "stand-ins/sdk/graph_program.h"

#include "support/json.h"

namespace stand_ins::sdk {
namespace json = support::json;
namespace {

// The reader compares this text exactly, so changing it makes documents written earlier
// unreadable.
constexpr std::string_view kFormat = "stand-in tile graph program";

json::Value texts(const std::vector<std::string>& list) {
  json::Array out;
  for (const auto& t : list) out.emplace_back(t);
  return out;
}

// Accepts a value of any type: one that isn't an object is reported as a missing member.
std::expected<std::string, std::string> text_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.is_object() ? object.find(name) : nullptr;
  if (!v || !v->is_string()) return std::unexpected("missing text `" + std::string(name) + "`");
  return v->as_string();
}

// Unlike text_member, this doesn't test that the value is an object, so the caller must have made
// sure. A single item that isn't text fails the whole list.
std::expected<std::vector<std::string>, std::string> text_list(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (!v || !v->is_array()) return std::unexpected("missing list `" + std::string(name) + "`");
  std::vector<std::string> out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) return std::unexpected("list `" + std::string(name) + "` holds a non-text");
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

std::string write_graph_program(const GraphProgram& program) {
  json::Array functions;
  for (const auto& f : program.functions) {
    json::Array references;
    for (const auto& r : f.references) {
      // The kind is stored as its enum number, so renumbering ReferenceKind changes the meaning of
      // saved documents.
      references.emplace_back(json::Object{{"kind", static_cast<std::uint32_t>(r.kind)}, {"symbol", r.symbol}});
    }
    functions.emplace_back(
        json::Object{{"name", f.name}, {"section", f.section}, {"references", std::move(references)}});
  }
  json::Value doc = json::Object{{"format", std::string(kFormat)},
                                 {"target", program.target},
                                 {"source", program.source},
                                 {"options", texts(program.options)},
                                 {"defines", texts(program.defines)},
                                 {"functions", std::move(functions)}};
  return json::dump_pretty(doc) + "\n";
}

std::expected<GraphProgram, std::string> read_graph_program(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected("not a graph program: " + doc.error().message());
  auto format = text_member(*doc, "format");
  // A missing marker and a wrong one give the same message. Passing this test also proves that the
  // document is an object, which the text_list calls and the find below depend on.
  if (!format || *format != kFormat) return std::unexpected(std::string("not a graph program"));
  GraphProgram out;
  auto target = text_member(*doc, "target");
  auto source = text_member(*doc, "source");
  auto options = text_list(*doc, "options");
  auto defines = text_list(*doc, "defines");
  // All four members have been looked up by now; when several are bad, the first in this order is
  // reported.
  if (!target) return std::unexpected(target.error());
  if (!source) return std::unexpected(source.error());
  if (!options) return std::unexpected(options.error());
  if (!defines) return std::unexpected(defines.error());
  out.target = *target;
  out.source = *source;
  out.options = *options;
  out.defines = *defines;
  const json::Value* functions = doc->find("functions");
  if (!functions || !functions->is_array()) return std::unexpected(std::string("missing list `functions`"));
  for (const auto& f : functions->as_array()) {
    GraphFunction function;
    auto name = text_member(f, "name");
    auto section = text_member(f, "section");
    if (!name) return std::unexpected(name.error());
    if (!section) return std::unexpected(section.error());
    function.name = *name;
    function.section = *section;
    // f is known to be an object here, because text_member would have failed on anything else.
    const json::Value* references = f.find("references");
    if (!references || !references->is_array()) return std::unexpected(std::string("missing list `references`"));
    for (const auto& r : references->as_array()) {
      auto symbol = text_member(r, "symbol");
      // The symbol's result hasn't been checked yet, so r may still be something other than an
      // object and needs its own test.
      const json::Value* kind = r.is_object() ? r.find("kind") : nullptr;
      if (!symbol) return std::unexpected(symbol.error());
      // The type is tested before as_uint reads the number, and the range keeps the cast below
      // within 1 to 3: a kind of 0 or 4 is refused.
      if (!kind || kind->kind() != json::Value::Kind::UInt || kind->as_uint() < 1 || kind->as_uint() > 3) {
        return std::unexpected(std::string("invalid reference kind"));
      }
      function.references.push_back({static_cast<ReferenceKind>(kind->as_uint()), *symbol});
    }
    out.functions.push_back(std::move(function));
  }
  return out;
}

}  // namespace stand_ins::sdk
