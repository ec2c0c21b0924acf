#include "stand-ins/sdk/tool_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace stand_ins::sdk {

void log_tool_run(const std::string& tool, const std::vector<std::string>& arguments) {
  const char* path = std::getenv("KORVEL_STAND_IN_SDK_LOG");
  if (!path || !*path) return;
  std::string line = tool;
  for (const auto& a : arguments) line += " " + a;
  line += "\n";
  // One write on an O_APPEND descriptor keeps lines of concurrent runs whole.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  [[maybe_unused]] auto n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace stand_ins::sdk
