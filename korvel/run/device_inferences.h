#pragma once
// The checked-run steps on a loaded device: the application's host exchange
// session, the completion wait and the device failure report.
#include <memory>
#include <optional>

#include "ipu-driver/host_session.h"
#include "korvel/run/reference_run.h"
#include "runtime/runtime.h"

namespace korvel::run {

class SessionInferences final : public InferenceDevice {
 public:
  // `application` must outlive this object.
  SessionInferences(runtime::DeviceHandle device, const ipu_package::Application* application)
      : device_(std::move(device)), application_(application) {}

  std::expected<void, support::ErrorChain> open_session() override;
  std::expected<void, support::ErrorChain> start_session() override;
  std::expected<void, support::ErrorChain> initialize(std::span<const std::uint8_t> weights) override;
  std::expected<void, support::ErrorChain> invoke_run(std::span<const std::uint8_t> input) override;
  std::expected<OutputBytes, support::ErrorChain> finish_run() override;
  std::expected<void, support::ErrorChain> wait_for_completion(std::uint64_t timeout_seconds) override;
  std::string failure_report() override;
  void close_session() override;

 private:
  runtime::DeviceHandle device_;
  const ipu_package::Application* application_;
  std::optional<ipu_driver::HostSession> session_;
  std::optional<ipu_package::HostCall> run_call_;
};

}  // namespace korvel::run
