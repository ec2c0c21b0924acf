#pragma once
// A device for the checked runs' tests: hands out one prepared output and
// records the images it was sent.
#include <vector>

#include "korvel/run/reference_run.h"

namespace korvel::testing {

struct OneRunDevice : run::InferenceDevice {
  run::Bytes output;
  std::vector<run::Bytes> sent;  // the weights (when uploaded), then the input

  std::expected<void, support::ErrorChain> open_session() override { return {}; }
  std::expected<void, support::ErrorChain> start_session() override { return {}; }
  std::expected<void, support::ErrorChain> initialize(std::span<const std::uint8_t> w) override {
    sent.emplace_back(w.begin(), w.end());
    return {};
  }
  std::expected<void, support::ErrorChain> invoke_run(std::span<const std::uint8_t> in) override {
    sent.emplace_back(in.begin(), in.end());
    return {};
  }
  std::expected<run::OutputBytes, support::ErrorChain> finish_run() override {
    return run::OutputBytes(output.begin(), output.end());
  }
  std::expected<void, support::ErrorChain> wait_for_completion(std::uint64_t) override { return {}; }
  std::string failure_report() override { return "REPORT"; }
  void close_session() override {}
};

}  // namespace korvel::testing
