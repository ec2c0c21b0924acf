#pragma once
// When KORVEL_STAND_IN_SDK_LOG names a file, every run of a stand-in tool
// appends one line there: the tool name and its arguments, separated by
// spaces. Tests count tool runs with it.
#include <string>
#include <vector>

namespace stand_ins::sdk {

void log_tool_run(const std::string& tool, const std::vector<std::string>& arguments);

}  // namespace stand_ins::sdk
