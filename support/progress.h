#pragma once
// How far a long computation has come, for whoever shows it (a program's
// progress display). The computing code reports; one observer, installed by
// the program, receives every report. Without an observer a report costs one
// atomic load.
#include <cstddef>
#include <functional>
#include <string_view>

namespace support::progress {

// `step` names what runs now (a compile phase); `done` of `total` parts of it
// have finished, both 0 when it has no parts to count.
using Observer = std::function<void(std::string_view step, std::size_t done, std::size_t total)>;

// Installs `observer` for the whole process, replacing the previous one; an
// empty function removes it. Reports may come from any thread.
void set_observer(Observer observer);

// Passes one report to the observer, if any.
void report(std::string_view step, std::size_t done = 0, std::size_t total = 0);

// Whether an observer is installed (to skip preparing a report).
bool observed();

}  // namespace support::progress
