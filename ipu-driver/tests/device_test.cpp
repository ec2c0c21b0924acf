/*
 * Checks the device layer against a simulated card that logs each register access and control
 * request, can be told to fail, and holds registers the tests can peek and poke. Most tests run
 * one operation and compare the log with the exact expected sequence, because the order of
 * accesses matters as much as the result. Opening is also tried on real paths, where the process's
 * own descriptors and mappings show whether anything leaked. The rest covers signal masks and
 * error texts.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ipu-driver/device.h"
#include "ipu-driver/host_buffer.h"
#include "ipu-driver/requests.h"
#include "stand-ins/device/open.h"
#include "support/log.h"

namespace ipu_driver {
namespace {

using stand_ins::device::AccessRecord;
using stand_ins::device::SimulatedD600;
using Kind = AccessRecord::Kind;

// Keeps the control requests in log order and drops register accesses; the target of such a record
// is the request number.
std::vector<std::uint32_t> requests_sent(const SimulatedD600& sim) {
  std::vector<std::uint32_t> out;
  for (const AccessRecord& r : sim.log()) {
    if (r.kind == Kind::Control) out.push_back(r.target);
  }
  return out;
}

// The listing itself holds a descriptor open while it counts, so the number is one too high each
// time. Compare two results; do not read one alone.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Linux names the file behind each mapping in this list, so a leaked mapping of the path would
// show up as a line containing it.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(path) != std::string::npos) return true;
  }
  return false;
}

class SimulatedDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = SimulatedD600::create();
    auto opened = stand_ins::device::open_simulated("/dev/ipu0", sim);
    ASSERT_TRUE(opened) << opened.error().message();
    device = *opened;
    // Opening has already sent its attach and ID requests; clearing the log lets each test compare
    // it from its own first access.
    sim->clear_log();
  }
  std::shared_ptr<SimulatedD600> sim;
  std::shared_ptr<Device> device;
};

TEST(DeviceOpen, NodeFailuresReleaseEverything) {
  auto missing = Device::open("/nonexistent/korvel/ipu0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open IPU device: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().os_error(), 2);
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");

  support::log::Capture capture;
  // The explicit length of 10 takes in the nine characters of the path and the NUL after them; a
  // plain literal would stop before it.
  auto nul = Device::open(std::string_view("/dev/ipu0\0", 10));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "invalid device data: NUL in path");
  EXPECT_EQ(nul.error().cause(), nullptr);
  // The event is there although the path was refused.
  EXPECT_EQ(capture.find("opening IPU device").size(), 1u);

  const std::string file = (std::filesystem::temp_directory_path() / fmt::format("korvel-ipu-{}", ::getpid())).string();
  // A regular file can be opened and mapped, even at one byte, so the failure comes at the first
  // control request. By then there is both a descriptor and a mapping to release. The temporary
  // stream closes at the end of the statement and does not disturb the count below.
  std::ofstream(file).put('x');
  const std::size_t before = open_descriptors();
  auto regular = Device::open(file);
  ASSERT_FALSE(regular);
  EXPECT_EQ(regular.error().message(), "attach IPU: Inappropriate ioctl for device (os error 25)");
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(mapped(file));
  std::filesystem::remove(file);
}

TEST(DeviceOpen, SimulatedOpenAttachesThenSetsTheIdAndReleasesOnFailure) {
  auto sim = SimulatedD600::create();
  support::log::Capture capture;
  {
    auto device = stand_ins::device::open_simulated("/dev/ipu0", sim);
    ASSERT_TRUE(device);
    EXPECT_EQ(requests_sent(*sim), (std::vector<std::uint32_t>{kAttachIpu, kSetIpuId}));
    EXPECT_EQ(sim.use_count(), 2);  // the device holds the simulated card
    auto attached = capture.find("IPU device attached");
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].field("path"), "/dev/ipu0");
  }
  // Back to the test's own pointer: dropping the device released its hold on the card.
  EXPECT_EQ(sim.use_count(), 1);

  // Fails each of the two opening requests in turn. The second round must get past the attach to
  // report the ID request, so the fault set in the first round has to be used up by then.
  for (std::uint32_t request : {kAttachIpu, kSetIpuId}) {
    sim->faults().fail_request(request, EBUSY);
    auto device = stand_ins::device::open_simulated("/dev/ipu0", sim);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().message(),
              fmt::format("{}: Device or resource busy (os error 16)",
                          request == kAttachIpu ? "attach IPU" : "set IPU ID"));
    EXPECT_EQ(sim.use_count(), 1) << "the backend was released";
  }
}

TEST_F(SimulatedDevice, ConfigurationOffsetsAreChecked) {
  EXPECT_TRUE(device->write_config(0x7FFFC, 0xabcd));
  EXPECT_EQ(device->read_config(0x7FFFC).value(), 0xabcdu);
  EXPECT_EQ(sim->peek(0x7FFFC), 0xabcdu);
  sim->clear_log();
  // The first offset past the end, one in range but not a multiple of four, and an aligned one
  // close to the top of 32 bits, where adding the access size would wrap to zero.
  for (std::uint32_t offset : {0x80000u, 0x7FFEu, 0xFFFFFFFCu}) {
    EXPECT_EQ(device->read_config(offset).error().message(), fmt::format("invalid device data: configuration offset 0x{:x}", offset));
    EXPECT_EQ(device->write_config(offset, 1).error().message(), fmt::format("invalid device data: configuration offset 0x{:x}", offset));
  }
  EXPECT_TRUE(sim->log().empty()) << "an invalid offset touches no register";
  // The write does not read back.
  ASSERT_TRUE(device->write_config(0x100, 5));
  EXPECT_EQ(sim->log(), (std::vector<AccessRecord>{{Kind::Write, 0x100, 5, 0}}));
}

TEST_F(SimulatedDevice, InitializeSendsSixRequestsAndChecksTheResponse) {
  support::log::Capture capture;
  ASSERT_TRUE(device->initialize());
  EXPECT_EQ(requests_sent(*sim), (std::vector<std::uint32_t>{kStopMonitoring, kIcuMailboxTransaction, kStartMonitoring,
                                                             kAccumulateErrors, kNotifyReset, kSetSecondaryIpuId}));
  EXPECT_EQ(capture.find("initializing IPU device").size(), 1u);
  EXPECT_EQ(capture.find("IPU device initialized").size(), 1u);

  // Any lower half passes.
  sim->faults().set_icu_response(0x4078ffff);
  EXPECT_TRUE(device->initialize());

  // Now the upper half is wrong, 0x4079 in place of 0x4078, while the lower half equals that of
  // the request word. This shows that the upper half decides.
  sim->faults().set_icu_response(0x4079020E);
  sim->clear_log();
  auto wrong = device->initialize();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "invalid device data: unexpected ICU reset response");
  // Bring-up stops at the bad response, so the request that starts monitoring again is not sent.
  EXPECT_EQ(requests_sent(*sim), (std::vector<std::uint32_t>{kStopMonitoring, kIcuMailboxTransaction}));
  EXPECT_FALSE(sim->monitoring()) << "a failed bring-up is not undone";

  // An acceptable upper half again, so that bring-up gets as far as the reset notification, the
  // fifth of the six requests.
  sim->faults().set_icu_response(0x40780000);
  sim->faults().fail_request(kNotifyReset, EIO);
  EXPECT_EQ(device->initialize().error().message(), "notify reset: Input/output error (os error 5)");
}

// Builds a configuration image: eight bytes of magic, a record count, then an offset and a value
// per record, all 32-bit words. One record gives 8 + 4 + 8 = 20 bytes. `extra` appends zero bytes
// that the count does not cover.
std::vector<std::uint8_t> image(std::vector<std::pair<std::uint32_t, std::uint32_t>> records, std::size_t extra = 0) {
  std::vector<std::uint8_t> out{'D', 'U', 'D', 'I', 'Z', 'U', '1', 0};
  auto put = [&](std::uint32_t v) {
    // Lowest byte first: 0x100 becomes 00 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(static_cast<std::uint32_t>(records.size()));
  for (auto [offset, value] : records) {
    put(offset);
    put(value);
  }
  out.resize(out.size() + extra, 0);
  return out;
}

TEST_F(SimulatedDevice, ReplayWritesRecordsInOrderAndSkipsMarkWrites) {
  support::log::Capture capture;
  sim->poke(kMarkHost, 0xffff0000);  // upper half left by an earlier session
  ASSERT_TRUE(device->replay_configuration(image({{0x100, 1}, {kMarkLoader, 9}, {0x104, 2}, {kMarkHost, 7}})));
  // The two mark records are left out, each remaining write is followed by a read of the device
  // control register, and at the end both marks are set to zero and read back.
  const std::vector<AccessRecord> expected{
      {Kind::Write, 0x100, 1, 0},      {Kind::Read, kDeviceControl, 0, 0}, {Kind::Write, 0x104, 2, 0},
      {Kind::Read, kDeviceControl, 0, 0}, {Kind::Write, kMarkLoader, 0, 0},  {Kind::Read, kMarkLoader, 0, 0},
      {Kind::Write, kMarkHost, 0, 0},   {Kind::Read, kMarkHost, 0, 0}};
  EXPECT_EQ(sim->log(), expected);
  auto replaying = capture.find("replaying device configuration");
  ASSERT_EQ(replaying.size(), 1u);
  // Counts all records in the image, the two skipped ones included.
  EXPECT_EQ(replaying[0].field("register_writes"), "4");
  auto skipped = capture.find("discarded captured HSP protocol writes");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("skipped_host_sync_writes"), "2");

  // An empty image only clears the marks, and still says it skipped none.
  sim->clear_log();
  ASSERT_TRUE(device->replay_configuration(image({})));
  // A write and a read for each of the two marks.
  EXPECT_EQ(sim->log().size(), 4u);
  EXPECT_EQ(capture.find("discarded captured HSP protocol writes").back().field("skipped_host_sync_writes"), "0");
}

TEST_F(SimulatedDevice, ReplayRefusesBrokenImages) {
  auto message = [&](std::vector<std::uint8_t> bytes) {
    auto r = device->replay_configuration(bytes);
    return r ? std::string("ok") : r.error().message();
  };
  // An image without records is 12 bytes long, so this one is a byte short of a full header.
  auto short_image = image({});
  short_image.pop_back();
  EXPECT_EQ(message(short_image), "invalid device data: bad configuration image");
  auto bad_magic = image({{0x100, 1}});
  bad_magic[6] = '2';
  EXPECT_EQ(message(bad_magic), "invalid device data: bad configuration image");
  sim->clear_log();
  // One record calls for 20 bytes and the image has 21. The size is checked before the first
  // write, hence the empty log.
  EXPECT_EQ(message(image({{0x100, 1}}, 1)), "invalid device data: bad configuration image size");
  EXPECT_TRUE(sim->log().empty());

  // Offsets are checked as the records are replayed, not beforehand: the first record stays
  // written, the second stops the replay, and the third is not reached.
  EXPECT_EQ(message(image({{0x100, 1}, {0x80000, 2}, {0x104, 3}})), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(sim->peek(0x100), 1u);
  EXPECT_EQ(sim->peek(0x104), 0u);

  // The pinned register keeps its value when zero is written. The message gives 2, not 0x10002,
  // because just the low half is looked at.
  sim->faults().pin_register(kMarkHost, 0x00010002);
  EXPECT_EQ(message(image({})), "invalid device data: HSP register 0x3030 did not clear: observed 2");
}

TEST_F(SimulatedDevice, BuffersAttachAndDetachLastFirst) {
  // One byte more than the 32-bit length field of the attach record can hold. This size and the
  // empty one are refused before a request is sent, so the null address does not matter.
  EXPECT_EQ(device->attach_buffer(1, nullptr, std::uint64_t{1} << 32).error().message(),
            "invalid device data: host buffer too large");
  EXPECT_EQ(device->attach_buffer(1, nullptr, 0).error().message(), "invalid device data: empty host buffer");
  EXPECT_TRUE(sim->log().empty());

  auto buffer = HostBuffer::create(8192);
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->size(), 8192u);
  EXPECT_TRUE(std::all_of(buffer->data(), buffer->data() + buffer->size(), [](std::uint8_t b) { return b == 0; }));
  {
    // Attaching and recording are separate steps: this object detaches the IDs it was told about
    // when the scope ends, last one first.
    BufferAttachments attachments(device);
    for (std::uint32_t id : {0u, 3u, 5u}) {
      ASSERT_TRUE(device->attach_buffer(id, buffer->data() + id * 1024, 1024));
      attachments.record(id);
    }
    ASSERT_EQ(sim->attached_buffers().size(), 3u);
    // The device reads and writes the attached memory in place.
    const std::uint8_t word[4] = {1, 2, 3, 4};
    // The word lands at offset 8 of the part attached as 3, which starts at 3 * 1024, so its
    // second byte is found at + 9.
    ASSERT_TRUE(sim->write_host(3, 8, word));
    EXPECT_EQ(buffer->data()[3 * 1024 + 9], 2);
    // 1022 + 4 = 1026 passes the attached 1024 bytes. It is refused although the host buffer
    // itself goes on.
    EXPECT_FALSE(sim->write_host(3, 1022, word));
    // ID 7 fails to attach and is not recorded, so no detach for it appears in the log below.
    sim->faults().fail_request(kAttachHostBuffer, ENOMEM);
    EXPECT_EQ(device->attach_buffer(7, buffer->data(), 16).error().message(),
              "attach host buffer: Cannot allocate memory (os error 12)");
    sim->clear_log();
  }
  EXPECT_EQ(sim->log(), (std::vector<AccessRecord>{{Kind::Control, kDetachHostBuffer, 5, 0},
                                                   {Kind::Control, kDetachHostBuffer, 3, 0},
                                                   {Kind::Control, kDetachHostBuffer, 0, 0}}));
  EXPECT_TRUE(sim->attached_buffers().empty());

  // The buffer unmaps with its owner.
  std::uint8_t* start = buffer->data();
  // The move hands over the same memory without copying and leaves the source null, so there is
  // one owner left to unmap it.
  HostBuffer moved = std::move(*buffer);
  EXPECT_EQ(buffer->data(), nullptr);
  EXPECT_EQ(moved.data(), start);
}

TEST(Signals, BlockEverySignalOfTheCallingThread) {
  bool all_blocked = false;
  // A signal mask belongs to a thread, so blocking in a separate one keeps the test runner's own
  // signals working. The assertion inside leaves just the lambda; the flag then stays false and
  // fails the check after the join.
  std::thread([&] {
    ASSERT_TRUE(block_device_interrupt_signals());
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    // With a null new set, the call above changes nothing and reports the current mask. The sample
    // includes a real-time signal.
    all_blocked = ::sigismember(&mask, SIGINT) == 1 && ::sigismember(&mask, SIGTERM) == 1 &&
                  ::sigismember(&mask, SIGUSR1) == 1 && ::sigismember(&mask, SIGRTMIN) == 1;
  }).join();
  EXPECT_TRUE(all_blocked);
  sigset_t mine;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mine);
  EXPECT_EQ(::sigismember(&mine, SIGUSR1), 0) << "other threads keep their mask";
}

TEST(DriverError, CausesAndConversions) {
  // The package error converts implicitly and is kept as the cause, so its text appears in the
  // outer message and again on its own.
  DriverError package = ipu_package::PackageError::invalid("unknown tile 3");
  EXPECT_TRUE(package.is<DriverError::Package>());
  EXPECT_EQ(package.message(), "package error: invalid package: unknown tile 3");
  ASSERT_NE(package.cause(), nullptr);
  EXPECT_EQ(package.cause()->message(), "invalid package: unknown tile 3");
  EXPECT_EQ(DriverError::timeout("TDI instruction").message(), "device timeout: TDI instruction");
  EXPECT_EQ(DriverError::elf("bad header").message(), "ELF error: bad header");
  // The chain lists the outermost message first, then its cause.
  EXPECT_EQ(support::ErrorChain::from(DriverError::io("open IPU device", 2)).messages(),
            (std::vector<std::string>{"open IPU device: No such file or directory (os error 2)",
                                      "No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace ipu_driver
