#pragma once
// What the progress display knows beyond drawing it: the current step, which
// an interrupted run names, and steps worth a line even without the display.
#include <string>
#include <string_view>

namespace korvel::run::progress {

// Names a step the user should know about even without the display: a wait
// on something outside the run. Without the display it is written once, as
// one line on standard error.
void notice(std::string_view text);
// The current step's text, empty before the first.
std::string current();

}  // namespace korvel::run::progress
