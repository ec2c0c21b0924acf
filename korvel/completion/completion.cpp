/*
 * Polls tile supervisors until they have completed, then makes sure that no worker context is
 * still active. A CompletionWait carries the pending image indices from pass to pass, so finished
 * tiles are not read again. A supervisor counts as complete when halted, or when stopped in state
 * 3 and passing a stricter test that needs the runtime's completion symbol. On timeout the
 * supervisor states are read afresh and condensed into the error text.
 */
#include "korvel/completion/completion.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "support/arith.h"

namespace korvel::completion {

using run::RunError;

namespace {

// Caps both the active workers reported and the tiles listed in a state summary, keeping messages
// short on a large package.
constexpr std::size_t kReportLimit = 16;
constexpr std::uint32_t kStateHalted = 0;
constexpr std::uint32_t kStateStopped = 3;
constexpr std::uint32_t kCompletedException = 0xA0;

// Images carry 32-bit tile numbers but the driver calls take 16 bits, so a number such as 65536 is
// an error instead of wrapping to tile 0.
std::expected<std::uint16_t, RunError> tile_number(std::uint32_t tile) {
  if (auto narrow = support::checked_cast<std::uint16_t>(tile)) return *narrow;
  return std::unexpected(RunError::IntegerConversion{});
}

RunError driver(ipu_driver::DriverError e) { return RunError::Driver{std::move(e)}; }

// The strict test of a supervisor stopped in state 3: the completion
// exception, the program counter at the completion symbol and the word 1
// at the image's completion address, each read only after the last held.
std::expected<bool, RunError> stopped_complete(ipu_driver::Device& device, std::uint16_t tile,
                                               std::uint32_t completion_word, std::uint32_t completed_pc) {
  auto status = device.read_tile_context_status(tile, 0);
  if (!status) return std::unexpected(driver(std::move(status.error())));
  // Bits 4..7 alone are compared: a status of 0x1A3 passes, 0x1B3 does not. False means not
  // complete yet, so the tile stays pending.
  if ((*status & 0xF0) != kCompletedException) return false;
  auto pc = device.read_tile_program_counter(tile, 0);
  if (!pc) return std::unexpected(driver(std::move(pc.error())));
  if (*pc != completed_pc) return false;
  auto word = device.read_tile_word(tile, completion_word);
  if (!word) return std::unexpected(driver(std::move(word.error())));
  return *word == 1;
}

std::expected<void, RunError> check_workers(ipu_driver::Device& device, const ipu_package::Application& application) {
  RunError::WorkersActive report;
  for (const auto& image : application.tiles) {
    auto tile = tile_number(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile.error()));
    for (std::uint32_t context = 1; context <= 6; ++context) {
      auto state = device.tile_context_state(*tile, context);
      if (!state) return std::unexpected(driver(std::move(state.error())));
      // Scanning goes on past the first active worker so that one error names up to 16 of them.
      if (*state != 0 && report.workers.size() < kReportLimit) report.workers.emplace_back(*tile, context, *state);
    }
  }
  if (!report.workers.empty()) return std::unexpected(std::move(report));
  return {};
}

}  // namespace

std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now, std::chrono::seconds timeout) {
  using std::chrono::nanoseconds;
  constexpr auto kEnd = nanoseconds::max();
  // A zero or negative timeout expires at once, which leaves the caller a single pass.
  if (timeout.count() <= 0) return now;
  const auto room = kEnd - now;
  // Compared in whole seconds before converting, so the timeout cannot overflow nanoseconds. The
  // room is rounded down: with 5.4 s left, a timeout of 5 s already gives the clock's end.
  if (timeout >= std::chrono::duration_cast<std::chrono::seconds>(room)) return kEnd;
  return now + std::chrono::duration_cast<nanoseconds>(timeout);
}

// Keeps a pointer to the application, which must outlive the wait. The first symbol with the
// matching name wins; without one, state 3 does not count as complete.
CompletionWait::CompletionWait(const ipu_package::Application& application)
    : application_(&application), pending_(application.tiles.size()) {
  for (const auto& symbol : application.debug_symbols) {
    if (symbol.name == kCompletedSymbol) {
      completed_pc_ = symbol.address;
      break;
    }
  }
  for (std::size_t i = 0; i < pending_.size(); ++i) pending_[i] = i;
}

std::expected<bool, RunError> CompletionWait::pass(ipu_driver::Device& device) {
  std::vector<std::size_t> still;
  for (std::size_t index : pending_) {
    const auto& image = application_->tiles[index];
    auto tile = tile_number(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile.error()));
    // Several images may name the same tile; once it has completed, the others are dropped without
    // another read.
    if (complete_.contains(*tile)) continue;
    auto state = device.tile_context_state(*tile, 0);
    if (!state) return std::unexpected(driver(std::move(state.error())));
    bool done = *state == kStateHalted;
    if (!done && *state == kStateStopped && completed_pc_) {
      auto strict = stopped_complete(device, *tile, image.completion_address, *completed_pc_);
      if (!strict) return std::unexpected(std::move(strict.error()));
      done = *strict;
    }
    if (done) complete_.insert(*tile);
    else still.push_back(index);
  }
  // Replaced after a full pass. An early error return leaves the old list in place, while tiles
  // already in complete_ are skipped on a retry.
  pending_ = std::move(still);
  return pending_.empty();
}

std::expected<void, RunError> diagnose_completion(const std::shared_ptr<ipu_driver::Device>& device,
                                                  const ipu_package::Application& application,
                                                  std::chrono::seconds timeout) {
  const auto deadline = deadline_after(device->now(), timeout);
  CompletionWait wait(application);
  for (;;) {
    auto done = wait.pass(*device);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) break;
    // Tested after the pass, so completion seen in the last pass wins over an expired deadline.
    if (device->now() >= deadline) {
      // This is a second read, so a tile may show a newer state here than the one the pass saw.
      auto states = supervisor_states(*device, application);
      if (!states) return std::unexpected(std::move(states.error()));
      return std::unexpected(RunError::SupervisorsIncomplete{summarize_states(*states)});
    }
    device->sleep_for(kPollInterval);
  }
  return check_workers(*device, application);
}

std::expected<SupervisorStates, RunError> supervisor_states(ipu_driver::Device& device,
                                                           const ipu_package::Application& application) {
  SupervisorStates states;
  states.reserve(application.tiles.size());
  for (const auto& image : application.tiles) {
    auto tile = tile_number(image.physical_tile);
    if (!tile) return std::unexpected(std::move(tile.error()));
    auto state = device.tile_context_state(*tile, 0);
    if (!state) return std::unexpected(driver(std::move(state.error())));
    states.emplace_back(*tile, *state);
  }
  return states;
}

std::string summarize_states(const SupervisorStates& states) {
  std::array<std::uint64_t, 4> counts{};
  std::string unexpected = "[";
  std::size_t listed = 0;
  for (const auto& [tile, state] : states) {
    // States above 3 have no counter but are still listed: (0, 0), (1, 3), (2, 7) gives counts=[1,
    // 0, 0, 1] firstUnexpected=[(1, 3), (2, 7)].
    if (state < counts.size()) ++counts[state];
    if (state != 0 && listed < kReportLimit) {
      if (listed++ > 0) unexpected += ", ";
      unexpected += fmt::format("({}, {})", tile, state);
    }
  }
  unexpected += ']';
  return fmt::format("counts=[{}, {}, {}, {}] firstUnexpected={}", counts[0], counts[1], counts[2], counts[3],
                     unexpected);
}

}  // namespace korvel::completion
