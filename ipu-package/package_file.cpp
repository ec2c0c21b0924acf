// Implements ipu-package/application.h.
// The package file: one Cap'n Proto message in the standard stream framing,
// which records the SHA-256 of its own bytes; a file changed after it was
// written is refused before any record is rebuilt.
#include <capnp/serialize.h>
#include <fcntl.h>

#include <cstring>
#include <span>

#include "ipu-package/codec.h"
#include "support/atomic_file.h"
#include "support/error.h"
#include "support/log.h"
#include "support/parallel.h"

namespace ipu_package {

namespace {

std::expected<std::vector<std::uint8_t>, PackageError> encode_logged(const Application& app) {
  if (auto valid = app.validate(); !valid) return std::unexpected(std::move(valid.error()));
  KORVEL_EVENT(Info, "ipu_package", "writing application package", {"tiles", app.tiles.size()});
  return codec::guarded([&]() -> std::expected<std::vector<std::uint8_t>, PackageError> {
    capnp::MallocMessageBuilder message;
    codec::build_application(app, message);
    codec::seal(message);
    return codec::framed_bytes(message);
  });
}

// Where `byte` lies in the pieces written in order.
std::size_t offset_in(std::span<const std::span<const std::uint8_t>> pieces, const std::uint8_t* byte) {
  std::size_t before = 0;
  for (const std::span<const std::uint8_t> piece : pieces) {
    if (byte >= piece.data() && byte < piece.data() + piece.size())
      return before + static_cast<std::size_t>(byte - piece.data());
    before += piece.size();
  }
  KORVEL_INVARIANT(false, "a package digest lies outside its message");
  return before;
}

std::expected<Application, PackageError> read_logged(capnp::MessageReader& message, std::span<std::uint8_t> framed) {
  auto app = codec::read_application(message, framed);
  if (app) {
    KORVEL_EVENT(Info, "ipu_package", "application package read", {"tiles", app->tiles.size()},
                 {"compiler", app->compiler_version});
  }
  return app;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PackageError> Application::encode() const {
  auto bytes = encode_logged(*this);
  if (bytes) KORVEL_EVENT(Info, "ipu_package", "application package written");
  return bytes;
}

std::expected<void, PackageError> Application::write(int fd) const {
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  KORVEL_EVENT(Info, "ipu_package", "writing application package", {"tiles", tiles.size()});
  auto written = codec::guarded([&]() -> std::expected<void, PackageError> {
    capnp::MallocMessageBuilder message;
    codec::build_application(*this, message);
    codec::seal(message);
    capnp::writeMessageToFd(fd, message);
    return {};
  });
  if (written) KORVEL_EVENT(Info, "ipu_package", "application package written");
  return written;
}

std::expected<void, PackageError> Application::write_file(const std::filesystem::path& path) const {
  if (auto valid = validate(); !valid) return std::unexpected(std::move(valid.error()));
  KORVEL_EVENT(Info, "ipu_package", "writing application package", {"tiles", tiles.size()});
  // The segments go to the file where the builder holds them: a flat copy
  // of a large package would add its whole size to the peak of the write.
  // What lies before the digest is written while the message is hashed.
  auto written = codec::guarded([&]() -> std::expected<void, PackageError> {
    capnp::MallocMessageBuilder message;
    codec::build_application(*this, message);
    const std::span<std::uint8_t> digest = codec::open_digest(message);
    const codec::FramedPieces framed = codec::framed_pieces(message);
    const std::size_t digest_at = offset_in(framed.pieces, digest.data());
    auto settle_beside = [&](support::parallel::FunctionRef<void()> write_head) {
      auto both = [&] {
        support::parallel::for_each(2, [&](std::size_t which) {
          if (which == 1) {
            write_head();
            return;
          }
          const auto hash = codec::sha256(framed.pieces);
          std::memcpy(digest.data(), hash.data(), hash.size());
        });
      };
      // This thread waits only for the two, not for unrelated work it took up.
      support::parallel::isolate(both);
    };
    if (auto file = support::write_file_atomic(path, framed.pieces, digest_at, settle_beside); !file)
      return std::unexpected(PackageError::io(std::move(file.error())));
    return {};
  });
  if (written) KORVEL_EVENT(Info, "ipu_package", "application package written");
  return written;
}

std::expected<Application, PackageError> Application::read(support::UniqueFd file) {
  KORVEL_EVENT(Info, "ipu_package", "reading application package");
  auto words = codec::read_words(file.get());
  file.reset();
  if (!words) return std::unexpected(std::move(words.error()));
  return codec::guarded([&]() -> std::expected<Application, PackageError> {
    auto framed = codec::framed_message(*words);
    if (!framed) return std::unexpected(std::move(framed.error()));
    capnp::FlatArrayMessageReader message(*framed, codec::reader_options());
    return read_logged(message, {reinterpret_cast<std::uint8_t*>(words->words.begin()), framed->size() * sizeof(capnp::word)});
  });
}

std::expected<Application, PackageError> Application::read_file(const std::filesystem::path& path) {
  support::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(PackageError::io(support::OsError::last("")));
  return read(std::move(file));
}

std::expected<Application, PackageError> Application::decode(std::span<const std::uint8_t> bytes) {
  KORVEL_EVENT(Info, "ipu_package", "reading application package");
  return codec::guarded([&]() -> std::expected<Application, PackageError> {
    // The framing is checked on the caller's bytes before any copy is made.
    auto size = codec::framed_size(bytes);
    if (!size) return std::unexpected(std::move(size.error()));
    auto words = kj::heapArray<capnp::word>(*size / sizeof(capnp::word));
    std::memcpy(words.begin(), bytes.data(), *size);
    capnp::FlatArrayMessageReader message(words, codec::reader_options());
    return read_logged(message, {reinterpret_cast<std::uint8_t*>(words.begin()), *size});
  });
}

}  // namespace ipu_package
