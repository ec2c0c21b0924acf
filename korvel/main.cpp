// korvel: builds, loads and diagnoses IPU21 packages.
#include <sys/resource.h>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "korvel/run/program.h"

// The allocator reads its settings from this when it starts, before any
// constructor runs (the compiler's library gives the default). Under an
// address-space limit it keeps one arena and no threads of its own: every
// further arena reserves address space of its own, and failing to set one up
// for a new thread crashes the allocator instead of failing the allocation.
extern "C" const char* malloc_conf;

namespace {

void configure_allocator(int, char**, char**) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) malloc_conf = "narenas:1";
}

// Runs before the shared libraries' constructors, the allocator's among them.
[[maybe_unused]] __attribute__((section(".preinit_array"), used)) void (*const preinit)(int, char**,
                                                                                       char**) = configure_allocator;

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv, argv + argc);
    return korvel::run::program_main(args, KORVEL_DEFAULT_RUNTIME_SOURCE);
  } catch (const std::bad_alloc&) {
    // Only before the program's own report is set up, as under a tight
    // address-space limit.
    std::fputs("Error: out of memory while starting\n", stderr);
    return 1;
  }
}
