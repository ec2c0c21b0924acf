#pragma once
// The stand-in compiler's output ("kernel.gp"): the expanded source as a JSON
// document that the stand-in extractor turns into an object and metadata.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "stand-ins/sdk/routine.h"

namespace stand_ins::sdk {

struct GraphFunction {
  std::string name;
  std::string section;  // the ELF section that holds the function
  std::vector<Reference> references;
  bool operator==(const GraphFunction&) const = default;
};

struct GraphProgram {
  std::string target;
  std::string source;
  std::vector<std::string> options;  // -O arguments, as given
  std::vector<std::string> defines;  // "NAME" or "NAME=VALUE", in command-line order
  std::vector<GraphFunction> functions;
  bool operator==(const GraphProgram&) const = default;
};

std::string write_graph_program(const GraphProgram& program);
std::expected<GraphProgram, std::string> read_graph_program(std::string_view text);

}  // namespace stand_ins::sdk
