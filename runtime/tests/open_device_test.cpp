/*
 * Checks which way open_device goes for a missing path, a regular file and a path with a NUL byte,
 * none of which needs a card. A log capture made before the open shows whether the fallback to the
 * simulated card was reported.
 */
#include "runtime/open_device.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/log.h"

namespace {

TEST(OpenDevice, AMissingNodeOpensTheSimulatedCard) {
  support::log::Capture capture;
  const std::string path = fmt::format("/tmp/korvel-no-such-ipu-{}", ::getpid());
  auto device = runtime::open_device(path);
  ASSERT_TRUE(device) << device.error().message();
  auto events = capture.find("IPU device node not found; using the simulated D600");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "ipu_driver");
  EXPECT_EQ(events[0].field("path"), path);
  EXPECT_EQ(capture.find("IPU device attached").size(), 1u);
  // The simulated card answers like a fresh one.
  EXPECT_TRUE((*device)->initialize());
  EXPECT_EQ((*device)->read_config(0x3030).value(), 0u);
}

TEST(OpenDevice, AnExistingPathIsTheRealNode) {
  const auto path = std::filesystem::temp_directory_path() / fmt::format("korvel-fake-ipu-{}", ::getpid());
  // The fallback looks only at whether the path exists, so a one-byte file is enough to reach the
  // real driver.
  std::ofstream(path).put('x');
  support::log::Capture capture;
  auto device = runtime::open_device(path.string());
  std::filesystem::remove(path);
  ASSERT_FALSE(device);
  // A regular file maps but refuses the attach request.
  EXPECT_EQ(device.error().message(), "attach IPU: Inappropriate ioctl for device (os error 25)");
  EXPECT_TRUE(capture.find("IPU device node not found; using the simulated D600").empty());

  // The length is given because a plain literal would end at the NUL: eight characters, the NUL
  // and the x make 10.
  auto nul = runtime::open_device(std::string_view("/dev/ipu\0x", 10));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "invalid device data: NUL in path");
}

}  // namespace
