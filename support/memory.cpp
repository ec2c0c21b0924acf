/*
 * Asks the kernel afresh on every call, through /proc/self/statm, getrusage and getrlimit, and
 * converts pages or KiB to bytes, keeping no state between calls.
 */
#include "support/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

namespace support::memory {

std::optional<std::uint64_t> resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  const long page = ::sysconf(_SC_PAGESIZE);
  // The resident count is statm's second field, so size is read only to get past the first.
  if (!(statm >> size >> resident) || page <= 0) return std::nullopt;
  return resident * static_cast<std::uint64_t>(page);
}

std::optional<std::uint64_t> peak_resident_bytes() {
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;  // reported in KiB
}

std::optional<std::uint64_t> spare_address_space() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  // The first field of statm is the mapped size in pages.
  std::uint64_t pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const std::uint64_t used = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // With a limit of 8 GiB and 3 GiB mapped this gives 5 GiB; a limit lowered below what is already
  // mapped gives 0, where the unsigned subtraction would wrap.
  return limit.rlim_cur > used ? limit.rlim_cur - used : 0;
}

}  // namespace support::memory
