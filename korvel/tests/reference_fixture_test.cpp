/*
 * Tests that load reference tensors and calibrated scales from disk, configure a pipeline with
 * them, and compare a device's outputs with expected ones. Fixture classes derived from one
 * temporary-directory base write small JSON and raw float files, call the code under test on that
 * directory, and compare results or whole error chains. Small hand-built graphs serve the manifest
 * and run tests, while the calibration tests mostly use a one- or two-layer ViT graph. Running the
 * cases goes through a fake device whose outputs the test sets beforehand, so printed records,
 * device steps and kept files can be compared exactly.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "korvel/reference_fixture/calibration.h"
#include "korvel/reference_fixture/manifest.h"
#include "korvel/reference_fixture/run.h"
#include "korvel/run/pipeline.h"
#include "korvel/run/program.h"
#include "korvel/vit/encoder_graph.h"
#include "korvel/tests/fake_inference_device.h"
#include "korvel/tests/row_shards.h"
#include "support/json.h"

namespace {

namespace fixture = korvel::reference_fixture;
namespace fs = std::filesystem;
using fixture::FixtureError;
using zaz_ozazoda::graph::ComputeGraph;
using zaz_ozazoda::tensor::Precision;

// Flattens an error and its causes into a list, outermost context first, so a test can compare
// both the tensor named and the reason beneath it.
std::vector<std::string> chain(const FixtureError& e) { return support::ErrorChain::from(e).messages(); }

// Gives each test its own directory. The name joins the process id with a counter, so test
// processes running side by side and successive tests within one process do not share files.
class TempDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("korvel-fixture-{}-{}", ::getpid(), counter_++);
    // Process ids get reused, so a directory left by a run that ended before TearDown could have
    // this name. Clearing it keeps stale files out of the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the code under test opens it.
  void write_text(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  // Stores each float as four bytes, lowest first, whatever the host's byte order: 1.0f is
  // 0x3f800000 and is written as 00 00 80 3f. The bits are copied by memcpy, so NaN and infinity
  // reach the file too.
  void write_floats(const std::string& name, const std::vector<float>& values) {
    std::ofstream out(dir_ / name, std::ios::binary);
    for (float v : values) {
      std::uint32_t w;
      std::memcpy(&w, &v, 4);
      // Shift binds tighter than &, so each term shifts first and then masks to one byte.
      const char bytes[4] = {char(w & 0xff), char(w >> 8 & 0xff), char(w >> 16 & 0xff), char(w >> 24 & 0xff)};
      out.write(bytes, 4);
    }
  }

  fs::path dir_;
  // Static because googletest builds a new fixture object for each test; a plain member would
  // start at 0 every time and the names would repeat.
  static inline int counter_ = 0;
};

// x [2, 3] (host) times w [3, 2] (parameter) gives the one output [2, 2].
ComputeGraph small_graph() {
  ComputeGraph g;
  const auto x = *g.host_input("x", {2, 3});
  const auto w = *g.parameter("w", {3, 2});
  const auto out = *g.gemm(x, w);
  EXPECT_TRUE(g.set_outputs({out}));
  return g;
}

// Supplies tensor files whose lengths fit small_graph: six floats for x and w, four for the [2, 2]
// output. short.bin has five, which fits none of those shapes. The static helpers nest JSON text
// from tensor to case to manifest, so a test can swap a single piece for a bad one.
class FixtureManifest : public TempDirectory {
 protected:
  void SetUp() override {
    // The base must run first, because write_floats needs dir_ to exist.
    TempDirectory::SetUp();
    write_floats("w.bin", std::vector<float>(6, 0.5f));
    write_floats("x0.bin", std::vector<float>(6, 1.0f));
    write_floats("x1.bin", {1, 2, 3, 4, 5, std::nanf("")});
    write_floats("y.bin", std::vector<float>(4, 1.5f));
    write_floats("short.bin", std::vector<float>(5, 0.0f));
  }

  // Doubled braces are fmt's escape for literal ones. The shape is pasted in as raw JSON while the
  // file name gets quotes: tensor("[2, 2]", "y.bin") gives {"shape": [2, 2], "file": "y.bin"}.
  static std::string tensor(const std::string& shape, const std::string& file) {
    return fmt::format(R"({{"shape": {}, "file": "{}"}})", shape, file);
  }
  static std::string fixture_case(const std::string& inputs, const std::string& expected = tensor("[2, 2]", "y.bin")) {
    return fmt::format(R"({{"name": "c", "inputs": {}, "expected": {}}})", inputs, expected);
  }
  // The cases text must bring its own square brackets. The w argument is raw JSON as well, so a
  // test can pass an object that is not a proper tensor entry.
  static std::string manifest(const std::string& cases, const std::string& w = tensor("[3, 2]", "w.bin")) {
    return fmt::format(R"({{"cases": {}, "parameters": {{"w": {}}}}})", cases, w);
  }
  // Two cases, to agree with the default inference count of validate below.
  static std::string good_cases() {
    return "[" + fixture_case(R"({"x": )" + tensor("[2, 3]", "x0.bin") + "}") + ", " +
           fixture_case(R"({"x": )" + tensor("[2, 3]", "x1.bin") + "}") + "]";
  }

  // Overwrites manifest.json on each call, so a test may call it in a loop with different texts
  // while the tensor files stay as they are.
  std::expected<void, FixtureError> validate(const std::string& text, std::uint32_t inferences = 2) {
    write_text("manifest.json", text);
    return fixture::validate(dir_, small_graph(), inferences);
  }
};

TEST_F(FixtureManifest, ValidFixtureWithANaNPassesValidation) {
  // x1.bin holds a NaN: validation reads only lengths.
  auto r = validate(manifest(good_cases()));
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(r) << chain(r.error())[0];
}

// Each row gives a manifest, the inference count to check it against, and the complete error chain
// expected, so a missing or extra layer of context fails the test too.
TEST_F(FixtureManifest, RefusedManifests) {
  const std::string x0 = R"({"x": )" + tensor("[2, 3]", "x0.bin") + "}";
  struct Case {
    std::string text;
    std::uint32_t inferences;
    std::vector<std::string> messages;
  };
  // The first three rows show that cases being an object, being absent, or having no enclosing
  // object ends in the same message. A w of [2, 3] holds six elements just like [3, 2], so that
  // row proves the extents themselves are compared, not only the element count. The last row
  // passes 1 inference for its single case, so the count agrees and the output shape is what gets
  // refused.
  const std::vector<Case> cases = {
      {R"({"cases": {"a": 1}})", 2, {"fixture has no cases"}},
      {R"({"parameters": {}})", 2, {"fixture has no cases"}},
      {R"([1, 2])", 2, {"fixture has no cases"}},
      {manifest("[" + fixture_case(x0) + "," + fixture_case(x0) + "," + fixture_case(x0) + "]"), 2,
       {"fixture has 3 cases; set --reference-inferences accordingly"}},
      {manifest(good_cases(), tensor("[2, 3]", "w.bin")), 2,
       {"fixture tensor w", "fixture shape [2, 3], expected [3, 2]"}},
      {manifest(good_cases(), tensor("[3, 2]", "short.bin")), 2,
       {"fixture tensor w", fmt::format("wrong tensor length: {}", "DIR/short.bin")}},
      {manifest(good_cases(), R"({"shape": [3, 2], "file": 7})"), 2, {"fixture tensor w", "fixture tensor has no file"}},
      {manifest("[" + fixture_case(x0, tensor("[2, 3]", "x0.bin")) + "]"), 1,
       {"fixture expected output", "fixture shape [2, 3], expected [2, 2]"}},
  };
  for (const auto& c : cases) {
    auto r = validate(c.text, c.inferences);
    ASSERT_FALSE(r) << c.text;
    // A copy is needed because the rows are const. DIR stands for the temporary directory, whose
    // path is known only at run time.
    auto expected = c.messages;
    for (auto& m : expected)
      if (auto at = m.find("DIR"); at != std::string::npos) m.replace(at, 3, dir_.string());
    EXPECT_EQ(chain(r.error()), expected) << c.text;
  }
}

// The first case is complete and the second offers only y, so the error has to come from looking
// up x in a later case. The count of two matches the default.
TEST_F(FixtureManifest, HostInputMissingFromACaseNamesTheInput) {
  auto r = validate(manifest("[" + fixture_case(R"({"x": )" + tensor("[2, 3]", "x0.bin") + "}") + ", " +
                             fixture_case(R"({"y": 1})") + "]"));
  ASSERT_FALSE(r);
  const auto messages = chain(r.error());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "fixture tensor x");
  // Looking up an absent key yields JSON null, which then fails to read as a tensor. Only that
  // word is matched, leaving the rest of the JSON error text free to change.
  EXPECT_NE(messages[1].find("null"), std::string::npos) << messages[1];
  // The outer error only adds the tensor's name; the kind of failure is found on its cause.
  EXPECT_TRUE(r.error().cause()->is<FixtureError::Json>());
}

TEST_F(FixtureManifest, MissingManifestAndBadJsonAreTheirOwnErrors) {
  // Calls the function directly because the validate helper would first write a manifest, and
  // SetUp has created only tensor files.
  auto missing = fixture::validate(dir_, small_graph(), 1);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<FixtureError::Io>());
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
  auto bad = validate("{\"cases\": [", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<FixtureError::Json>());
}

// The graph has no outputs set. Zero inferences agree with the empty case list, so the refusal is
// about the graph and not about the count.
TEST_F(FixtureManifest, GraphsWithoutOneOutputAreRefused) {
  write_text("manifest.json", R"({"cases": []})");
  ComputeGraph none;
  EXPECT_EQ(chain(fixture::validate(dir_, none, 0).error()), std::vector<std::string>{"fixture requires one graph output"});
}

// The requested extents equal the shape in the JSON, so the shape comparison cannot be what fails.
// The square of 4294967295 still fits in 64 unsigned bits, but multiplying it by 4 does not. Since
// absent.bin does not exist, an I/O error here would mean the file was touched before the size was
// checked.
TEST_F(FixtureManifest, TensorSizeOverflowIsRefusedBeforeTheFileIsLookedAt) {
  const std::vector<std::uint32_t> huge{0xffffffffu, 0xffffffffu, 4};
  auto object = support::json::parse(R"({"shape": [4294967295, 4294967295, 4], "file": "absent.bin"})");
  ASSERT_TRUE(object);
  auto r = fixture::tensor_path(dir_, *object, huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fixture tensor size overflow");
}

// Unlike validation, which looks only at lengths, reading a tensor decodes its values. That is why
// x1.bin is accepted by the validation test and refused here.
TEST_F(FixtureManifest, TensorsReadLittleEndianAndRefuseNonfiniteValues) {
  const std::vector<std::uint32_t> extents{2, 3};
  auto x0 = fixture::tensor(dir_, *support::json::parse(tensor("[2, 3]", "x0.bin")), extents);
  ASSERT_TRUE(x0) << x0.error().message();
  EXPECT_EQ(x0->values, std::vector<float>(6, 1.0f));
  EXPECT_EQ(x0->shape.dims, extents);

  // An absolute file name replaces the directory.
  auto absolute = fixture::tensor("/nonexistent-directory",
                                  *support::json::parse(tensor("[2, 3]", (dir_ / "x0.bin").string())), extents);
  EXPECT_TRUE(absolute);

  auto x1 = fixture::tensor(dir_, *support::json::parse(tensor("[2, 3]", "x1.bin")), extents);
  ASSERT_FALSE(x1);
  EXPECT_EQ(x1.error().message(), fmt::format("nonfinite fixture: {}", (dir_ / "x1.bin").string()));

  // Infinity must be refused as the same kind of error as NaN.
  write_floats("inf.bin", {1, 2, 3, 4, 5, std::numeric_limits<float>::infinity()});
  EXPECT_TRUE(fixture::tensor(dir_, *support::json::parse(tensor("[2, 3]", "inf.bin")), extents)
                  .error()
                  .is<FixtureError::Nonfinite>());
}

// Pins the exact text of the printed records, newline included. A name that is absent or not a
// string falls back to "unnamed".
TEST_F(FixtureManifest, CaseRecordsAndDeviceFiles) {
  EXPECT_EQ(fixture::case_record(*support::json::parse(R"({"name": "cat"})")), "referenceFixtureCase=cat\n");
  EXPECT_EQ(fixture::case_record(*support::json::parse(R"({"inputs": {}})")), "referenceFixtureCase=unnamed\n");
  EXPECT_EQ(fixture::case_record(*support::json::parse(R"({"name": 3})")), "referenceFixtureCase=unnamed\n");
  // The error is printed with six decimals, so 0.0123456 rounds to 0.012346.
  EXPECT_EQ(fixture::pass_record(0.0123456f), "referenceMaximumAbsoluteError=0.012346 numericalTest=PASS\n");

  support::ErrorChain failure("outer");
  // Context added later goes in front, so the record reads from the outermost message to the
  // innermost, joined by a colon.
  failure = std::move(failure).context("top");
  EXPECT_EQ(fixture::failure_record(failure), "numericalTest=FAIL top: outer\n");

  // The argument lists the zero-based indices of the failed cases; an empty list means success.
  EXPECT_TRUE(fixture::cases_outcome({}));
  EXPECT_EQ(fixture::cases_outcome({1}).error().message(), "fixture cases failed cosine >0.99: [1]");
  EXPECT_EQ(fixture::cases_outcome({0, 2}).error().message(), "fixture cases failed cosine >0.99: [0, 2]");

  const std::vector<std::uint8_t> data{1, 2, 3};
  ASSERT_TRUE(fixture::write_device_output(dir_, 1, data));
  std::ifstream in(dir_ / "device-1.bin", std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, std::string("\x01\x02\x03"));
  // The target directory is not created on demand, so writing below a missing one reports failure.
  EXPECT_FALSE(fixture::write_device_output(dir_ / "absent", 0, data));
}

// Calibration.

ComputeGraph vit_graph(std::uint32_t layers, bool fuse = false) {
  auto g = korvel::vit::build({.vit_layers = layers, .vit_small = true}, fuse);
  EXPECT_TRUE(g);
  return std::move(*g);
}

// Scales for every calibrated ".weight" parameter of the graph, as JSON text.
std::string scales_for(const ComputeGraph& g, const std::function<std::string(const std::string&)>& scale) {
  std::string out;
  for (const auto& input : g.inputs()) {
    // The embedding weight is left out because configuration gives it F16 rather than a calibrated
    // scale.
    if (!input.name.ends_with(".weight") || input.name == "vit.embedding.weight") continue;
    // Drops the leading "vit." (4 characters) and the trailing ".weight" (7), hence 11 in total:
    // "vit.encoder.mlp.up.weight" has 25 characters and leaves the 14 of "encoder.mlp.up".
    const std::string key = input.name.substr(4, input.name.size() - 11);
    const std::string s = scale(key);
    // An empty string from the callback leaves the key out, which is how a test produces a missing
    // scale.
    if (s.empty()) continue;
    // The same text serves as weight and activation scale, because the two must agree to be
    // accepted. It is pasted in raw, so the callback has to return a valid JSON number.
    out += fmt::format(R"({}"{}": {{"weight": {}, "activation": {}}})", out.empty() ? "" : ", ", key, s, s);
  }
  return "{" + out + "}";
}

// The extra text takes the place of the "nearest" member, so tests can drop or alter it. It must
// hold at least one member, or the commas around it would make the JSON invalid.
std::string calibration(const std::string& scales, const std::string& extra = R"("nearest": [])") {
  return fmt::format(R"({{"shared_operand_scale": true, "fp16_embedding": true, {}, "scales": {}}})", extra,
                     scales);
}

// Keeps the pipeline configuration as a member, because fixture::configure both returns a
// precision map and writes into the configuration, and tests inspect the two together.
class Calibration : public TempDirectory {
 protected:
  std::expected<korvel::diagnostic::ValuePrecisions, FixtureError> configure(const ComputeGraph& g,
                                                                              const std::string& text) {
    write_text("calibration.json", text);
    // Starts from a new configuration on each call, so entries from an earlier row cannot hide a
    // missing one or break a size check.
    config_ = zaz_ozazoda::compile::config::PipelineConfig::make(64);
    return fixture::configure(g, config_, dir_ / "calibration.json");
  }
  zaz_ozazoda::compile::config::PipelineConfig config_;
};

// Counts with walk_operations, which also visits operations inside repeat bodies; operations()
// alone would give only the top level. Each holds_alternative result adds 0 or 1.
std::size_t gemm_count(const ComputeGraph& g) {
  std::size_t n = 0;
  for (const auto& op : g.walk_operations()) n += std::holds_alternative<zaz_ozazoda::graph::GemmOptions>(op.kind);
  return n;
}

// With -2 for each scale, weights must become F8F143 at scale -2, except the embedding weight,
// which stays F16. Inputs that are not weights must be absent from the returned map.
TEST_F(Calibration, FixesWeightScalesGemmPrecisionsAndOneF16Candidate) {
  const auto g = vit_graph(1);
  auto r = configure(g, calibration(scales_for(g, [](const std::string&) { return "-2"; })));
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& input : g.inputs()) {
    const auto it = r->find(input.value);
    if (!input.name.ends_with(".weight")) {
      EXPECT_EQ(it, r->end()) << input.name;
      continue;
    }
    ASSERT_NE(it, r->end()) << input.name;
    EXPECT_EQ(it->second, input.name == "vit.embedding.weight" ? Precision::f16() : Precision::f8f143(-2));
    EXPECT_EQ(config_.automatic_inputs.at(input.value), it->second) << input.name;
  }
  // The loop finds the weights in both maps; equal sizes also catch extra entries in
  // automatic_inputs.
  EXPECT_EQ(config_.automatic_inputs.size(), r->size());
  EXPECT_EQ(config_.gemm_precisions.size(), gemm_count(g));
  EXPECT_EQ(config_.gemm_precisions.begin()->second, Precision::f16());  // the patch embedding comes first
  // Exactly one GEMM candidate may remain: the F16 ParallelGemm, placed last. Any concrete plan of
  // the Gemm family would give the planner a second choice.
  std::size_t parallel = 0, concrete_gemms = 0;
  for (const auto& c : config_.operator_candidates) {
    parallel += c.is<zaz_ozazoda::planner::catalogue::ParallelGemm>();
    if (const auto* concrete = c.get_if<zaz_ozazoda::planner::catalogue::OperatorCandidate::Concrete>())
      concrete_gemms += concrete->plan.family.is<zaz_ozazoda::planner::plan::OperatorFamily::Gemm>();
  }
  EXPECT_EQ(parallel, 1u);
  EXPECT_EQ(concrete_gemms, 0u);
  const auto& last = config_.operator_candidates.back();
  ASSERT_TRUE(last.is<zaz_ozazoda::planner::catalogue::ParallelGemm>());
  EXPECT_EQ(*last.get_if<zaz_ozazoda::planner::catalogue::ParallelGemm>(),
            (zaz_ozazoda::planner::catalogue::ParallelGemm{.tile_count = 64, .multiply = Precision::f16()}));
}

// The calibration texts here carry no usable scales, so a parameter lookup would end in a
// missing-scale error. Getting the header message instead shows that these checks come first.
// "gptq" is refused even when its value is null, "nearest" must be an array, and the number 1 does
// not count as true.
TEST_F(Calibration, RefusedBeforeAnyParameterIsLookedAt) {
  const auto g = vit_graph(1);
  const std::string nearest =
      "use nearest calibration with original fixture parameters; reconstructed weights require a separate fixture";
  const std::string flags = "hardware calibration requires shared operand scales and FP16 embedding";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {calibration("{}", R"("nearest": [], "gptq": null)"), nearest},
      {calibration("{}", R"("other": [])"), nearest},
      {calibration("{}", R"("nearest": {})"), nearest},
      {R"({"shared_operand_scale": true, "fp16_embedding": 1, "nearest": []})", flags},
      {R"({"shared_operand_scale": false, "fp16_embedding": true, "nearest": []})", flags},
      {R"([true])", flags},
  };
  for (const auto& [text, message] : cases) {
    auto r = configure(g, text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
    // A refused header must leave no GEMM precision behind in the configuration.
    EXPECT_TRUE(config_.gemm_precisions.empty());
  }
  auto missing = fixture::configure(g, config_, dir_ / "absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<FixtureError::Io>());
}

TEST_F(Calibration, ScaleValues) {
  const auto g = vit_graph(1);
  const std::string key = "encoder.mlp.up";
  // Builds scales of 1 for the other weights, removes the closing brace, then appends the entry
  // under test and closes the object again. An empty entry leaves the key out altogether.
  const auto with = [&](const std::string& entry) {
    std::string scales = scales_for(g, [&](const std::string& k) { return k == key ? "" : "1"; });
    scales.pop_back();
    return calibration(scales + (entry.empty() ? "}" : ", \"" + key + "\": " + entry + "}"));
  };
  // An empty message means the entry is accepted. Both ends of the range are covered: 15 and -16
  // pass, 16 and -17 do not. A scale must be a JSON integer, so 2.0 counts as missing for the
  // weight and as different for the activation. The value 18446744073709551615 is 2^64 - 1, too
  // large for a signed 64-bit integer, and also counts as missing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"weight": 15, "activation": 15})", ""},
      {R"({"weight": -16, "activation": -16})", ""},
      {R"({"weight": 16, "activation": 16})", "GEMM product scale out of range for encoder.mlp.up"},
      {R"({"weight": -17, "activation": -17})", "GEMM product scale out of range for encoder.mlp.up"},
      {R"({"weight": 2, "activation": 3})", "different operand scales for encoder.mlp.up"},
      {R"({"weight": 2})", "different operand scales for encoder.mlp.up"},
      {R"({"weight": 2.0, "activation": 2})", "missing scale for encoder.mlp.up"},
      {R"({"weight": 2, "activation": 2.0})", "different operand scales for encoder.mlp.up"},
      {R"({"weight": 18446744073709551615, "activation": 18446744073709551615})", "missing scale for encoder.mlp.up"},
      {"", "missing scale for encoder.mlp.up"},
  };
  for (const auto& [entry, message] : cases) {
    auto r = configure(g, with(entry));
    if (message.empty()) {
      EXPECT_TRUE(r) << entry << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << entry;
      EXPECT_EQ(r.error().message(), message) << entry;
    }
  }
}

// Fusing turns the repeated layers into a Repeat whose body operations each have one id, and so
// one entry in gemm_precisions. Layers sharing that body therefore cannot have different scales.
TEST_F(Calibration, RepeatedLayersShareOneScale) {
  const auto g = vit_graph(2, true);
  auto same = configure(g, calibration(scales_for(g, [](const std::string&) { return "3"; })));
  ASSERT_TRUE(same) << same.error().message();
  // Every GEMM, including those in the repeat body, is recorded.
  EXPECT_EQ(config_.gemm_precisions.size(), gemm_count(g));
  std::size_t body_gemms = 0;
  for (const auto& op : g.operations())
    if (const auto* repeat = std::get_if<zaz_ozazoda::graph::Repeat>(&op.kind))
      for (const auto& body_op : repeat->body.operations)
        if (std::holds_alternative<zaz_ozazoda::graph::GemmOptions>(body_op.kind)) {
          ++body_gemms;
          EXPECT_EQ(config_.gemm_precisions.at(body_op.id), Precision::f8f143(3));
        }
  // Without this count the checks in the loop would pass unnoticed on a graph that held no Repeat
  // at all.
  EXPECT_EQ(body_gemms, 4u);

  // Only one weight of one layer differs, 2 against 1 elsewhere, which is enough for a refusal.
  auto mixed = configure(g, calibration(scales_for(g, [](const std::string& k) {
                           return k == "encoder.layer1.mlp.down" ? "2" : "1";
                         })));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "calibrated scales vary within a repeated parameter sequence");
}

// Covers three graphs the calibration cannot name. "proj.weight" lacks the "vit." prefix.
// "vit.weight" has both prefix and suffix, but they share the dot: it is 10 characters long, one
// short of the 11 that are stripped, so no key is left between them.
TEST_F(Calibration, ParametersOutsideTheEncoderAndUncalibratedGemms) {
  ComputeGraph foreign;
  const auto x = *foreign.host_input("x", {2, 3});
  const auto w = *foreign.parameter("proj.weight", {3, 2});
  ASSERT_TRUE(foreign.gemm(x, w));
  EXPECT_EQ(configure(foreign, calibration("{}")).error().message(), "calibration expects named ViT parameters");

  ComputeGraph bare;
  ASSERT_TRUE(bare.parameter("vit.weight", {3, 2}));
  EXPECT_EQ(configure(bare, calibration("{}")).error().message(), "calibration expects named ViT parameters");

  // Both operands are host inputs, so no weight supplies a scale, and the error names the graph's
  // only operation.
  ComputeGraph uncalibrated;
  const auto left = *uncalibrated.host_input("left", {2, 3});
  const auto right = *uncalibrated.host_input("right", {3, 2});
  ASSERT_TRUE(uncalibrated.gemm(left, right));
  EXPECT_EQ(configure(uncalibrated, calibration("{}")).error().message(),
            "GEMM OperationId(0) has no calibrated weight");
}

// Goes through configure_pipeline rather than calling fixture::configure directly, to show that
// the calibration path in the arguments is honoured. The scale keys come from a separately built
// one-layer graph and must match the names in the graph the pipeline builds.
TEST_F(Calibration, AppliedWhenTheProgramConfiguresItsPipeline) {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::SiglipVitBenchmark;
  a.vit.vit_small = true;
  const auto derived = korvel::run::derive(a, "/src/device/static_runtime.S");
  const auto g = vit_graph(1);
  write_text("calibration.json", calibration(scales_for(g, [](const std::string&) { return "1"; })));
  a.reference_calibration = dir_ / "calibration.json";
  auto setup = korvel::run::configure_pipeline(a, derived);
  ASSERT_TRUE(setup) << setup.error().message();
  EXPECT_EQ(setup->pipeline.gemm_precisions.size(), gemm_count(setup->graph));

  // Rewrites the file at the same path, so the second call must read it afresh. With no scales at
  // all, the attention query weight is the first one reported.
  write_text("calibration.json", calibration("{}"));
  auto refused = korvel::run::configure_pipeline(a, derived);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "missing scale for encoder.attention.query");
}

// An unusable manifest has to end run_road with the fixture's own error and no added context,
// before any result of compiling is returned.
TEST_F(FixtureManifest, CheckedBeforeCompilingOnTheCompiledRoad) {
  korvel::options::Arguments a;
  a.workload = korvel::options::Workload::SiglipVitBenchmark;
  a.vit.vit_small = true;
  a.reference_fixture = dir_;
  write_text("manifest.json", R"({"cases": {}})");
  auto r = korvel::run::run_road(a, korvel::run::derive(a, "rt.S"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages(), std::vector<std::string>{"fixture has no cases"});

  // A fixture whose first parameter has no tensor fails under that parameter's name.
  write_text("manifest.json", R"({"cases": [{"inputs": {}}]})");
  r = korvel::run::run_road(a, korvel::run::derive(a, "rt.S"));
  ASSERT_FALSE(r);
  ASSERT_EQ(r.error().messages().size(), 2u);
  EXPECT_EQ(r.error().messages()[0], "fixture tensor vit.image.patches");
}

// Running the cases.

using korvel::diagnostic::DiagnosticTensor;
using korvel::diagnostic::ValueMap;
using korvel::testing::FakeDevice;
using zaz_ozazoda::graph::ValueId;

// out = x + b over [2, 3] in F16, every tensor stored whole on its own tile
// with rows padded to 4 columns; two cases.
class FixtureRun : public TempDirectory {
 protected:
  // The initializers below run in declaration order, so the graph has to come before x and b, and
  // those before out, which uses them.
  ComputeGraph graph;
  ValueId x = *graph.host_input("x", {2, 3});
  ValueId b = *graph.parameter("b", {2, 3});
  ValueId out = *graph.inferred_result(zaz_ozazoda::graph::Add{}, {x, b});
  ipu_package::Application application;
  zaz_ozazoda::package::CompiledPackage compiled;

  // Describes where a tensor lives. Tile and address must agree with binding below, since packing
  // matches the two to place values in a binding's bytes.
  static DiagnosticTensor stored(std::string name, ValueId value, std::uint16_t tile) {
    return DiagnosticTensor{std::move(name), {{2, 3}}, {korvel::testing::row_shard(tile, Precision::f16(), {2, 3}, 0, 2, 4, tile, 0x1000)},
                            value, Precision::f16()};
  }
  // The 16 bytes are 2 rows of 4 padded columns at 2 bytes per F16 value. The same number shows up
  // in the device steps as "initialize 16" and "run 16".
  static ipu_package::Binding binding(std::string name, std::uint16_t tile) {
    return ipu_package::Binding{std::move(name), "f16", {2, 3}, {ipu_package::RegionSlice{tile, 0x1000, 0, 16}}};
  }

  // Binding names repeat the description names, and run has two invocations for the two cases. y0
  // is the true sum, for example 1 + 0.5 = 1.5 and 6 + 8 = 14. y1 is not x1 + b: the fake device
  // returns whatever the test sets, and the rows [1, 0, 0] and [0, 1, 0] make cosines easy to work
  // out.
  void SetUp() override {
    TempDirectory::SetUp();
    ASSERT_TRUE(graph.set_outputs({out}));
    compiled.inputs = {stored("x", x, 1), stored("b", b, 2)};
    compiled.outputs = {stored("output.0", out, 3)};
    application.host_exchange.calls = {ipu_package::HostCall{.name = "initialize"},
                                       ipu_package::HostCall{.name = "run", .invocations = 2}};
    application.inputs = {binding("x", 1)};
    application.weights = {binding("b", 2)};
    application.outputs = {binding("output.0", 3)};
    write_floats("b.bin", {0.5f, 0.25f, 1, 2, 4, 8});
    write_floats("x0.bin", {1, 2, 3, 4, 5, 6});
    write_floats("x1.bin", {-1, -2, -3, -4, -5, -6});
    write_floats("y0.bin", {1.5f, 2.25f, 4, 6, 9, 14});
    write_floats("y1.bin", {1, 0, 0, 0, 1, 0});
    write_floats("nan.bin", {1, 2, 3, 4, std::nanf(""), 6});
    write_text("manifest.json", manifest());
  }

  // Each parameter swaps one file name, so a test can spoil a single tensor. The second case has
  // no name on purpose of the "unnamed" record.
  static std::string manifest(const std::string& second_input = "x1.bin", const std::string& b_file = "b.bin",
                              const std::string& second_expected = "y1.bin") {
    return fmt::format(
        R"({{"parameters": {{"b": {{"shape": [2, 3], "file": "{}"}}}},
             "cases": [{{"name": "first", "inputs": {{"x": {{"shape": [2, 3], "file": "x0.bin"}}}},
                         "expected": {{"shape": [2, 3], "file": "y0.bin"}}}},
                       {{"inputs": {{"x": {{"shape": [2, 3], "file": "{}"}}}},
                         "expected": {{"shape": [2, 3], "file": "{}"}}}}]}})",
        b_file, second_input, second_expected);
  }

  // The bytes the bindings carry for `values` of `value`.
  korvel::run::Bytes image(std::span<const ipu_package::Binding> bindings, std::span<const DiagnosticTensor> descriptions,
                           ValueId value, std::vector<float> values) {
    // The map holds just one value, so the bindings passed in must refer to that value alone.
    ValueMap map{{value, {zaz_ozazoda::tensor::TensorShape({2, 3}), std::move(values)}}};
    auto packed = korvel::diagnostic::pack_bindings(bindings, descriptions, map);
    EXPECT_TRUE(packed);
    return packed.value_or(korvel::run::Bytes{});
  }
  korvel::run::Bytes output(std::vector<float> values) {
    return image(application.outputs, compiled.outputs, out, std::move(values));
  }

  struct Outcome {
    std::expected<void, support::ErrorChain> result;
    std::string out, err;
  };
  // Captures both streams, as case records go to stdout and comparison failures to stderr. The 7
  // handed to fixture::run is the number seen later in the "complete 7" step.
  Outcome run(FakeDevice& device, std::uint32_t inferences = 2) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto r = fixture::run(device, application, graph, compiled, dir_, 7, inferences);
    std::string printed = ::testing::internal::GetCapturedStdout();
    return {std::move(r), std::move(printed), ::testing::internal::GetCapturedStderr()};
  }

  korvel::run::Bytes read(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return korvel::run::Bytes(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(FixtureRun, AFailedCaseIsReportedAndTheNextOneRuns) {
  FakeDevice device;
  // The first case as expected; the second has its second embedding at a right angle.
  device.outputs = {output({1.5f, 2.25f, 4, 6, 9, 14}), output({1, 0, 0, 1, 0, 0})};
  // Each row is one embedding. In the second case the device gives [1, 0, 0] twice against [1, 0,
  // 0] and [0, 1, 0], so the cosines are 1 and 0 and the minimum is 0. That case prints its cosine
  // but no PASS line, and the run goes on to complete and close the device.
  auto [result, printed, errors] = run(device);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().messages(), std::vector<std::string>{"fixture cases failed cosine >0.99: [1]"});
  EXPECT_EQ(printed,
            "referenceFixtureCase=first\nreferenceMinimumCosineSimilarity=1.000000000\n"
            "referenceMaximumAbsoluteError=0.000000 numericalTest=PASS\n"
            "referenceFixtureCase=unnamed\nreferenceMinimumCosineSimilarity=0.000000000\n");
  EXPECT_EQ(errors, "numericalTest=FAIL minimum embedding cosine similarity 0 must exceed 0.99\n");

  // The parameters go up once; each case sends its own inputs.
  EXPECT_EQ(device.steps, (std::vector<std::string>{"open", "start", "initialize 16", "run 16", "finish", "run 16",
                                                    "finish", "complete 7", "close"}));
  EXPECT_EQ(device.weights, image(application.weights, compiled.inputs, b, {0.5f, 0.25f, 1, 2, 4, 8}));
  ASSERT_EQ(device.inputs.size(), 2u);
  EXPECT_EQ(device.inputs[0], image(application.inputs, compiled.inputs, x, {1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(device.inputs[1], image(application.inputs, compiled.inputs, x, {-1, -2, -3, -4, -5, -6}));
  // Every case's output is kept, the failed one too.
  EXPECT_EQ(read("device-0.bin"), device.outputs[0]);
  EXPECT_EQ(read("device-1.bin"), device.outputs[1]);
}

TEST_F(FixtureRun, AllCasesPassing) {
  FakeDevice device;
  // Scaled embeddings are still similar; the error is the largest difference.
  device.outputs = {output({1.5f, 2.25f, 4, 6, 9, 14}), output({2, 0, 0, 0, 0.5f, 0})};
  // Rows [2, 0, 0] and [0, 0.5, 0] point the same way as the expected ones, so both cosines are 1.
  // The differences are 1 and 0.5, and the larger is printed without failing the case.
  auto [result, printed, errors] = run(device);
  ASSERT_TRUE(result) << result.error().report();
  EXPECT_EQ(errors, "");
  EXPECT_TRUE(printed.ends_with("referenceFixtureCase=unnamed\nreferenceMinimumCosineSimilarity=1.000000000\n"
                                "referenceMaximumAbsoluteError=1.000000 numericalTest=PASS\n"))
      << printed;
  EXPECT_EQ(read("device-1.bin"), device.outputs[1]);
}

TEST_F(FixtureRun, ErrorsOtherThanAComparisonEndTheRun) {
  struct Case {
    std::string name;
    std::string manifest;
    std::uint32_t inferences = 2;
    // The device step at which the fake device fails; empty for no failure.
    std::string fail_at;
    std::vector<std::string> messages;  // DIR stands for the fixture directory
    // How many device-N.bin files must exist afterwards, which shows how far the run got.
    std::size_t device_files;
  };
  // A bad file in the second case still leaves the first case's output, because a case's tensors
  // are read when that case is reached. A bad parameter or a wrong count stops the run before any
  // output. When completion fails only one file exists, so the last output is not written until
  // the device has completed.
  const std::vector<Case> cases = {
      {"a NaN in a case input", manifest("nan.bin"), 2, "", {"nonfinite fixture: DIR/nan.bin"}, 1},
      {"a NaN in a parameter", manifest("x1.bin", "nan.bin"), 2, "", {"parameter b", "nonfinite fixture: DIR/nan.bin"}, 0},
      {"an expected file of the wrong length", manifest("x1.bin", "b.bin", "short.bin"), 2, "",
       {"wrong tensor length: DIR/short.bin"}, 1},
      {"a case count the package was not built for", manifest(), 1, "",
       {"fixture has 2 cases; set --reference-inferences accordingly"}, 0},
      {"a device that does not complete", manifest(), 2, "complete 7", {"deviceFailureDiagnostics=REPORT", "complete 7 failed"}, 1},
  };
  write_floats("short.bin", {1, 2});
  for (const auto& c : cases) {
    // The rows share one directory, so files from the previous row would otherwise be counted.
    fs::remove(dir_ / "device-0.bin");
    fs::remove(dir_ / "device-1.bin");
    write_text("manifest.json", c.manifest);
    FakeDevice device;
    device.fail_at = c.fail_at;
    // Both outputs match the expected tensors, so no comparison can fail and the error must come
    // from the row's own cause.
    device.outputs = {output({1.5f, 2.25f, 4, 6, 9, 14}), output({1, 0, 0, 0, 1, 0})};
    auto [result, printed, errors] = run(device, c.inferences);
    ASSERT_FALSE(result) << c.name;
    auto expected = c.messages;
    for (auto& m : expected)
      if (auto at = m.find("DIR"); at != std::string::npos) m.replace(at, 3, dir_.string());
    EXPECT_EQ(result.error().messages(), expected) << c.name;
    EXPECT_EQ(fs::exists(dir_ / "device-0.bin") + fs::exists(dir_ / "device-1.bin"), int(c.device_files)) << c.name;
  }

  // Without a description of "output.0" nothing reaches the device.
  compiled.outputs[0].name = "output.1";
  // The manifest left by the last row is a good one, so the renamed output description is the only
  // thing wrong. The empty step list shows that it is checked before the device is opened.
  FakeDevice device;
  auto [result, printed, errors] = run(device);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "fixture requires output.0 storage metadata");
  EXPECT_TRUE(device.steps.empty());
}

// Only the arguments are set, with no compiled package. The fixture path does not exist either,
// yet the error is about storage metadata, so that check comes before any file is read.
TEST(FixtureRunArm, NeedsThePackageCompiledInThisRun) {
  korvel::options::Arguments a;
  a.reference_fixture = "/nonexistent";
  const korvel::run::LoadedRun loaded{.args = &a};
  auto r = fixture::checked_run(loaded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages(), std::vector<std::string>{"fixture needs logical storage metadata"});
}

}  // namespace
