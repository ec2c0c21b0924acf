/*
 * Checks the `.env` parser on a text and the loader on real files. The loader tests share a
 * fixture that builds a scratch tree and afterwards restores the working directory and clears the
 * test variables, since both belong to the whole process and would leak into the next test.
 */
#include "runtime/env_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace {

namespace fs = std::filesystem;

TEST(EnvFile, ParsesAssignments) {
  const auto vars = runtime::parse_env_text(
      "# comment\n"
      "\n"
      "KORVEL_LOG=debug\n"
      "export IPU_LOG_FORMAT = json \n"
      "QUOTED=\"a b\\nc\" # trailing\n"
      "SINGLE='x\\ny'\n"
      "BARE=value # comment\n"
      "EMPTY=\n"
      "not an assignment\n"
      "1BAD=x\n"
      "UNTERMINATED=\"open\n"
      "CRLF=v\r\n");
  // Five of the twelve lines leave no entry: the comment, the blank, the one without '=', the name
  // starting with a digit and the open quote. SINGLE keeps its backslash and n as two characters,
  // where QUOTED gets a newline.
  const std::vector<std::pair<std::string, std::string>> expected{
      {"KORVEL_LOG", "debug"}, {"IPU_LOG_FORMAT", "json"}, {"QUOTED", "a b\nc"}, {"SINGLE", "x\\ny"},
      {"BARE", "value"},       {"EMPTY", ""},              {"CRLF", "v"},
  };
  EXPECT_EQ(vars, expected);
}

// A scratch directory tree with a `.env` in its root, entered below it.
class EnvFileTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running together apart, and the counter does so for
    // tests within one process.
    root_ = fs::temp_directory_path() / fmt::format("korvel-env-{}-{}", ::getpid(), counter_++);
    fs::create_directories(root_ / "a" / "b");
    previous_ = fs::current_path();
  }
  void TearDown() override {
    // The working directory lies inside the tree, so it is left before the tree is deleted.
    fs::current_path(previous_);
    fs::remove_all(root_);
    unsetenv("KORVEL_ENV_TEST_NEW");
    unsetenv("KORVEL_ENV_TEST_SET");
  }
  fs::path root_;
  fs::path previous_;
  static inline int counter_ = 0;
};

TEST_F(EnvFileTree, NearestParentFileSetsOnlyUnsetVariables) {
  std::ofstream(root_ / ".env") << "KORVEL_ENV_TEST_NEW=from-file\nKORVEL_ENV_TEST_SET=from-file\n";
  setenv("KORVEL_ENV_TEST_SET", "from-shell", 1);
  // Two levels below the file, so the search has to climb through b and a to reach it.
  fs::current_path(root_ / "a" / "b");
  EXPECT_EQ(runtime::find_env_file(fs::current_path()), root_ / ".env");
  runtime::load_env_file();
  EXPECT_STREQ(std::getenv("KORVEL_ENV_TEST_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("KORVEL_ENV_TEST_SET"), "from-shell");
}

TEST_F(EnvFileTree, TheNearestFileWins) {
  std::ofstream(root_ / ".env") << "KORVEL_ENV_TEST_NEW=outer\n";
  // The search passes b, which has no file, and stops here, so the outer file is not read.
  std::ofstream(root_ / "a" / ".env") << "KORVEL_ENV_TEST_NEW=inner\n";
  fs::current_path(root_ / "a" / "b");
  runtime::load_env_file();
  EXPECT_STREQ(std::getenv("KORVEL_ENV_TEST_NEW"), "inner");
}

TEST_F(EnvFileTree, AnUnreadableFileIsIgnored) {
  // A directory named .env is found by nobody and read by nobody.
  fs::create_directories(root_ / "a" / "b" / ".env");
  fs::current_path(root_ / "a" / "b");
  // The search passes over the directory and goes on to the parents, where this test writes no
  // file.
  runtime::load_env_file();
  EXPECT_EQ(std::getenv("KORVEL_ENV_TEST_NEW"), nullptr);
}

}  // namespace
