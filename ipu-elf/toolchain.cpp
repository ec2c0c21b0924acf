/*
 * Builds kernels with an external compiler and extractor and keeps the results in a cache
 * directory named by a SHA-256 key. The key covers the source with its quoted includes, the
 * arguments, and the identity of both tools. compile computes it, locks that entry's directory,
 * and returns the stored files if they pass inspection and match their recorded digest; otherwise
 * it runs the tools and records a new digest last. Failures travel back as std::expected values.
 * The lock is held from before the cache check until compile returns, so builders of one key take
 * turns.
 */
#include "ipu-elf/toolchain.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "support/sha256.h"
#include "support/atomic_file.h"
#include "support/log.h"

extern char** environ;

namespace ipu_elf {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "ipu_elf";
// Hashed first into every key, so changing this text makes all existing entries unreachable and
// forces fresh builds.
constexpr std::string_view kCacheTag = "tavrin-kernel-cache-v1";

// For std::filesystem calls, which hand back their failure in an error_code rather than through
// errno.
ElfError io_error(std::string operation, const std::error_code& ec) {
  return ElfError::Io{support::OsError{std::move(operation), ec.value()}};
}

// An empty file gives an empty string, not an error.
std::expected<std::string, ElfError> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ElfError::io("read " + path.string()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(ElfError::io("read " + path.string()));
  return bytes;
}

// The result is a view into the caller's text and must not outlive it; the same holds for
// trim_start.
std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\f' ||
                        s.front() == '\v')) {
    s.remove_prefix(1);
  }
  return s;
}

// The quoted include of one line, if it is one.
std::optional<std::string> quoted_include(std::string_view line) {
  // For example, a line reading `  #  include   "names.inc"` gives names.inc. A commented-out
  // include starts with a slash, not a hash, and is passed over.
  line = trim(line);
  if (!line.starts_with('#')) return std::nullopt;
  line = trim_start(line.substr(1));
  if (!line.starts_with("include")) return std::nullopt;
  line = trim_start(line.substr(7));
  if (!line.starts_with('"')) return std::nullopt;
  auto close = line.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  // The quote found lies one past the name: for "a.inc" in quotes it is at index 6, so 5
  // characters are taken from index 1. Text after the closing quote is ignored.
  return std::string(line.substr(1, close - 1));
}

// Holds an exclusive advisory lock on a file while it lives.
class FileLock {
 public:
  static std::expected<FileLock, ElfError> acquire(const fs::path& path) {
    // O_CLOEXEC keeps the descriptor out of the spawned tools; a tool holding a copy would keep
    // the lock alive after this process closed its own.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(ElfError::io("open " + path.string()));
    while (::flock(fd, LOCK_EX) != 0) {
      // A signal can interrupt the wait without the lock being granted, so it is tried again.
      if (errno == EINTR) continue;
      // The error is built before close, which may change errno.
      ElfError error = ElfError::io("lock " + path.string());
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    return FileLock(fd);
  }
  // The moved-from object is left with -1, so its destructor does not close the descriptor and
  // drop the lock now owned by the new one.
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    // Closing releases the lock. The file itself stays: were it deleted, a waiter on the old file
    // and a newcomer creating a new one could both hold a lock.
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

bool regular_file(const fs::path& path) {
  // With the error_code overload a missing or unreachable path reads as false instead of throwing.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A sibling that the extractor writes first, renamed once the run succeeded.
fs::path temporary_beside(const fs::path& path) {
  fs::path out = path;
  // For process 1234, kernel.o becomes kernel.o.partial-1234. Staying in the same directory keeps
  // the later rename on one file system, where it is atomic.
  out += fmt::format(".partial-{}", ::getpid());
  return out;
}

// Inspection cannot tell a symbol name changed on disk from a real one, so a
// fresh build records the object's digest beside it and a cache hit must match.
fs::path digest_beside(const fs::path& object) {
  fs::path out = object;
  // Appends to the full name, giving kernel.o.sha256, rather than replacing the extension.
  out += ".sha256";
  return out;
}

std::string digest_of(std::string_view bytes) {
  support::Sha256 digest;
  digest.update(bytes);
  return digest.finish_hex();
}

std::expected<void, ElfError> check_recorded_digest(const fs::path& object) {
  // An entry without a digest file is refused too. That is the state left when a first build stops
  // after its renames but before the digest is written.
  const fs::path recorded = digest_beside(object);
  if (!regular_file(recorded))
    return std::unexpected(ElfError::object(fmt::format("{}: no recorded digest", object.string())));
  auto expected = read_file(recorded);
  if (!expected) return std::unexpected(expected.error());
  auto bytes = read_file(object);
  if (!bytes) return std::unexpected(bytes.error());
  // The digest file ends in a newline, which trim removes before the comparison.
  if (trim(*expected) != digest_of(*bytes))
    return std::unexpected(ElfError::object(fmt::format("{}: bytes differ from the recorded digest", object.string())));
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, ElfError> KernelArtifact::object_bytes() const {
  auto bytes = read_file(object);
  if (!bytes) return std::unexpected(bytes.error());
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

std::expected<ObjectSummary, ElfError> KernelArtifact::inspect() const {
  auto bytes = object_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  auto summary = inspect_object(*bytes);
  if (summary) return summary;
  // The cached file is named, so that a damaged entry can be found.
  const std::string shown = object.string();
  if (const auto* e = summary.error().get<ElfError::Object>())
    return std::unexpected(ElfError::object(fmt::format("{}: {}", shown, e->reason)));
  if (const auto* e = summary.error().get<ElfError::Link>())
    return std::unexpected(ElfError::link(fmt::format("{}: {}", shown, e->text)));
  // Other kinds of error are passed on unchanged.
  return summary;
}

// Only puts the paths together. A missing tool shows up later, when cached_artifact asks for its
// identity.
Toolchain Toolchain::from_sdk(const fs::path& sdk) {
  Toolchain out;
  out.tile_cc = sdk / "bin" / "tile-cc";
  out.tile_objdump = sdk / "bin" / "tile-objdump";
  return out;
}

std::vector<std::string> effective_arguments(const std::vector<std::string>& arguments) {
  for (const auto& a : arguments) {
    if (a.size() >= 2 && a.starts_with("-O")) return arguments;
  }
  // The default goes in front, and the caller's arguments keep their order, since order is part of
  // the key.
  std::vector<std::string> out{"-O2"};
  out.insert(out.end(), arguments.begin(), arguments.end());
  return out;
}

fs::path kernel_cache_root() {
  // This variable names the cache directory itself, while the two below name a parent to which
  // subdirectories are added.
  if (const char* explicit_root = std::getenv("IPU_KERNEL_CACHE")) return fs::path(explicit_root);
  if (const char* xdg = std::getenv("XDG_CACHE_HOME")) return fs::path(xdg) / "tavrin" / "kernels";
  if (const char* home = std::getenv("HOME")) return fs::path(home) / ".cache" / "tavrin" / "kernels";
  std::error_code ec;
  fs::path temporary = fs::temp_directory_path(ec);
  if (ec) temporary = "/tmp";
  return temporary / "tavrin-kernels";
}

// Feeds a source and, depth first, its quoted includes into the digest. The visited set is shared
// by the whole recursion, so include cycles end and a file reached twice is hashed once.
std::expected<void, ElfError> hash_local_source(support::Sha256& digest, const fs::path& source,
                                                std::set<fs::path>& visited) {
  std::error_code ec;
  // Canonical paths make different spellings of a path and symbolic links to it count as one file.
  fs::path canonical = fs::canonical(source, ec);
  if (ec) return std::unexpected(io_error("canonicalize " + source.string(), ec));
  if (!visited.insert(canonical).second) return {};
  auto bytes = read_file(source);
  if (!bytes) return std::unexpected(bytes.error());
  digest.update(*bytes);
  // The zero byte marks where one piece ends, so that moving text from one piece to the next does
  // not give the same input.
  digest.update_byte(0);

  // Includes are looked up beside the file that names them; a bare file name means the working
  // directory.
  fs::path directory = source.has_parent_path() ? source.parent_path() : fs::path(".");
  std::string_view text = *bytes;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline leaves find at npos: the line takes all the remaining text and
    // the loop ends.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Conditionals are not evaluated, so an include in an inactive branch is followed as well.
    // That can cost an extra rebuild but not a wrong reuse.
    auto name = quoted_include(line);
    if (!name) continue;
    fs::path candidate = directory / *name;
    // A name with no regular file beside the includer adds nothing more; its line was already
    // hashed as part of the text.
    if (!regular_file(candidate)) continue;
    digest.update(*name);
    digest.update_byte(0);
    if (auto r = hash_local_source(digest, candidate, visited); !r) return r;
  }
  return {};
}

// Identifies a tool by resolved path, size and modification time, which avoids reading the whole
// program for each key.
std::expected<void, ElfError> hash_tool_identity(support::Sha256& digest, const fs::path& tool) {
  std::error_code ec;
  fs::path canonical = fs::canonical(tool, ec);
  if (ec) return std::unexpected(io_error("canonicalize " + tool.string(), ec));
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0) return std::unexpected(ElfError::io("stat " + canonical.string()));
  digest.update(canonical.native());
  digest.update_u64(static_cast<std::uint64_t>(status.st_size));
  // A time before 1970 is negative and would wrap when cast to unsigned, so it is hashed as zero
  // seconds and zero nanoseconds.
  bool before_epoch = status.st_mtim.tv_sec < 0;
  digest.update_u64(before_epoch ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  digest.update_u32(before_epoch ? 0 : static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
  return {};
}

// Only computes paths and creates nothing. The source's own path is not hashed, so an identical
// copy elsewhere, with identical includes, shares the entry. The order of the pieces is part of
// the key; changing it invalidates existing entries.
std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const fs::path& source,
                                                                   const std::vector<std::string>& effective) const {
  support::Sha256 digest;
  digest.update(kCacheTag);
  digest.update_byte(0);
  digest.update(target);
  digest.update_byte(0);
  std::set<fs::path> visited;
  if (auto r = hash_local_source(digest, source, visited); !r) return std::unexpected(r.error());
  for (const auto& a : effective) {
    digest.update(a);
    // Keeps the arguments "-DA", "B" apart from the single argument "-DAB".
    digest.update_byte(0);
  }
  if (auto r = hash_tool_identity(digest, tile_cc); !r) return std::unexpected(r.error());
  if (auto r = hash_tool_identity(digest, tile_objdump); !r) return std::unexpected(r.error());
  fs::path directory = kernel_cache_root() / digest.finish_hex();
  return KernelArtifact{directory / "kernel.gp", directory / "kernel.o", directory / "kernel.json"};
}

std::expected<void, ElfError> run(const ChildProcess& child, std::string_view tool) {
  std::vector<std::string> argv_text;
  argv_text.push_back(child.program.string());
  argv_text.insert(argv_text.end(), child.arguments.begin(), child.arguments.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, because further growth could move the
  // strings they point into. The list has to end with a null pointer.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child.standard_output) {
    // The child's standard output is opened on this file, which is emptied first; without one the
    // child inherits ours.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, child.standard_output->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0666);
  }
  pid_t pid = 0;
  int started = ::posix_spawn(&pid, child.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) {
    // posix_spawn returns the error number itself instead of setting errno.
    return std::unexpected(ElfError::Io{support::OsError{"start " + child.program.string(), started}});
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    return std::unexpected(ElfError::io("wait for " + child.program.string()));
  }
  // Zero means a normal exit with code 0; a non-zero code or a signal is turned into text below.
  if (status == 0) return {};
  std::string description;
  if (WIFEXITED(status)) description = fmt::format("exit status: {}", WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) description = fmt::format("signal: {}", WTERMSIG(status));
  else description = fmt::format("wait status: {}", status);
  return std::unexpected(ElfError::Tool{fmt::format("{} exited with {}", tool, description)});
}

std::expected<KernelArtifact, ElfError> Toolchain::compile(const fs::path& source, std::string_view name,
                                                           const std::vector<std::string>& arguments) const {
  const auto effective = effective_arguments(arguments);
  auto artifact = cached_artifact(source, effective);
  if (!artifact) return artifact;
  const fs::path directory = artifact->graph_program.parent_path();
  std::error_code ec;
  // The lock file lives in this directory, so it has to exist first. An existing directory is no
  // error, which lets several builders arrive together.
  fs::create_directories(directory, ec);
  if (ec) return std::unexpected(io_error("create " + directory.string(), ec));
  fs::path lock_path = artifact->graph_program;
  lock_path.replace_extension("lock");
  // The check below must happen under the lock: a builder that waited here then finds the entry
  // the other one finished.
  auto lock = FileLock::acquire(lock_path);
  if (!lock) return std::unexpected(lock.error());

  // If one of the three files is absent the entry is simply built, without the warning about
  // damage.
  if (regular_file(artifact->object) && regular_file(artifact->metadata) && regular_file(artifact->graph_program)) {
    std::expected<void, ElfError> cached;
    // Inspection comes first, so a cut object is reported with its parse error, and the digest is
    // left to catch changes that still parse.
    if (auto summary = artifact->inspect(); !summary) cached = std::unexpected(summary.error());
    else cached = check_recorded_digest(artifact->object);
    if (cached) {
      KORVEL_EVENT(Debug, kTarget, "using cached kernel artifact", {"source", source.string()},
                   {"name", std::string(name)});
      return artifact;
    }
    KORVEL_EVENT(Warn, kTarget, "rebuilding damaged cached kernel artifact", {"object", artifact->object.string()},
                 {"error", cached.error().message()});
  }
  // Outputs of builds killed part-way (each named by its builder's process).
  for (const fs::path& output : {artifact->object, artifact->metadata}) {
    support::remove_stale_temporaries(directory, output.filename().string() + ".partial-");
  }

  KORVEL_EVENT(Info, kTarget, "compiling kernel", {"source", source.string()}, {"name", std::string(name)},
               {"target", target});
  ChildProcess compiler{tile_cc, {"--target", target}, std::nullopt};
  if (source.has_parent_path()) {
    compiler.arguments.push_back("-I");
    compiler.arguments.push_back(source.parent_path().string());
  }
  compiler.arguments.insert(compiler.arguments.end(), effective.begin(), effective.end());
  compiler.arguments.push_back(source.string());
  compiler.arguments.push_back("-o");
  // kernel.gp is written directly under its final name. That is enough because a hit also needs
  // the other two files and a matching digest.
  compiler.arguments.push_back(artifact->graph_program.string());
  if (auto r = run(compiler, "tile-cc"); !r) return std::unexpected(r.error());

  // Each extractor output is written beside its final name and renamed only
  // after its run succeeded, so a build killed part-way never leaves a
  // directory that looks complete.
  for (const auto& [mode, path] : {std::pair<std::string, fs::path>{"extract", artifact->object},
                                   std::pair<std::string, fs::path>{"metadata", artifact->metadata}}) {
    fs::path partial = temporary_beside(path);
    // Creating the file here turns a failure into an I/O error naming the path, rather than a
    // failed tool run. The child opens it again by path.
    int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(ElfError::io("create " + partial.string()));
    ::close(fd);
    ChildProcess extractor{tile_objdump, {mode, target, artifact->graph_program.string()}, partial};
    if (auto r = run(extractor, fmt::format("tile-objdump {}", mode)); !r) {
      // The outcome of the removal is ignored; the tool's failure is the error worth returning.
      fs::remove(partial, ec);
      return std::unexpected(r.error());
    }
    // The rename replaces a damaged file of the same name in one step.
    fs::rename(partial, path, ec);
    if (ec) return std::unexpected(io_error("rename " + partial.string(), ec));
  }

  // A tool can exit with success and still write an unusable object, so the result is inspected
  // before its digest is recorded.
  if (auto summary = artifact->inspect(); !summary) return std::unexpected(summary.error());
  auto bytes = read_file(artifact->object);
  if (!bytes) return std::unexpected(bytes.error());
  const fs::path recorded = digest_beside(artifact->object);
  // Written last: if the build stops before this point, the digest is absent or still that of the
  // earlier object, and a new object that differs from it is rebuilt next time.
  if (auto r = support::write_file_atomic(recorded, digest_of(*bytes) + "\n"); !r)
    return std::unexpected(ElfError::Io{r.error()});
  KORVEL_EVENT(Info, kTarget, "kernel artifact created", {"object", artifact->object.string()},
               {"metadata", artifact->metadata.string()});
  return artifact;
}

}  // namespace ipu_elf
