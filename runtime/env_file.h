#pragma once
// The `.env` file: variables for a run, read from the working directory or
// the nearest parent that has one.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

// The ".env" file in `start` or its nearest ancestor; none when there is none.
std::optional<std::filesystem::path> find_env_file(const std::filesystem::path& start);

// The assignments of a `.env` text, in file order. Lines are NAME=VALUE, with
// an optional "export " prefix; blank lines and lines starting with "#" are
// skipped; a value may be single-quoted (taken as written), double-quoted
// (with \n, \t, \", \\ escapes) or bare (up to a " #" comment, trimmed). A
// line that does not follow this form is skipped.
std::vector<std::pair<std::string, std::string>> parse_env_text(std::string_view text);

// Sets the variables of the `.env` file found from the working directory;
// a variable already set keeps its value. A missing or unreadable file is
// ignored. Call before any other thread starts.
void load_env_file();

}  // namespace runtime
