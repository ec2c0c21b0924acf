#include "korvel/exchange_stress/watched_run.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "ipu-driver/requests.h"
#include "korvel/completion/completion.h"

namespace korvel::exchange_stress {

namespace {

// How often the watchdog looks at the device's clock while it waits.
constexpr std::chrono::milliseconds kWatchdogTick{1};

}  // namespace

std::expected<void, StressError> run_watched(std::chrono::seconds timeout, ipu_driver::Device& device,
                                             const std::function<std::expected<void, StressError>()>& body,
                                             const std::function<std::string()>& report) {
  std::mutex mutex;
  std::condition_variable arrived;
  bool finished = false;  // the one message of the channel
  std::atomic<bool> panicked = false;

  // The device's clock, so that a simulated card's time counts as the
  // completion check counts it; taken before the run can advance it.
  const auto deadline = completion::deadline_after(device.now(), timeout);
  const auto watchdog = [&] {
    try {
      bool timed_out = false;
      {
        std::unique_lock lock(mutex);
        while (!finished) {
          if (device.now() >= deadline) {
            timed_out = true;
            break;
          }
          arrived.wait_for(lock, kWatchdogTick);
        }
      }
      // A message sent only after the time-out passed comes too late.
      if (!timed_out && device.now() < deadline) return;
      const std::string state = report();
      std::fputs(fmt::format("exchange watchdog: {}\n", state).c_str(), stderr);
    } catch (...) {
      panicked = true;
    }
  };

  std::thread thread;
  try {
    thread = std::thread(watchdog);
  } catch (const std::system_error& e) {
    return std::unexpected(StressError::WatchdogStart{e.what()});
  }
  std::expected<void, StressError> result;
  try {
    result = body();
  } catch (...) {
    // The watchdog must still end before the run returns.
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    arrived.notify_one();
    thread.join();
    throw;
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  arrived.notify_one();
  thread.join();
  if (panicked) return std::unexpected(StressError::WatchdogPanicked{});
  return result;
}

std::expected<void, StressError> watched_run(std::chrono::seconds timeout, const StressPackage& package,
                                             const runtime::DeviceHandle& device, ipu_driver::HostSession& session) {
  const auto body = [&]() -> std::expected<void, StressError> {
    static constexpr std::uint8_t kGate[4] = {0, 0, 0, 0};
    auto call = session.invoke_streaming_deferred("run", kGate);
    if (!call) return std::unexpected(StressError(std::move(call.error())));
    if (auto marked = device->write_sync_mark(ipu_driver::kMarkHost, 1); !marked)
      return std::unexpected(StressError(std::move(marked.error())));
    if (auto done = completion::diagnose_completion(device, package.application, timeout); !done)
      return std::unexpected(StressError::Run{std::move(done.error())});
    auto output = session.collect(*call);
    if (!output) return std::unexpected(StressError(std::move(output.error())));
    return package.validate_readbacks(*output);
  };
  return run_watched(timeout, *device, body, [&] { return package.live_exchange_state(*device); });
}

}  // namespace korvel::exchange_stress
