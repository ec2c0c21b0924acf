#pragma once
// Giving the pages of freed allocations back to the system between the
// stages of a compilation.

namespace zaz_ozazoda::compile {

namespace config {
struct PipelineConfig;
}

// The pool's threads allocate from heaps of their own, and what one stage
// frees on some threads is not reused by the next stage's allocations on
// others: left alone, the resident size grows by the peak of every stage.
// Returns the free pages of every heap to the system; a gigabyte of them
// takes most of a second.
void release_freed_memory();

// Whether the stages of an evaluation give their freed pages back as they
// end: while a search runs, so that what one stage let go of is not resident
// beside the next stage's or the next evaluation's peak, and the search's
// memory figures hold. A lone evaluation leaves them to the allocator, whose
// threads give them back within a second: each purge stopped every thread
// for a few tenths of a second, and on the whole chip skipping them raised
// the compile's peak by a few hundredths of a gigabyte at most.
bool purges_between_stages(const config::PipelineConfig& config);

}  // namespace zaz_ozazoda::compile
