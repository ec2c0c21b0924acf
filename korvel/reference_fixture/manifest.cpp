/*
 * Reads and checks a fixture directory, decodes its tensor files and formats the records of a run.
 * Validation goes through the manifest and compares shapes and file lengths with the graph without
 * opening tensor files; decoding repeats those checks and then reads the content. JSON lookups
 * yield null for anything absent, so a missing entry surfaces as an error in the step that needs
 * its value. System errors are captured right after the failing call.
 */
#include "korvel/reference_fixture/manifest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/arith.h"
#include "support/atomic_file.h"
#include "support/unique_fd.h"

namespace korvel::reference_fixture {

namespace json = support::json;
using zaz_ozazoda::graph::ComputeGraph;
using zaz_ozazoda::graph::GraphInputKind;

namespace {

// Call this directly after the failing system call, before anything else can replace the last
// error.
std::unexpected<FixtureError> io_error(std::string operation = {}) {
  return std::unexpected<FixtureError>(FixtureError::Io{support::OsError::last(std::move(operation))});
}

// Passes success through and puts `text` over a failure. The caller builds `text` in either case.
template <class T>
std::expected<T, FixtureError> in_context(std::expected<T, FixtureError> r, std::string text) {
  if (r) return r;
  return std::unexpected(FixtureError::context(std::move(text), std::move(r.error())));
}

}  // namespace

// Reads until end of file without asking for the size, so the result has whatever length the reads
// delivered.
std::expected<std::string, FixtureError> read_whole_file(const std::filesystem::path& path) {
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return io_error();
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      // The error is built before `fd` is destroyed, so closing the descriptor cannot disturb it.
      return io_error();
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Lookups can be nested without checks, since a lookup in null gives null again. The result refers
// into `value` or to the static null, so `value` must outlive it.
const json::Value& member(const json::Value& value, std::string_view key) {
  static const json::Value null;
  if (!value.is_object()) return null;
  const json::Value* found = value.find(key);
  return found ? *found : null;
}

std::expected<Manifest, FixtureError> read_manifest(const std::filesystem::path& directory, std::uint32_t inferences) {
  auto text = read_whole_file(directory / "manifest.json");
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = json::parse(*text);
  if (!document) return std::unexpected<FixtureError>(FixtureError::Json{std::move(document.error())});
  const json::Value& cases = member(*document, "cases");
  if (!cases.is_array()) return std::unexpected<FixtureError>(FixtureError::NoCases{});
  if (cases.as_array().size() != inferences)
    return std::unexpected<FixtureError>(FixtureError::CaseCount{cases.as_array().size()});
  // `cases` refers into the document, so the list is copied here before the document is moved on
  // the next line.
  Manifest manifest{.document = {}, .cases = cases.as_array()};
  manifest.document = std::move(*document);
  return manifest;
}

// The checks run from cheap to costly: shape, file name, computed size, then the file itself. A
// missing tensor object arrives as null and already fails at the shape.
std::expected<std::filesystem::path, FixtureError> tensor_path(const std::filesystem::path& directory,
                                                               const json::Value& tensor,
                                                               std::span<const std::uint32_t> extents) {
  auto shape = json::from_value<std::vector<std::uint32_t>>(member(tensor, "shape"));
  if (!shape) return std::unexpected<FixtureError>(FixtureError::Json{std::move(shape.error())});
  // Order and rank both count: 2x3 does not match 3x2 or 2x3x1.
  if (!std::ranges::equal(*shape, extents))
    return std::unexpected<FixtureError>(
        FixtureError::Shape{std::move(*shape), std::vector<std::uint32_t>(extents.begin(), extents.end())});
  const json::Value& file = member(tensor, "file");
  if (!file.is_string()) return std::unexpected<FixtureError>(FixtureError::NoFile{});
  // An absolute file name replaces the directory.
  std::filesystem::path path = directory / file.as_string();

  // Starts at the 4 bytes of one element, so extents 2 and 3 give 24 bytes, no extents give 4 and
  // an extent of 0 requires an empty file. Extents 2^31 and 2^31 reach 2^64 and are reported as
  // overflow.
  std::uint64_t size = 4;
  for (std::uint32_t extent : extents)
    if (support::mul_overflows(size, std::uint64_t{extent}, size))
      return std::unexpected<FixtureError>(FixtureError::SizeOverflow{});

  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return io_error();
  if (static_cast<std::uint64_t>(status.st_size) != size)
    return std::unexpected<FixtureError>(FixtureError::WrongLength{path.string()});
  return path;
}

// Relies on tensor_path for the shape and size checks, then decodes the bytes in file order. The
// first value that is infinite or NaN rejects the whole tensor.
std::expected<diagnostic::HostTensor, FixtureError> tensor(const std::filesystem::path& directory,
                                                           const json::Value& object,
                                                           std::span<const std::uint32_t> extents) {
  auto path = tensor_path(directory, object, extents);
  if (!path) return std::unexpected(std::move(path.error()));
  auto bytes = in_context(read_whole_file(*path), fmt::format("read {}", path->string()));
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // The file may have changed since its length was checked.
  std::uint64_t elements = 1;
  // This cannot overflow, because tensor_path has already multiplied the same extents by 4 within
  // 64 bits.
  for (std::uint32_t extent : extents) elements *= extent;
  // The loop below indexes by element count alone, so a shorter buffer would be read past its end.
  if (bytes->size() != elements * 4) return std::unexpected<FixtureError>(FixtureError::WrongLength{path->string()});

  diagnostic::HostTensor t{.shape = zaz_ozazoda::tensor::TensorShape{std::vector<std::uint32_t>(extents.begin(),
                                                                                                 extents.end())},
                           .values = std::vector<float>(static_cast<std::size_t>(elements))};
  for (std::size_t i = 0; i < t.values.size(); ++i) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes->data()) + 4 * i;
    // Assembling the word by shifts makes the result independent of the host's byte order. Bytes
    // 00 00 80 3F become 0x3F800000, which is 1.0.
    const std::uint32_t word = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                               std::uint32_t{p[3]} << 24;
    const float value = std::bit_cast<float>(word);
    if (!std::isfinite(value)) return std::unexpected<FixtureError>(FixtureError::Nonfinite{path->string()});
    t.values[i] = value;
  }
  return t;
}

// Stops at the first failure. Parameters are checked once, since all cases share them, while other
// inputs and the expected output are checked for each case.
std::expected<void, FixtureError> validate(const std::filesystem::path& directory, const ComputeGraph& graph,
                                           std::uint32_t inferences) {
  auto manifest = read_manifest(directory, inferences);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const json::Value& parameters = member(manifest->document, "parameters");

  for (const auto& input : graph.inputs()) {
    // A failure is wrapped with the input's name, because errors such as a wrong shape do not say
    // which tensor they concern.
    const auto check = [&](const json::Value& object) -> std::expected<void, FixtureError> {
      auto path = tensor_path(directory, object, input.shape.dims);
      if (!path) return std::unexpected(FixtureError::context(fmt::format("fixture tensor {}", input.name),
                                                              std::move(path.error())));
      return {};
    };
    if (input.kind == GraphInputKind::Parameter) {
      if (auto r = check(member(parameters, input.name)); !r) return r;
    } else {
      for (const auto& fixture_case : manifest->cases)
        if (auto r = check(member(member(fixture_case, "inputs"), input.name)); !r) return r;
    }
  }

  if (graph.outputs().size() != 1) return std::unexpected<FixtureError>(FixtureError::OneOutput{});
  // The shape is null when the graph does not know the output value, so it is tested before use.
  const auto* output_shape = graph.value_shape(graph.outputs()[0]);
  if (!output_shape) return std::unexpected<FixtureError>(FixtureError::MissingOutput{});
  for (const auto& fixture_case : manifest->cases) {
    auto path = tensor_path(directory, member(fixture_case, "expected"), output_shape->dims);
    if (!path) return std::unexpected(FixtureError::context("fixture expected output", std::move(path.error())));
  }
  return {};
}

std::string case_name(const json::Value& fixture_case) {
  const json::Value& name = member(fixture_case, "name");
  return name.is_string() ? name.as_string() : std::string("unnamed");
}

std::string case_record(const json::Value& fixture_case) {
  return fmt::format("referenceFixtureCase={}\n", case_name(fixture_case));
}

// Uses six digits after the point, so 0.00125 prints as 0.001250.
std::string pass_record(float maximum_absolute_error) {
  return fmt::format("referenceMaximumAbsoluteError={:.6f} numericalTest=PASS\n", maximum_absolute_error);
}

// A missing file name under a tensor context reads "numericalTest=FAIL fixture tensor
// vit.position: fixture tensor has no file".
std::string failure_record(const support::ErrorChain& failure) {
  return fmt::format("numericalTest=FAIL {}\n", fmt::join(failure.messages(), ": "));
}

// The name depends on the index alone, so a later run in the same directory replaces the earlier
// output of that case.
std::filesystem::path device_output_path(const std::filesystem::path& directory, std::size_t fixture_case) {
  return directory / fmt::format("device-{}.bin", fixture_case);
}

std::expected<void, FixtureError> write_device_output(const std::filesystem::path& directory,
                                                      std::size_t fixture_case, std::span<const std::uint8_t> data) {
  if (auto r = support::write_file_atomic(device_output_path(directory, fixture_case), data); !r)
    return std::unexpected<FixtureError>(FixtureError::Io{std::move(r.error())});
  return {};
}

// An empty list means success; otherwise the indices move into the error, which prints them.
std::expected<void, FixtureError> cases_outcome(std::vector<std::size_t> failed) {
  if (failed.empty()) return {};
  return std::unexpected<FixtureError>(FixtureError::CasesFailed{std::move(failed)});
}

}  // namespace korvel::reference_fixture
