#include "support/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace support::interrupt {

namespace {

struct Tracked {
  std::filesystem::path path;
  bool directory = false;
};

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, Tracked> paths;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the watcher may use it while the process exits
  return *r;
}

std::atomic<int> g_write_end{-1};
std::atomic<bool> g_pending{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Async-signal-safe: an atomic store and one write.
extern "C" void on_signal(int signal) {
  const int saved = errno;
  g_pending.store(true);
  const unsigned char byte = static_cast<unsigned char>(signal);
  const int fd = g_write_end.load();
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

}  // namespace

void install(std::function<void(int)> react) {
  // Per process: a child forked after the install has no watcher thread.
  static std::atomic<pid_t> installed_in{0};
  if (installed_in.exchange(::getpid()) == ::getpid()) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // without a pipe the default action stays
  // Without a watcher thread (none can start, as under a tight
  // address-space limit) the default action stays too.
  std::thread watcher;
  try {
    watcher = std::thread([read_end = fds[0], react = std::move(react)] {
      // A thread that drives the device blocks every signal, and threads it
      // starts inherit that; this one must stay able to take them.
      sigset_t ours;
      sigemptyset(&ours);
      sigaddset(&ours, SIGINT);
      sigaddset(&ours, SIGTERM);
      ::pthread_sigmask(SIG_UNBLOCK, &ours, nullptr);
      unsigned char byte = 0;
      ssize_t n = 0;
      do {
        n = ::read(read_end, &byte, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1) react(byte);
    });
  } catch (const std::system_error&) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  g_write_end.store(fds[1]);
  watcher.detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  // The first signal is ours; the next one takes the default action.
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

bool pending() { return g_pending.load(); }

std::uint64_t track(std::filesystem::path path, bool directory) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uint64_t token = r.next++;
  r.paths.emplace(token, Tracked{std::move(path), directory});
  return token;
}

void untrack(std::uint64_t token) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.paths.erase(token);
}

void remove_tracked_and_close() {
  auto& r = registry();
  r.mutex.lock();  // never unlocked: the process is ending
  for (auto it = r.paths.rbegin(); it != r.paths.rend(); ++it) {
    if (it->second.directory) ::rmdir(it->second.path.c_str());
    else ::unlink(it->second.path.c_str());
  }
}

}  // namespace support::interrupt
