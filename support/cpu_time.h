#pragma once
// The processor time this process has used, for telling how many threads a
// piece of work kept busy.

namespace support::cpu_time {

// User and system seconds of every thread of this process so far.
double process_seconds();

}  // namespace support::cpu_time
