#pragma once
// Giving the pages of freed allocations back to the system between the
// stages of a compilation.

namespace zaz_ozazoda::compile {

// The pool's threads allocate from heaps of their own, and what one stage
// frees on some threads is not reused by the next stage's allocations on
// others: left alone, the resident size grows by the peak of every stage.
// Returns the free pages of every heap to the system; a gigabyte of them
// takes most of a second.
// Waits for a release started beside (below) first.
void release_freed_memory();

// The same on the pool while the caller goes on, for a caller whose next
// work claims little in its first tenths of a second: the release then
// costs it no waiting (on the whole chip the releases were a second of the
// compile, mostly spent in the system's page-table work on one thread's
// behalf). The next release of either kind waits for it.
void release_freed_memory_beside();

}  // namespace zaz_ozazoda::compile
