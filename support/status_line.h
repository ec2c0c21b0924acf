#pragma once
// A one-line status kept below the lines written to standard error (a
// terminal's progress display). Callers decide whether standard error is a
// terminal; without a status every call writes exactly what it is given.
#include <functional>
#include <string>
#include <string_view>

namespace support::status_line {

// Shows `text` as the status, replacing the previous one; empty removes it.
void set(std::string text);
// Writes one line (without its newline) to standard error above the status.
void write_line(std::string_view line);
// Runs `write` with the status taken off the terminal, then draws it again:
// for output that shares the terminal, such as standard output.
void without(const std::function<void()>& write);

}  // namespace support::status_line
