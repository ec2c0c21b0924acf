/*
 * Moves bulky compilation results out of memory into files that have no name, and reads them back
 * once, in the same process. Writer and Reader move plain values and length-prefixed lists through
 * a buffer. The write_ and read_ functions pair up on top of them and must visit the same fields
 * in the same order, since the file carries no tags. The package and the traffic are each written
 * and read as one stream from the start of a file. Exchange activities instead go to separately
 * reserved ranges, so several threads can write and read them at once, and a shared state records
 * which range belongs to which phase.
 */
#include "zaz-ozazoda/compile/held_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "support/parallel.h"

namespace zaz_ozazoda::compile {
namespace {

using package::PackageBuildError;

// A file no other process can open, gone with its last descriptor.
std::expected<support::UniqueFd, PackageBuildError> unlinked_file() {
  std::error_code failed;
  const std::filesystem::path directory = std::filesystem::temp_directory_path(failed);
  if (failed) return std::unexpected(support::OsError{"find the temporary directory", failed.value()});
  // O_TMPFILE takes a directory and makes a file without an entry in it. Any failure here, not
  // only a missing feature, leads to the named file below. O_CLOEXEC keeps a program started
  // meanwhile from inheriting the descriptor, which would keep the disk space occupied after this
  // process closes it.
  support::UniqueFd file(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (file) return file;
  // Not every file system makes nameless files: a named one is unlinked at once.
  std::string pattern = (directory / "korvel-held-package-XXXXXX").string();
  // Replaces the six X's in `pattern` in place, so the same string then holds the real name for
  // the unlink.
  file = support::UniqueFd(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file) return std::unexpected(support::OsError::last("create a file in " + directory.string()));
  if (::unlink(pattern.c_str()) != 0) return std::unexpected(support::OsError::last("unlink " + pattern));
  return file;
}

// One MiB, used both for gathering small writes and for each read.
constexpr std::size_t kBufferBytes = 1 << 20;

// Values written to the file as this process holds them: only this process
// reads them back.
class Writer {
 public:
  // `what` names what is held, for errors.
  Writer(int fd, std::string_view what) : fd_(fd), what_(what) { buffer_.reserve(kBufferBytes); }

  // Keeps the bytes in order: what is buffered goes out before anything that bypasses the buffer.
  // With 1,000,000 bytes waiting, another 100,000 would pass 1,048,576, so the buffer is flushed
  // and then holds just the new 100,000. A 3 MiB block is written directly after the flush and
  // never copied.
  void bytes(const void* data, std::size_t size) {
    const auto* from = static_cast<const std::uint8_t*>(data);
    if (buffer_.size() + size > kBufferBytes) {
      flush();
      if (size > kBufferBytes) return put(from, size);
    }
    buffer_.insert(buffer_.end(), from, from + size);
  }
  template <class T>
  void value(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes(&v, sizeof v);
  }
  // Counts are 8 bytes wide whatever they count; the smallest sizes that the read functions pass
  // to Reader::count rely on it.
  void count(std::size_t n) { value(static_cast<std::uint64_t>(n)); }
  void text(const std::string& t) {
    count(t.size());
    bytes(t.data(), t.size());
  }
  template <class T>
  void values(const std::vector<T>& v) {
    // The elements are written as raw bytes, so a type that owns memory would come back holding
    // stale pointers.
    static_assert(std::is_trivially_copyable_v<T>);
    count(v.size());
    bytes(v.data(), v.size() * sizeof(T));
  }

  // Writes out what is still buffered and reports the first error of all writes so far. It has to
  // run before the file position is asked for, as buffered bytes are not counted there. Writing
  // may go on afterwards.
  std::expected<void, PackageBuildError> finish() {
    flush();
    if (failed_) return std::unexpected(*failed_);
    return {};
  }

 private:
  void flush() {
    put(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  // Loops because write may take only part of the data. After a failure the loop no longer runs,
  // so callers can write whole structures without checking each step and ask `finish` once.
  void put(const std::uint8_t* data, std::size_t size) {
    while (size > 0 && !failed_) {
      const ssize_t written = ::write(fd_, data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        failed_ = support::OsError::last(fmt::format("write the held {}", what_));
        return;
      }
      data += written;
      size -= static_cast<std::size_t>(written);
    }
  }

  int fd_;
  // A view, so the text must outlive the writer; the callers here pass literals.
  std::string_view what_;
  std::vector<std::uint8_t> buffer_;
  std::optional<support::OsError> failed_;
};

// The counterpart of Writer. Each read returns false on failure and the first error stays, so a
// caller stops at the first false and then asks for `error`.
class Reader {
 public:
  Reader(int fd, std::uint64_t size, std::string_view what) : fd_(fd), left_(size), what_(what) {}

  // False once the file ends early or fails; `error` says which.
  bool bytes(void* data, std::size_t size) {
    if (failed_) return false;
    // Checked before anything is copied, so a length beyond the held bytes fails at once instead
    // of after a partial read.
    if (size > left_) return fail(PackageBuildError::invalid(fmt::format("the held {} ends early", what_)));
    left_ -= size;
    auto* to = static_cast<std::uint8_t*>(data);
    while (size > 0) {
      // A value may straddle two fills of the buffer: with 3 bytes left of an 8-byte value, the
      // loop copies 3, refills and copies the other 5.
      if (at_ == buffer_.size() && !refill()) return false;
      const std::size_t n = std::min(size, buffer_.size() - at_);
      std::memcpy(to, buffer_.data() + at_, n);
      at_ += n;
      to += n;
      size -= n;
    }
    return true;
  }
  template <class T>
  bool value(T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    return bytes(&v, sizeof v);
  }
  // A count of elements of `element` bytes each, no more than the file holds.
  bool count(std::size_t& n, std::size_t element) {
    std::uint64_t read = 0;
    if (!value(read)) return false;
    // Bounds the count before the caller resizes a vector by it. With 100 bytes left and elements
    // of 8 bytes, 12 is accepted and 13 is refused. Dividing instead of multiplying avoids
    // overflow, and the max avoids a division by zero.
    if (read > left_ / std::max<std::size_t>(element, 1))
      return fail(PackageBuildError::invalid(fmt::format("the held {} ends early", what_)));
    n = static_cast<std::size_t>(read);
    return true;
  }
  bool text(std::string& t) {
    std::size_t n = 0;
    if (!count(n, 1)) return false;
    t.resize(n);
    return bytes(t.data(), n);
  }
  template <class T>
  bool values(std::vector<T>& v) {
    std::size_t n = 0;
    if (!count(n, sizeof(T))) return false;
    v.resize(n);
    return bytes(v.data(), n * sizeof(T));
  }

  // Valid only after a read has returned false; before that there is no error to dereference.
  PackageBuildError error() const { return *failed_; }

 private:
  bool fail(PackageBuildError error) {
    failed_ = std::move(error);
    return false;
  }
  bool refill() {
    // Grown back to full size first, because the previous fill may have shrunk it to a short read.
    // Afterwards its size is exactly the bytes that are valid.
    buffer_.resize(kBufferBytes);
    at_ = 0;
    for (;;) {
      const ssize_t read = ::read(fd_, buffer_.data(), buffer_.size());
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) return fail(support::OsError::last(fmt::format("read the held {}", what_)));
      if (read == 0) return fail(PackageBuildError::invalid(fmt::format("the held {} ends early", what_)));
      buffer_.resize(static_cast<std::size_t>(read));
      return true;
    }
  }

  int fd_;
  // Bytes of the file not yet handed out, including those already in the buffer; so it limits
  // counts, not reads from the descriptor.
  std::uint64_t left_;
  std::string_view what_;
  std::vector<std::uint8_t> buffer_;
  std::size_t at_ = 0;
  std::optional<PackageBuildError> failed_;
};

// Writes the phase field by field, nested lists as a count followed by their elements. A field
// added to the phase is lost on the way through the file unless it is added both here and in
// read_phase, at the same place.
void write_phase(Writer& out, const exchange::PhysicalExchangePhase& phase) {
  out.value(phase.id.value);
  out.value(phase.horizon);
  out.count(phase.active.size());
  for (const bool active : phase.active) out.value(static_cast<std::uint8_t>(active));
  out.count(phase.rows.size());
  for (const ipu_exchange::EncodedRow& row : phase.rows) {
    out.values(row.words);
    out.values(row.send_addresses);
    out.values(row.address_word_offsets);
    out.values(row.outgoing_base_writes);
  }
  out.values(phase.receive_addresses);
  out.values(phase.tile_horizons);
  out.count(phase.activities.size());
  for (const auto& activities : phase.activities) out.values(activities);
  out.count(phase.row_patches.size());
  for (const auto& patches : phase.row_patches) {
    out.count(patches.size());
    for (const exchange::ExchangeRowPatch& patch : patches) {
      out.values(patch.iteration_words);
      out.value(patch.word_index);
    }
  }
  out.count(phase.outgoing_bases.size());
  for (const auto& base : phase.outgoing_bases) {
    // One byte says whether a pair follows, so an absent base takes a single byte.
    out.value(static_cast<std::uint8_t>(base.has_value()));
    if (base) {
      out.value(base->first.value);
      out.value(base->second);
    }
  }
}

// Fills `phase` in the order of write_phase; on false it is left partly filled. `n` is reused for
// each count, which is fine because every loop that reads further counts runs over the resized
// vector rather than up to `n`.
bool read_phase(Reader& in, exchange::PhysicalExchangePhase& phase) {
  std::size_t n = 0;
  if (!in.value(phase.id.value) || !in.value(phase.horizon) || !in.count(n, 1)) return false;
  phase.active.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t active = 0;
    if (!in.value(active)) return false;
    phase.active[i] = active != 0;
  }
  // The second argument is the least a row can take in the file: four lists, each with at least
  // its 8-byte count, 32 bytes together. With 320 bytes left, more than 10 rows are refused. It
  // must never exceed the true minimum, or valid files would be rejected.
  if (!in.count(n, 4 * sizeof(std::uint64_t))) return false;
  phase.rows.resize(n);
  for (ipu_exchange::EncodedRow& row : phase.rows)
    if (!in.values(row.words) || !in.values(row.send_addresses) || !in.values(row.address_word_offsets) ||
        !in.values(row.outgoing_base_writes))
      return false;
  if (!in.values(phase.receive_addresses) || !in.values(phase.tile_horizons)) return false;
  if (!in.count(n, sizeof(std::uint64_t))) return false;
  phase.activities.resize(n);
  for (auto& activities : phase.activities)
    if (!in.values(activities)) return false;
  if (!in.count(n, sizeof(std::uint64_t))) return false;
  phase.row_patches.resize(n);
  for (auto& patches : phase.row_patches) {
    // A patch takes at least the count of its iteration words and its word index.
    if (!in.count(n, sizeof(std::uint64_t) + sizeof(std::uint32_t))) return false;
    patches.resize(n);
    for (exchange::ExchangeRowPatch& patch : patches)
      if (!in.values(patch.iteration_words) || !in.value(patch.word_index)) return false;
  }
  if (!in.count(n, 1)) return false;
  phase.outgoing_bases.resize(n);
  for (auto& base : phase.outgoing_bases) {
    std::uint8_t present = 0;
    if (!in.value(present)) return false;
    // The resize already left this entry without a value.
    if (present == 0) continue;
    std::pair<low::BlockValueId, std::uint32_t> read;
    if (!in.value(read.first.value) || !in.value(read.second)) return false;
    base = read;
  }
  return true;
}

// Each tile's segments go once they are written.
void write_tiles(Writer& out, std::vector<ipu_package::TileImage>& tiles) {
  out.count(tiles.size());
  for (ipu_package::TileImage& tile : tiles) {
    out.value(tile.physical_tile);
    out.value(tile.entry_address);
    out.value(tile.reserved);
    out.value(tile.completion_address);
    out.count(tile.segments.size());
    for (const ipu_package::Segment& segment : tile.segments) {
      out.value(segment.address);
      out.value(segment.memory_size);
      out.value(segment.flags);
      out.values(segment.data);
    }
    // Destroys the segments together with their data, so the memory held shrinks tile by tile
    // while the file grows.
    tile.segments = {};
  }
}

bool read_tiles(Reader& in, std::vector<ipu_package::TileImage>& tiles) {
  std::size_t n = 0;
  if (!in.count(n, 5 * sizeof(std::uint32_t))) return false;
  tiles.resize(n);
  for (ipu_package::TileImage& tile : tiles) {
    // The last condition already reads the number of segments, which follows the four tile fields.
    // Each segment needs at least its three fields and the count of its data.
    if (!in.value(tile.physical_tile) || !in.value(tile.entry_address) || !in.value(tile.reserved) ||
        !in.value(tile.completion_address) || !in.count(n, 3 * sizeof(std::uint32_t) + sizeof(std::uint64_t)))
      return false;
    tile.segments.resize(n);
    for (ipu_package::Segment& segment : tile.segments)
      if (!in.value(segment.address) || !in.value(segment.memory_size) || !in.value(segment.flags) ||
          !in.values(segment.data))
        return false;
  }
  return true;
}

// Each tile's plan goes once it is written.
void write_profile_tiles(Writer& out, std::vector<ipu_package::TileProfilePlan>& plans) {
  out.count(plans.size());
  for (ipu_package::TileProfilePlan& plan : plans) {
    out.value(plan.tile);
    out.count(plan.steps.size());
    for (const ipu_package::profile::ProfileStep& step : plan.steps) {
      out.text(step.operation);
      out.text(step.label);
      out.count(step.metadata.size());
      for (const ipu_package::profile::ProfileMetadata& metadata : step.metadata) {
        out.text(metadata.key);
        out.text(metadata.value);
      }
      out.values(step.exchange);
      out.value(step.index);
      out.value(step.work);
      out.value(step.repeat);
      out.value(step.exchange_cycles);
      out.value(step.kind);
    }
    // The strings, metadata and exchange lists of the steps go with them.
    plan.steps = {};
  }
}

bool read_profile_tiles(Reader& in, std::vector<ipu_package::TileProfilePlan>& plans) {
  std::size_t n = 0;
  if (!in.count(n, sizeof(std::uint32_t) + sizeof(std::uint64_t))) return false;
  plans.resize(n);
  for (ipu_package::TileProfilePlan& plan : plans) {
    // A step holds two texts, a metadata list and an exchange list, hence at least four counts.
    if (!in.value(plan.tile) || !in.count(n, 4 * sizeof(std::uint64_t))) return false;
    plan.steps.resize(n);
    for (ipu_package::profile::ProfileStep& step : plan.steps) {
      if (!in.text(step.operation) || !in.text(step.label) || !in.count(n, 2 * sizeof(std::uint64_t))) return false;
      step.metadata.resize(n);
      for (ipu_package::profile::ProfileMetadata& metadata : step.metadata)
        if (!in.text(metadata.key) || !in.text(metadata.value)) return false;
      if (!in.values(step.exchange) || !in.value(step.index) || !in.value(step.work) || !in.value(step.repeat) ||
          !in.value(step.exchange_cycles) || !in.value(step.kind))
        return false;
    }
  }
  return true;
}

// Empties `traffic` phase by phase as it writes; only the multiplicities and the tile count are
// still there afterwards.
void write_traffic(Writer& out, exchange::traffic::MappingTraffic& traffic) {
  out.count(traffic.phases.size());
  for (exchange::traffic::MappingPhase& phase : traffic.phases) {
    out.value(phase.baseline_peak);
    out.value(phase.baseline_spread);
    out.value(phase.tile_count);
    out.count(phase.transfers.size());
    for (const exchange::traffic::MappingTransfer& transfer : phase.transfers) {
      out.values(transfer.destinations);
      out.values(transfer.resources);
      out.value(transfer.words);
      out.value(transfer.source_tile);
    }
    out.values(phase.loads);
    phase = {};
  }
  out.values(traffic.multiplicities);
  out.value(traffic.tile_count);
}

bool read_traffic(Reader& in, exchange::traffic::MappingTraffic& traffic) {
  std::size_t n = 0;
  // A lower bound again: two lists make 16 bytes, and the three plain values of the phase cover
  // the rest.
  if (!in.count(n, 3 * sizeof(std::uint64_t))) return false;
  traffic.phases.resize(n);
  for (exchange::traffic::MappingPhase& phase : traffic.phases) {
    if (!in.value(phase.baseline_peak) || !in.value(phase.baseline_spread) || !in.value(phase.tile_count) ||
        !in.count(n, 2 * sizeof(std::uint64_t)))
      return false;
    phase.transfers.resize(n);
    for (exchange::traffic::MappingTransfer& transfer : phase.transfers)
      if (!in.values(transfer.destinations) || !in.values(transfer.resources) || !in.value(transfer.words) ||
          !in.value(transfer.source_tile))
        return false;
    if (!in.values(phase.loads)) return false;
  }
  return in.values(traffic.multiplicities) && in.value(traffic.tile_count);
}

}  // namespace

// Takes the package by value and empties it while writing, so on any error the package is lost and
// cannot be used in place of the held one. What is not written to the file stays in memory in the
// returned object.
std::expected<HeldPackage, PackageBuildError> HeldPackage::hold(package::CompiledPackage package) {
  auto file = unlinked_file();
  if (!file) return std::unexpected(std::move(file.error()));
  // The phases, then the tile images, each gone once it is written.
  Writer out(file->get(), "package");
  out.count(package.exchange_phases.size());
  for (exchange::PhysicalExchangePhase& phase : package.exchange_phases) {
    write_phase(out, phase);
    phase = {};
  }
  package.exchange_phases = {};
  if (auto written = out.finish(); !written) return std::unexpected(std::move(written.error()));
  // `finish` has flushed the buffer, so the file position equals the bytes written and marks where
  // the tile images begin.
  const off_t tiles_at = ::lseek(file->get(), 0, SEEK_CUR);
  if (tiles_at < 0) return std::unexpected(support::OsError::last("seek the held package"));
  write_tiles(out, package.application.tiles);
  package.application.tiles = {};
  // A profiled package's plans hold a text per step of every tile.
  write_profile_tiles(out, package.application.profile_tiles);
  package.application.profile_tiles = {};
  if (auto written = out.finish(); !written) return std::unexpected(std::move(written.error()));
  const off_t end = ::lseek(file->get(), 0, SEEK_CUR);
  if (end < 0) return std::unexpected(support::OsError::last("seek the held package"));
  return HeldPackage(std::move(package), std::move(*file), static_cast<std::uint64_t>(tiles_at),
                     static_cast<std::uint64_t>(end));
}

// Works once: the parts kept in memory are moved out and the file is closed at the end. The lists
// return in the order `hold` wrote them: phases, tiles, profile plans.
std::expected<package::CompiledPackage, PackageBuildError> HeldPackage::take() && {
  // Without a file nothing was set aside, so the kept package is already whole.
  if (!file_) return std::move(rest_);
  if (::lseek(file_.get(), 0, SEEK_SET) != 0) return std::unexpected(support::OsError::last("seek the held package"));
  package::CompiledPackage package = std::move(rest_);
  Reader in(file_.get(), file_bytes_, "package");
  std::size_t phases = 0;
  if (!in.count(phases, 1)) return std::unexpected(in.error());
  package.exchange_phases.resize(phases);
  for (exchange::PhysicalExchangePhase& phase : package.exchange_phases)
    if (!read_phase(in, phase)) return std::unexpected(in.error());
  if (!read_tiles(in, package.application.tiles) || !read_profile_tiles(in, package.application.profile_tiles))
    return std::unexpected(in.error());
  // Closing the last descriptor of the nameless file gives its disk space back.
  file_.reset();
  return package;
}

std::expected<HeldTraffic, PackageBuildError> HeldTraffic::hold(exchange::traffic::MappingTraffic traffic) {
  auto file = unlinked_file();
  if (!file) return std::unexpected(std::move(file.error()));
  Writer out(file->get(), "traffic");
  write_traffic(out, traffic);
  if (auto written = out.finish(); !written) return std::unexpected(std::move(written.error()));
  const off_t end = ::lseek(file->get(), 0, SEEK_CUR);
  if (end < 0) return std::unexpected(support::OsError::last("seek the held traffic"));
  return HeldTraffic(std::move(*file), static_cast<std::uint64_t>(end));
}

// Usable once, as the file is closed after a successful read. The position stands at the end after
// `hold`, so it has to be set back first.
std::expected<exchange::traffic::MappingTraffic, PackageBuildError> HeldTraffic::take() && {
  if (::lseek(file_.get(), 0, SEEK_SET) != 0) return std::unexpected(support::OsError::last("seek the held traffic"));
  exchange::traffic::MappingTraffic traffic;
  Reader in(file_.get(), file_bytes_, "traffic");
  if (!read_traffic(in, traffic)) return std::unexpected(in.error());
  file_.reset();
  return traffic;
}

namespace {

// The most lists one call writes or reads.
constexpr std::size_t kListsPerCall = 512;

// Only this process reads the lists back, as the bytes it wrote.
static_assert(std::is_trivially_copyable_v<exchange::ExchangeActivity>);

// Writes (`write`) or reads the non-empty `lists` at `offset` of `fd`, a
// batch of them per call; false where the file fails or ends early.
bool transfer_lists(int fd, std::uint64_t offset, std::span<std::vector<exchange::ExchangeActivity>> lists,
                    bool write) {
  std::vector<iovec> batch;
  batch.reserve(kListsPerCall);
  // Moves the whole batch, however many calls that takes, and advances `offset` past it for the
  // next batch. An empty batch succeeds without a call. The positional calls leave the shared file
  // position alone, so threads can use one descriptor together.
  const auto flush = [&]() {
    std::size_t first = 0;
    while (first < batch.size()) {
      const ssize_t done = write ? ::pwritev(fd, batch.data() + first, static_cast<int>(batch.size() - first),
                                             static_cast<off_t>(offset))
                                 : ::preadv(fd, batch.data() + first, static_cast<int>(batch.size() - first),
                                            static_cast<off_t>(offset));
      if (done < 0 && errno == EINTR) continue;
      // A call that moves nothing sets no errno, and the caller builds its error from errno.
      if (done == 0) errno = EIO;  // the file ended early
      if (done <= 0) return false;
      offset += static_cast<std::uint64_t>(done);
      // What a short call left is taken up again.
      auto left = static_cast<std::size_t>(done);
      while (first < batch.size() && left >= batch[first].iov_len) left -= batch[first++].iov_len;
      // With lists of 100 and 50 bytes and a call that moved 120, the first list is done and the
      // second resumes 20 bytes in with 30 to go.
      if (left > 0) {
        batch[first].iov_base = static_cast<std::uint8_t*>(batch[first].iov_base) + left;
        batch[first].iov_len -= left;
      }
    }
    batch.clear();
    return true;
  };
  for (std::vector<exchange::ExchangeActivity>& list : lists) {
    // A batch of only empty lists would move 0 bytes and be taken for an early end of the file.
    if (list.empty()) continue;
    batch.push_back(iovec{list.data(), list.size() * sizeof(exchange::ExchangeActivity)});
    if (batch.size() == kListsPerCall && !flush()) return false;
  }
  return flush();
}

}  // namespace

std::expected<HeldActivities, PackageBuildError> HeldActivities::make() {
  auto fd = unlinked_file();
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto state = std::make_shared<State>();
  // The file is owned apart from the state, because each held record also refers to it and may
  // move to another HeldActivities.
  state->file = std::make_shared<File>();
  state->file->fd = std::move(*fd);
  return HeldActivities(std::move(state));
}

// The returned function shares ownership of the state, so it stays usable even if this object goes
// first. It may run on several threads for different phases. When a write fails, the activities
// simply stay in memory with their phase and no record is made.
exchange::ActivitiesAside HeldActivities::aside() {
  return [state = state_](std::size_t phase, std::vector<std::vector<exchange::ExchangeActivity>>& activities) {
    {
      const std::lock_guard lock(state->mutex);
      // Marked before the write, so that even a phase whose write fails counts as given and does
      // not get an earlier lowering's activities in take_missing_from.
      if (state->given.size() <= phase) state->given.resize(phase + 1, false);
      state->given[phase] = true;
    }
    Held held{state->file, 0, std::vector<std::uint32_t>(activities.size())};
    std::uint64_t bytes = 0;
    for (std::size_t tile = 0; tile < activities.size(); ++tile) {
      held.counts[tile] = static_cast<std::uint32_t>(activities[tile].size());
      bytes += activities[tile].size() * sizeof(exchange::ExchangeActivity);
    }
    {
      const std::lock_guard lock(state->file->mutex);
      // Only the reservation is locked, not the write. Phases of 1000 and 500 bytes get offsets 0
      // and 1000 and leave the end at 1500, whichever finishes first.
      held.offset = state->file->end;
      state->file->end += bytes;
    }
    // Phases end side by side; each writes its own part of the file.
    if (!transfer_lists(state->file->fd.get(), held.offset, activities, true)) return;
    // Only after a complete write; until then this is the sole copy.
    activities = {};
    const std::lock_guard lock(state->mutex);
    if (state->phases.size() <= phase) state->phases.resize(phase + 1);
    state->phases[phase] = std::move(held);
  };
}

// Takes over the records of phases that were not handed to this object, and drops the earlier
// records of those that were. No bytes are copied: a moved record keeps the earlier file open.
// `earlier` must be another object, as both mutexes are locked.
void HeldActivities::take_missing_from(HeldActivities& earlier) {
  const std::scoped_lock lock(state_->mutex, earlier.state_->mutex);
  std::vector<std::optional<Held>>& from = earlier.state_->phases;
  std::vector<std::optional<Held>>& to = state_->phases;
  if (to.size() < from.size()) to.resize(from.size());
  for (std::size_t phase = 0; phase < from.size(); ++phase) {
    const bool given = phase < state_->given.size() && state_->given[phase];
    if (!given) to[phase] = std::move(from[phase]);
    // Moving from an optional leaves it engaged, so it has to be emptied explicitly.
    from[phase].reset();
  }
}

// Reads each record into the phase with the same index. Phases without a record keep the
// activities they have, among them those whose write failed.
std::expected<void, PackageBuildError> HeldActivities::bring_back(
    std::span<exchange::PhysicalExchangePhase> phases) && {
  std::vector<std::optional<Held>> held;
  {
    const std::lock_guard lock(state_->mutex);
    held = std::move(state_->phases);
  }
  if (held.size() > phases.size())
    return std::unexpected(PackageBuildError::invalid("held exchange activities name a phase the lowering lacks"));
  using Read = std::expected<void, PackageBuildError>;
  auto read = ::support::parallel::try_for_each(held.size(), [&](std::size_t p) -> Read {
    if (!held[p]) return {};
    std::vector<std::vector<exchange::ExchangeActivity>>& activities = phases[p].activities;
    activities.assign(held[p]->counts.size(), {});
    // The lists must have their final sizes before the transfer, which takes the lengths to read
    // from them.
    for (std::size_t tile = 0; tile < activities.size(); ++tile) activities[tile].resize(held[p]->counts[tile]);
    if (!transfer_lists(held[p]->file->fd.get(), held[p]->offset, activities, false))
      return std::unexpected(support::OsError::last("read the held exchange activities"));
    // Drops this record's hold on the file; the descriptor closes when nothing else refers to it.
    held[p].reset();
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  state_.reset();
  return {};
}

}  // namespace zaz_ozazoda::compile
