// The program under an address-space limit, run as a child process with the
// limit set before exec, so that it holds from the program's first
// instruction: the run either passes or ends with one line and status 1,
// never in an abort, a crash or a hang.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

struct Ended {
  bool hung = false;
  int status = -1;  // the exit status when it exited
  int signal = 0;   // the signal that ended it otherwise
  std::string out;
  std::string err;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

class AddressSpaceLimit : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves its shadow memory beyond any such limit";
#endif
    dir_ = fs::temp_directory_path() / fmt::format("korvel-address-space-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "configuration.bin", std::ios::binary).write("DUDIZU1\0\0\0\0\0", 12);
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the program beside this test binary on `workload` at 64 tiles with
  // `limit` bytes of address space.
  Ended run(const std::string& workload, std::uint64_t limit) {
    const fs::path program = fs::read_symlink("/proc/self/exe").parent_path() / "korvel";
    const std::vector<std::string> args{program.string(), (dir_ / "configuration.bin").string(),
                                        "--sdk",          KORVEL_STAND_IN_SDK_DIR,
                                        "--workload",     workload,
                                        "--tiles",        "64",
                                        "--package",      (dir_ / "p.ipuexe").string()};
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string out = (dir_ / "out.txt").string(), err = (dir_ / "err.txt").string();
    const std::string cache = "IPU_KERNEL_CACHE=" + (dir_ / "kernels").string();
    const char* search = std::getenv("PATH");
    const std::string path = std::string("PATH=") + (search ? search : "/usr/bin:/bin");
    std::vector<char*> env{const_cast<char*>(cache.c_str()), const_cast<char*>(path.c_str()),
                           const_cast<char*>("KORVEL_LOG=warn"), nullptr};
    const struct rlimit bound{limit, limit};

    const pid_t child = ::fork();
    if (child == 0) {
      // Only calls that allocate nothing between fork and exec.
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::setrlimit(RLIMIT_AS, &bound) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), env.data());
      ::_exit(127);
    }
    Ended ended;
    if (child < 0) return ended;
    // A bound on the wait only, so that a hang fails the test instead of
    // stalling it; the runs take seconds.
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        ended.hung = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    ended.out = read_all(out);
    ended.err = read_all(err);
    return ended;
  }

  fs::path dir_;
};

TEST_F(AddressSpaceLimit, SmallRunsPassWellBelowTheBlasLibrarysAppetite) {
  // Many times the runs' own need, but less than the BLAS library's worker
  // buffers would take if they started with the program.
  for (const char* workload : {"mlp-smoke", "diagnostic"}) {
    const Ended ended = run(workload, std::uint64_t{600} << 20);
    EXPECT_FALSE(ended.hung) << workload;
    EXPECT_EQ(ended.signal, 0) << workload << "\n" << ended.err;
    EXPECT_EQ(ended.status, 0) << workload << "\n" << ended.err;
    EXPECT_NE(ended.out.find("hardwareTest=PASS"), std::string::npos) << workload << "\n" << ended.out;
  }
}

TEST_F(AddressSpaceLimit, TooLittleRoomEndsInOneLine) {
  // From less than the program's start needs, through failures in the
  // compile (where the exception crosses the thread pool's loops), the
  // package, the pinned buffers, to a host reference whose BLAS buffer would
  // leave the library spinning on its own failed allocations.
  struct Case {
    const char* workload;
    std::uint64_t mib;
  };
  for (const auto [workload, mib] : {Case{"mlp-smoke", 30}, Case{"mlp-smoke", 40}, Case{"mlp-smoke", 44},
                                     Case{"mlp-smoke", 56}, Case{"mlp-smoke", 60}, Case{"attention-smoke", 56},
                                     Case{"attention-smoke", 60}, Case{"mlp-smoke", 70}, Case{"mlp-smoke", 100},
                                     Case{"mlp-smoke", 250}}) {
    const Ended ended = run(workload, mib << 20);
    const std::string at = fmt::format("{} at {} MiB\n{}", workload, mib, ended.err);
    EXPECT_FALSE(ended.hung) << at;
    EXPECT_EQ(ended.signal, 0) << at;
    EXPECT_EQ(ended.status, 1) << at;
    EXPECT_TRUE(ended.err.starts_with("Error: ")) << at;
    EXPECT_EQ(std::ranges::count(ended.err, '\n'), 1) << at;
    if (mib == 250) {
      EXPECT_TRUE(ended.err.starts_with("Error: allocate the host reference's BLAS work buffer")) << at;
    }
  }
}

}  // namespace
