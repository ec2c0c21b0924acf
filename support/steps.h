#pragma once
// A stage's entry point as a named sequence of steps over one state. The
// runner, not each step, carries what every step would otherwise repeat:
// stopping at the first failure, giving freed memory back, the check that
// the work was abandoned, and writing the program's debug text after the
// steps that KORVEL_PRINT_AFTER names (a step name, or several separated by
// commas) to standard error, each preceded by "korvel: program after {step}".
#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/error.h"

namespace support {

// Whether `list`, one step name or several separated by commas (spaces
// around a name do not count), names `step`.
bool step_listed(std::string_view list, std::string_view step);
// Whether KORVEL_PRINT_AFTER, as it was when first asked, names `step`.
bool print_after_requested(std::string_view step);
// Writes "korvel: program after {step}", a line break and `text` (with a
// line break of its own) to standard error in one piece.
void print_program_after(std::string_view step, std::string_view text);

// What the runner does around one step.
enum StepCare : unsigned {
  kReleaseBefore = 1,    // give freed memory back before the step
  kReleaseAfter = 2,     // give freed memory back after it
  kCheckAbandoned = 4,   // stop with the abandonment error when abandoned after it
};

// What a step tells the runner: go on with the next step, end the sequence
// here with success, or run it again from the step named `again_from`.
struct StepFlow {
  enum Kind { kNext, kFinish, kAgain } kind = kNext;
  std::string_view again_from;

  static StepFlow next() { return {}; }
  static StepFlow finish() { return {kFinish, {}}; }
  static StepFlow again(std::string_view from) { return {kAgain, from}; }
};

template <class State, class E>
struct Step {
  using Run = std::function<std::expected<StepFlow, E>(State&)>;

  // `run` returns std::expected<void, E> (go on) or std::expected<StepFlow, E>.
  template <class F>
  Step(std::string_view name_in, F run_in, unsigned care_in = 0)
      : name(name_in), care(care_in), run(wrap(std::move(run_in))) {}

  std::string_view name;
  unsigned care = 0;
  Run run;

 private:
  template <class F>
  static Run wrap(F f) {
    using Result = std::invoke_result_t<F&, State&>;
    if constexpr (std::is_same_v<Result, std::expected<void, E>>) {
      return [f = std::move(f)](State& state) -> std::expected<StepFlow, E> {
        auto done = f(state);
        if (!done) return std::unexpected(std::move(done.error()));
        return StepFlow::next();
      };
    } else {
      static_assert(std::is_same_v<Result, std::expected<StepFlow, E>>, "a step returns expected<void or StepFlow, E>");
      return Run(std::move(f));
    }
  }
};

template <class State, class E>
struct StepRunner {
  // Writes the program of `state` as debug text; without it nothing is printed.
  std::function<void(std::string&, const State&)> describe;
  // Which steps the program is printed after.
  std::function<bool(std::string_view)> print_after = print_after_requested;
  // Gives freed memory back; without it the release steps do nothing.
  std::function<void()> release;
  // Asked after the steps marked kCheckAbandoned; true ends the sequence with `abandonment()`.
  std::function<bool()> abandoned;
  std::function<E()> abandonment;

  std::expected<void, E> run(State& state, std::initializer_list<Step<State, E>> sequence) const {
    return run(state, std::vector<Step<State, E>>(sequence));
  }

  std::expected<void, E> run(State& state, const std::vector<Step<State, E>>& steps) const {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step<State, E>& step = steps[i];
      if ((step.care & kReleaseBefore) != 0 && release) release();
      auto flow = step.run(state);
      if (!flow) return std::unexpected(std::move(flow.error()));
      if (describe && print_after && print_after(step.name)) {
        std::string text;
        describe(text, state);
        print_program_after(step.name, text);
      }
      if (flow->kind != StepFlow::kFinish && (step.care & kReleaseAfter) != 0 && release) release();
      if ((step.care & kCheckAbandoned) != 0 && abandoned && abandoned()) return std::unexpected(abandonment());
      if (flow->kind == StepFlow::kFinish) return {};
      if (flow->kind == StepFlow::kAgain) i = index_of(steps, flow->again_from) - 1;
    }
    return {};
  }

 private:
  static std::size_t index_of(const std::vector<Step<State, E>>& steps, std::string_view name) {
    for (std::size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].name == name) return i;
    }
    invariant_failed("a step sequence goes back to a step it does not have", __FILE__, __LINE__);
  }
};

}  // namespace support
