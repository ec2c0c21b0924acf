/*
 * Adds the user and system time that getrusage reports for the whole process, giving 0 when the
 * call fails.
 */
#include "support/cpu_time.h"

#include <sys/resource.h>

namespace support::cpu_time {

double process_seconds() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace support::cpu_time
