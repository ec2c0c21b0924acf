#pragma once
// Ending a run on SIGINT or SIGTERM without leaving half-written files: the
// signal handler only writes one byte to a pipe; a watcher thread reads it
// and runs the program's reaction on an ordinary thread. Files and
// directories a run is creating are tracked here so that the reaction can
// remove them.
#include <cstdint>
#include <filesystem>
#include <functional>

namespace support::interrupt {

// Installs the handler for SIGINT and SIGTERM and starts the watcher thread,
// which calls `react` with the signal number once, on the first signal. A
// second signal ends the process at once (the default action). Only the
// first call installs; call it before other threads start.
void install(std::function<void(int signal)> react);

// Whether a signal arrived (the reaction may still be running).
bool pending();

// Tracks a path that the run is creating: a temporary file, or a directory
// that is removed only while empty. Untrack it once it is complete or gone.
std::uint64_t track(std::filesystem::path path, bool directory = false);
void untrack(std::uint64_t token);

// Removes every tracked path, the latest first, and keeps the tracking closed
// afterwards (a later `track` waits forever), so that nothing new is created
// while the process ends.
void remove_tracked_and_close();

// Tracks a temporary file for its lifetime.
class TrackedFile {
 public:
  explicit TrackedFile(std::filesystem::path path) : token_(track(std::move(path))) {}
  ~TrackedFile() { untrack(token_); }
  TrackedFile(const TrackedFile&) = delete;
  TrackedFile& operator=(const TrackedFile&) = delete;

 private:
  std::uint64_t token_;
};

}  // namespace support::interrupt
