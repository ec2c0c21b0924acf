/*
 * Checks what happens to the command-line options before anything is compiled: which combinations
 * are refused and with which message, which values are derived from them, which road a run takes
 * and when the package directory is created. Each test starts from default Arguments, changes a
 * few fields and calls one start-up function directly, so the defaults are part of what is tested.
 * Refusals come back as error values, compared by check or by exact text. Only the package
 * directory test touches the file system, below a directory of its own that it removes again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "korvel/exchange_stress/road.h"
#include "korvel/run/startup.h"

namespace {

// The count that stands for "not given": a wide run holding this value takes all the cases left
// from its first one, as the stress table below expects.
constexpr std::uint32_t options_default_cases() { return korvel::options::kDefaultExchangeCases; }

using korvel::options::Arguments;
using korvel::options::Workload;
using korvel::run::OptionCheck;
using korvel::run::RunError;

// One row of the option table: a change to default Arguments and the check that must refuse the
// result.
struct CheckCase {
  const char* name;
  std::function<void(Arguments&)> set;
  std::optional<OptionCheck> refused;  // none: accepted
};

// Rows change as little as they can, so each refusal can be pinned to one check. A row that
// expects a later check must first satisfy the earlier ones, which is why many of them set a
// workload.
TEST(StartupChecks, TableOrder) {
  const std::vector<CheckCase> cases{
      {"reference run on diagnostic", [](Arguments& a) { a.reference_run = true; }, OptionCheck::ReferenceRunWorkload},
      {"diagnostic run on diagnostic", [](Arguments& a) { a.diagnostic_run = true; },
       OptionCheck::DiagnosticRunWorkload},
      {"zero samples",
       [](Arguments& a) {
         // The workload has to change too: with the default one, diagnostic_run alone is already
         // refused as DiagnosticRunWorkload, and the sample count would not be what decides.
         a.workload = Workload::GemmSmoke;
         a.diagnostic_run = true;
         a.diagnostic_samples = 0;
       },
       OptionCheck::DiagnosticSamples},
      {"zero replay samples",
       [](Arguments& a) {
         a.exchange_replay_phase = 0;
         a.exchange_replay_samples = 0;
       },
       OptionCheck::ExchangeReplaySamples},
      {"diagnostic run with profile",
       [](Arguments& a) {
         a.workload = Workload::GemmBenchmark;
         a.diagnostic_run = true;
         a.profile_output = "p";
       },
       OptionCheck::DiagnosticRunProfile},
      {"profile output on benchmark", [](Arguments& a) {
         // The same profile output as in the row above, without the diagnostic run: only the pair
         // is refused.
         a.workload = Workload::GemmBenchmark;
         a.profile_output = "p";
       },
       std::nullopt},
      {"no profile off benchmark", [](Arguments& a) { a.no_profile = true; }, OptionCheck::ProfileWorkload},
      {"diagnostic case off stress", [](Arguments& a) { a.exchange_diagnostic_case = 1; },
       OptionCheck::ExchangeDiagnosticCase},
      {"mlp batch at default", [](Arguments& a) {
         // A value equal to the default cannot be told from an option left out, so 4 passes on a
         // workload without an MLP shape while 8 in the next row is refused.
         a.workload = Workload::GemmSmoke;
         a.mlp_batch = 4;
       },
       std::nullopt},
      {"mlp batch changed", [](Arguments& a) {
         a.workload = Workload::GemmSmoke;
         a.mlp_batch = 8;
       },
       OptionCheck::MlpShapeOptions},
      {"mlp hidden given", [](Arguments& a) { a.mlp_hidden_dim = 4304; }, OptionCheck::MlpShapeOptions},
      {"reuse with numerical", [](Arguments& a) {
         a.workload = Workload::MlpSmoke;
         a.reuse_package = true;
       },
       OptionCheck::ReusedNumericalPackage},
      {"reuse with attention smoke", [](Arguments& a) {
         a.workload = Workload::AttentionSmoke;
         a.reuse_package = true;
       },
       std::nullopt},
      {"reuse with stress passes start-up", [](Arguments& a) {
         a.workload = Workload::ExchangeStress;
         a.reuse_package = true;
       },
       std::nullopt},
      {"benchmark columns changed", [](Arguments& a) { a.benchmark_columns = 32; },
       OptionCheck::BenchmarkShapeOptions},
      {"attention heads changed", [](Arguments& a) { a.attention_heads = 8; }, OptionCheck::AttentionShapeOptions},
      {"tiles 65536", [](Arguments& a) { a.tiles = 65536; }, OptionCheck::TileCount},
      {"tiles 65535", [](Arguments& a) { a.tiles = 65535; }, std::nullopt},
      {"batch heads overflow", [](Arguments& a) {
         // 65536 * 65536 is 2^32, one more than an unsigned 32-bit count can hold.
         a.workload = Workload::SiglipAttentionBenchmark;
         a.attention_batch = 1u << 16;
         a.attention_heads = 1u << 16;
       },
       OptionCheck::AttentionHeadCount},
      {"zero blocks", [](Arguments& a) {
         a.workload = Workload::SiglipAttentionBenchmark;
         a.attention_blocks = 0;
       },
       OptionCheck::AttentionBlocks},
      {"zero heads", [](Arguments& a) {
         // Zero heads make a product of zero, which cannot overflow, so this is caught by a
         // different check from the row with too many heads.
         a.workload = Workload::SiglipAttentionBenchmark;
         a.attention_heads = 0;
       },
       OptionCheck::AttentionBatchHeads},
      {"mlp dimension overflow", [](Arguments& a) {
         // With no hidden width given it is derived as four times the dimension, and 4 * 2^30 is
         // 2^32, which does not fit in 32 bits.
         a.workload = Workload::SiglipMlpBenchmark;
         a.mlp_dim = 1u << 30;
       },
       OptionCheck::MlpDimension},
      {"fp8 scale on attention smoke", [](Arguments& a) {
         // A scale of 0 counts as given: the earlier row with this workload and no scale is
         // accepted.
         a.workload = Workload::AttentionSmoke;
         a.fp8_scale = 0;
       },
       OptionCheck::AttentionSmokeFp8Scale},
      {"fp8 scale on gemm smoke", [](Arguments& a) {
         a.workload = Workload::GemmSmoke;
         a.fp8_scale = 0;
       },
       std::nullopt},
      {"large mlp dimension with a hidden width", [](Arguments& a) {
         // The dimension that overflowed above is accepted here, because a given hidden width
         // leaves nothing to multiply.
         a.workload = Workload::SiglipMlpBenchmark;
         a.mlp_dim = 1u << 30;
         a.mlp_hidden_dim = 64;
       },
       std::nullopt},
      // Two faults: the earlier check in the table decides.
      {"earliest wins", [](Arguments& a) {
         // 70000 tiles would be refused as TileCount, but the reference run on the default
         // workload is checked first.
         a.tiles = 70000;
         a.reference_run = true;
       },
       OptionCheck::ReferenceRunWorkload},
  };
  for (const auto& c : cases) {
    Arguments a;
    c.set(a);
    auto r = korvel::run::check_options(a);
    if (!c.refused) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on an accepted result.
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    // The kind is asserted before get() is dereferenced in the next statement; another kind of
    // error has no Refused part to read.
    ASSERT_TRUE(r.error().is<RunError::Refused>()) << c.name;
    EXPECT_EQ(r.error().get<RunError::Refused>()->check, *c.refused) << c.name << ": " << r.error().message();
  }
}

TEST(StartupChecks, TileCountRefusalCarriesTheConversion) {
  Arguments a;
  // 65536 is the first count past the largest 16-bit value, 65535. The chain must hold both the
  // refusal and the conversion failure beneath it, outermost first.
  a.tiles = 65536;
  auto chain = support::ErrorChain::from(korvel::run::check_options(a).error());
  EXPECT_EQ(chain.messages(),
            (std::vector<std::string>{"tile count exceeds u16", "out of range integral type conversion attempted"}));
  Arguments b;
  b.diagnostic_run = true;
  EXPECT_EQ(korvel::run::check_options(b).error().message(), "--diagnostic-run requires a computational workload");
}

TEST(StartupChecks, WideStressCasesWithinItsMatrix) {
  struct Case {
    std::uint32_t first_case;
    std::uint32_t cases;
    std::string error;  // empty: accepted
    // Cases the package must hold when the row is accepted; rows with an error leave it at 0 and
    // it is not read.
    std::uint32_t package_cases = 0;
  };
  const std::string past = "--exchange-wide-first-case 16 is past the wide pattern's cases: give 0..15";
  const std::vector<Case> cases{
      {0, options_default_cases(), "", 16},  // the default count runs the whole matrix
      {12, options_default_cases(), "", 4},
      {0, 16, "", 16},
      {15, 1, "", 1},
      {15, 2,
       "--exchange-cases 2: the wide pattern has cases 0..15, so from --exchange-wide-first-case 15 give "
       "--exchange-cases 1..1 (or leave it out to run them all)"},
      {0, 0,
       "--exchange-cases 0: the wide pattern has cases 0..15, so from --exchange-wide-first-case 0 give "
       "--exchange-cases 1..16 (or leave it out to run them all)"},
      {0, 17,
       "--exchange-cases 17: the wide pattern has cases 0..15, so from --exchange-wide-first-case 0 give "
       "--exchange-cases 1..16 (or leave it out to run them all)"},
      {16, options_default_cases(), past},
      {16, 1, past},
  };
  // Accepted rows also check the resulting count: a first case of 12 with the default count leaves
  // 16 - 12 = 4 cases. Refused rows compare the full message, whose permitted range shrinks with
  // the first case, down to 1..1 from case 15.
  for (const auto& c : cases) {
    Arguments a;
    a.workload = Workload::ExchangeStress;
    a.exchange_pattern = korvel::options::ExchangeStressPattern::Wide;
    a.exchange_wide_first_case = c.first_case;
    a.exchange_cases = c.cases;
    const auto r = korvel::run::check_options(a);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.first_case << "+" << c.cases << ": " << r.error().message();
      EXPECT_EQ(korvel::exchange_stress::stress_case_count(a), c.package_cases) << c.first_case << "+" << c.cases;
      continue;
    }
    ASSERT_FALSE(r) << c.first_case << "+" << c.cases;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // The other patterns keep their own counts.
  Arguments random;
  random.workload = Workload::ExchangeStress;
  // 17 is refused for the wide pattern but accepted here, and the count is passed on unchanged.
  random.exchange_cases = 17;
  EXPECT_TRUE(korvel::run::check_options(random));
  EXPECT_EQ(korvel::exchange_stress::stress_case_count(random), 17u);
}

TEST(StartupDerived, HiddenWidthRuntimeAndBootloader) {
  Arguments a;
  a.sdk = "/sdk";
  auto d = korvel::run::derive(a, "/src/device/static_runtime.S");
  EXPECT_EQ(d.tile_count, 1472);
  EXPECT_EQ(d.mlp_hidden_dim, 4304u);
  EXPECT_EQ(d.runtime_source, "/src/device/static_runtime.S");
  EXPECT_EQ(d.bootloader, "/sdk/bin/ipu/tile_bootloader_cc_ipu21.elf");

  // Any dimension but the default one yields four times itself, here 4 * 256 = 1024; the default
  // above gives 4304 instead.
  a.mlp_dim = 256;
  a.runtime_source = "rt.S";
  a.bootloader = "boot.elf";
  d = korvel::run::derive(a, "/src/device/static_runtime.S");
  EXPECT_EQ(d.mlp_hidden_dim, 1024u);
  EXPECT_EQ(d.runtime_source, "rt.S");
  EXPECT_EQ(d.bootloader, "boot.elf");
  // A given hidden width wins over the derived one although mlp_dim is still 256.
  a.mlp_hidden_dim = 100;
  EXPECT_EQ(korvel::run::derive(a, "x").mlp_hidden_dim, 100u);
}

TEST(StartupDerived, Roads) {
  Arguments a;
  EXPECT_EQ(korvel::run::choose_road(a), korvel::run::Road::Compiled);
  a.replay_exchange_schedule = "s.json";
  EXPECT_EQ(korvel::run::choose_road(a), korvel::run::Road::ScheduleReplay);
  // The replay schedule is still set, so this also shows that the stress workload takes precedence
  // over it.
  a.workload = Workload::ExchangeStress;
  EXPECT_EQ(korvel::run::choose_road(a), korvel::run::Road::ExchangeStress);
}

TEST(StartupPackageDirectory, CreatedUnlessReused) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time apart; the removal below clears
  // what an earlier process with the same id may have left.
  const fs::path root = fs::temp_directory_path() / fmt::format("korvel-startup-{}", ::getpid());
  fs::remove_all(root);
  Arguments a;
  a.package = root / "x" / "y" / "p.ipuexe";
  a.reuse_package = true;
  ASSERT_TRUE(korvel::run::create_package_directory(a));
  // Even the topmost directory must be missing: reusing a package creates nothing on the way to
  // it.
  EXPECT_FALSE(fs::exists(root));
  a.reuse_package = false;
  ASSERT_TRUE(korvel::run::create_package_directory(a));
  EXPECT_TRUE(fs::is_directory(root / "x" / "y"));
  ASSERT_TRUE(korvel::run::create_package_directory(a));  // an existing directory is no failure

  // A file in the way fails with the directory named.
  std::ofstream(root / "file") << "x";
  // "file" is a regular file, so no directory can be created beneath it.
  a.package = root / "file" / "sub" / "p.ipuexe";
  auto r = korvel::run::create_package_directory(a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().messages().front(), fmt::format("create {}", (root / "file" / "sub").string()));
  // Two messages: the directory that was to be created, then the cause.
  EXPECT_EQ(r.error().messages().size(), 2u);
  fs::remove_all(root);

  a.package = "p.ipuexe";  // no parent part: nothing to create
  EXPECT_TRUE(korvel::run::create_package_directory(a));
}

}  // namespace
