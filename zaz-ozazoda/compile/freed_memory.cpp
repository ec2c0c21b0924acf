#include "zaz-ozazoda/compile/freed_memory.h"

#include <malloc.h>

namespace zaz_ozazoda::compile {

void release_freed_memory() { malloc_trim(0); }

}  // namespace zaz_ozazoda::compile
