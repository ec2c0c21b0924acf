#include "runtime/open_device.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "stand-ins/device/open.h"
#include "support/log.h"

namespace runtime {

std::expected<std::shared_ptr<ipu_driver::Device>, ipu_driver::DriverError> open_device(std::string_view path) {
  // Only a node that does not exist falls back; any other failure (no
  // permission, a node that refuses to attach) is the real device's error.
  const bool has_nul = path.find('\0') != std::string_view::npos;
  if (!has_nul && ::access(std::string(path).c_str(), F_OK) != 0 && errno == ENOENT) {
    KORVEL_EVENT(Info, "ipu_driver", "IPU device node not found; using the simulated D600", {"path", path});
    return stand_ins::device::open_simulated(path, stand_ins::device::SimulatedD600::create());
  }
  return ipu_driver::Device::open(path);
}

}  // namespace runtime
