// The stand-in extractor:
//   tile-objdump extract ipu21 <file>    the ELF object, on standard output
//   tile-objdump metadata ipu21 <file>   the metadata document, on standard output
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stand-ins/sdk/expander.h"
#include "stand-ins/sdk/extract.h"
#include "stand-ins/sdk/tool_log.h"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "tile-objdump: error: %s\n", message.c_str());
  return 1;
}

// Loops because write may take fewer bytes than offered, for example into a pipe: after 4096 of
// 10000 bytes, p and size move on to the remaining 5904. Returns false on an error or when nothing
// was taken.
bool write_all(const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// The checks come before the first byte of output, so a wrong mode, target or file leaves standard
// output empty. The target is compared before the file is opened, which decides the message when
// both are wrong.
int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  stand_ins::sdk::log_tool_run("tile-objdump", arguments);
  if (arguments.size() != 3) return fail("usage: tile-objdump extract|metadata <target> <file>");
  const std::string& mode = arguments[0];
  if (mode != "extract" && mode != "metadata") return fail("unknown command '" + mode + "'");
  if (arguments[1] != stand_ins::sdk::kTarget) return fail("unsupported target '" + arguments[1] + "'");
  std::ifstream in(arguments[2], std::ios::binary);
  if (!in) return fail("cannot read '" + arguments[2] + "'");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto program = stand_ins::sdk::read_graph_program(text);
  if (!program) return fail(arguments[2] + ": " + program.error());
  // The file records its own target, which must agree with the one asked for.
  if (program->target != arguments[1]) return fail("graph program was compiled for '" + program->target + "'");
  bool ok;
  if (mode == "extract") {
    auto bytes = stand_ins::sdk::extract_object(*program);
    ok = write_all(bytes.data(), bytes.size());
  } else {
    auto document = stand_ins::sdk::extract_metadata(*program);
    ok = write_all(document.data(), document.size());
  }
  // Some bytes may already be out by then, so a caller must go by the exit status.
  if (!ok) return fail("cannot write standard output");
  return 0;
}
