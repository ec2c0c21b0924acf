/*
 * Starts the run's log by handing over to support::log.
 */
#include "runtime/tracing.h"

#include "support/log.h"

namespace runtime {

void init_tracing() { support::log::init_from_env(); }

}  // namespace runtime
