// A newcomer's first runs: every input the run will need is checked before
// anything is compiled or written, and each refusal names what is wrong.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "korvel/run/device_lock.h"
#include "korvel/run/preflight.h"
#include "korvel/run/program.h"
#include "korvel/run/progress.h"
#include "korvel/run/progress_notice.h"
#include "korvel/run/workload.h"
#include "support/interrupt.h"

namespace {

namespace fs = std::filesystem;

// A scratch directory with a stand-in for each input a run reads: a tool-less
// SDK shape whose tools exist but are never run, a captured configuration.
class FirstRuns : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes that run side by side out of each other's
  // directories. A directory left by an earlier process with the same id is cleared first, so each
  // test starts from known contents.
  void SetUp() override {
    root_ = fs::temp_directory_path() / fmt::format("korvel-first-runs-{}", ::getpid());
    fs::remove_all(root_);
    fs::create_directories(root_ / "sdk" / "bin" / "ipu");
    for (const char* tool : {"bin/tile-cc", "bin/tile-objdump"}) {
      std::ofstream(root_ / "sdk" / tool) << "#!/bin/sh\nexit 1\n";
      // A newly written file has no execute permission, and the SDK check asks for an executable
      // bin/tile-cc.
      fs::permissions(root_ / "sdk" / tool, fs::perms::owner_all);
    }
    std::ofstream(root_ / "sdk" / "bin/ipu/tile_bootloader_cc_ipu21.elf") << "boot";
    // The explicit length keeps the five zero bytes after the seven characters. Built from the
    // literal alone, the string would stop at the first zero and be 7 bytes long instead of 12.
    write(root_ / "configuration.bin", std::string("DUDIZU1\0\0\0\0\0", 12));
    // Readable but with the wrong contents, so a refusal over the format can be told from a
    // refusal to read.
    write(root_ / "wrong.bin", "not a configuration");
    write(root_ / "runtime.S", "");
    unsetenv("IPU_SDK_DIR");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Binary mode and the string_view's own length write embedded zeros unchanged. The temporary
  // stream closes at the end of the statement, so the file is complete on return.
  static void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

  // Runs the program; gives its status and standard error.
  std::pair<int, std::string> run(std::vector<std::string> args) {
    std::vector<std::string> all{"korvel"};
    all.insert(all.end(), args.begin(), args.end());
    const fs::path captured = root_ / "stderr.txt";
    // Text still buffered from before the run must reach the real standard error, not the captured
    // file.
    std::fflush(stderr);
    // The redirection is made on the descriptor, not on the stdio stream, so it also catches
    // direct writes and the output of child processes, which inherit it. The duplicate keeps the
    // real standard error open so it can be put back.
    const int saved = ::dup(STDERR_FILENO);
    // Truncation matters because tests call this in a loop: each run must be judged on its own
    // output alone.
    const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    const int status = korvel::run::program_main(all, root_ / "runtime.S");
    // Flushed before the descriptor is switched back; otherwise the end of the run's message would
    // go to the real standard error and be missing from the result.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(captured);
    return {status, std::string(std::istreambuf_iterator<char>(in), {})};
  }

  fs::path root_;
};

// Each case spoils one input of an otherwise good command line, so the message can only be about
// that input. The run happens in this process, and the same scratch directory serves all cases.
TEST_F(FirstRuns, EveryInputCheckedBeforeCompiling) {
  const std::string r = root_.string();
  // Two missing levels below the root: if a run made the package's directory too early, `out`
  // would appear and the check at the end of the loop would see it.
  const std::string package = (root_ / "out" / "deeper" / "p.ipuexe").string();
  // The last two fields name entries under the scratch root and default to the good ones, so a
  // case sets them only when the configuration or the SDK is what it spoils.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the configuration, --sdk and --package
    std::string error;              // the first line written
    std::string configuration = "configuration.bin";
    std::string sdk = "sdk";
  };
  // The tile counts probe separate limits. 0 is a multiple of 64 but not allowed; 1536 is 24 * 64,
  // above the maximum 1472, which is 23 * 64; 70000 does not fit in 16 bits, whose maximum is
  // 65535, and gets a different message.
  const std::vector<Case> cases{
      {"missing configuration", {}, fmt::format("Error: read {}/missing.bin", r), "missing.bin"},
      {"configuration of another format",
       {},
       fmt::format("Error: configuration {}/wrong.bin is not a captured device configuration: invalid device data: "
                   "bad configuration image",
                   r),
       "wrong.bin"},
      {"configuration is a directory", {}, fmt::format("Error: read {}/sdk", r), "sdk"},
      {"missing SDK",
       {},
       fmt::format("Error: --sdk {}/nonexistent: not a directory (give the tile SDK's directory, or set IPU_SDK_DIR)", r),
       "configuration.bin",
       "nonexistent"},
      {"SDK without its tools", {}, fmt::format("Error: --sdk {}/sdk/bin: the SDK has no executable bin/tile-cc", r),
       "configuration.bin", "sdk/bin"},
      {"missing bootloader",
       {"--bootloader", r + "/boot.elf"},
       fmt::format("Error: --bootloader {}/boot.elf: No such file or directory (os error 2)", r)},
      {"zero tiles", {"--tiles", "0"}, "Error: --tiles 0: invalid package build: tile count must be a nonzero multiple of 64 and at most 1472"},
      {"too many tiles", {"--tiles", "1536"}, "Error: --tiles 1536: invalid package build: tile count must be a nonzero multiple of 64 and at most 1472"},
      {"missing runtime source",
       {"--runtime-source", r + "/none.S"},
       fmt::format("Error: --runtime-source {}/none.S: No such file or directory (os error 2)", r)},
      {"missing search state",
       {"--load-search-state", r + "/state.json"},
       fmt::format("Error: --load-search-state {}/state.json: No such file or directory (os error 2)", r)},
      {"missing tile mapping",
       {"--tile-mapping", r + "/map.json"},
       fmt::format("Error: --tile-mapping {}/map.json: No such file or directory (os error 2)", r)},
      {"missing fixture",
       {"--workload", "gemm-smoke", "--reference-run", "--reference-fixture", r + "/fixture"},
       fmt::format("Error: --reference-fixture {}/fixture: not a fixture directory", r)},
      {"fixture without its manifest",
       {"--workload", "gemm-smoke", "--reference-run", "--reference-fixture", r + "/sdk"},
       fmt::format("Error: --reference-fixture {}/sdk/manifest.json: No such file or directory (os error 2)", r)},
      {"missing package to reuse",
       {"--reuse-package"},
       fmt::format("Error: --reuse-package: the package {}: No such file or directory (os error 2)", package)},
      {"option check", {"--tiles", "70000"}, "Error: tile count exceeds u16"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{(root_ / c.configuration).string(), "--sdk", (root_ / c.sdk).string(), "--package",
                                  package};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto [status, err] = run(args);
    EXPECT_EQ(status, 1) << c.name;
    // Only the first line is compared, since more text may follow it. Without a newline, find
    // gives npos and substr takes the whole text.
    EXPECT_EQ(err.substr(0, err.find('\n')), c.error) << c.name << "\n" << err;
    // Nothing written: not even the package's directory.
    EXPECT_FALSE(fs::exists(root_ / "out")) << c.name;
  }
}

// Every entry under `root` but the captured standard error, so that a refused
// run can be shown to have made none.
std::vector<fs::path> entries(const fs::path& root) {
  std::vector<fs::path> all;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename() != "stderr.txt") all.push_back(entry.path());
  // Directory iteration has no specified order, so two listings can be compared only once sorted.
  // Paths alone are compared, not file contents.
  std::ranges::sort(all);
  return all;
}

TEST_F(FirstRuns, EveryOutputPathCheckedBeforeCompiling) {
  const std::string r = root_.string();
  const std::string file = r + "/configuration.bin";  // a file where a directory is needed
  fs::create_directories(root_ / "locked");
  // Read and execute permission stay, so entries() can still list the directory; only creating
  // files in it is refused.
  fs::permissions(root_ / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the configuration and --sdk
    std::string error;              // the whole of standard error; empty: start-up passes
    // Relative to the scratch root. Null leaves TAVRIN_PLACEMENT_DUMP unset for the case.
    const char* dump_directory = nullptr;
  };
  const std::string package = r + "/out/deeper/p.ipuexe";
  const std::vector<std::string> bench{"--package", package, "--workload", "gemm-benchmark"};
  const std::vector<std::string> reference{"--package", package, "--workload", "gemm-smoke", "--reference-run"};
  // Takes its base by value, so the shared `bench` and `reference` lists stay unchanged from case
  // to case.
  const auto with = [](std::vector<std::string> base, std::vector<std::string> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
  };
  // Errors are given without the "Error: " prefix and the newline, which the comparison adds. Two
  // rules show here: some outputs need their directory to exist already, while others may have
  // missing directories and are refused when a file stands in the way. The message then names that
  // file, not the direct parent: for configuration.bin/a/b it names configuration.bin, not
  // configuration.bin/a.
  std::vector<Case> cases{
      {"profile output in a missing directory", with(bench, {"--profile-output", r + "/prof/p.bin"}),
       fmt::format("--profile-output {0}/prof/p.bin: the directory {0}/prof does not exist", r)},
      {"profile output names a directory", with(bench, {"--profile-output", r + "/sdk"}),
       fmt::format("--profile-output {}/sdk: is a directory, not a file", r)},
      {"reference inputs under a file", with(reference, {"--save-reference-inputs", file + "/in"}),
       fmt::format("--save-reference-inputs {0}/in: {0} is not a directory", file)},
      {"reference inputs directory is a file", with(reference, {"--save-reference-inputs", file}),
       fmt::format("--save-reference-inputs {}: exists and is not a directory", file)},
      {"memory profile under a file", {"--package", package, "--memory-profile-directory", file + "/a/b"},
       fmt::format("--memory-profile-directory {0}/a/b: {0} is not a directory", file)},
      {"exported schedule in a missing directory", {"--package", package, "--export-exchange-schedule", r + "/no/s.json"},
       fmt::format("--export-exchange-schedule {0}/no/s.json: the directory {0}/no does not exist", r)},
      {"expansion benchmark in a missing directory", {"--package", package, "--benchmark-expansion", r + "/no/b.json"},
       fmt::format("--benchmark-expansion {0}/no/b.json: the directory {0}/no does not exist", r)},
      {"captured schedule in a missing directory",
       {"--package", package, "--capture-exchange-schedule", r + "/no/c.json"},
       fmt::format("--capture-exchange-schedule {0}/no/c.json: the directory {0}/no does not exist", r)},
      {"search state under a file", {"--package", package, "--save-search-state", file + "/s/state.json"},
       fmt::format("--save-search-state {0}/s/state.json: {0} is not a directory", file)},
      {"package under a file", {"--package", file + "/p.ipuexe"},
       fmt::format("--package {0}/p.ipuexe: {0} is not a directory", file)},
      {"package names a directory", {"--package", r + "/sdk"}, fmt::format("--package {}/sdk: is a directory, not a file", r)},
      {"device lock in a missing directory", {"--package", package, "--device-lock", r + "/no/lock"},
       fmt::format("--device-lock {0}/no/lock: the directory {0}/no does not exist", r)},
      {"placement dumps under a file", {"--package", package},
       fmt::format("TAVRIN_PLACEMENT_DUMP {0}/d: {0} is not a directory", file), "configuration.bin/d"},
      // Directories the run creates itself may be missing, several deep.
      {"memory profile in new directories", {"--package", package, "--memory-profile-directory", r + "/new/a/b"}, ""},
      {"search state in new directories", {"--package", package, "--save-search-state", r + "/new/s/state.json"}, ""},
  };
  // The superuser writes anywhere, so a directory without write permission
  // refuses only other users.
  if (::geteuid() != 0)
    cases.push_back({"profile output in a read-only directory", with(bench, {"--profile-output", r + "/locked/p.bin"}),
                     fmt::format("--profile-output {0}/locked/p.bin: the directory {0}/locked is not writable: "
                                 "Permission denied (os error 13)",
                                 r)});
  setenv("IPU_KERNEL_CACHE", (root_ / "cache").c_str(), 1);
  for (const auto& c : cases) {
    if (c.dump_directory) setenv("TAVRIN_PLACEMENT_DUMP", (root_ / c.dump_directory).c_str(), 1);
    // Taken anew for each case, because a run that passes start-up may leave entries behind, and
    // the read-only case comes after two such runs.
    const auto before = entries(root_);
    std::vector<std::string> args{(root_ / "configuration.bin").string(), "--sdk", (root_ / "sdk").string(), "--tiles",
                                  "64"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto [status, err] = run(args);
    // Cleared right after the run so that the next case does not inherit it.
    unsetenv("TAVRIN_PLACEMENT_DUMP");
    EXPECT_EQ(status, 1) << c.name;
    if (c.error.empty()) {
      // Refused later, by the fake SDK's compiler, not by the path.
      EXPECT_EQ(err.find("--memory-profile-directory"), std::string::npos) << c.name << "\n" << err;
      EXPECT_EQ(err.find("--save-search-state"), std::string::npos) << c.name << "\n" << err;
      // These runs got past the path checks and may have made directories, so the before and after
      // listings are not compared.
      continue;
    }
    EXPECT_EQ(err, "Error: " + c.error + "\n") << c.name;
    EXPECT_EQ(entries(root_), before) << c.name;
  }
  unsetenv("IPU_KERNEL_CACHE");
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

TEST_F(FirstRuns, EmptyPackageDirectoryRemovedAfterALaterFailure) {
  // The inputs pass; the fake SDK's compiler fails the compile, after the
  // package directory was made: the run leaves nothing behind.
  setenv("IPU_KERNEL_CACHE", (root_ / "cache").c_str(), 1);
  const auto [status, err] = run({(root_ / "configuration.bin").string(), "--sdk", (root_ / "sdk").string(),
                                  "--package", (root_ / "out" / "deeper" / "p.ipuexe").string(), "--tiles", "64"});
  EXPECT_EQ(status, 1) << err;
  // The run had to make both `out` and `deeper`, so removing only the package's direct parent
  // would not be enough.
  EXPECT_FALSE(fs::exists(root_ / "out")) << err;
  unsetenv("IPU_KERNEL_CACHE");
}

// An mlp-smoke package offered to a run of another workload is refused before
// it is loaded, naming the first difference.
TEST(ReusedPackage, FirstMismatchIsNamed) {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::MlpSmoke;
  a.tiles = 64;
  // Built before the workload is changed below: the same arguments object is used for both graphs.
  const auto mlp = korvel::run::build_workload_graph(a, korvel::run::derive(a, "rt.S"));
  ASSERT_TRUE(mlp) << mlp.error().message();
  a.workload = korvel::options::Workload::Diagnostic;
  const auto diagnostic = korvel::run::build_workload_graph(a, korvel::run::derive(a, "rt.S"));
  ASSERT_TRUE(diagnostic) << diagnostic.error().message();

  // The element type is the same throughout, so the packages below differ only in names, shapes
  // and the number of bindings.
  const auto binding = [](std::string name, std::vector<std::uint32_t> shape) {
    return ipu_package::Binding{std::move(name), "f16", std::move(shape), {}};
  };
  ipu_package::Application mlp_package;
  mlp_package.inputs = {binding("left", {64, 64})};
  mlp_package.weights = {binding("right.0", {64, 64}), binding("right.1", {64, 64})};
  mlp_package.outputs = {binding("output.0", {64, 64}), binding("completion", {1}), binding("profile.cycles", {64})};
  ipu_package::Application empty;
  empty.outputs = {binding("completion", {1})};

  using korvel::run::package_mismatch;
  EXPECT_EQ(package_mismatch(mlp->graph, mlp_package), std::nullopt);
  EXPECT_EQ(package_mismatch(diagnostic->graph, empty), std::nullopt);
  // The weights and outputs differ as well, but only the first difference found, the input, is
  // reported.
  EXPECT_EQ(package_mismatch(diagnostic->graph, mlp_package),
            "the package has input \"left\", which the workload does not have");
  EXPECT_EQ(package_mismatch(mlp->graph, empty), "the workload needs input \"left\", which the package does not have");

  // Each variant is a copy with one change, so the mismatch reported must come from that change.
  auto other_shape = mlp_package;
  other_shape.weights[1].shape = {64, 128};
  EXPECT_EQ(package_mismatch(mlp->graph, other_shape),
            "weight \"right.1\" has shape [64, 128] in the package but [64, 64] in the workload");
  // Outputs are matched by position: a different name in the same place is reported with its
  // index, counted from 0, and both names.
  auto renamed = mlp_package;
  renamed.outputs[0].name = "output.1";
  EXPECT_EQ(package_mismatch(mlp->graph, renamed), "output 0 is \"output.1\" in the package but \"output.0\" in the workload");
}

// A run waiting for another's device lock says so, naming the lock file.
TEST(DeviceLock, WaitingIsShown) {
  const fs::path path = fs::temp_directory_path() / fmt::format("korvel-lock-wait-{}", ::getpid());
  // A flock lock belongs to the open file description, not to the process, so this descriptor can
  // block a thread of the same process that opens the file itself.
  const int holder = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // A step other than the awaited one, so the waiting message can only come from the waiter.
  korvel::run::progress::step("reading the package back");

  std::optional<bool> locked;
  // The lock returned is a temporary and is gone at the end of the statement; only whether it was
  // obtained is kept. `locked` is read after the join, so the two threads do not race on it.
  std::thread waiter([&] { locked = korvel::run::lock_device(path).has_value(); });
  // The polling below makes at most 6000 waits of 10 ms, about 60 seconds.
  const std::string wanted = fmt::format("waiting for the device lock {} (another run holds it)", path.string());
  // Polls until the waiter says it waits; a generous bound keeps a silent
  // wait from hanging the test.
  for (int i = 0; i < 6000 && korvel::run::progress::current() != wanted; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string shown = korvel::run::progress::current();
  ::close(holder);  // releases the lock
  // The holder must be closed first, or this would wait forever. The expectations come after the
  // join because destroying a thread that is still joinable terminates the program.
  waiter.join();
  EXPECT_EQ(shown, wanted);
  EXPECT_EQ(locked, true);
  fs::remove(path);

  // An uncontended lock says nothing.
  korvel::run::progress::step("loading");
  // The lock file was just removed, so this also covers a lock whose file does not exist yet.
  ASSERT_TRUE(korvel::run::lock_device(path).has_value());
  EXPECT_EQ(korvel::run::progress::current(), "loading");
  fs::remove(path);
}

// Ctrl-C: one line naming the step, the temporary file being written and the
// directory made for it removed, status 130. Run in a child process.
TEST(Interrupt, ReportsStepRemovesPartialFilesAndEndsWith130) {
  // Both signals must give 130, although by shell convention 128 plus the signal number would give
  // 143 for SIGTERM.
  for (int signal : {SIGINT, SIGTERM}) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("korvel-interrupt-{}-{}", ::getpid(), signal);
    fs::remove_all(dir);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::dup2(pipe_fds[1], STDERR_FILENO);
      ::close(pipe_fds[0]);
      korvel::run::install_interrupt_report();
      ::mkdir(dir.c_str(), 0700);
      support::interrupt::track(dir, true);
      const fs::path partial = dir / "p.ipuexe.tmp.1.0";
      std::ofstream(partial) << "half";
      support::interrupt::track(partial);
      korvel::run::progress::step("compiling mlp-smoke for 64 tiles");
      ::kill(::getpid(), signal);  // to the process, as a terminal sends it
      // pause returns after a handled signal, hence the loop: leaving this branch would let the
      // child carry on with the parent's checks.
      for (;;) ::pause();  // the watcher ends the process
    }
    ::close(pipe_fds[1]);
    std::string err;
    char buffer[256];
    // The read gives 0 once every write end is closed: the parent's copy just above, the child's
    // when it exits. Draining the pipe before waitpid also means that the child cannot block on a
    // full one.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) err.append(buffer, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a process that exited by itself from one killed by the signal; the exit status has
    // meaning only in the first case.
    ASSERT_TRUE(WIFEXITED(status)) << signal;
    EXPECT_EQ(WEXITSTATUS(status), 130);
    // One line (a terminal's progress line is erased before it).
    EXPECT_TRUE(err.ends_with("korvel: interrupted while compiling mlp-smoke for 64 tiles\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(dir)) << signal;
    fs::remove_all(dir);
  }
}

}  // namespace
