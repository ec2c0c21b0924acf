#pragma once
// The stand-in kernel compiler: expands a source of the small declarative
// language below with the job's macros into a graph program.
//
//   // comment                 (also lines beginning with ';')
//   #include "file"            looked up in the -I directories, then beside the including file
//   .ifdef NAME / .ifndef NAME / .else / .endif
//   .require NAME...           the job must define each macro
//   .set NAME text             defines a macro for the rest of the expansion
//   .section NAME              later functions share this section (".section" alone: one each)
//   .function NAME             begins a global function
//   .call NAME                 references NAME through a call word
//   .branch NAME               references NAME through a branch word
//   .word NAME                 references NAME through an address word
//   .end                       ends the function
//
// "${NAME}" in any argument is replaced by the macro's value; a macro given
// as -DNAME without a value reads as 1.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "stand-ins/sdk/graph_program.h"

namespace stand_ins::sdk {

inline constexpr std::string_view kTarget = "ipu21";

struct CompileRequest {
  std::string target;
  std::vector<std::filesystem::path> include_directories;
  std::vector<std::string> options;  // -O arguments
  std::vector<std::string> defines;  // "NAME" or "NAME=VALUE"
  std::filesystem::path source;
};

// The one-line error on failure.
std::expected<GraphProgram, std::string> expand(const CompileRequest& request);

// Parses `tile-cc` arguments: --target T, -I DIR (or -IDIR), -O..., -DNAME[=V]
// (or -D NAME[=V]), the source, -o FILE.
struct CompileCommand {
  CompileRequest request;
  std::filesystem::path output;
};
std::expected<CompileCommand, std::string> parse_compile_command(const std::vector<std::string>& arguments);

}  // namespace stand_ins::sdk
