#pragma once
// A host session stand-in for the checked runs: records every step with its
// byte counts, keeps the images it was sent and fails the step named in
// `fail_at`.
#include <span>
#include <string>
#include <vector>

#include "korvel/run/reference_run.h"

namespace korvel::testing {

struct FakeDevice : run::InferenceDevice {
  std::vector<std::string> steps;
  std::string fail_at;
  std::vector<run::Bytes> outputs;  // one per inference, reused cyclically
  std::size_t runs = 0;
  run::Bytes weights;               // the last weight image initialized
  std::vector<run::Bytes> inputs;   // every input image run

  std::expected<void, support::ErrorChain> step(std::string name) {
    steps.push_back(name);
    if (name == fail_at) return std::unexpected(support::ErrorChain(name + " failed"));
    return {};
  }
  std::expected<void, support::ErrorChain> open_session() override { return step("open"); }
  std::expected<void, support::ErrorChain> start_session() override { return step("start"); }
  std::expected<void, support::ErrorChain> initialize(std::span<const std::uint8_t> w) override {
    weights.assign(w.begin(), w.end());
    return step("initialize " + std::to_string(w.size()));
  }
  std::expected<void, support::ErrorChain> invoke_run(std::span<const std::uint8_t> input) override {
    inputs.emplace_back(input.begin(), input.end());
    return step("run " + std::to_string(input.size()));
  }
  std::expected<run::OutputBytes, support::ErrorChain> finish_run() override {
    if (auto s = step("finish"); !s) return std::unexpected(s.error());
    if (outputs.empty()) return run::OutputBytes{};
    const run::Bytes& out = outputs[runs++ % outputs.size()];
    return run::OutputBytes(out.begin(), out.end());
  }
  std::expected<void, support::ErrorChain> wait_for_completion(std::uint64_t timeout) override {
    return step("complete " + std::to_string(timeout));
  }
  std::string failure_report() override {
    steps.push_back("report");
    return "REPORT";
  }
  void close_session() override { steps.push_back("close"); }
};

}  // namespace korvel::testing
