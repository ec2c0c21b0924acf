#pragma once
// The one-line progress display of a run: the current step on standard error
// while it is a terminal, nothing otherwise. Records stay on standard output.
#include <string>
#include <string_view>

namespace korvel::run::progress {

// Names the current step, replacing the previous one.
void step(std::string_view text);
// While it lives, the display shows `text` followed by the compile phase
// that runs and, for a phase that counts its parts, how many have finished.
class CompileSteps {
 public:
  explicit CompileSteps(std::string text);
  ~CompileSteps();
  CompileSteps(const CompileSteps&) = delete;
  CompileSteps& operator=(const CompileSteps&) = delete;
};

// Takes the display off the terminal (the run ended).
void done();
// Writes one line (without its newline) on standard error above the display.
void note(std::string_view line);
// Prints a result record on standard output with the display kept off its line.
void record(const std::string& text);

}  // namespace korvel::run::progress
