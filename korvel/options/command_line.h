#pragma once
// The command line of `korvel`: the option parser's description of every
// option, and parsing the process arguments into `Arguments`.
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/options/arguments.h"

namespace korvel::options {

// The parser ended the run before start-up went on: help or version (status
// 0, text for standard output) or a rejected line (status 2, text for
// standard error: the parser's message, the usage line and a pointer to help).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<Arguments, ParseExit>;

// `args` holds the program name first, as the process received them.
ParseOutcome parse_command_line(std::span<const std::string> args);

inline constexpr std::string_view kVersion = "0.1.0";

}  // namespace korvel::options
