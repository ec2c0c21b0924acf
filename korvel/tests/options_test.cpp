/*
 * Exercises two parsers: the one for the whole command line and the one for the colon-separated
 * text of a GEMM plan constraint. Command-line tests build an argument vector, usually through
 * parse(), and get back either Arguments or a ParseExit holding a status and text; accepted()
 * unwraps the first, std::get the second. The parser also reads IPU_SDK_DIR, which is state of the
 * whole process, so the fixture clears it around each test. The constraint tests call their parser
 * directly and compare the filled struct or the exact error message.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "korvel/options/command_line.h"
#include "korvel/options/gemm_plan_constraint.h"

namespace {

using korvel::options::Arguments;
using korvel::options::GemmPlanConstraintError;
using korvel::options::parse_command_line;
using korvel::options::parse_gemm_plan_constraint;
using korvel::options::ParseExit;
using korvel::options::Workload;
using zaz_ozazoda::mid::ReductionStaging;
using zaz_ozazoda::planner::plan::GemmOrientation;
using zaz_ozazoda::planner::plan::LocalOperandStaging;
using zaz_ozazoda::tensor::MemoryClass;

// Runs the parser on "korvel config.bin --sdk /sdk" plus `extra`.
korvel::options::ParseOutcome parse(std::vector<std::string> extra, bool with_base = true) {
  // With the base in front, a line fails for what `extra` adds and not for a missing configuration
  // or SDK. Passing false leaves the program name and `extra` alone.
  std::vector<std::string> args{"korvel"};
  if (with_base) args.insert(args.end(), {"config.bin", "--sdk", "/sdk"});
  args.insert(args.end(), extra.begin(), extra.end());
  return parse_command_line(args);
}

// Reports a rejection without stopping the test, because the fatal ASSERT macros cannot be used in
// a function that returns a value. The caller then goes on with default Arguments, so its later
// expectations may fail as well; the failure recorded here, with the parser's own text, is the one
// to read first.
Arguments accepted(const korvel::options::ParseOutcome& outcome) {
  if (const auto* exit = std::get_if<ParseExit>(&outcome)) ADD_FAILURE() << exit->err;
  const auto* a = std::get_if<Arguments>(&outcome);
  return a ? *a : Arguments{};
}

// Clears IPU_SDK_DIR on both sides of a test: before, so that a value exported in the developer's
// shell cannot fill in for a missing --sdk, and after, so that a value set by one test does not
// reach the next.
class SdkEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("IPU_SDK_DIR"); }
  void TearDown() override { unsetenv("IPU_SDK_DIR"); }
};

using CommandLine = SdkEnvironment;

// Pins the value of each listed option when it is not given. A deliberate change of a default has
// to be repeated here, and the tile count also in the help test, which looks for it in the printed
// text.
TEST_F(CommandLine, DefaultsWithoutOptions) {
  const Arguments a = accepted(parse({}));
  EXPECT_EQ(a.configuration, "config.bin");
  EXPECT_EQ(a.sdk, "/sdk");
  EXPECT_EQ(a.workload, Workload::Diagnostic);
  EXPECT_EQ(a.tiles, 1472u);
  EXPECT_EQ(a.package, "/tmp/mirradine.ipuexe");
  EXPECT_EQ(a.device, "/dev/ipu0");
  EXPECT_EQ(a.gemm_output_packing, "auto");
  EXPECT_EQ(a.optimization_steps, 8u);
  EXPECT_EQ(a.exchange_seed, 0x4950553231000001u);
  EXPECT_FALSE(a.bootloader.has_value());
  EXPECT_FALSE(a.fp8_scale.has_value());
  // The tolerance has no exact binary form, so it is compared within a few units in the last
  // place.
  EXPECT_FLOAT_EQ(a.diagnostic_atol, 0.03f);
}

// Covers required arguments from both sources. The first part needs IPU_SDK_DIR unset, which the
// fixture ensures; the second sets it, and TearDown removes it even when an ASSERT leaves the test
// early.
TEST_F(CommandLine, MissingRequiredArguments) {
  auto none = parse({}, false);
  ASSERT_TRUE(std::holds_alternative<ParseExit>(none));
  const auto& exit = std::get<ParseExit>(none);
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.err.find("configuration"), std::string::npos) << exit.err;
  EXPECT_NE(exit.err.find("Usage"), std::string::npos) << exit.err;

  // The environment supplies the SDK directory; an explicit one wins.
  setenv("IPU_SDK_DIR", "/env-sdk", 1);
  // These lines are built by hand because parse() would add --sdk and hide the effect of the
  // environment.
  EXPECT_EQ(accepted(parse_command_line(std::vector<std::string>{"korvel", "c"})).sdk, "/env-sdk");
  EXPECT_EQ(accepted(parse_command_line(std::vector<std::string>{"korvel", "c", "--sdk", "/x"})).sdk, "/x");
  // Neither argument is given, but the environment still holds the SDK directory, so the
  // configuration is all that is missing. The search covers the entire error text, hence --sdk may
  // not appear in its usage part either.
  auto only_sdk = parse_command_line(std::vector<std::string>{"korvel"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(only_sdk));
  EXPECT_EQ(std::get<ParseExit>(only_sdk).err.find("--sdk"), std::string::npos) << std::get<ParseExit>(only_sdk).err;
}

// What a newcomer's first slips are told, first line of the parser's text.
TEST_F(CommandLine, RejectionNamesWhatIsWrong) {
  // One command line with the exact first line of its error text. Later lines of the text are left
  // open, so they can change without touching the table.
  struct Case {
    std::vector<std::string> args;  // after the program name
    std::string first_line;
  };
  // The rows also fix which complaint wins. An unknown option comes before missing arguments and
  // before a bad value, as in `--bogus --tiles x`, and it is quoted as typed, including `=3`. The
  // rows naming --sdk as missing depend on IPU_SDK_DIR being unset.
  const std::vector<Case> cases{
      // The unknown option is named although the required arguments are missing too.
      {{"--bogus"}, "error: unknown option '--bogus'"},
      {{"c.bin", "--sdk", "/sdk", "--bogus=3", "--tiles", "64"}, "error: unknown option '--bogus=3'"},
      {{"c.bin", "extra.bin", "--sdk", "/sdk"}, "error: unexpected argument 'extra.bin'"},
      {{"--bogus", "--tiles", "x"}, "error: unknown option '--bogus'"},
      // Every missing required argument at once.
      {{}, "error: the following required arguments were not provided: <CONFIGURATION>, --sdk <SDK> (or IPU_SDK_DIR "
           "in the environment)"},
      {{"--tiles", "64"}, "error: the following required arguments were not provided: <CONFIGURATION>, --sdk <SDK> (or "
                          "IPU_SDK_DIR in the environment)"},
      {{"--sdk", "/sdk"}, "error: the following required arguments were not provided: <CONFIGURATION>"},
  };
  // Starts from the bare program name instead of parse(), since several rows are about the base
  // arguments being absent.
  for (const auto& c : cases) {
    std::vector<std::string> args{"korvel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto outcome = parse_command_line(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << ::testing::PrintToString(c.args);
    const auto& exit = std::get<ParseExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    // If the text has no newline, find gives npos and substr returns all of it, so a one-line
    // message compares correctly too.
    EXPECT_EQ(exit.err.substr(0, exit.err.find('\n')), c.first_line) << ::testing::PrintToString(c.args);
  }
}

// Help and version also come back as a ParseExit, but with status 0 and their text in `out`, where
// rejections use status 2 and `err`.
TEST_F(CommandLine, HelpAndVersionEndWithZero) {
  auto help = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(help));
  const auto& text = std::get<ParseExit>(help);
  EXPECT_EQ(text.status, 0);
  const std::string& h = text.out;
  // Declaration order: the vision-encoder group between --mlp-batch and --mlp-tokens.
  auto at = [&](std::string_view s) { return h.find(s); };
  // Compares the offsets of first occurrences, which ties the printed order of the options to the
  // order of their declaration. Moving an option group breaks these lines although parsing stays
  // the same.
  EXPECT_LT(at("--mlp-batch"), at("--vit-model"));
  EXPECT_LT(at("--vit-image-size"), at("--mlp-tokens"));
  EXPECT_LT(at("--sdk"), at("--bootloader"));
  EXPECT_NE(at("IPU_SDK_DIR"), std::string::npos);
  EXPECT_NE(at("TILES=1472"), std::string::npos) << h;
  EXPECT_NE(at("Load the minimal runtime and report tile completion diagnostics"), std::string::npos);

  auto version = parse({"--version"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(version));
  EXPECT_EQ(std::get<ParseExit>(version).status, 0);
  EXPECT_NE(std::get<ParseExit>(version).out.find("0.1.0"), std::string::npos);
}

// Each line is rejected with status 2.
TEST_F(CommandLine, RejectedLines) {
  // Each row follows the valid base line. Numeric rows sit at or past a limit: tile 65536 is one
  // more than 16 bits hold, 4294967296 one more than 32 bits hold, and 128 one more than a signed
  // byte holds. Others cover an empty list item, letter case, an option without the one it needs,
  // options that exclude each other, and a single-value option or flag given twice, even with the
  // same value.
  const std::vector<std::vector<std::string>> cases{
      {"--reference-inferences", "0", "--reference-run"},
      {"--reference-inferences", "2"},  // needs --reference-run
      {"--optimization-steps", "8", "--reuse-package"},
      {"--exchange-replay-first-transfer", "0"},
      {"--exchange-replay-phase", "1", "--exchange-replay-tiles", "3,,5"},
      {"--exchange-replay-phase", "1", "--exchange-replay-tiles", "65536"},
      {"--attention-qk-fp8-scale", "16"},
      {"--fp8-scale", "128"},
      {"--exchange-stream-words", "0"},
      {"--workload", "Diagnostic"},
      {"--gemm-output-packing", "Auto"},
      {"--replay-exchange-schedule", "s.json", "--exchange-replay-phase", "0", "--exchange-replay-balance-streams"},
      {"--reference-run", "--reference-fixture", "f", "--reference-calibration", "c", "--fp8-scale", "1"},
      {"--tiles", "64", "--tiles", "64"},
      {"--reuse-package", "--reuse-package"},
      {"--tiles", "-1"},
      {"--tiles", "0x40"},
      {"--tiles", "4294967296"},
      {"--stream-conversions", "--materialize-conversions"},
      {"--no-such-option"},
      {"--gemm-plan-constraint", "3:4x2:4x2:16:standard:normal:complete:direct"},
  };
  for (const auto& extra : cases) {
    // The outcome's text is not checked here, so a row proves that its line is refused but not for
    // which reason.
    auto outcome = parse(extra);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << ::testing::PrintToString(extra);
    EXPECT_EQ(std::get<ParseExit>(outcome).status, 2) << ::testing::PrintToString(extra);
  }
}

// Holds the accepted neighbours of several lines in RejectedLines, so that a rule tightened or
// loosened by mistake shows up on one side or the other.
TEST_F(CommandLine, AcceptedEdgeCases) {
  EXPECT_EQ(accepted(parse({"--reference-run", "--reference-inferences", "2"})).reference_inferences, 2u);
  // The step count is the default 8, yet the line passes, while `--optimization-steps 8
  // --reuse-package` is refused. The conflict therefore depends on the option being given, not on
  // its value.
  EXPECT_EQ(accepted(parse({"--reuse-package"})).optimization_steps, 8u);
  // A value starting with a minus sign must be taken as the option's value and not as another
  // option.
  EXPECT_EQ(accepted(parse({"--fp8-scale", "-3"})).fp8_scale, std::int8_t{-3});
  // The range is not symmetric: -16 is accepted here, while 16 is among the rejected lines.
  EXPECT_EQ(accepted(parse({"--attention-qk-fp8-scale", "-16"})).attention_qk_fp8_scale, std::int8_t{-16});
  // A leading zero does not mean octal: 0100 is 100, not 64.
  EXPECT_EQ(accepted(parse({"--tiles", "0100"})).tiles, 100u);
  // Commas and repetition combine for a list option: `3,5` followed by `7` gives 3, 5, 7 in
  // command-line order, whereas a second --tiles is an error.
  EXPECT_EQ(accepted(parse({"--exchange-replay-phase", "1", "--exchange-replay-tiles", "3,5", "--exchange-replay-tiles",
                            "7"}))
                .exchange_replay_tiles,
            (std::vector<std::uint16_t>{3, 5, 7}));
  // The same line with `--fp8-scale 1` added is rejected, so the calibration and the scale cannot
  // be given together.
  const auto calibrated =
      accepted(parse({"--reference-run", "--reference-fixture", "f", "--reference-calibration", "c"}));
  EXPECT_EQ(calibrated.reference_calibration, std::filesystem::path("c"));
  EXPECT_EQ(accepted(parse({"--workload", "siglip-attention-benchmark"})).workload, Workload::SiglipAttentionBenchmark);
  EXPECT_EQ(accepted(parse({"--vit-model", "pe-core-l14-capacity"})).vit.vit_model,
            korvel::vit::Model::PeCoreL14Capacity);
  // Balancing streams passes here with a stream word count; the rejected line asks for it without
  // one.
  EXPECT_EQ(accepted(parse({"--exchange-stream-words", "4", "--replay-exchange-schedule", "s", "--exchange-replay-phase",
                            "0", "--exchange-replay-balance-streams"}))
                .exchange_stream_words,
            4u);

  // The option may be repeated, and the constraints keep the order in which they were typed, with
  // no sorting by operation: 3 stays ahead of 0.
  const auto two = accepted(parse({"--gemm-plan-constraint", "3:4x2x1:4x2:16:standard:normal:complete:direct",
                                    "--gemm-plan-constraint", "0:1x1x8:1x1:64:interleaved:swapped:batch-4:match-remote"}));
  ASSERT_EQ(two.gemm_plan_constraint.size(), 2u);
  EXPECT_EQ(two.gemm_plan_constraint[0].source_operation, 3u);
  EXPECT_EQ(two.gemm_plan_constraint[1].source_operation, 0u);
}

// The constraint parser knows nothing of option names, so the command-line parser has to add its
// own. The error must hold both: which option was wrong and why its value was refused.
TEST_F(CommandLine, ConstraintMessageInsideTheInvalidValueError) {
  auto outcome = parse({"--gemm-plan-constraint", "3:4x2x1:4x2:16:standard:Normal:complete:direct"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome));
  const auto& err = std::get<ParseExit>(outcome).err;
  EXPECT_NE(err.find("orientation must be normal or swapped"), std::string::npos) << err;
  EXPECT_NE(err.find("--gemm-plan-constraint"), std::string::npos) << err;
}

// Compares the whole struct, so a field filled from the wrong part of the text is caught. `4x2x1`
// gives rows, columns and inner partitions, the next `4x2` the result grid, and 16 the output
// column block.
TEST(GemmPlanConstraint, FillsEveryField) {
  auto first = parse_gemm_plan_constraint("3:4x2x1:4x2:16:standard:normal:complete:direct");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (zaz_ozazoda::compile::config::GemmPlanConstraint{
                        .source_operation = 3,
                        .orientation = GemmOrientation::Normal,
                        .row_partitions = 4,
                        .column_partitions = 2,
                        .inner_partitions = 1,
                        .result_row_partitions = 4,
                        .result_column_partitions = 2,
                        .output_column_block = 16,
                        .weight_memory_class = MemoryClass::Ipu21Standard,
                        .reduction_staging = ReductionStaging::complete(),
                        .local_weight_staging = LocalOperandStaging::Direct,
                    }));
  // Uses the other word for each choice. It also shows that a leading plus is accepted, `+0` being
  // operation 0, and that `batch-4` carries its number into the staging.
  auto second = parse_gemm_plan_constraint("+0:1x1x8:1x1:64:interleaved:swapped:batch-4:match-remote");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->source_operation, 0u);
  EXPECT_EQ(second->inner_partitions, 8u);
  EXPECT_EQ(second->weight_memory_class, MemoryClass::Ipu21Interleaved);
  EXPECT_EQ(second->orientation, GemmOrientation::Swapped);
  EXPECT_EQ(second->reduction_staging, *ReductionStaging::batched(4));
  EXPECT_EQ(second->local_weight_staging, LocalOperandStaging::MatchRemote);
  EXPECT_EQ(parse_gemm_plan_constraint("+3:4x2x1:4x2:16:standard:normal:streamed:direct")->source_operation, 3u);
}

// A text can be wrong in several places, and the message comes from the check that runs first,
// which is not always the leftmost field. With `Standard:Normal` both words are wrong, and the
// orientation is reported although the memory stands before it.
TEST(GemmPlanConstraint, EarliestFailingStepDecides) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A valid text of eight fields. Adding a colon makes an empty ninth field, which must fail the
  // field count instead of being ignored.
  const std::string good = "3:4x2x1:4x2:16:standard:normal:complete:direct";
  // A grid part of 70000 is too large because partitions are limited to 16 bits, while the column
  // block fails at 4294967296, past 32 bits. An empty part, as in `4xx1`, has its own message,
  // different from the one for a bad digit. All batch number faults share one message, whether
  // empty, zero, not a number or too large.
  const std::vector<Case> cases{
      {"3:4x2x1:4x2:16:standard:normal:complete", "expected OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL"},
      {good + ":", "expected OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL"},
      {"3:4x2:4x2:16:standard:normal:complete:direct", "GEMM grid must be ROWSxCOLUMNSxINNER"},
      {"3:4x2x1:4x2x1:16:standard:normal:complete:direct", "result grid must be ROWSxCOLUMNS"},
      {"3:4xx1:4x2:16:standard:normal:complete:direct", "cannot parse integer from empty string"},
      {"3:4x2x70000:4x2:16:standard:normal:complete:direct", "number too large to fit in target type"},
      {"3:4x-2x1:4x2:16:standard:normal:complete:direct", "invalid digit found in string"},
      {"3:4x+x1:4x2:16:standard:normal:complete:direct", "invalid digit found in string"},
      {"3:4x0x1:4x2:16:standard:normal:complete:direct", "GEMM and result grid partitions must be nonzero"},
      {"3:4x2x1:0x2:16:standard:normal:complete:direct", "GEMM and result grid partitions must be nonzero"},
      {"3:4x2x1:4x2:0:standard:normal:complete:direct", "GEMM output column block must be nonzero"},
      {"3:4x2x1:4x2:4294967296:standard:normal:complete:direct", "number too large to fit in target type"},
      {"-3:4x2x1:4x2:16:standard:normal:complete:direct", "invalid digit found in string"},
      {" 3:4x2x1:4x2:16:standard:normal:complete:direct", "invalid digit found in string"},
      {"3:4x2x1:4x2:16:standard:Normal:complete:direct", "orientation must be normal or swapped"},
      {"3:4x2x1:4x2:16:Standard:normal:complete:direct", "memory must be standard or interleaved"},
      {"3:4x2x1:4x2:16:Standard:Normal:complete:direct", "orientation must be normal or swapped"},
      {"3:4x2x1:4x2:16:standard:normal:complete:Direct", "local staging must be direct or match-remote"},
      {"3:4x2x1:4x2:16:standard:normal:batch-0:direct", "batch size must be a nonzero u16"},
      {"3:4x2x1:4x2:16:standard:normal:batch-:direct", "batch size must be a nonzero u16"},
      {"3:4x2x1:4x2:16:standard:normal:batch-x:direct", "batch size must be a nonzero u16"},
      {"3:4x2x1:4x2:16:standard:normal:batch-65536:direct", "batch size must be a nonzero u16"},
      {"3:4x2x1:4x2:16:standard:normal:batch4:direct", "reduction must be complete, streamed, or batch-N"},
      {"3:4x2x1:4x2:16:standard:normal:batched:direct", "reduction must be complete, streamed, or batch-N"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_gemm_plan_constraint(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
  // Checks the kind of error as well, since code can branch on the type where the table compares
  // text.
  EXPECT_TRUE(parse_gemm_plan_constraint("3:4x2x1:4x2:16:standard:normal:complete:direct:")
                  .error()
                  .is<GemmPlanConstraintError::FieldCount>());
}

}  // namespace
