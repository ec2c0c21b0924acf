#pragma once
// The Cap'n Proto side of the package and profile files. Private to this
// component: it includes the generated schema headers, which no public
// header may.
#include <capnp/any.h>
#include <capnp/message.h>
#include <kj/array.h>
#include <kj/exception.h>

#include <new>

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application.capnp.h"
#include "ipu-package/application.h"
#include "ipu-package/profile.h"
#include "profile.capnp.h"
#include "support/debug.h"

namespace ipu_package::codec {

// Reader limits of both files: no traversal limit, so packages of any size
// load, and nesting 64.
capnp::ReaderOptions reader_options();

// While it lives, the library's failures on this thread reach the caller only
// as exceptions: nothing is logged to standard error.
class QuietLibrary : public kj::ExceptionCallback {
 public:
  void logMessage(kj::LogSeverity, const char*, int, int, kj::String&&) override {}
};

// Names the part of the message being read while it lives: a field
// ("tiles") or an element of the list just named ("[3]"). A library failure
// inside, and the reader's own refusals, say where they arose
// ("tiles[3].segments[1]").
class Within final : public kj::ExceptionCallback {
 public:
  explicit Within(std::string_view field);
  explicit Within(std::size_t element);
  ~Within() noexcept(false) override;
  Within(const Within&) = delete;
  Within& operator=(const Within&) = delete;

  // Where the innermost living `Within` on this thread reads; empty outside any.
  static std::string place();

  void onRecoverableException(kj::Exception&& exception) override;
  void onFatalException(kj::Exception&& exception) override;

 private:
  std::string piece() const;
  void wrap(kj::Exception& exception) const;
  std::string_view field_;
  std::size_t element_ = 0;
  Within* outer_;
};

// `what` prefixed with the place the reader is at, when it is inside a `Within`.
std::string at_place(std::string_view what);

// A library failure as one printable line: the description escaped whole
// (it may quote raw bytes of the message, zero bytes included), after the
// place the library was reading.
std::string describe(const kj::Exception& e);

// Runs `f`, turning a Cap'n Proto library failure (or any other exception the
// library lets through, such as a failed allocation) into `PackageError::Capnp`.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  QuietLibrary quiet;
  try {
    return f();
  } catch (const kj::Exception& e) {
    return std::unexpected(PackageError::capnp(describe(e)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(PackageError::capnp("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(PackageError::capnp(at_place(support::excerpt(e.what()))));
  }
}

// The most segments a package's framing may declare.
inline constexpr std::uint32_t kMaxSegments = 512;

// The byte size of the framed message that begins `bytes`, checked against
// the bytes present before anything is allocated for it: a segment table
// that declares more than the bytes hold, or bytes left after the message,
// is refused.
std::expected<std::size_t, PackageError> framed_size(std::span<const std::uint8_t> bytes);

// A whole file read into word-aligned memory; the tail of the last word is zero.
struct FileWords {
  kj::Array<capnp::word> words;
  std::size_t size = 0;  // bytes read
  std::span<const std::uint8_t> bytes() const {
    return {reinterpret_cast<const std::uint8_t*>(words.begin()), size};
  }
};
// Reads the open file to its end; it allocates what the file holds, never
// what its contents declare.
std::expected<FileWords, PackageError> read_words(int fd);
// The message's words, once `framed_size` accepted the file.
std::expected<kj::ArrayPtr<const capnp::word>, PackageError> framed_message(const FileWords& file);

// What the records rebuilt from one message may take: the reader runs
// without a traversal limit, so a small message whose pointers all point at
// one large list or blob could otherwise make it build records without end.
// Every record and every byte copied is charged; a package written by this
// program never takes more than its own size.
class ReadBudget {
 public:
  explicit ReadBudget(std::uint64_t bytes) : left_(bytes) {}
  // For a message of this many bytes.
  static ReadBudget for_message(capnp::MessageReader& message);
  std::expected<void, PackageError> charge(std::uint64_t bytes);

 private:
  std::uint64_t left_;
};

// The text if it is UTF-8.
std::expected<std::string, PackageError> read_text(capnp::Text::Reader text, ReadBudget* budget = nullptr);
std::expected<void, Utf8Error> check_utf8(std::span<const std::uint8_t> bytes);

// What is left to fill once every list and blob of a message is allocated:
// the large arrays, copied side by side without allocating, so the message
// comes out as if filled in order.
class DeferredFills {
 public:
  void copy(kj::ArrayPtr<kj::byte> to, std::span<const std::uint8_t> from);
  // The texts and exchange activities of a step whose blobs and lists are
  // allocated to their sizes; `from` stays until `run`.
  void step(schema::ProfileStep::Builder out, const profile::ProfileStep& from);
  // Runs every fill and forgets them.
  void run();

 private:
  struct Copy {
    kj::byte* to;
    std::span<const std::uint8_t> from;
  };
  struct Step {
    schema::ProfileStep::Builder out;
    const profile::ProfileStep* from;
  };
  std::vector<Copy> copies_;
  std::vector<Step> steps_;
  std::uint64_t bytes_ = 0;  // of everything recorded
};

// Fills the step's texts and exchange activities at once, or through `deferred`.
void write_profile_step(const profile::ProfileStep& step, schema::ProfileStep::Builder out,
                        DeferredFills* deferred = nullptr);
std::expected<profile::ProfileStep, PackageError> read_profile_step(schema::ProfileStep::Reader in, ReadBudget* budget = nullptr);
// `out` already has one element per plan.
void write_profile_tiles(capnp::List<schema::TileProfilePlan>::Builder out, std::span<const TileProfilePlan> plans,
                         DeferredFills* deferred = nullptr);
std::expected<std::vector<TileProfilePlan>, PackageError> read_profile_tiles(
    capnp::List<schema::TileProfilePlan>::Reader in, ReadBudget* budget = nullptr);

// Copies the segments' bytes at once, or through `deferred`.
void write_tiles(capnp::List<schema::TileImage>::Builder out, std::span<const TileImage> tiles,
                 DeferredFills* deferred = nullptr);
std::expected<std::vector<TileImage>, PackageError> read_tiles(capnp::List<schema::TileImage>::Reader in, ReadBudget* budget = nullptr);
void write_bindings(capnp::List<schema::Binding>::Builder out, std::span<const Binding> bindings);
std::expected<std::vector<Binding>, PackageError> read_bindings(capnp::List<schema::Binding>::Reader in, ReadBudget* budget = nullptr);
void write_host_exchange(const HostExchange& exchange, schema::HostExchange::Builder out);
std::expected<HostExchange, PackageError> read_host_exchange(schema::HostExchange::Reader in, ReadBudget* budget = nullptr);

// Fills a fresh message with the application (no validation) and no digest:
// what packages written before the digest hold.
void build_application(const Application& app, capnp::MessageBuilder& message);
// Records the digest of a built application's message: the SHA-256 of the
// framed message as it is written, the 32 digest bytes taken as zero. The
// kind word marks the digest as present, so a package that loses either
// the kind or the digest pointer to damage is still refused.
inline constexpr std::uint32_t kDigestSha256 = 1;
inline constexpr std::size_t kDigestBytes = 32;
void seal(capnp::MessageBuilder& message);
// The first step of `seal`: marks the digest as present and gives its 32
// bytes, zero and allocated last, for the SHA-256 of the framed message.
std::span<std::uint8_t> open_digest(capnp::MessageBuilder& message);
// The SHA-256 of the pieces written in order.
std::array<std::uint8_t, kDigestBytes> sha256(std::span<const std::span<const std::uint8_t>> pieces);
// Checks the header and the digest, rebuilds every record and validates the
// result. `framed` is the whole framed message that `message` reads; the
// digest check clears the digest in it while it hashes and then puts it back.
std::expected<Application, PackageError> read_application(capnp::MessageReader& message,
                                                          std::span<std::uint8_t> framed);

void build_profile(const profile::ProfileReport& report, capnp::MessageBuilder& message);

// The message in the standard stream framing, as the segment table and then
// each segment where the builder holds it: written in order they are the
// framed bytes, without a copy of the message. The pieces point into
// `table` and the builder, which must outlive them.
struct FramedPieces {
  std::vector<std::uint32_t> table;
  std::vector<std::span<const std::uint8_t>> pieces;
};
FramedPieces framed_pieces(capnp::MessageBuilder& message);

// The message in the standard stream framing.
std::vector<std::uint8_t> framed_bytes(capnp::MessageBuilder& message);

}  // namespace ipu_package::codec
