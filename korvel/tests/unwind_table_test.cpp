// The program's unwind table, as the linker left it: an entry that covers no
// code can share its address with a real function's entry, and the unwinder's
// binary search may then pick the empty one, so that an exception thrown
// through that function aborts the program instead of reaching its handler.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

namespace {

TEST(UnwindTable, EveryEntryCoversCode) {
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "korvel";
  const std::string command = "readelf --debug-dump=frames '" + program.string() + "' 2>/dev/null";
  const std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe) << command;
  std::size_t entries = 0;
  std::vector<std::string> empty;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get())) {
    // "... FDE cie=00000030 pc=00000000006b195c..00000000006b196c"
    const std::string_view text(line);
    const auto pc = text.find("pc=");
    if (text.find(" FDE ") == std::string_view::npos || pc == std::string_view::npos) continue;
    const auto dots = text.find("..", pc);
    if (dots == std::string_view::npos) continue;
    ++entries;
    const std::string_view start = text.substr(pc + 3, dots - pc - 3);
    std::string_view end = text.substr(dots + 2);
    end = end.substr(0, end.find_first_not_of("0123456789abcdef"));
    if (start == end) empty.emplace_back(start);
  }
  EXPECT_GT(entries, 1000u) << "readelf listed no unwind entries of " << program;
  EXPECT_TRUE(empty.empty()) << empty.size() << " entries cover no code, the first at 0x" << empty.front();
}

}  // namespace
