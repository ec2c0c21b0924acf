#include "support/error.h"

#include <cerrno>
#include <cstring>

namespace support {

OsError OsError::last(std::string operation) { return OsError{std::move(operation), errno}; }

std::string OsError::description() const {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code);
}

std::string OsError::message() const {
  if (operation.empty()) return description();
  return fmt::format("{}: {}", operation, description());
}

std::string ErrorChain::report() const {
  // Many errors quote their cause in their own text; a cause already shown
  // by the line above it adds nothing.
  std::vector<std::string_view> shown;
  for (const auto& m : messages_) {
    if (shown.empty() || !shown.back().ends_with(m)) shown.push_back(m);
  }
  std::string out = "Error: ";
  out += message();
  if (shown.size() > 1) {
    out += "\n\nCaused by:";
    for (std::size_t i = 1; i < shown.size(); ++i) {
      if (shown.size() > 2) out += fmt::format("\n    {}: {}", i - 1, shown[i]);
      else out += fmt::format("\n    {}", shown[i]);
    }
  }
  return out;
}

void invariant_failed(std::string_view message, const char* file, int line) {
  std::fprintf(stderr, "internal invariant broken at %s:%d: %.*s\n", file, line,
               static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace support
