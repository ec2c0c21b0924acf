#pragma once
// The run's structured log: installed once at start-up from KORVEL_LOG (a
// filter, level info when unset or unreadable) and IPU_LOG_FORMAT ("json" for
// one JSON object per event, else text), written to standard error.
namespace runtime {

// Later calls, and calls after a log was installed otherwise, change nothing.
void init_tracing();

}  // namespace runtime
