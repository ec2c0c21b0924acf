#include "zaz-ozazoda/compile/freed_memory.h"

#include <malloc.h>

#include <cstddef>
#include <string>

#include "support/parallel.h"
#include "zaz-ozazoda/compile/config.h"

// Present when the program allocates through jemalloc (the compiling
// programs do); absent under the default allocator, as in sanitized tests.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

// Read by jemalloc at start-up. Its threads give back the pages of freed
// allocations as they age; otherwise the pool's threads do it in the middle
// of their work, each time stopping every thread of the program to flush
// its address translations (on the whole chip a tenth of the compile's
// cycles, largely on the longest phase's critical path). They give them
// back within a second rather than the default ten: a phase's exchange
// schedule freed on one thread stays with that thread's heap while the
// phases after it allocate on others, and while the whole chip's phases
// were lowered over a quarter of the compile's highest resident size was such
// pages. A program may choose otherwise before the allocator starts (korvel
// does under an address-space limit).
extern "C" {
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000";
}

namespace zaz_ozazoda::compile {

void release_freed_memory() {
  if (mallctl != nullptr) {
    // Every arena's unused dirty pages, the arenas side by side: one after
    // the other ("4096" names all arenas), a gigabyte of them kept the
    // compile waiting a second or more, mostly in the system's page-table
    // work, which runs on as many threads as ask for it.
    unsigned arenas = 0;
    std::size_t length = sizeof(arenas);
    if (mallctl("arenas.narenas", &arenas, &length, nullptr, 0) != 0 || arenas < 2) {
      (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
      return;
    }
    support::parallel::for_each(arenas, [](std::size_t arena) {
      const std::string name = "arena." + std::to_string(arena) + ".purge";
      (void)mallctl(name.c_str(), nullptr, nullptr, nullptr, 0);
    });
    return;
  }
  malloc_trim(0);
}

bool purges_between_stages(const config::PipelineConfig& config) { return config.optimization_steps > 0; }

}  // namespace zaz_ozazoda::compile
