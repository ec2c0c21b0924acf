#pragma once
// Giving the pages of freed allocations back to the system between the
// stages of a compilation.

namespace zaz_ozazoda::compile {

// The pool's threads allocate from heaps of their own, and what one stage
// frees on some threads is not reused by the next stage's allocations on
// others: left alone, the resident size grows by the peak of every stage.
// Returns the free pages of every heap to the system; a gigabyte of them
// takes most of a second.
void release_freed_memory();

// The same on a thread of its own, returning at once: for pages freed well
// before the next stage's peak, so that the work in between need not wait
// for them. A call waits for the release the previous call started.
void release_freed_memory_in_background();

// Waits for the release the last background call started.
void finish_background_release();

}  // namespace zaz_ozazoda::compile
