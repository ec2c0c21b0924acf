// The stand-in kernel compiler:
//   tile-cc --target ipu21 [-I <dir>]... [-O...|-D...]... <source> -o <file>
#include <cstdio>
#include <string>
#include <vector>

#include "stand-ins/sdk/expander.h"
#include "stand-ins/sdk/tool_log.h"
#include "support/atomic_file.h"

// Logs first, so that a run with a bad command line counts too. Parsing, expanding and writing
// then each stop the run at their first error, with status 1.
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  stand_ins::sdk::log_tool_run("tile-cc", arguments);
  auto fail = [](const std::string& message) {
    std::fprintf(stderr, "tile-cc: error: %s\n", message.c_str());
    return 1;
  };
  auto command = stand_ins::sdk::parse_compile_command(arguments);
  if (!command) return fail(command.error());
  auto program = stand_ins::sdk::expand(command->request);
  if (!program) return fail(program.error());
  // Reached only with a complete program, so a failed expansion leaves an existing output as it
  // was.
  auto written =
      support::write_file_atomic(command->output, stand_ins::sdk::write_graph_program(*program));
  if (!written) return fail(written.error().message());
  return 0;
}
