/*
 * Runs the kernel compile path against the tools in kSdk and checks its cache: which inputs change
 * the key, when a stored result is reused or rebuilt, and how failures are reported. The fixture
 * gives a test its own directory and points the cache and the tools' run log into it through
 * environment variables. Tests write sources, call compile or cached_artifact, then count log
 * lines: a full build adds three, a reuse adds none. Environment and working directory belong to
 * the whole process, so these tests cannot share one process in parallel threads.
 */
#include "ipu-elf/toolchain.h"

#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log.h"

namespace ipu_elf {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;

const fs::path kSdk = KORVEL_STAND_IN_SDK_DIR;

// A file that does not exist yields no lines rather than an error, so a run log that was never
// created counts as zero runs.
std::vector<std::string> lines(const fs::path& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A temporary directory holding the cache, the tool-run log and sources;
// the environment points the cache and the stand-in tools' log into it.
class KernelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id separates test processes running side by side, and the counter separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / fmt::format("kernel-cache-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir_ / "src");
    ::setenv("IPU_KERNEL_CACHE", (dir_ / "cache").c_str(), 1);
    ::setenv("KORVEL_STAND_IN_SDK_LOG", log().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("IPU_KERNEL_CACHE");
    ::unsetenv("KORVEL_STAND_IN_SDK_LOG");
    fs::remove_all(dir_);
  }
  fs::path log() const { return dir_ / "runs.log"; }
  std::size_t runs() const { return lines(log()).size(); }
  fs::path write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is returned. An existing file is overwritten, which is how tests edit a source.
    std::ofstream(dir_ / "src" / name) << text;
    return dir_ / "src" / name;
  }
  // The source includes names.inc but does not create it; a test writes that file itself to choose
  // the symbol name.
  fs::path kernel() { return write("k.S", "#include \"names.inc\"\n.function ${NAME}\n.end\n"); }
  std::string key(const Toolchain& tools, const fs::path& source, std::vector<std::string> arguments = {}) {
    // Goes through effective_arguments just as compile does, so the key found here is the one
    // compile uses. Nothing is built; the key is the name of the directory that would hold the
    // artifact.
    auto a = tools.cached_artifact(source, effective_arguments(arguments));
    EXPECT_TRUE(a.has_value());
    return a ? a->graph_program.parent_path().filename().string() : "";
  }
  // A copy of the stand-in tools that a test may touch.
  Toolchain copied_tools() {
    // The key covers a tool's size and modification time, so a test that changes them needs its
    // own copy and must leave the shared SDK alone.
    fs::create_directories(dir_ / "sdk/bin");
    fs::copy_file(kSdk / "bin/tile-cc", dir_ / "sdk/bin/tile-cc");
    fs::copy_file(kSdk / "bin/tile-objdump", dir_ / "sdk/bin/tile-objdump");
    return Toolchain::from_sdk(dir_ / "sdk");
  }
  // An SDK whose compiler is a shell script.
  Toolchain scripted_compiler(const std::string& body) {
    fs::create_directories(dir_ / "fake/bin");
    std::ofstream(dir_ / "fake/bin/tile-cc") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / "fake/bin/tile-cc", fs::perms::owner_all);
    // copy_file refuses to overwrite, so a test that calls this helper twice has to remove the
    // "fake" directory in between.
    fs::copy_file(kSdk / "bin/tile-objdump", dir_ / "fake/bin/tile-objdump");
    return Toolchain::from_sdk(dir_ / "fake");
  }

  fs::path dir_;
};

TEST_F(KernelCache, CompilesOnceThenReuses) {
  write("names.inc", ".set NAME first\n");
  auto source = kernel();
  const auto tools = Toolchain::from_sdk(kSdk);
  support::log::Capture capture;
  auto artifact = tools.compile(source, "k", {"-DX=1"});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  const std::string hex = key(tools, source, {"-DX=1"});
  // A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits.
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(artifact->graph_program, dir_ / "cache" / hex / "kernel.gp");
  EXPECT_EQ(artifact->object, dir_ / "cache" / hex / "kernel.o");
  EXPECT_EQ(artifact->metadata, dir_ / "cache" / hex / "kernel.json");
  EXPECT_TRUE(fs::exists(dir_ / "cache" / hex / "kernel.lock"));
  auto summary = artifact->inspect();
  ASSERT_TRUE(summary.has_value());
  EXPECT_THAT(summary->defined_symbols, ElementsAre("first"));
  // The default -O2 stands before the caller's -DX=1. The extractor lines show no output path
  // because its result is taken from standard output.
  EXPECT_THAT(lines(log()),
              ElementsAre(fmt::format("tile-cc --target ipu21 -I {} -O2 -DX=1 {} -o {}", source.parent_path().string(),
                                      source.string(), artifact->graph_program.string()),
                          "tile-objdump extract ipu21 " + artifact->graph_program.string(),
                          "tile-objdump metadata ipu21 " + artifact->graph_program.string()));
  EXPECT_EQ(capture.find("compiling kernel").size(), 1u);
  EXPECT_EQ(capture.find("kernel artifact created").size(), 1u);
  EXPECT_TRUE(capture.find("using cached kernel artifact").empty());

  // The name is used for logging and is not part of the key, so a different one still finds the
  // same entry and the count stays at three.
  auto again = tools.compile(source, "other name", {"-DX=1"});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->object, artifact->object);
  EXPECT_EQ(runs(), 3u);
  auto cached = capture.find("using cached kernel artifact");
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].field("name"), "other name");
  EXPECT_EQ(cached[0].field("source"), source.string());

  // A damaged object is rebuilt.
  std::ofstream(artifact->object, std::ios::trunc) << "junk";
  ASSERT_TRUE(tools.compile(source, "k", {"-DX=1"}).has_value());
  // Three runs from the first build plus three from the rebuild; the reuse in between added none.
  EXPECT_EQ(runs(), 6u);
  EXPECT_TRUE(artifact->inspect().has_value());
}

// A cached object cut short or damaged on disk passes no inspection: the
// next compile rebuilds it, says which file it replaced, and the run after
// that uses the rebuilt one. Outputs of builds killed part-way are removed.
TEST_F(KernelCache, DamagedCachedObjectsAreRebuiltAndNamed) {
  write("names.inc", ".set NAME gelu_tanh_approx_f16\n");
  auto source = kernel();
  const auto tools = Toolchain::from_sdk(kSdk);
  auto artifact = tools.compile(source, "k", {});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  std::ifstream in(artifact->object, std::ios::binary);
  const std::string valid((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  // The child exits at once and is reaped, which yields a process id that no longer belongs to a
  // running process. _exit keeps the child from running the test program's own exit handlers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const fs::path directory = artifact->object.parent_path();
  const fs::path stale = directory / fmt::format("kernel.o.partial-{}", child);
  // The parent process is still running, so a partial file carrying its id counts as one being
  // written and has to survive the clean-up.
  const fs::path live = directory / fmt::format("kernel.o.partial-{}", ::getppid());

  // Cut objects fail inspection; a renamed symbol passes it and is caught by
  // the digest recorded when the object was built.
  std::string renamed = valid;
  const auto at = renamed.find("gelu_tanh_approx_f16");
  ASSERT_NE(at, std::string::npos);
  // "gelu_tanh_approx_" is 17 characters long, so this turns the trailing f16 into f32. The length
  // stays the same, and the object still parses with a different symbol name.
  renamed.replace(at + 17, 3, "f32");
  const std::string digest_mismatch = "object error: " + artifact->object.string() + ": bytes differ from the recorded digest";
  for (const std::string& damaged_bytes : {valid.substr(0, valid.size() / 2), valid.substr(0, valid.size() - 1), renamed}) {
    SCOPED_TRACE(damaged_bytes.size());
    std::ofstream(artifact->object, std::ios::binary | std::ios::trunc).write(damaged_bytes.data(), static_cast<std::streamsize>(damaged_bytes.size()));
    std::ofstream(stale) << "killed";
    std::ofstream(live) << "writing";
    auto damaged = artifact->inspect();
    // The renamed copy has the full size, so a size difference alone tells the two cut cases from
    // it.
    const bool cut = damaged_bytes.size() != valid.size();
    ASSERT_EQ(damaged.has_value(), !cut);
    // A cut object supplies the message from its failed inspection. The renamed one has no
    // inspection error to read, so the digest message is expected instead.
    const std::string reason = cut ? damaged.error().message() : digest_mismatch;
    EXPECT_THAT(reason, ::testing::StartsWith("object error: " + artifact->object.string() + ": "));

    support::log::Capture capture;
    const std::size_t before = runs();
    auto rebuilt = tools.compile(source, "k", {});
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message();
    // One compile and two extractor runs: the whole entry is rebuilt, not just the damaged object.
    EXPECT_EQ(runs(), before + 3);
    auto events = capture.find("rebuilding damaged cached kernel artifact");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("object"), artifact->object.string());
    EXPECT_EQ(events[0].field("error"), reason);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(live));

    ASSERT_TRUE(tools.compile(source, "k", {}).has_value());
    EXPECT_EQ(runs(), before + 3);
    EXPECT_THAT(rebuilt->inspect().value().defined_symbols, ElementsAre("gelu_tanh_approx_f16"));
  }
}

TEST_F(KernelCache, OptimisationDefaultAndCommandLineWithoutDirectory) {
  EXPECT_THAT(effective_arguments({}), ElementsAre("-O2"));
  EXPECT_THAT(effective_arguments({"-DA", "-O3"}), ElementsAre("-DA", "-O3"));
  // A bare -O already counts as an optimisation choice, so no default is added.
  EXPECT_THAT(effective_arguments({"-O"}), ElementsAre("-O"));
  // The match is on the start of the argument: -DO2 is a definition that merely contains O2, and
  // the default is still put in front.
  EXPECT_THAT(effective_arguments({"-DO2"}), ElementsAre("-O2", "-DO2"));

  write("names.inc", ".set NAME n\n");
  kernel();
  const auto tools = Toolchain::from_sdk(kSdk);
  auto artifact = tools.compile(dir_ / "src/k.S", "k", {"-O3"});
  ASSERT_TRUE(artifact.has_value()) << artifact.error().message();
  EXPECT_EQ(lines(log()).at(0), fmt::format("tile-cc --target ipu21 -I {} -O3 {} -o {}", (dir_ / "src").string(),
                                            (dir_ / "src/k.S").string(), artifact->graph_program.string()));

  // A bare file name gets no -I; its includes are found from the working directory.
  auto previous = fs::current_path();
  // The working directory is process-wide. It is put back before the ASSERT below, which would
  // otherwise leave the test early and strand later tests in a directory that TearDown removes.
  fs::current_path(dir_ / "src");
  auto bare = tools.compile("k.S", "k", {"-DBARE"});
  fs::current_path(previous);
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  // Entries 0 to 2 belong to the first build, so entry 3 is the compiler run of this one.
  EXPECT_EQ(lines(log()).at(3), fmt::format("tile-cc --target ipu21 -O2 -DBARE k.S -o {}", bare->graph_program.string()));
}

TEST_F(KernelCache, KeyFollowsEverythingThatChangesTheOutput) {
  // The two files include each other, so hashing has to stop at a file it has already seen. The
  // odd spacing in more.inc checks that such a line is still recognised as an include.
  write("names.inc", "#include \"more.inc\"\n.set NAME a\n");
  write("more.inc", "  #  include   \"names.inc\"\n// cycle back\n");
  auto source = kernel();
  auto tools = copied_tools();
  const std::string base = key(tools, source);
  EXPECT_EQ(base, key(tools, source));
  EXPECT_NE(base, key(tools, source, {"-DX"}));
  // Both this list and the plain -DX above become -O2 -DX, so they share one key, and it differs
  // from the base key made with -O2 alone.
  EXPECT_NE(base, key(tools, source, {"-O2", "-DX"}));

  write("more.inc", "  #  include   \"names.inc\"\n// cycle back!\n");  // one byte, two includes deep
  const std::string edited = key(tools, source);
  EXPECT_NE(base, edited);
  // Angle-bracket includes and unknown files are not followed.
  write("angle.inc", "x");
  // The added lines change the key once because they are text of more.inc. What angle.inc holds
  // has no influence, as the next comparison shows.
  write("more.inc", "  #  include   \"names.inc\"\n// cycle back!\n#include <angle.inc>\n#include \"absent.inc\"\n");
  const std::string with_angle = key(tools, source);
  write("angle.inc", "y");
  EXPECT_EQ(with_angle, key(tools, source));

  // The tools' size or modification time.
  fs::last_write_time(tools.tile_objdump, fs::last_write_time(tools.tile_objdump) + std::chrono::seconds(5));
  const std::string touched = key(tools, source);
  EXPECT_NE(with_angle, touched);
  // One appended byte changes the size of the compiler file, so the key must move again.
  std::ofstream(tools.tile_cc, std::ios::app) << '\0';
  EXPECT_NE(touched, key(tools, source));

  // An unreadable source fails before any tool runs.
  auto missing = tools.compile(dir_ / "src/absent.S", "k", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is<ElfError::Io>());
  // Computing the key already fails on the absent source, so the log file was never written.
  EXPECT_EQ(runs(), 0u);
}

TEST_F(KernelCache, CacheRootFromTheEnvironment) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  // The old values are copied into strings before the variables are cleared, since the pointer
  // from getenv need not stay valid after unsetenv.
  std::vector<Saved> saved;
  for (const char* name : {"IPU_KERNEL_CACHE", "XDG_CACHE_HOME", "HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    ::unsetenv(name);
  }
  // From here on variables are added from lowest to highest precedence while the earlier ones stay
  // set, so each step shows the new one winning.
  EXPECT_EQ(kernel_cache_root(), fs::temp_directory_path() / "tavrin-kernels");
  ::setenv("HOME", "/home/h", 1);
  EXPECT_EQ(kernel_cache_root(), fs::path("/home/h/.cache/tavrin/kernels"));
  ::setenv("XDG_CACHE_HOME", "/xdg", 1);
  EXPECT_EQ(kernel_cache_root(), fs::path("/xdg/tavrin/kernels"));
  ::setenv("IPU_KERNEL_CACHE", "/explicit", 1);
  EXPECT_EQ(kernel_cache_root(), fs::path("/explicit"));
  ::setenv("IPU_KERNEL_CACHE", "", 1);
  EXPECT_EQ(kernel_cache_root(), fs::path(""));
  // EXPECT does not leave the test on failure, so this restore is also reached after a failed
  // check.
  for (const auto& s : saved) {
    if (s.value) ::setenv(s.name, s.value->c_str(), 1);
    else ::unsetenv(s.name);
  }
}

TEST_F(KernelCache, FailingToolsAreReported) {
  write("names.inc", ".set NAME n\n");
  auto source = kernel();
  auto failing = scripted_compiler("exit 1").compile(source, "k", {});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message(), "tool failed: tile-cc exited with exit status: 1");

  fs::remove_all(dir_ / "fake");
  // The shell kills itself, so the wait status reports a signal instead of an exit code.
  auto killed = scripted_compiler("kill -9 $$").compile(source, "k", {});
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(), "tool failed: tile-cc exited with signal: 9");

  // No tool exists there, and the failure comes from computing the key, before any process is
  // started.
  auto absent = Toolchain::from_sdk(dir_ / "nowhere").compile(source, "k", {});
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().is<ElfError::Io>());

  // A compiler that writes something the extractor cannot read: the failed
  // extraction leaves no "kernel.o" behind.
  fs::remove_all(dir_ / "fake");
  // The loop leaves the last argument in "out". That is the output path, because compile puts -o
  // and its path at the end of the command line.
  auto tools = scripted_compiler("for a; do out=$a; done; echo junk > \"$out\"");
  auto broken = tools.compile(source, "k", {});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "tool failed: tile-objdump extract exited with exit status: 1");
  auto artifact = tools.cached_artifact(source, effective_arguments({}));
  // The compiler writes kernel.gp under its final name, so it stays after the failed extraction.
  // It does not make a cache hit by itself.
  EXPECT_TRUE(fs::exists(artifact->graph_program));
  EXPECT_FALSE(fs::exists(artifact->object));
}

TEST_F(KernelCache, ConcurrentBuildersOfOneKeyRunTheToolsOnce) {
  write("names.inc", ".set NAME n\n");
  auto source = kernel();
  const auto tools = Toolchain::from_sdk(kSdk);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit ends the child without running the rest of the test program, and its status carries
    // the compile result to the parent.
    if (pid == 0) _exit(tools.compile(source, "k", {}).has_value() ? 0 : 1);
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Whichever child gets the lock first builds. The other waits, then finds the finished entry;
  // without the lock the count could reach six.
  EXPECT_EQ(runs(), 3u);
}

TEST_F(KernelCache, AHeldLockBlocksOnlyItsOwnKey) {
  write("names.inc", ".set NAME n\n");
  auto source = kernel();
  const auto tools = Toolchain::from_sdk(kSdk);
  auto held = tools.cached_artifact(source, effective_arguments({"-DHELD"}));
  ASSERT_TRUE(held.has_value());
  fs::create_directories(held->graph_program.parent_path());
  // This is the same lock file that compile derives from the artifact path. flock belongs to the
  // open file description, so compile's own open of it conflicts even within this process.
  int fd = ::open((held->graph_program.parent_path() / "kernel.lock").c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // launch::async forces a separate thread; a deferred call would run only inside get and never
  // show the waiting.
  auto waiting = std::async(std::launch::async, [&] { return tools.compile(source, "held", {"-DHELD"}); });
  EXPECT_TRUE(tools.compile(source, "free", {"-DFREE"}).has_value());
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  ::close(fd);
  // Closing the descriptor released the lock, so the waiting compile can now finish.
  auto result = waiting.get();
  EXPECT_TRUE(result.has_value());
  // Three runs for the free key and three for the held one, which had no entry yet when it got the
  // lock.
  EXPECT_EQ(runs(), 6u);
}

}  // namespace
}  // namespace ipu_elf
