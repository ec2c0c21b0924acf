#include "zaz-ozazoda/compile/freed_memory.h"

#include <malloc.h>

#include <cstddef>
#include <string>

#include "support/parallel.h"

// Present when the program allocates through jemalloc (the compiling
// programs do); absent under the default allocator, as in sanitized tests.
extern "C" int mallctl(const char* name, void* old_value, std::size_t* old_length, void* new_value,
                       std::size_t new_length) __attribute__((weak));

namespace zaz_ozazoda::compile {

void release_freed_memory() {
  if (mallctl != nullptr) {
    // Each arena's unused dirty pages, the arenas side by side: purging them
    // all from one thread ("arena.4096.purge") returned a gigabyte page by
    // page on one core, most of a second after each large stage, while the
    // system returns pages of separate arenas in parallel.
    unsigned arenas = 0;
    std::size_t length = sizeof(arenas);
    if (mallctl("arenas.narenas", &arenas, &length, nullptr, 0) != 0) {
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

}  // namespace zaz_ozazoda::compile
