/*
 * Finds a `.env` file, parses it and puts its variables into the process environment.
 * load_env_file drives the work: the search climbs from the working directory, the file is read
 * whole, and the parser cuts it into lines and undoes the quoting. A malformed line is dropped
 * silently and the rest still count. Because variables are set without overwriting, the first of
 * two lines for one name wins.
 */
#include "runtime/env_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace runtime {

std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start) {
  std::error_code ec;
  for (std::filesystem::path dir = start; !dir.empty(); dir = dir.parent_path()) {
    auto candidate = dir / ".env";
    // The error-code overload gives false instead of throwing, so a candidate that cannot be
    // examined is passed over and the climb goes on.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // The root is its own parent, so without this test the walk would not end; a relative start
    // ends when its parent becomes empty.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

namespace {

bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return !(name.front() >= '0' && name.front() <= '9');
}

// Drops '\r' at the end only, which is what lets lines ending in CRLF parse like the others.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of one line; none when it is malformed.
std::optional<std::string> value_of(std::string_view raw) {
  raw = trim(raw);
  if (raw.empty()) return std::string();
  if (raw.front() == '\'') {
    const auto end = raw.find('\'', 1);
    if (end == std::string_view::npos) return std::nullopt;
    auto rest = trim(raw.substr(end + 1));
    if (!rest.empty() && rest.front() != '#') return std::nullopt;
    return std::string(raw.substr(1, end - 1));
  }
  if (raw.front() == '"') {
    std::string out;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        auto rest = trim(raw.substr(i + 1));
        if (!rest.empty() && rest.front() != '#') return std::nullopt;
        return out;
      }
      if (c == '\\' && i + 1 < raw.size()) {
        char e = raw[++i];
        switch (e) {
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          // Covers the escaped quote and backslash; another character after a backslash stays and
          // the backslash goes.
          default: out += e; break;
        }
        continue;
      }
      out += c;
    }
    return std::nullopt;  // unterminated
  }
  // Only a '#' after a space opens a comment, so a#b stays whole. With none found, npos makes
  // substr take the rest.
  const auto comment = raw.find(" #");
  return std::string(trim(raw.substr(0, comment)));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    // Without the npos test, end + 1 would wrap to 0 and the last line would be read again
    // forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.starts_with("export ")) line = trim(line.substr(7));
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = trim(line.substr(0, eq));
    if (!valid_name(name)) continue;
    auto value = value_of(line.substr(eq + 1));
    if (!value) continue;
    out.emplace_back(std::string(name), std::move(*value));
  }
  return out;
}

void load_env_file() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  if (ec) return;
  const auto file = find_env_file(cwd);
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return;
  for (const auto& [name, value] : parse_env_text(text.str())) {
    // A value containing NUL cannot be passed on; the variable is left unset.
    if (value.find('\0') != std::string::npos) continue;
    setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace runtime
