#pragma once
// Checks one JSON reading case: the value it must give, or the reader's error text.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace zaz_ozazoda::testing {

// With `expected` empty the read must fail with exactly `error`.
template <class T>
void expect_read(std::string_view text, const std::optional<T>& expected, std::string_view error) {
  SCOPED_TRACE(std::string(text));
  auto read = support::json::from_string<T>(text);
  if (expected) {
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, *expected);
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), error);
  }
}

}  // namespace zaz_ozazoda::testing
