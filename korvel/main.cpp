// korvel: builds, loads and diagnoses IPU21 packages.
#include <string>
#include <vector>

#include "korvel/run/program.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  return korvel::run::program_main(args, KORVEL_DEFAULT_RUNTIME_SOURCE);
}
