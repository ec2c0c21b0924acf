/*
 * Runs the same awkward strings through the quoted debug form and the bare excerpt form, which
 * agree except that the excerpt leaves quotes and backslashes as they are.
 */
#include "support/debug.h"

#include <gtest/gtest.h>

namespace {

TEST(DebugText, StringsEscapeWhatDoesNotShow) {
  struct Case {
    std::string text;
    const char* debug;
    const char* excerpt;
  };
  const Case cases[] = {
      {"plain é 😀", "\"plain é 😀\"", "plain é 😀"},
      {"a\"b\\c", R"("a\"b\\c")", R"(a"b\c)"},
      {std::string("\0\n\t\x1b\x7f", 5), R"("\0\n\t\u{1b}\u{7f}")", R"(\0\n\t\u{1b}\u{7f})"},
      {"\xc2\x85\xe2\x80\xae\xef\xbb\xbf", R"("\u{85}\u{202e}\u{feff}")", R"(\u{85}\u{202e}\u{feff})"},
      // Stray, overlong, surrogate and truncated sequences show byte by byte.
      {"\xff\xc0\xaf\xed\xa0\x80\xe2\x82", R"("\xff\xc0\xaf\xed\xa0\x80\xe2\x82")", R"(\xff\xc0\xaf\xed\xa0\x80\xe2\x82)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(support::debug(c.text), c.debug);
    EXPECT_EQ(support::excerpt(c.text), c.excerpt);
  }
}

TEST(DebugText, ExcerptsCutAfterTheLimit) {
  EXPECT_EQ(support::excerpt(std::string(256, 'a')), std::string(256, 'a'));
  EXPECT_EQ(support::excerpt(std::string(257, 'a')), std::string(256, 'a') + "...");
  // The limit counts characters, not bytes: four bytes of é stay here. A stray byte counts as one
  // character, though its escape takes four.
  EXPECT_EQ(support::debug_excerpt("éééé", 2), "\"éé...\"");
  EXPECT_EQ(support::debug_excerpt("\xff\xff\xff", 2), R"("\xff\xff...")");
}

}  // namespace
