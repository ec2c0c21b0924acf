/*
 * Covers the way a package reaches a device and runs: package files, the device lock, opening and
 * loading, the completion check, failure reports and the run itself. The tests work against
 * SimulatedD600 cards and keep their own pointer to the card, so they can set tile state or inject
 * faults beneath the driver and afterwards read what reached the card. Most tests take one step
 * alone; the last three call run_road, which joins the steps. Packages come from small_package
 * when they have to load, and from images when tile state is merely inspected.
 */
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "ipu-driver/requests.h"
#include "ipu-driver/tile_state.h"
#include "korvel/completion/completion.h"
#include "korvel/run/device_lock.h"
#include "korvel/run/failure_report.h"
#include "korvel/run/open_and_load.h"
#include "korvel/run/package_file.h"
#include "korvel/run/program.h"
#include "korvel/run/single_run.h"
#include "korvel/run/workload.h"
#include "stand-ins/device/open.h"
#include "stand-ins/device/tests/tile_program.h"
#include "support/log.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace {
namespace tile_memory = zaz_ozazoda::memory;

using korvel::run::RunError;
using stand_ins::device::SimulatedD600;
namespace fs = std::filesystem;

// Gives each test a directory of its own, named after the process id and the test, so that test
// processes running side by side do not share files. The directory goes away with its contents in
// TearDown, also after a failed assertion.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("korvel-hw-{}-{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads the raw bytes, so that two snapshots of a package file can be compared exactly.
  std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

// A package of `tiles` hand-made images that complete at once.
ipu_package::Application small_package(std::uint32_t tiles = 64) {
  return stand_ins::device::testing::loaded_application(tiles, [](auto&, std::uint32_t) {});
}

// Tile images without code, for the waits and reports that only read state.
ipu_package::Application images(std::uint32_t tiles) {
  ipu_package::Application app;
  // The tile number is the loop index, and the fourth field is the start of the runtime state, the
  // same address at which the strict completion test below places its completion word.
  for (std::uint32_t t = 0; t < tiles; ++t) app.tiles.push_back({t, 0x4C010, 0, tile_memory::kRuntimeState.start, {}});
  return app;
}

// The caller keeps `sim` while the device uses the same card, so a test can change tile state
// after opening. A failed open is not reported as a test failure here: value() is called without a
// check.
std::shared_ptr<ipu_driver::Device> simulated(const std::shared_ptr<SimulatedD600>& sim) {
  return stand_ins::device::open_simulated("/dev/ipu-test", sim).value();
}

// ---- package file ----

TEST_F(Scratch, APackageIsReplacedWholeAndReadBack) {
  const auto path = dir_ / "p.ipuexe";
  // The stream is a temporary, so the old content is flushed and the file closed before
  // write_package replaces it.
  std::ofstream(path) << "an older, longer file than the package that replaces it";
  const auto app = small_package(1);
  ASSERT_TRUE(korvel::run::write_package(app, path));
  auto back = korvel::run::read_package(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, app);

  // A package that does not validate leaves the file as it was.
  const std::string before = read_text(path);
  auto broken = app;
  // Moving one segment to address 0x10 is enough to make the package invalid. The byte comparison
  // below then shows that validation happens before the existing file is changed.
  broken.tiles[0].segments[0].address = 0x10;
  auto refused = korvel::run::write_package(broken, path);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<RunError::Package>()) << refused.error().message();
  EXPECT_EQ(read_text(path), before);
}

TEST_F(Scratch, FileFailuresNameTheirPath) {
  // The parent directory does not exist, so neither creating nor opening can succeed. Both errors
  // put the attempted action and path first in the chain and the system's reason second.
  const auto missing = dir_ / "absent" / "p.ipuexe";
  auto written = korvel::run::write_package(small_package(1), missing);
  ASSERT_FALSE(written);
  auto chain = support::ErrorChain::from(written.error());
  EXPECT_EQ(chain.messages().front(), fmt::format("create {}", missing.string()));
  ASSERT_EQ(chain.messages().size(), 2u);

  auto read = korvel::run::read_package(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), fmt::format("open {}", missing.string()));
  // Error 2 is ENOENT, which shows that the system's reason survives as the second message.
  EXPECT_NE(support::ErrorChain::from(read.error()).messages().at(1).find("(os error 2)"), std::string::npos);

  // A package cut short is named with what is wrong with it.
  const auto cut = dir_ / "cut.ipuexe";
  ASSERT_TRUE(korvel::run::write_package(small_package(1), cut));
  // Sixteen bytes still open normally, so the first message says "read" and not "open", and the
  // cause comes from decoding the content.
  fs::resize_file(cut, 16);
  auto truncated = korvel::run::read_package(cut);
  ASSERT_FALSE(truncated);
  auto messages = support::ErrorChain::from(truncated.error()).messages();
  EXPECT_EQ(messages.front(), fmt::format("read {}", cut.string()));
  EXPECT_TRUE(messages.at(1).starts_with("Cap'n Proto error: package is truncated: ")) << messages.at(1);
}

// ---- device lock ----

TEST_F(Scratch, TheLockIsHeldUntilItsDescriptorCloses) {
  support::log::Capture capture;
  // Without a path the call succeeds but holds nothing, and it does not log that it is waiting.
  // Callers must therefore tell a failed lock from an absent one.
  auto none = korvel::run::lock_device(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(capture.find("waiting for hardware ownership").empty());

  const auto path = dir_ / "ipu.lock";
  // The umask filters the mode of a newly created file. Fixing it at 022 keeps the 0644 check
  // independent of the environment, and the old mask is put back right after the call.
  const auto old_mask = ::umask(022);
  auto lock = korvel::run::lock_device(path);
  ::umask(old_mask);
  ASSERT_TRUE(lock) << lock.error().message();
  ASSERT_TRUE(lock->has_value());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0644));
  auto events = capture.find("waiting for hardware ownership");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "mirradine_test");
  EXPECT_EQ(events[0].field("path"), path.string());
  EXPECT_EQ(capture.find("acquired hardware ownership").size(), 1u);

  // Another holder (another open file, as another process has) is kept out.
  support::UniqueFd other(::open(path.c_str(), O_RDWR));
  // An flock lock belongs to the open file description, so a second open conflicts even within one
  // process. LOCK_NB makes the attempt return at once instead of blocking the test.
  EXPECT_NE(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  // Emptying the optional destroys the held descriptor, and closing it is what releases the lock.
  // The file itself stays on disk, so its existence says nothing about whether somebody holds the
  // lock.
  lock->reset();
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_TRUE(fs::exists(path));

  auto unopenable = korvel::run::lock_device(dir_ / "absent" / "ipu.lock");
  ASSERT_FALSE(unopenable);
  EXPECT_EQ(unopenable.error().message(), fmt::format("open device lock {}", (dir_ / "absent" / "ipu.lock").string()));
}

// Opens a fresh simulated card and leaves it in `sim` for the test to read.
runtime::DeviceOpener simulated_opener(std::shared_ptr<SimulatedD600>& sim) {
  // The lambda captures the caller's pointer by reference, so that pointer must outlive the
  // opener. Each call replaces it with a new card, and it stays null if the opener is never
  // called, which later tests use to tell whether the device was reached.
  return [&sim](std::string_view path) {
    sim = SimulatedD600::create();
    return stand_ins::device::open_simulated(path, sim);
  };
}

TEST(OpenAndLoad, AFailedConfigurationWriteClosesTheDevice) {
  auto app = small_package(64);
  // The writes are applied in list order. The first one lands, the one to 0x80000 fails, and the
  // one to 0x1004 must then not be attempted, which the two peeks below confirm.
  app.device_config_writes = {{0x1000, 7}, {0x80000, 1}, {0x1004, 9}};
  std::shared_ptr<SimulatedD600> sim;
  const runtime::DeviceOpener opener = simulated_opener(sim);
  const std::vector<std::uint8_t> configuration{'D', 'U', 'D', 'I', 'Z', 'U', '1', 0, 0, 0, 0, 0};
  auto r = korvel::run::open_and_load_once("/dev/ipu-test", configuration, app,
                                           stand_ins::device::testing::bootloader_file(), 0, opener);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<RunError::Driver>()) << r.error().message();
  ASSERT_TRUE(sim);
  EXPECT_EQ(sim->peek(0x1000), 7u);
  EXPECT_EQ(sim->peek(0x1004), 0u);  // no write after the failed one
  // The opener refers to the test's variable and owns no copy, so a count of 1 means that the
  // device object which shared the card is gone.
  EXPECT_EQ(sim.use_count(), 1);     // nothing holds the device any more
}

// ---- completion ----

TEST(Completion, HaltedSupervisorsCompleteEvenWithoutTime) {
  auto sim = SimulatedD600::create();
  auto device = simulated(sim);
  // A fresh card has its contexts in state 0, which counts as halted. A timeout of zero must still
  // allow one look at the tiles, and an empty tile list is complete by itself.
  EXPECT_TRUE(korvel::completion::diagnose_completion(device, images(4), std::chrono::seconds(0)));
  EXPECT_TRUE(korvel::completion::diagnose_completion(device, images(0), std::chrono::seconds(0)));
}

// A supervisor in state 3 is accepted as complete only if the package has the completion symbol,
// the status is 0xA0, the program counter equals the symbol's address and the completion word is
// 1. Each failing row breaks exactly one of these conditions.
TEST(Completion, TheStrictTestNeedsStatusCounterAndWord) {
  constexpr std::uint32_t kCompleted = 0x4C200;
  struct Case {
    const char* name;
    bool symbol;
    std::uint32_t status;
    std::uint32_t pc;
    std::uint32_t word;
    bool complete;
  };
  const Case cases[] = {
      {"all three hold", true, 0xA0, kCompleted, 1, true},
      {"completion word 0", true, 0xA0, kCompleted, 0, false},
      {"another exception", true, 0x50, kCompleted, 1, false},
      {"another counter", true, 0xA0, kCompleted + 4, 1, false},
      {"plain test: no symbol", false, 0xA0, kCompleted, 1, false},
  };
  for (const auto& c : cases) {
    auto sim = SimulatedD600::create();
    auto device = simulated(sim);
    auto app = images(2);
    if (c.symbol) app.debug_symbols.push_back({"tavrin_static_completed", kCompleted});
    // Context 0 is the supervisor. Tile 0 stays halted, so the error counts one tile in state 0
    // and one in state 3, and lists tile 1 as (1, 3).
    sim->tiles().set_context_state(1, 0, 3);
    sim->tiles().set_context_status(1, 0, c.status);
    sim->tiles().set_program_counter(1, 0, c.pc);
    sim->tiles().write_tile_memory(1, tile_memory::kRuntimeState.start, stand_ins::device::testing::le_words({c.word}));
    auto r = korvel::completion::diagnose_completion(device, app, std::chrono::seconds(0));
    EXPECT_EQ(r.has_value(), c.complete) << c.name;
    // The second condition keeps error() from being called on a result that unexpectedly
    // succeeded; the expectation above has already recorded that failure.
    if (!c.complete && !r) {
      EXPECT_EQ(r.error().message(), "supervisors did not complete: counts=[1, 0, 0, 1] firstUnexpected=[(1, 3)]")
          << c.name;
    }
  }
}

TEST(Completion, ActiveWorkersAndStuckTilesAreListed) {
  auto sim = SimulatedD600::create();
  auto device = simulated(sim);
  // The supervisors are all halted here, so the check gets as far as the workers. The entry reads
  // tile 7, context 4, state 2.
  sim->tiles().set_context_state(7, 4, 2);
  auto workers = korvel::completion::diagnose_completion(device, images(10), std::chrono::seconds(0));
  ASSERT_FALSE(workers);
  EXPECT_EQ(workers.error().message(), "workers did not halt: [(7, 4, 2)]");

  auto stuck = SimulatedD600::create();
  auto stuck_device = simulated(stuck);
  // Tiles 2 to 21 are stuck in state 1, while 0, 1, 22 and 23 stay halted, hence counts of 4 and
  // 20. The message lists no more than the first sixteen, tiles 2 to 17.
  for (std::uint32_t t = 0; t < 20; ++t) stuck->tiles().set_context_state(t + 2, 0, 1);
  const auto started = stuck_device->now();
  auto r = korvel::completion::diagnose_completion(stuck_device, images(24), std::chrono::seconds(1));
  ASSERT_FALSE(r);
  // Time is measured on the device's own clock, and the check must not give up before the full
  // timeout has passed on it.
  EXPECT_GE(stuck_device->now() - started, std::chrono::seconds(1));
  std::string listed;
  for (std::uint32_t t = 2; t < 18; ++t) listed += fmt::format("{}({}, 1)", listed.empty() ? "" : ", ", t);
  EXPECT_EQ(r.error().message(), fmt::format("supervisors did not complete: counts=[4, 20, 0, 0] firstUnexpected=[{}]", listed));

  auto too_wide = images(1);
  // The tile number must be refused and not cut down: 70000 reduced to 16 bits would silently
  // become tile 4464.
  too_wide.tiles[0].physical_tile = 70000;
  EXPECT_EQ(korvel::completion::supervisor_states(*device, too_wide).error().message(),
            "out of range integral type conversion attempted");
}

TEST(Completion, TheDeadlineSaturates) {
  using namespace std::chrono;
  EXPECT_EQ(korvel::completion::deadline_after(nanoseconds(5), seconds(2)), nanoseconds(2'000'000'005));
  EXPECT_EQ(korvel::completion::deadline_after(nanoseconds(5), seconds(0)), nanoseconds(5));
  EXPECT_EQ(korvel::completion::deadline_after(nanoseconds(5), korvel::run::timeout_duration(~std::uint64_t{0})),
            nanoseconds::max());
  // Adding a second this close to the maximum would overflow a signed count. Clamping gives a
  // deadline that is practically never reached, where wrapping would give one already in the past.
  EXPECT_EQ(korvel::completion::deadline_after(nanoseconds::max() - nanoseconds(1), seconds(1)), nanoseconds::max());
}

// ---- failure report ----

TEST(FailureReport, AllHaltedGivesAnEmptyList) {
  auto sim = SimulatedD600::create();
  auto device = simulated(sim);
  // Halted tiles appear in the counts but get no entry in the lists.
  EXPECT_EQ(korvel::run::device_failure_diagnostics(*device, images(3)),
            "counts=[3, 0, 0, 0] firstUnexpected=[] contexts=[]");
}

TEST(FailureReport, AStuckTileShowsItsCodeRegistersAndWorkers) {
  auto sim = SimulatedD600::create();
  auto device = simulated(sim);
  auto app = images(2);
  const auto code = stand_ins::device::testing::le_words({10, 11, 12, 13, 14, 15});
  // The package holds the code as it should be, and the card gets the same words except for the
  // third. The report compares the two and gives (6, 1, [(2, 12, 99)]): six words compared, one
  // different, at index 2 with 12 expected and 99 read.
  app.tiles[1].segments.push_back({tile_memory::kExecutableRegion.start, 24, 4, code});
  app.debug_regions.push_back({"kernel", 1, tile_memory::kExecutableRegion.start, 24});
  sim->tiles().write_tile_memory(1, tile_memory::kExecutableRegion.start,
                                 stand_ins::device::testing::le_words({10, 11, 99, 13, 14, 15}));
  sim->tiles().set_context_state(1, 0, 1);
  // 0x5C004 is 376836, four bytes past the region start 376832, so the report names it kernel+0x4.
  sim->tiles().set_program_counter(1, 0, 0x5C004);
  sim->tiles().set_m_register(1, 0, 3, 7);
  sim->tiles().set_context_state(1, 2, 1);
  sim->tiles().set_context_state(1, 5, 1);
  sim->tiles().set_program_counter(1, 5, 0x5C008);
  const std::string report = korvel::run::device_failure_diagnostics(*device, app);
  EXPECT_TRUE(report.starts_with("counts=[1, 1, 0, 0] firstUnexpected=[(1, 1)] contexts=[(1, 1, Ok(376836), "
                                 "Some(\"kernel+0x4\"), Some((376832, 24, 0, [10, 11, 12, 13])), "
                                 "Some((6, 1, [(2, 12, 99)])), None, Ok([0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]), "))
      << report;
  // The six states belong to contexts 1 to 6, so the ones set for contexts 2 and 5 stand second
  // and fifth. Context 2 has counter 0, which lies in no debug region and so gets None for its
  // name.
  EXPECT_NE(report.find("Ok([0, 1, 0, 0, 1, 0]), [(2, Ok((0, None, Ok("), std::string::npos) << report;
  EXPECT_NE(report.find("(5, Ok((376840, Some(\"kernel+0x8\"), Ok("), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with(")))])]")) << report;
}

TEST(FailureReport, AFailedCounterReadLeavesTheRestRead) {
  auto sim = SimulatedD600::create();
  auto device = simulated(sim);
  sim->tiles().set_context_state(0, 0, 1);
  sim->faults().fail_tdi_instruction(0, ipu_driver::tdi::kGetProgramCounter, 5);
  const std::string report = korvel::run::device_failure_diagnostics(*device, images(1));
  EXPECT_NE(report.find("contexts=[(0, 1, Err("), std::string::npos) << report;
  // The four fields that depend on the program counter become None, while the registers and worker
  // states, which are read separately, are still reported.
  EXPECT_NE(report.find("), None, None, None, None, Ok([0, 0"), std::string::npos) << report;
  EXPECT_NE(report.find("Ok([0, 0, 0, 0, 0, 0]), [])]"), std::string::npos) << report;
}

TEST(FailureReport, SixteenOfTwentyStuckTiles) {
  auto sim = SimulatedD600::create();
  auto device = simulated(sim);
  for (std::uint32_t t = 0; t < 20; ++t) sim->tiles().set_context_state(t, 0, 1);
  const std::string report = korvel::run::device_failure_diagnostics(*device, images(20));
  EXPECT_NE(report.find("contexts=[(0, 1, "), std::string::npos);
  EXPECT_NE(report.find(", (15, 1, "), std::string::npos);
  // The counts cover all twenty tiles, but the detailed entries stop after sixteen, so tile 15 is
  // the last one shown.
  EXPECT_EQ(report.find(", (16, 1, "), std::string::npos);
  EXPECT_TRUE(report.starts_with("counts=[0, 20, 0, 0]"));
}

TEST(FailureReport, AnUnchangedExchangeRow) {
  auto sim = SimulatedD600::create();
  auto device = simulated(sim);
  auto app = images(1);
  const auto row = stand_ins::device::testing::le_words({0, 0, 0, 0});
  app.tiles[0].segments.push_back({0x60000, 16, 0, row});
  app.debug_regions.push_back({"exchange row", 0, 0x60000, 16});
  sim->tiles().write_tile_memory(0, 0x60000, row);
  // The counter 0x60004 lies inside the 16-byte row at 0x60000. While the card matches the package
  // there is no second decode to show, so actualDecode is None.
  auto line = korvel::run::exchange_row_failure_diagnostic(*device, app, 0, 0x60004);
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with("exchangeRow=0x60000..0x60010 pc=0x60004 readbackDifferences=0 firstDifferences=[] "
                                "expectedDecode="))
      << *line;
  EXPECT_TRUE(line->ends_with(" actualDecode=None")) << *line;

  // 0x60008 is eight bytes into the row, so word 2 differs, with 0 expected and 5 read.
  sim->tiles().write_tile_memory(0, 0x60008, stand_ins::device::testing::le_words({5}));
  auto changed = korvel::run::exchange_row_failure_diagnostic(*device, app, 0, 0x60004);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->find("readbackDifferences=1 firstDifferences=[(2, 0, 5)]"), std::string::npos) << *changed;
  EXPECT_NE(changed->find(" actualDecode=Some("), std::string::npos) << *changed;
  // The end of the row is exclusive: at 0x60010 the counter is already outside, and no line is
  // produced.
  EXPECT_FALSE(korvel::run::exchange_row_failure_diagnostic(*device, app, 0, 0x60010));
}

// ---- single run ----

TEST(SingleRun, RefusedBeforeAnySession) {
  auto sim = SimulatedD600::create();
  auto device = simulated(sim);
  auto app = images(1);
  // Both refusals come from checking the package against the request: first that a run call
  // exists, then that its invocation count equals the requested one. The empty buffer list at the
  // end shows that neither attempt attached host memory.
  EXPECT_EQ(korvel::run::run_initialized_program(device, app, {}, {}, 1).error().message(), "package has no run call");
  app.host_exchange.calls.push_back({.name = "run", .invocations = 2});
  EXPECT_EQ(korvel::run::run_initialized_program(device, app, {}, {}, 1).error().message(),
            "requested 1 inference calls, but the package was built for 2");
  EXPECT_TRUE(sim->attached_buffers().empty());
}

TEST(SingleRun, AFailedStartWritesTheReportFirst) {
  auto sim = SimulatedD600::create();
  auto device = simulated(sim);
  ASSERT_TRUE(device->initialize());
  sim->mark_application_running();
  // The injected EIO makes the start fail in the driver although both tiles are halted. The
  // diagnostics go to stderr, and the caller still receives the driver error itself.
  sim->faults().fail_request(ipu_driver::kDetachAllHostBuffers, EIO);
  auto app = images(2);
  app.host_exchange.calls.push_back({.name = "run"});
  ::testing::internal::CaptureStderr();
  auto r = korvel::run::run_initialized_program(device, app, {}, {}, 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<RunError::Driver>()) << r.error().message();
  EXPECT_NE(err.find("startFailureDiagnostics=counts=[2, 0, 0, 0] firstUnexpected=[] contexts=[]\n"), std::string::npos)
      << err;
}

// ---- the compiled road on the simulated card ----

TEST_F(Scratch, TheDiagnosticWorkloadLoadsAReusedPackageAndCompletes) {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::Diagnostic;
  a.reuse_package = true;
  a.package = dir_ / "p.ipuexe";
  a.configuration = dir_ / "config.bin";
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  // This path does not exist, so no real device node can be opened by accident; the runs use a
  // simulated card.
  a.device = (dir_ / "no-ipu").string();
  a.device_lock = dir_ / "ipu.lock";
  const auto app = small_package(64);
  ASSERT_TRUE(korvel::run::write_package(app, a.package));
  const auto d = korvel::run::derive(a, "/src/device/static_runtime.S");

  // A missing configuration file is named.
  auto missing = korvel::run::run_road(a, d);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), fmt::format("read {}", a.configuration.string()));

  // The length is given explicitly because the text contains zero bytes, at which a plain string
  // write would stop.
  std::ofstream(a.configuration, std::ios::binary).write("DUDIZU1\0\0\0\0\0", 12);
  std::shared_ptr<SimulatedD600> sim;
  const runtime::DeviceOpener opener = simulated_opener(sim);
  ::testing::internal::CaptureStdout();
  auto r = korvel::run::run_road(a, d, opener);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(out, fmt::format("package={} tiles=64 hardwareTest=PASS\n", a.package.string()));
  // One card from open to completion, loaded as the loader's protocol asks.
  ASSERT_TRUE(sim);
  EXPECT_TRUE(sim->loader().protocol_errors().empty());
  EXPECT_EQ(sim->loader().final_mark(), 1u);
  // Tile 63 is the last of the 64, and a 1 in its runtime state is its completion word.
  EXPECT_EQ(sim->tiles().tile_word(63, tile_memory::kRuntimeState.start), 1u);
  // The lock was released.
  support::UniqueFd other(::open(a.device_lock->c_str(), O_RDWR));
  EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
  // The test now holds the lock it has just probed. It must let go before the next run_road, which
  // needs the same lock file.
  other.reset();

  // Without an opener, a missing node is the simulated card too.
  ::testing::internal::CaptureStdout();
  auto fallback = korvel::run::run_road(a, d);
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(fallback) << fallback.error().report();
}

// A reused package: one that does not match the workload's bindings is
// refused before the device is touched; one that matches reaches the run
// table, where a checked run names the fresh package it needs.
TEST_F(Scratch, AReusedPackageIsMatchedBeforeLoadingAndTheRunTableNamesWhatItLacks) {
  using korvel::options::Workload;
  struct Case {
    Workload workload;
    bool reference_run;
    bool matching;
    std::string message;
  };
  // The matching cases are refused because a reused package lacks what the workload needs from a
  // fresh compile. The others carry no bindings, so the first input the workload asks for is
  // reported.
  const std::vector<Case> cases = {
      {Workload::MlpSmoke, false, true, "MLP smoke requires a newly compiled package"},
      {Workload::GemmSmoke, false, true, "GEMM smoke requires a newly compiled package for logical storage metadata"},
      {Workload::AttentionSmoke, true, true, "reference validation needs logical storage metadata"},
      // Before, attention-smoke loaded and ran the other workload's package
      // and only then missed its query binding.
      {Workload::AttentionSmoke, false, false, "the workload needs input \"query\", which the package does not have"},
      {Workload::MlpSmoke, false, false, "the workload needs input \"left\", which the package does not have"},
  };
  for (const auto& c : cases) {
    const std::string name = fmt::format("{} reference={} matching={}", korvel::options::value_name(c.workload),
                                         c.reference_run, c.matching);
    korvel::options::Arguments a;
    a.workload = c.workload;
    a.reference_run = c.reference_run;
    a.reuse_package = true;
    a.tiles = 64;
    a.package = dir_ / "p.ipuexe";
    a.configuration = dir_ / "config.bin";
    a.sdk = KORVEL_STAND_IN_SDK_DIR;
    a.device = (dir_ / "no-ipu").string();
    // Each case gets its own lock file because the file remains after release. With a shared path,
    // the lock left by a matching case would make the later refusals look as if they had taken it.
    a.device_lock = dir_ / fmt::format("{}-{}-{}.lock", korvel::options::value_name(c.workload), c.reference_run,
                                       c.matching);
    const auto d = korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);
    auto app = small_package(64);
    if (c.matching) {
      // The workload's own bindings, as its compiled package would carry them.
      const auto workload = korvel::run::build_workload_graph(a, d);
      ASSERT_TRUE(workload) << workload.error().message();
      const auto& graph = workload->graph;
      for (const auto& input : graph.inputs()) {
        // Bindings are sorted as a package stores them: parameters become weights and the other
        // graph inputs become inputs. Outputs are named by position, output.0 first.
        auto& list = input.kind == zaz_ozazoda::graph::GraphInputKind::Parameter ? app.weights : app.inputs;
        list.push_back({input.name, "f16", input.shape.dims, {}});
      }
      for (std::size_t i = 0; i < graph.outputs().size(); ++i)
        app.outputs.push_back({fmt::format("output.{}", i), "f16", graph.value_shape(graph.outputs()[i])->dims, {}});
    }
    ASSERT_TRUE(korvel::run::write_package(app, a.package)) << name;
    std::ofstream(a.configuration, std::ios::binary).write("DUDIZU1\0\0\0\0\0", 12);
    std::shared_ptr<SimulatedD600> sim;
    ::testing::internal::CaptureStdout();
    auto r = korvel::run::run_road(a, d, simulated_opener(sim));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << name;
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().message().ends_with(c.message)) << name << ": " << r.error().message();
    // The opener fills `sim`, so a null pointer proves that the refusal came before the device was
    // opened. The lock file proves the same for the lock on the next line.
    EXPECT_EQ(sim != nullptr, c.matching) << name;
    EXPECT_EQ(fs::exists(*a.device_lock), c.matching) << name;
  }
}

// Without --reuse-package the road compiles the workload, writes the package
// and runs what it wrote: every tile of the device completes.
TEST_F(Scratch, TheDiagnosticWorkloadIsCompiledWrittenLoadedAndCompletes) {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::Diagnostic;
  // The workload is asked for 64 tiles, yet the written package has an image for 1472, as both the
  // printed line and the package read back show.
  a.tiles = 64;
  a.package = dir_ / "fresh.ipuexe";
  a.configuration = dir_ / "config.bin";
  a.sdk = KORVEL_STAND_IN_SDK_DIR;
  a.device = (dir_ / "no-ipu").string();
  a.device_lock = dir_ / "ipu.lock";
  std::ofstream(a.configuration, std::ios::binary).write("DUDIZU1\0\0\0\0\0", 12);
  const auto d = korvel::run::derive(a, KORVEL_DEFAULT_RUNTIME_SOURCE);
  std::shared_ptr<SimulatedD600> sim;
  const runtime::DeviceOpener opener = simulated_opener(sim);
  ::testing::internal::CaptureStdout();
  auto r = korvel::run::run_road(a, d, opener);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(out, fmt::format("package={} tiles=1472 hardwareTest=PASS\n", a.package.string()));
  ASSERT_TRUE(sim);
  EXPECT_TRUE(sim->loader().protocol_errors().empty());
  EXPECT_EQ(sim->tiles().tile_word(0, tile_memory::kRuntimeState.start), 1u);
  auto written = korvel::run::read_package(a.package);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->tiles.size(), 1472u);
}

}  // namespace

