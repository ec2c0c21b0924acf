#pragma once
// Waiting until every tile of a loaded package has completed, and the
// per-tile state summary that the wait and the failure report print.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_set>
#include <string>
#include <utility>
#include <vector>

#include "ipu-driver/device.h"
#include "ipu-package/application.h"
#include "korvel/run/run_error.h"

namespace korvel::completion {

// The debug symbol of a runtime that stops its supervisor in state 3 on completion.
inline constexpr std::string_view kCompletedSymbol = "tavrin_static_completed";
inline constexpr std::chrono::microseconds kPollInterval{100};

// (tile, state of its supervisor), in tile-image order.
using SupervisorStates = std::vector<std::pair<std::uint16_t, std::uint32_t>>;

// `now` + `timeout`, held at the clock's end instead of overflowing it.
std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now, std::chrono::seconds timeout);

// One completion wait's progress: the images whose supervisors have not yet
// completed. Each pass reads only those.
class CompletionWait {
 public:
  explicit CompletionWait(const ipu_package::Application& application);
  // Reads the pending supervisors once; true when every image has completed.
  std::expected<bool, run::RunError> pass(ipu_driver::Device& device);
  std::size_t pending() const { return pending_.size(); }

 private:
  const ipu_package::Application* application_;
  std::optional<std::uint32_t> completed_pc_;  // the strict test's counter, when the runtime has one
  std::vector<std::size_t> pending_;           // image indices, in package order
  std::unordered_set<std::uint16_t> complete_;
};

// Polls the supervisors of the images not yet complete until all are, or the
// device's clock passes the deadline (one pass always runs); then checks that
// no worker context is still active.
std::expected<void, run::RunError> diagnose_completion(const std::shared_ptr<ipu_driver::Device>& device,
                                                       const ipu_package::Application& application,
                                                       std::chrono::seconds timeout);

std::expected<SupervisorStates, run::RunError> supervisor_states(ipu_driver::Device& device,
                                                                const ipu_package::Application& application);

// "counts=[n0, n1, n2, n3] firstUnexpected=[(tile, state), ...]", the first 16 not in state 0.
std::string summarize_states(const SupervisorStates& states);

}  // namespace korvel::completion
