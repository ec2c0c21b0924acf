// Compiled packages run on the simulated card: a profiled one, whose samples
// come from the device's cycle counters, and a diagnostic one, whose tiles the
// host resumes from every checkpoint while it waits for the device.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "stand-ins/device/card_formats.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tests/package_run.h"
#include "zaz-ozazoda/compile/build_package.h"
#include "zaz-ozazoda/compile/package_config.h"
#include "zaz-ozazoda/tensor/precision.h"

namespace stand_ins::device {
namespace {

namespace compile = zaz_ozazoda::compile;

using CompiledRun = testing::PrivateKernelCache;

// y = x · w in FP16, 32 x 32, on 64 tiles, the weight in a compact home of
// its own that every run copies to the product.
zaz_ozazoda::graph::ComputeGraph gemm_graph(compile::config::PackageConfig& config) {
  zaz_ozazoda::graph::ComputeGraph graph;
  const auto x = *graph.host_input("x", {32, 32});
  const auto w = *graph.parameter("w", {32, 32});
  EXPECT_TRUE(graph.set_outputs({*graph.gemm(x, w)}));
  config.toolchain = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
  config.runtime_source = KORVEL_DEFAULT_RUNTIME_SOURCE;
  config.kernel_directory = KORVEL_STAND_IN_DEVICE_DIR;
  config.pipeline = compile::config::PipelineConfig::make(64);
  config.pipeline.optimization_steps = 0;
  config.pipeline.parameters_in_reader_layout = false;
  config.pipeline.automatic_inputs = {{x, zaz_ozazoda::tensor::Precision::f16()},
                                      {w, zaz_ozazoda::tensor::Precision::f16()}};
  return graph;
}

TEST_F(CompiledRun, EveryTilesSamplesFollowItsCycleCounter) {
  compile::config::PackageConfig config;
  const auto graph = gemm_graph(config);
  config.pipeline.profiling = true;
  const auto compiled = compile::build_package(graph, config);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const ipu_package::Application& app = compiled->application;
  ASSERT_FALSE(app.profile_tiles.empty());

  testing::Started started(app);
  started.call(app, "initialize");
  const auto output = started.call(app, "run");
  ASSERT_TRUE(output);
  auto report = app.profile_report(*output, 1'850'000'000);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_EQ(report->tiles.size(), app.profile_tiles.size());
  std::set<ipu_package::profile::ProfileStepKind> kinds;
  for (const auto& tile : report->tiles) {
    SCOPED_TRACE(tile.tile);
    ASSERT_FALSE(tile.samples.empty());
    std::uint32_t previous = 0;
    for (const auto& sample : tile.samples) {
      EXPECT_LE(previous, sample.start_cycle) << sample.step.label;
      EXPECT_LE(sample.start_cycle, sample.end_cycle) << sample.step.label;
      previous = sample.end_cycle;
      // A phase lasts at least as long as its schedule; a kernel call adds its cycles.
      using Kind = ipu_package::profile::ProfileStepKind;
      if (sample.step.kind == Kind::Exchange) {
        EXPECT_GE(sample.end_cycle - sample.start_cycle, sample.step.exchange_cycles) << sample.step.label;
      } else if (sample.step.kind == Kind::Compute) {
        EXPECT_GT(sample.end_cycle - sample.start_cycle, 20u) << sample.step.label;
      }
      kinds.insert(sample.step.kind);
    }
    // Work takes time: the last sample lies past the first.
    EXPECT_LT(tile.samples.front().start_cycle, tile.samples.back().end_cycle);
  }
  // The package both exchanges and computes.
  EXPECT_TRUE(kinds.contains(ipu_package::profile::ProfileStepKind::Exchange));
  EXPECT_TRUE(kinds.contains(ipu_package::profile::ProfileStepKind::Compute));
  EXPECT_TRUE(started.sim->loader().protocol_errors().empty());
}

TEST_F(CompiledRun, TheHostResumesEveryCheckpointWhileItWaitsAndTheRunCompletes) {
  compile::config::PackageConfig config;
  const auto graph = gemm_graph(config);
  const auto compiled = compile::build_diagnostic_package(graph, config);
  ASSERT_TRUE(compiled) << compiled.error().message();
  const ipu_package::Application& app = compiled->application;
  ASSERT_FALSE(compiled->checkpoints.empty());

  testing::Started started(app);
  started.call(app, "initialize");
  // As the diagnostic run services a checkpoint: once every tile has stopped
  // at the expected breakpoint, a harmless word over each checkpoint and the
  // exception cleared.
  std::size_t serviced = 0;
  const ipu_driver::DevicePollCallback poll =
      [&](const std::shared_ptr<ipu_driver::Device>& device) -> std::expected<void, ipu_driver::DriverError> {
    for (const auto& image : app.tiles) {
      const auto tile = static_cast<std::uint16_t>(image.physical_tile);
      if (device->tile_context_state(tile, 0).value() != kStateStopped) return {};
    }
    const std::uint32_t expected = serviced < compiled->checkpoints.size()
                                       ? kExceptionPatchedBreak0 + compiled->checkpoints[serviced].breakpoint
                                       : 0;
    for (const auto& image : app.tiles) {
      const auto tile = static_cast<std::uint16_t>(image.physical_tile);
      EXPECT_EQ(device->read_tile_context_status(tile, 0).value() >> 4 & 0xF, expected) << tile;
      const std::uint32_t pc = device->read_tile_program_counter(tile, 0).value();
      if (auto r = device->write_tile_word_from_stopped_context(tile, 0, pc, 0x19E00000); !r) return r;
      if (auto r = device->clear_tile_exception(tile, 0); !r) return r;
    }
    ++serviced;
    return {};
  };
  ASSERT_TRUE(started.call(app, "run", &poll));
  EXPECT_EQ(serviced, compiled->checkpoints.size());
  for (const auto& image : app.tiles) {
    EXPECT_EQ(started.sim->tiles().context_state(image.physical_tile, 0), kStateHalted) << image.physical_tile;
    EXPECT_EQ(started.sim->tiles().tile_word(image.physical_tile, kCompletionAddress), 1u) << image.physical_tile;
  }
  EXPECT_TRUE(started.sim->loader().protocol_errors().empty());
}

// The words of a tile's generated program, with where each lies.
struct CodeWord {
  std::uint32_t* word;
  std::uint32_t value;
};
std::vector<CodeWord> program_words(ipu_package::Application& app, ipu_package::TileImage& image) {
  std::vector<CodeWord> out;
  for (const auto& region : app.debug_regions) {
    if (region.name != "generated tile program" || region.physical_tile != image.physical_tile) continue;
    for (auto& segment : image.segments) {
      for (std::uint32_t a = std::max(region.start, segment.address);
           a + 4 <= std::min<std::uint64_t>(region.start + region.size, segment.address + segment.data.size()); a += 4) {
        auto* w = reinterpret_cast<std::uint32_t*>(segment.data.data() + (a - segment.address));
        out.push_back({w, *w});
      }
    }
  }
  return out;
}

bool is_setzi(std::uint32_t w, std::uint32_t reg) { return (w & 0xFFF00000u) == (0x19000000u | reg << 20); }
bool is_call(std::uint32_t w) { return (w & 0xFF000000u) == 0x18000000u && (w & 0x00F00000u) != 0; }

// Drops the local copy that puts a tile's first product's weights in place
// (its counts set to 0); gives the tile, or nothing when no tile has one.
std::optional<std::uint32_t> drop_weight_copy(ipu_package::Application& app) {
  for (auto& image : app.tiles) {
    auto words = program_words(app, image);
    for (std::size_t i = 3; i < words.size(); ++i) {
      if (!is_call(words[i].value) || !is_setzi(words[i - 3].value, 2) || !is_setzi(words[i - 2].value, 3) ||
          !is_setzi(words[i - 1].value, 4) || (words[i - 3].value & 0xFFFFFu) < 0x4C000u) {
        continue;  // not a kernel call with three operand addresses
      }
      // The product's right operand, and the earlier call whose destination it is.
      const std::uint32_t right = words[i - 1].value & 0xFFFFFu;
      for (std::size_t j = 0; j + 1 < i; ++j) {
        if (!is_setzi(words[j].value, 2) || (words[j].value & 0xFFFFFu) != right) continue;
        std::size_t call = j + 1;
        while (call < i && !is_call(words[call].value)) ++call;
        if (call == i) continue;
        for (std::size_t k = j + 1; k < call; ++k) {
          for (std::uint32_t reg = 4; reg < 8; ++reg) {
            if (is_setzi(words[k].value, reg)) *words[k].word = 0x19000000u | reg << 20;
          }
        }
        return image.physical_tile;
      }
      break;  // only the tile's first product
    }
  }
  return std::nullopt;
}

// Weights that nobody put in place: the package's local copy of one tile's
// weights into the product's operand is dropped. A card whose fresh memory
// read as zeros would compute x · 0 there; the poison makes those product
// elements NaNs, which no check passes, and the device reports the reads.
// (The host must not call "run" before "initialize" to get this: the tile
// programs serve the weight phases first whatever the host calls.)
TEST_F(CompiledRun, AProductOfWeightsNobodyWroteFailsItsCheck) {
  compile::config::PackageConfig config;
  const auto graph = gemm_graph(config);
  // Planned as though a tile had 64 KiB free, the product holds the least it
  // can, which stages its weights through a local copy.
  config.pipeline.tile_memory_budget_bytes = 65'536;
  const auto compiled = compile::build_package(graph, config);
  ASSERT_TRUE(compiled) << compiled.error().message();
  ipu_package::Application app = compiled->application;
  const auto tile = drop_weight_copy(app);
  ASSERT_TRUE(tile) << "no tile copies its weights into a product's operand";

  testing::Started started(app);
  ASSERT_TRUE(started.call(app, "initialize"));
  const auto output = started.call(app, "run");
  ASSERT_TRUE(output);
  ASSERT_EQ(output->size(), 32u * 32u * 2u);  // F16 rows
  std::size_t nan = 0;
  for (std::size_t i = 0; i < output->size(); i += 2) {
    if (std::isnan(card::f16_value(static_cast<std::uint16_t>((*output)[i] | ((*output)[i + 1] << 8))))) ++nan;
  }
  EXPECT_GT(nan, 0u);
  const auto unwritten = started.sim->tiles().unwritten_reads();
  EXPECT_TRUE(unwritten.contains(*tile)) << "tiles with unwritten reads: " << unwritten.size();
}

}  // namespace
}  // namespace stand_ins::device
