/*
 * Decides whether a step's program is to be printed, by matching its name against the list in an
 * environment variable, and writes that program to standard error under a heading.
 */
#include "support/steps.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace support {

bool step_listed(std::string_view list, std::string_view step) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view name = list.substr(0, comma);
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    // Empty entries name nothing: "a, b,,c" lists a, b and c, and an empty `step` is never found.
    if (!name.empty() && name == step) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool print_after_requested(std::string_view step) {
  static const std::string list = [] {
    const char* value = std::getenv("KORVEL_PRINT_AFTER");
    return std::string(value == nullptr ? "" : value);
  }();
  return step_listed(list, step);
}

void print_program_after(std::string_view step, std::string_view text) {
  std::string out = "korvel: program after ";
  out += step;
  out += '\n';
  out += text;
  // The heading already ends in a line break, so back() is valid and an empty `text` adds no blank
  // line.
  if (out.back() != '\n') out += '\n';
  // One write, so that programs printed from several threads stay whole.
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

}  // namespace support
