#pragma once
// Reference fixture directories: "manifest.json" naming raw single-precision
// tensor files for the parameters, every case's host inputs and every case's
// expected output; checked against the graph before compiling and read case
// by case when the cases run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "korvel/diagnostic/host_tensor.h"
#include "korvel/reference_fixture/error.h"
#include "support/error.h"
#include "support/json.h"
#include "zaz-ozazoda/graph/compute_graph.h"

namespace korvel::reference_fixture {

// The manifest with its case list, which is an array as long as `inferences`.
struct Manifest {
  support::json::Value document;
  std::vector<support::json::Value> cases;
};

// Reads "manifest.json" in `directory`; an unreadable file or bad JSON is the
// system's or the JSON reader's own error.
std::expected<Manifest, FixtureError> read_manifest(const std::filesystem::path& directory, std::uint32_t inferences);

// The whole file; failures are the system's error alone.
std::expected<std::string, FixtureError> read_whole_file(const std::filesystem::path& path);

// The member `key` of `value`; JSON null when absent or when `value` is no object.
const support::json::Value& member(const support::json::Value& value, std::string_view key);

// The path of a tensor object's file after checking its shape against
// `extents` and the file's length against 4 bytes per element.
std::expected<std::filesystem::path, FixtureError> tensor_path(const std::filesystem::path& directory,
                                                               const support::json::Value& tensor,
                                                               std::span<const std::uint32_t> extents);

// The tensor read from its file: little-endian binary32 values, all finite.
std::expected<diagnostic::HostTensor, FixtureError> tensor(const std::filesystem::path& directory,
                                                           const support::json::Value& tensor,
                                                           std::span<const std::uint32_t> extents);

// Checks the fixture against the graph and the inference count, reading only
// the manifest and the tensor files' lengths.
std::expected<void, FixtureError> validate(const std::filesystem::path& directory,
                                           const zaz_ozazoda::graph::ComputeGraph& graph, std::uint32_t inferences);

// The records of a case run.
// The case's "name", or "unnamed" when it has none that is a string.
std::string case_name(const support::json::Value& fixture_case);
// "referenceFixtureCase={}\n".
std::string case_record(const support::json::Value& fixture_case);
// "referenceMaximumAbsoluteError={:.6} numericalTest=PASS\n".
std::string pass_record(float maximum_absolute_error);
// "numericalTest=FAIL " and the failure with its causes, each after ": ".
std::string failure_record(const support::ErrorChain& failure);
// "device-{case}.bin" in the fixture directory.
std::filesystem::path device_output_path(const std::filesystem::path& directory, std::size_t fixture_case);
// Writes one case's raw output data, whole or not at all.
std::expected<void, FixtureError> write_device_output(const std::filesystem::path& directory,
                                                      std::size_t fixture_case, std::span<const std::uint8_t> data);
// The end of a run in which the comparisons of `failed` cases failed.
std::expected<void, FixtureError> cases_outcome(std::vector<std::size_t> failed);

}  // namespace korvel::reference_fixture
