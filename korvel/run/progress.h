#pragma once
// The one-line progress display of a run: the current step on standard error
// while it is a terminal, nothing otherwise. Records stay on standard output.
#include <string>
#include <string_view>

namespace korvel::run::progress {

// Names the current step, replacing the previous one.
void step(std::string_view text);
// Takes the display off the terminal (the run ended).
void done();
// Writes one line (without its newline) on standard error above the display.
void note(std::string_view line);
// Prints a result record on standard output with the display kept off its line.
void record(const std::string& text);

}  // namespace korvel::run::progress
