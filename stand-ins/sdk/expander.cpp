/*
 * Expands a line-based source into a graph program, and parses the command line that describes
 * such a job. One Expander serves one request: the constructor seeds the macro table, then run()
 * walks the source through file(), which hands each trimmed line to statement(). An include calls
 * file() again, so macros, the current section, the open function and the set of used names carry
 * across file borders, while the stack of conditions belongs to a single file. Errors travel back
 * as text, and each file() on the way out puts its path and line number in front.
 */
#include "stand-ins/sdk/expander.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

namespace stand_ins::sdk {
namespace fs = std::filesystem;
namespace {

// The root source has depth 0, so a chain of 32 nested includes passes and the next one fails.
// This is what stops a file that includes itself.
constexpr int kMaxIncludeDepth = 32;

// Carriage returns count as blanks, so sources with CRLF line ends parse the same. The result is a
// view into the caller's text and lives only as long as that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

bool valid_symbol(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '$';
    if (!ok) return false;
  }
  return true;
}

// One open .ifdef or .ifndef. outer_active freezes whether the surrounding text was active when
// the block opened; taken says whether the current branch is selected, and in_else makes a second
// .else an error.
struct Condition {
  bool outer_active;
  bool taken;
  bool in_else = false;
};

class Expander {
 public:
  // Only the first '=' splits, so "A=B=C" defines A as "B=C", and "A=" defines it as empty text.
  // When a name is given twice the later definition wins.
  explicit Expander(const CompileRequest& request) : request_(request) {
    for (const auto& d : request.defines) {
      auto eq = d.find('=');
      if (eq == std::string::npos) macros_[d] = "1";
      else macros_[d.substr(0, eq)] = d.substr(eq + 1);
    }
  }

  // Moves the collected functions out, so an Expander is good for one run.
  std::expected<GraphProgram, std::string> run() {
    if (request_.target != kTarget) return std::unexpected(fmt::format("unsupported target '{}'", request_.target));
    if (auto r = file(request_.source, 0); !r) return std::unexpected(r.error());
    GraphProgram out;
    out.target = request_.target;
    out.source = request_.source.string();
    out.options = request_.options;
    out.defines = request_.defines;
    out.functions = std::move(functions_);
    return out;
  }

 private:
  // Reads one file, at depth 0 for the root source. A function may begin in an include and end in
  // the file that includes it, which is why only the root checks for a missing .end; conditions
  // must close in the file that opened them.
  std::expected<void, std::string> file(const fs::path& path, int depth) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("cannot read source '{}'", path.string()));
    std::vector<Condition> conditions;
    std::string line;
    int number = 0;
    // number is captured by reference, so a message carries the line being read at the time of the
    // call. For a fault inside an include the prefixes stack up, as in "a:3: b:7: message".
    auto where = [&](const std::string& message) { return fmt::format("{}:{}: {}", path.string(), number, message); };
    while (std::getline(in, line)) {
      ++number;
      if (auto r = statement(path, depth, conditions, trim(line)); !r) return std::unexpected(where(r.error()));
    }
    if (in.bad()) return std::unexpected(fmt::format("cannot read source '{}'", path.string()));
    // End-of-file errors point one past the last line read.
    ++number;
    if (!conditions.empty()) return std::unexpected(where("unterminated .ifdef"));
    if (depth == 0 && current_) return std::unexpected(where(fmt::format("function '{}' has no .end", current_->name)));
    return {};
  }

  // Looking at the innermost entry is enough, because outer_active already sums up everything
  // around it.
  bool active(const std::vector<Condition>& conditions) const {
    return conditions.empty() || (conditions.back().outer_active && conditions.back().taken);
  }

  // Works in one pass and does not rescan inserted text: with N=4, "f_${N}" becomes "f_4", but a
  // value that itself contains "${" is copied as it is. A '$' without a following '{' is ordinary
  // text.
  std::expected<std::string, std::string> substitute(std::string_view text) const {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
      if (text.compare(i, 2, "${") == 0) {
        auto close = text.find('}', i + 2);
        if (close == std::string_view::npos) return std::unexpected(std::string("unterminated macro reference"));
        std::string name(text.substr(i + 2, close - i - 2));
        auto it = macros_.find(name);
        if (it == macros_.end()) return std::unexpected(fmt::format("macro {} is required but not defined", name));
        out += it->second;
        i = close + 1;
      } else {
        out += text[i++];
      }
    }
    return out;
  }

  // The check runs after substitution, so a macro whose value is empty or holds a blank is
  // rejected here.
  std::expected<std::string, std::string> one_symbol(const std::string& directive, std::string_view rest) const {
    auto value = substitute(trim(rest));
    if (!value) return value;
    if (!valid_symbol(*value)) return std::unexpected(fmt::format("{} needs one symbol name, got '{}'", directive, *value));
    return value;
  }

  std::expected<void, std::string> statement(const fs::path& path, int depth, std::vector<Condition>& conditions,
                                             std::string_view line) {
    if (line.empty() || line.starts_with("//") || line.starts_with(";")) return {};
    std::string_view head = line.substr(0, line.find_first_of(" \t"));
    std::string_view rest = line.substr(head.size());
    std::string directive(head);

    // Conditionals are handled before the active() test below, also in skipped text; otherwise a
    // nested .endif would close the wrong block.
    if (directive == ".ifdef" || directive == ".ifndef") {
      auto names = words(rest);
      if (names.size() != 1) return std::unexpected(directive + " needs one macro name");
      bool defined = macros_.contains(names[0]);
      // active(conditions) is evaluated before the push, so it describes the text around the new
      // block.
      conditions.push_back({active(conditions), directive == ".ifdef" ? defined : !defined});
      return {};
    }
    if (directive == ".else") {
      if (conditions.empty() || conditions.back().in_else) return std::unexpected(std::string(".else without .ifdef"));
      // Flipping taken leaves outer_active alone, so an .else inside skipped text stays skipped.
      conditions.back().taken = !conditions.back().taken;
      conditions.back().in_else = true;
      return {};
    }
    if (directive == ".endif") {
      if (conditions.empty()) return std::unexpected(std::string(".endif without .ifdef"));
      conditions.pop_back();
      return {};
    }
    // An unknown directive is an error even in a skipped branch, whereas the arguments of known
    // ones are looked at only in active text.
    bool known = directive == "#include" || directive == ".require" || directive == ".set" ||
                 directive == ".section" || directive == ".function" || directive == ".call" ||
                 directive == ".branch" || directive == ".word" || directive == ".end";
    if (!known) {
      if (line.starts_with("#") || line.starts_with(".")) return std::unexpected(fmt::format("unknown directive {}", directive));
      return std::unexpected(fmt::format("unexpected text '{}'", std::string(line)));
    }
    if (!active(conditions)) return {};

    if (directive == "#include") {
      auto spec = trim(rest);
      if (spec.size() < 2 || spec.front() != '"' || spec.back() != '"') {
        return std::unexpected(std::string("#include needs a quoted file name"));
      }
      std::string name(spec.substr(1, spec.size() - 2));
      if (depth + 1 > kMaxIncludeDepth) return std::unexpected(std::string("includes nested too deeply"));
      std::optional<fs::path> found;
      std::vector<fs::path> candidates;
      // The -I directories come first, in the order given, and the first regular file wins, so a
      // file there hides one of the same name beside the including file.
      for (const auto& dir : request_.include_directories) candidates.push_back(dir / name);
      candidates.push_back(path.parent_path() / name);
      for (const auto& c : candidates) {
        // With an error code, a path that can't be examined counts as not found instead of
        // throwing.
        std::error_code ec;
        if (fs::is_regular_file(c, ec)) {
          found = c;
          break;
        }
      }
      if (!found) return std::unexpected(fmt::format("cannot find include \"{}\"", name));
      return file(*found, depth + 1);
    }
    if (directive == ".require") {
      auto names = words(rest);
      if (names.empty()) return std::unexpected(std::string(".require needs macro names"));
      for (const auto& n : names) {
        if (!macros_.contains(n)) return std::unexpected(fmt::format("macro {} is required but not defined", n));
      }
      return {};
    }
    if (directive == ".set") {
      auto body = trim(rest);
      auto space = body.find_first_of(" \t");
      std::string name(body.substr(0, space));
      if (name.empty()) return std::unexpected(std::string(".set needs a macro name"));
      // The value is expanded now, not at use: with M=2, ".set N ${M}1" stores "21", and changing
      // M later leaves N as it is. A name without text gets an empty value.
      auto value = substitute(space == std::string_view::npos ? std::string_view() : trim(body.substr(space)));
      if (!value) return std::unexpected(value.error());
      macros_[name] = *value;
      return {};
    }
    if (directive == ".section") {
      if (current_) return std::unexpected(std::string(".section inside a function"));
      auto names = words(rest);
      if (names.size() > 1) return std::unexpected(std::string(".section takes at most one name"));
      section_ = names.empty() ? std::nullopt : std::optional<std::string>(names[0]);
      return {};
    }
    if (directive == ".function") {
      if (current_) return std::unexpected(fmt::format("function '{}' has no .end", current_->name));
      auto name = one_symbol(directive, rest);
      if (!name) return std::unexpected(name.error());
      // The set spans all included files, so including a file that defines a function twice fails
      // here.
      if (!names_.insert(*name).second) return std::unexpected(fmt::format("function '{}' defined twice", *name));
      // Without a current section, function f goes to ".text.f", a section of its own.
      current_ = GraphFunction{*name, section_.value_or(".text." + *name), {}};
      return {};
    }
    // The directives that remain, .end and the three references, need an open function.
    if (!current_) return std::unexpected(fmt::format("{} outside a function", directive));
    if (directive == ".end") {
      if (!trim(rest).empty()) return std::unexpected(std::string(".end takes no argument"));
      functions_.push_back(std::move(*current_));
      // A moved-from optional still holds a value, so without the reset the next .function would
      // be refused.
      current_.reset();
      return {};
    }
    auto target = one_symbol(directive, rest);
    if (!target) return std::unexpected(target.error());
    ReferenceKind kind = directive == ".call"     ? ReferenceKind::Call
                         : directive == ".branch" ? ReferenceKind::Branch
                                                  : ReferenceKind::Address;
    current_->references.push_back({kind, *target});
    return {};
  }

  // Held by reference, so the request must outlive the Expander.
  const CompileRequest& request_;
  std::map<std::string, std::string> macros_;
  std::optional<std::string> section_;
  std::optional<GraphFunction> current_;
  std::set<std::string> names_;
  std::vector<GraphFunction> functions_;
};

}  // namespace

std::expected<GraphProgram, std::string> expand(const CompileRequest& request) { return Expander(request).run(); }

// Options and the source may come in any order. A repeated --target or -o replaces the earlier
// one, but a second source is an error.
std::expected<CompileCommand, std::string> parse_compile_command(const std::vector<std::string>& arguments) {
  CompileCommand out;
  std::optional<std::string> target;
  std::optional<fs::path> source;
  std::optional<fs::path> output;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Takes the next argument and advances i, so the loop doesn't read it again as an option or
    // source. The reference a still names the option afterwards, which the -I and -D branch relies
    // on.
    auto value = [&](std::string_view option) -> std::expected<std::string, std::string> {
      if (i + 1 >= arguments.size()) return std::unexpected(fmt::format("option {} needs a value", option));
      return arguments[++i];
    };
    if (a == "--target") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      target = *v;
    } else if (a == "-o") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      output = *v;
    } else if (a == "-I" || a == "-D") {
      auto v = value(a);
      if (!v) return std::unexpected(v.error());
      if (a == "-I") out.request.include_directories.emplace_back(*v);
      else out.request.defines.push_back(*v);
    } else if (a.starts_with("-I")) {
      out.request.include_directories.emplace_back(a.substr(2));
    } else if (a.starts_with("-D")) {
      out.request.defines.push_back(a.substr(2));
    } else if (a.starts_with("-O")) {
      out.request.options.push_back(a);
    } else if (a.starts_with("-") && a.size() > 1) {
      return std::unexpected(fmt::format("unknown option {}", a));
    } else {
      if (source) return std::unexpected(fmt::format("more than one source: {}", a));
      source = a;
    }
  }
  if (!target) return std::unexpected(std::string("missing --target"));
  if (!source) return std::unexpected(std::string("missing source"));
  if (!output) return std::unexpected(std::string("missing -o"));
  // Rejects definitions without a name, such as "=1", before they can reach the macro table.
  for (const auto& d : out.request.defines) {
    if (d.empty() || d.front() == '=') return std::unexpected(fmt::format("invalid macro definition '{}'", d));
  }
  out.request.target = *target;
  out.request.source = *source;
  out.output = *output;
  return out;
}

}  // namespace stand_ins::sdk
