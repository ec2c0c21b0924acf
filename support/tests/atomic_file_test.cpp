/*
 * Exercises atomic file writing, exclusive creation and the removal of stale temporaries on the
 * real file system. Each test works in a fresh directory of its own, and many compare its whole
 * listing with the expected names, so a temporary left behind fails them. The last test plants
 * temporaries named after running and finished processes to see which of them a write clears away.
 */
#include "support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Gives each test an empty directory and the means to read a file whole and to list what the
// directory holds.
class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running at the same time out of each
    // other's directories.
    dir = fs::temp_directory_path() / fmt::format("korvel-atomic-{}-{}", ::getpid(),
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that was killed may have left a directory of the same name, and its files would upset
    // the listings.
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<fs::path> entries() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    return out;
  }
  fs::path dir;
};

TEST_F(AtomicFile, ReplacesTheTargetAndLeavesNoTemporary) {
  const fs::path target = dir / "out.bin";
  // The unnamed stream closes at the end of the statement, so the old contents are on disk before
  // the write under test.
  std::ofstream(target) << "old contents";
  const std::vector<std::uint8_t> bytes{'n', 'e', 'w', 0, 1};
  ASSERT_TRUE(support::write_file_atomic(target, bytes));
  // The length is given because the expected bytes contain a zero, where a plain C string would
  // end.
  EXPECT_EQ(contents(target), std::string("new\0\1", 5));
  EXPECT_EQ(entries(), std::vector<fs::path>{"out.bin"});

  // Pieces, empty ones among them, make the file in their order.
  const std::vector<std::uint8_t> first{'a', 'b'}, second{'c', 0};
  const std::vector<std::span<const std::uint8_t>> pieces{first, {}, second, first};
  ASSERT_TRUE(support::write_file_atomic(target, pieces));
  EXPECT_EQ(contents(target), std::string("abc\0ab", 6));
  EXPECT_EQ(entries(), std::vector<fs::path>{"out.bin"});
}

TEST_F(AtomicFile, HeldBytesAreWrittenAsSettledBesideTheHead) {
  // Wherever the held bytes start (in a piece, on a boundary, at either
  // end), the file holds the head as given and the rest as settled.
  const fs::path target = dir / "out.bin";
  // The pieces hold 3, 0 and 4 bytes: 0 and 7 are the two ends, 3 is the boundary with the empty
  // piece on it, and 2 and 5 fall inside a piece.
  for (const std::size_t held_from : {std::size_t{0}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{7}}) {
    std::vector<std::uint8_t> first{'a', 'b', 'c'}, second{'d', 'e', 'f', 'g'};
    const std::vector<std::span<const std::uint8_t>> pieces{first, {}, second};
    bool head_written = false;
    auto settle_beside = [&](support::parallel::FunctionRef<void()> write_head) {
      write_head();
      head_written = true;
      // Changes the held bytes only after the head is written, through the arrays that `pieces`
      // views. With held_from 2 they become "ab2" and "3456", so the file must read "ab23456"; a
      // letter from position 2 on would mean a held byte was taken before it settled.
      for (std::size_t i = held_from; i < 7; ++i) (i < 3 ? first[i] : second[i - 3]) = static_cast<std::uint8_t>('0' + i);
    };
    ASSERT_TRUE(support::write_file_atomic(target, pieces, held_from, settle_beside));
    EXPECT_TRUE(head_written);
    EXPECT_EQ(contents(target), std::string("abcdefg").substr(0, held_from) + std::string("0123456").substr(held_from))
        << held_from;
  }
  EXPECT_EQ(entries(), std::vector<fs::path>{"out.bin"});
}

TEST_F(AtomicFile, AFailedWriteLeavesNothingBehind) {
  // The target is a directory: the rename fails after the temporary was written.
  const fs::path target = dir / "busy";
  // A file cannot be renamed over a directory. The inner directory also shows, at the end, that
  // the target was not emptied on the way.
  fs::create_directories(target / "inner");
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  auto r = support::write_file_atomic(target, bytes);
  ASSERT_FALSE(r);
  // The message must name the rename, which proves the failure came at that step and not at an
  // earlier one.
  EXPECT_NE(r.error().message().find("rename"), std::string::npos) << r.error().message();
  EXPECT_EQ(entries(), std::vector<fs::path>{"busy"});
  EXPECT_TRUE(fs::is_directory(target / "inner"));
}

TEST_F(AtomicFile, AMissingDirectoryFailsAtCreate) {
  const std::vector<std::uint8_t> bytes{1};
  auto r = support::write_file_atomic(dir / "missing" / "x", bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOENT);
}

TEST_F(AtomicFile, CreateNeverReplacesAnExistingTarget) {
  const fs::path target = dir / "once.json";
  auto first = support::create_file_atomic(target, "first");
  ASSERT_TRUE(first);
  // Two answers in one: the outer result says whether the call worked, the inner bool whether this
  // call made the file. A taken target is therefore a success holding false, while a missing
  // directory is an error.
  EXPECT_TRUE(*first);
  auto second = support::create_file_atomic(target, "second");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(contents(target), "first");
  EXPECT_EQ(entries(), std::vector<fs::path>{"once.json"});
  auto missing = support::create_file_atomic(dir / "missing" / "x", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

}  // namespace

namespace {

// The id of a process that has exited and been reaped.
pid_t gone_process() {
  const pid_t child = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers copied from
  // the test process.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  // Once waited for, the child no longer occupies its id; an exited but unreaped process would
  // still count as existing.
  return child;
}

TEST_F(AtomicFile, TemporariesOfKilledWritersAreRemovedByTheNextWrite) {
  const pid_t gone = gone_process();
  // The parent stands for a writer that is still running and is not this process.
  const pid_t live = ::getppid();
  // Both name forms count as stale, with a number after the process id and without one.
  const std::vector<std::string> stale = {fmt::format("out.bin.tmp.{}.0", gone), fmt::format("out.bin.tmp.{}", gone)};
  const std::vector<std::string> kept = {
      fmt::format("out.bin.tmp.{}.3", live),   // its writer still runs
      fmt::format("other.tmp.{}.0", gone),     // another target's
      "out.bin.tmp.x.0", "out.bin.tmp.", fmt::format("out.bin.tmp.{}x", gone)};
  for (const auto& name : stale) std::ofstream(dir / name) << "partial";
  for (const auto& name : kept) std::ofstream(dir / name) << "partial";
  ASSERT_TRUE(support::write_file_atomic(dir / "out.bin", std::string_view("whole")));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir / name)) << name;

  // A create that finds its target taken cleans up as well.
  std::ofstream(dir / fmt::format("once.tmp.{}.1", gone)) << "partial";
  std::ofstream(dir / "once") << "there";
  // value() throws if the call failed, so this passes only when the target was found taken.
  ASSERT_FALSE(support::create_file_atomic(dir / "once", "again").value());
  EXPECT_FALSE(fs::exists(dir / fmt::format("once.tmp.{}.1", gone)));
  // Any prefix, as the search state's "{stem}.tmp-{process}" names use.
  std::ofstream(dir / fmt::format("state.tmp-{}", gone)) << "partial";
  // The count covers this prefix alone: the temporaries kept above are still in the directory and
  // do not add to it.
  EXPECT_EQ(support::remove_stale_temporaries(dir, "state.tmp-"), 1u);
}

}  // namespace
