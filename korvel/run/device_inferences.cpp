/*
 * Drives one host exchange session on a loaded device: open, start, upload the weights, invoke a
 * run, finish it, close. Two optionals hold the progress. The session exists from open_session
 * until close_session, and the pending run call from invoke_run until finish_run. Steps that need
 * them check them as invariants, while the completion wait and the failure report use just the
 * device and the application.
 */
#include "korvel/run/device_inferences.h"

#include "korvel/completion/completion.h"
#include "korvel/run/failure_report.h"
#include "korvel/run/single_run.h"

namespace korvel::run {

namespace {

template <class E>
std::unexpected<support::ErrorChain> chain(const E& e) {
  return std::unexpected(support::ErrorChain::from(e));
}

}  // namespace

std::expected<void, support::ErrorChain> SessionInferences::open_session() {
  auto session = runtime::Runtime::host_session(device_, *application_);
  if (!session) return chain(session.error());
  session_.emplace(std::move(*session));
  return {};
}

std::expected<void, support::ErrorChain> SessionInferences::start_session() {
  KORVEL_INVARIANT(session_.has_value(), "host session started before it was opened");
  if (auto started = session_->start(); !started) return chain(started.error());
  return {};
}

std::expected<void, support::ErrorChain> SessionInferences::initialize(std::span<const std::uint8_t> weights) {
  KORVEL_INVARIANT(session_.has_value(), "weights uploaded without a host session");
  auto call = session_->invoke_streaming_deferred("initialize", weights);
  if (!call) return chain(call.error());
  // The deferred call is collected before returning, so unlike a run it leaves nothing pending for
  // a later step.
  if (auto collected = session_->collect(*call); !collected) return chain(collected.error());
  return {};
}

std::expected<void, support::ErrorChain> SessionInferences::invoke_run(std::span<const std::uint8_t> input) {
  KORVEL_INVARIANT(session_.has_value(), "run invoked without a host session");
  auto call = session_->invoke_streaming_deferred("run", input);
  if (!call) return chain(call.error());
  // Kept for finish_run, which lets the caller wait for completion between invoking the run and
  // taking its output.
  run_call_ = std::move(*call);
  return {};
}

std::expected<OutputBytes, support::ErrorChain> SessionInferences::finish_run() {
  KORVEL_INVARIANT(session_.has_value() && run_call_.has_value(), "run finished before it was invoked");
  auto output = session_->finish(*run_call_);
  // Cleared before the result is examined, so a failed finish drops the call too and a second
  // finish_run trips the invariant.
  run_call_.reset();
  if (!output) return chain(output.error());
  return std::move(*output);
}

std::expected<void, support::ErrorChain> SessionInferences::wait_for_completion(std::uint64_t timeout_seconds) {
  if (auto done = completion::diagnose_completion(device_, *application_, timeout_duration(timeout_seconds)); !done)
    return chain(done.error());
  return {};
}

std::string SessionInferences::failure_report() { return device_failure_diagnostics(*device_, *application_); }

void SessionInferences::close_session() {
  // The pending call is dropped before the session that made it. Both resets do nothing when
  // already empty.
  run_call_.reset();
  session_.reset();
}

}  // namespace korvel::run
