/*
 * Turns a graph program into a relocatable object and into a JSON description of it. The object is
 * built in passes: encode the routines and pack them into sections, then add sections, defined
 * symbols, undefined symbols and finally relocations, since each step needs the indices handed out
 * before it. The metadata is worked out from the graph program alone, without encoding anything.
 */
#include "stand-ins/sdk/extract.h"

#include <algorithm>
#include <map>

#include "stand-ins/sdk/elf_writer.h"
#include "support/json.h"

namespace stand_ins::sdk {
namespace json = support::json;

std::vector<std::uint8_t> extract_object(const GraphProgram& program) {
  // Entry i belongs to program.functions[i]; the later loops rely on the two lists running in
  // step.
  struct Placed {
    std::size_t section;  // position in `sections`
    std::uint32_t offset;
    EncodedRoutine routine;
  };
  std::vector<std::string> section_names;
  std::vector<std::vector<std::uint8_t>> section_bytes;
  std::vector<Placed> placed;
  std::map<std::string, std::uint32_t> defined;  // name -> symbol index
  // A linear search keeps sections in order of first use, which a sorted map would lose.
  for (const auto& f : program.functions) {
    std::size_t s = 0;
    while (s < section_names.size() && section_names[s] != f.section) ++s;
    if (s == section_names.size()) {
      section_names.push_back(f.section);
      section_bytes.emplace_back();
    }
    RoutineBody body{f.name, program.defines, f.references};
    EncodedRoutine routine = encode_routine(body);
    // Read before the bytes are appended, so it is where this routine starts: after a 16-byte
    // routine in the same section, the next one gets offset 16.
    auto offset = static_cast<std::uint32_t>(section_bytes[s].size());
    section_bytes[s].insert(section_bytes[s].end(), routine.bytes.begin(), routine.bytes.end());
    placed.push_back({s, offset, std::move(routine)});
  }

  ObjectBuilder builder(kTileMachine);
  std::vector<std::uint16_t> indices;
  for (std::size_t s = 0; s < section_names.size(); ++s) {
    // The section bytes are moved away here; later steps use only the copies kept in placed.
    indices.push_back(builder.add_section(
        {section_names[s], SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 4, std::move(section_bytes[s]), 0}));
  }
  // Every defined symbol is added before any reference is resolved, so a function may refer to one
  // that comes later.
  for (std::size_t i = 0; i < program.functions.size(); ++i) {
    const auto& p = placed[i];
    defined[program.functions[i].name] = builder.add_symbol(
        {program.functions[i].name, STB_GLOBAL, STT_FUNC, indices[p.section], p.offset,
         static_cast<std::uint32_t>(p.routine.bytes.size())});
  }
  // One undefined symbol per name, however many references share it.
  std::map<std::string, std::uint32_t> undefined;
  for (const auto& f : program.functions) {
    for (const auto& r : f.references) {
      if (!defined.contains(r.symbol) && !undefined.contains(r.symbol)) {
        undefined[r.symbol] = builder.add_symbol({r.symbol, STB_GLOBAL, STT_NOTYPE, SHN_UNDEF, 0, 0});
      }
    }
  }
  for (std::size_t i = 0; i < program.functions.size(); ++i) {
    const auto& f = program.functions[i];
    const auto& p = placed[i];
    for (std::size_t k = 0; k < f.references.size(); ++k) {
      const auto& r = f.references[k];
      auto symbol = defined.contains(r.symbol) ? defined[r.symbol] : undefined[r.symbol];
      // reference_offsets count from the start of the routine, while a relocation counts from the
      // start of the section: a routine at 16 with a reference at 4 gives 20.
      builder.add_rela(indices[p.section],
                       {p.offset + p.routine.reference_offsets[k], symbol, relocation_type(r.kind), 0});
    }
  }
  return builder.build();
}

std::string extract_metadata(const GraphProgram& program) {
  json::Array options, defines, symbols, undefined;
  for (const auto& o : program.options) options.emplace_back(o);
  for (const auto& d : program.defines) defines.emplace_back(d);
  std::vector<std::string> names;
  // All function names are gathered first, so a reference to a later function isn't listed as
  // undefined.
  for (const auto& f : program.functions) {
    symbols.emplace_back(f.name);
    names.push_back(f.name);
  }
  std::vector<std::string> seen;
  for (const auto& f : program.functions) {
    for (const auto& r : f.references) {
      bool known = std::find(names.begin(), names.end(), r.symbol) != names.end() ||
                   std::find(seen.begin(), seen.end(), r.symbol) != seen.end();
      if (!known) {
        seen.push_back(r.symbol);
        undefined.emplace_back(r.symbol);
      }
    }
  }
  json::Value doc = json::Object{{"source", program.source},     {"target", program.target},
                                 {"options", std::move(options)}, {"defines", std::move(defines)},
                                 {"symbols", std::move(symbols)}, {"undefined", std::move(undefined)}};
  return json::dump_pretty(doc) + "\n";
}

}  // namespace stand_ins::sdk
