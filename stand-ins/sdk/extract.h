#pragma once
// The stand-in extractor's two outputs for a graph program: the relocatable
// ELF32 object for the tile processor and the metadata document.
#include <cstdint>
#include <string>
#include <vector>

#include "stand-ins/sdk/graph_program.h"

namespace stand_ins::sdk {

// One allocated, executable PROGBITS section per distinct section name, in
// order of first use; every function is a global function symbol over its
// routine body; every reference is a RELA entry (explicit addend 0) against
// the defined function or an undefined global symbol of that name.
std::vector<std::uint8_t> extract_object(const GraphProgram& program);

// {"source", "target", "options", "defines", "symbols", "undefined"} as JSON.
std::string extract_metadata(const GraphProgram& program);

}  // namespace stand_ins::sdk
