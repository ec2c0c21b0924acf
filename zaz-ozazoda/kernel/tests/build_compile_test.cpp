// Every job of a plan that uses every kernel family compiles through the
// stand-in SDK and links with the static runtime as a package links it.
#include <unistd.h>

#include <atomic>
#include <bit>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu-elf/linker.h"
#include "ipu-elf/toolchain.h"
#include "stand-ins/sdk/routine.h"
#include "zaz-ozazoda/kernel/build_plan.h"
#include "zaz-ozazoda/memory/tile_memory_map.h"

namespace zaz_ozazoda::kernel::build {
namespace {
namespace fs = std::filesystem;
using inventory::KernelInventory;
using tensor::Precision;
using Impl = KernelImplementation;

const fs::path kDevice = KORVEL_STAND_IN_DEVICE_DIR;
// Runtime routines that no kernel job asks for. The linking test adds them to the retained symbols
// and then expects to find each one in the image.
const std::vector<std::string> kRuntimeRoutines = {"static_copy_u16", "static_copy_u32", "copy_u64",
                                                   "copy_strided_u32", "copy_strided_u64", "fill_zero_u64"};

// Builds the inventory for the full link test: named kernels first, then matrix, rearranging and
// attention variants whose sizes reach different build options.
KernelInventory every_family() {
  KernelInventory inventory;
  for (const char* s : {"layer_norm_f16", "add_layer_norm_f16", "layer_norm_f8", "layer_norm_moments",
                        "add_layer_norm_moments", "add_f16", "gelu_tanh_approx_f16", "bias_gelu_f16", "gelu_f8",
                        "bias_gelu_f8", "reduce_sum_f16", "reduce_sum_f32", "cast_f32_f16", "layer_norm_apply", "cast_f8_f8",
                        "cast_f8_f16", "cast_f8_f32", "cast_f16_f8", "cast_f32_f8", "fill_zero_u64"}) {
    inventory.add(Impl::named(s));
  }
  // Fixes the two block sizes at 64 and 32, so the calls below vary just precision, weight load,
  // mode, rows and output group.
  auto gemm = [&](Precision p, GemmWeightLoad w, GemmKernelMode m, std::uint32_t rows, std::uint32_t group) {
    inventory.add({Impl::Gemm{p, w, 64, 32, m, rows, group}});
  };
  // Three row counts in both modes give six variants. 16 and 32 rows end up in one object, as the
  // r16_r32 symbol checked further down shows, and 48 is left over for another.
  for (std::uint32_t rows : {16u, 32u, 48u}) {
    gemm(Precision::f16(), GemmWeightLoad::Standard, GemmKernelMode::Initialize, rows, 0);
    gemm(Precision::f16(), GemmWeightLoad::Standard, GemmKernelMode::Accumulate, rows, 0);
  }
  gemm(Precision::f8f143(0), GemmWeightLoad::Interleaved, GemmKernelMode::Initialize, 16, 32);
  gemm(Precision::f32(), GemmWeightLoad::Standard, GemmKernelMode::Accumulate, 8, 0);
  inventory.add({Impl::Unpack{{UnpackSource::AmpOutput{}}, 16, 16, 16, 16}});
  inventory.add({Impl::Unpack{{UnpackSource::AmpTransposedLeft{}}, 16, 16, 16, 16}});
  // Only 8 of 32 stored rows and 4 of 16 stored columns are real here, which brings padding into
  // the unpack build.
  inventory.add({Impl::Unpack{{UnpackSource::BlockMajor{tensor::BlockMajorOrder::matrix(32, 16)}}, 8, 32, 4, 16}});
  inventory.add({Impl::Rearrange{{RearrangeTarget::AmpLeft{}}, 64, 64, 16, 16}});
  inventory.add({Impl::Rearrange{{RearrangeTarget::AmpTransposedRight{}}, 64, 64, 16, 16}});
  inventory.add({Impl::Rearrange{{RearrangeTarget::BlockMajor{64, 16}}, 64, 64, 16, 16}});
  // The same target as the line above with short rows, 30 of 32, so that a partly filled block is
  // built as well as a full one.
  inventory.add({Impl::Rearrange{{RearrangeTarget::BlockMajor{64, 16}}, 30, 32, 8, 16}});
  inventory.add({Impl::FlashAttention{{2, 16, 32, 64, 64, std::bit_cast<std::uint32_t>(0.125f)}}});
  // 100 of 128 columns is a partly filled block and the next entry, 128 of 128, a full one; they
  // also differ in output precision.
  inventory.add({Impl::AttentionSoftmax{64, 100, 128, Precision::f16()}});
  inventory.add({Impl::AttentionSoftmax{64, 128, 128, Precision::f8f143(-3)}});
  inventory.add({Impl::AttentionMerge{64, 64, Precision::f16()}});
  inventory.add({Impl::AttentionMerge{64, 64, Precision::f32()}});
  return inventory;
}

// Describes the memory layout and fixed addresses to the linker. The caller passes the symbols
// that have to survive, since the kernels and runtime routines differ between the tests.
ipu_elf::LinkOptions runtime_link(std::vector<std::string> retained) {
  ipu_elf::LinkOptions o;
  o.regions = {{memory::kFirstLinkRegion.start, memory::kFirstLinkRegion.end}, {memory::kExecutableRegion.start, memory::kExecutableRegion.end}};
  o.entry = "tavrin_static_start";
  o.relocation_base = memory::kTileMemoryStart;
  o.retained_symbols = std::move(retained);
  // Addresses that no object defines. The runtime's entry refers to these six, and the full link
  // test reads them back from its code in this same order.
  o.absolute_symbols = {{"tavrin_static_worker_sync_context", 8},
                        {"tavrin_static_worker_stack_base", memory::kWorkerStackBase},
                        {"tavrin_static_prng_seed", 16},
                        {"tavrin_static_program", 0x70000},
                        {"tavrin_static_completion", memory::kCompletionWord},
                        {"tavrin_static_host_staging", memory::kHostExchangeAperture.start}};
  return o;
}

// Returns the image bytes from an address up to the end of its segment. For a segment at 0x100 to
// 0x140 stored at offset 0x20, address 0x110 gives 0x30 bytes from offset 0x30. An address outside
// the segments gives an empty span.
std::span<const std::uint8_t> memory_at(const ipu_elf::LinkedImage& image, std::uint32_t address) {
  for (const auto& s : image.segments) {
    if (address >= s.address && address < s.end) {
      return std::span(image.image).subspan(s.offset + (address - s.address), s.end - address);
    }
  }
  return {};
}

// Gives each test a cache directory of its own for the compiled objects and removes it afterwards,
// along with the environment variable that points to it.
class PlanCompile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes that run at the same time from sharing a
    // directory.
    cache_ = fs::temp_directory_path() / fmt::format("plan-compile-{}", ::getpid());
    ::setenv("IPU_KERNEL_CACHE", cache_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("IPU_KERNEL_CACHE");
    fs::remove_all(cache_);
  }

  // Compiles the jobs on a few threads; the objects come back in plan order.
  std::vector<std::vector<std::uint8_t>> compile(const std::vector<KernelCompilation>& jobs) {
    // Both vectors get their full size before the threads start. Each job writes only to its own
    // index, so the elements need no lock and no reallocation can move them.
    std::vector<std::vector<std::uint8_t>> objects(jobs.size());
    std::vector<std::string> failures(jobs.size());
    std::atomic<std::size_t> next = 0;
    auto worker = [&] {
      // The atomic increment hands every index to exactly one thread. A thread that draws an index
      // past the end stops, so three threads and two jobs simply leave one idle.
      for (std::size_t i; (i = next++) < jobs.size();) {
        auto artifact = tools_.compile(kDevice / jobs[i].source, jobs[i].name, jobs[i].defines);
        auto bytes = artifact ? artifact->object_bytes() : std::unexpected(artifact.error());
        if (bytes) objects[i] = std::move(*bytes);
        else failures[i] = jobs[i].name + ": " + bytes.error().message();
      }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(worker);
    // The results may be read only after the joins, which also order the threads' writes before
    // the checks below.
    for (auto& t : threads) t.join();
    // Failures are reported here on the test's own thread, with the job's name in the text. A
    // failed job leaves an empty object at its index.
    for (const auto& f : failures) EXPECT_EQ(f, "");
    return objects;
  }
  std::vector<std::uint8_t> runtime() {
    auto artifact = tools_.compile(kDevice / "static_runtime.S", "static_runtime", {});
    EXPECT_TRUE(artifact.has_value()) << artifact.error().message();
    auto bytes = artifact->object_bytes();
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  fs::path cache_;
  ipu_elf::Toolchain tools_ = ipu_elf::Toolchain::from_sdk(KORVEL_STAND_IN_SDK_DIR);
};

TEST_F(PlanCompile, EveryKernelFamilyCompilesAndLinksWithTheRuntime) {
  auto plan = KernelBuildPlan::from_inventory(every_family());
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // The runtime object goes in front of the kernels, and its entry is expected below at the very
  // start of the first link region.
  std::vector<std::vector<std::uint8_t>> objects{runtime()};
  for (auto& o : compile(plan->compilations)) objects.push_back(std::move(o));

  std::vector<std::string> retained = kRuntimeRoutines;
  // Kernel symbols are appended to the runtime's, so one list serves both the link and the check
  // that nothing retained was dropped.
  for (auto& s : plan->retained_symbols()) retained.push_back(std::move(s));
  auto image = ipu_elf::link(objects, runtime_link(retained));
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->entry, memory::kFirstLinkRegion.start);
  for (const auto& name : retained) EXPECT_TRUE(image->symbols.contains(name)) << name;
  // A segment has to fit inside one region as a whole; one that starts in the first and ends in
  // the second fails both halves of the condition.
  for (const auto& s : image->segments) {
    EXPECT_TRUE((s.address >= memory::kFirstLinkRegion.start && s.end <= memory::kFirstLinkRegion.end) ||
                (s.address >= memory::kExecutableRegion.start && s.end <= memory::kExecutableRegion.end))
        << std::hex << s.address << ".." << s.end;
  }
  // Codelets reach the worker support object, which no job retains.
  EXPECT_TRUE(image->symbols.contains("__worker_support_entry"));
  // Every tile-code symbol of the map is in the image.
  for (const auto& [implementation, symbol] : plan->implementation_symbols) {
    EXPECT_TRUE(image->symbols.contains(symbol)) << symbol;
  }

  // The wrapper's call word holds its codelet's address; the layer-norm
  // wrapper calls the codelet named after its define.
  for (const auto& [wrapper, codelet] : std::vector<std::pair<std::string, std::string>>{
           {"add_f16", "__runCodelet_AddF16"},
           {"layer_norm_f8", "__runCodelet_LayerNormF16_NORM_FP8"},
           {"gemm_f16_init_small_rows_k64_c32_r16_r32", "gemm_f16_dispatch"}}) {
    auto routine = stand_ins::sdk::decode_routine(memory_at(*image, image->symbols.at(wrapper)));
    ASSERT_TRUE(routine.has_value()) << wrapper;
    EXPECT_EQ(routine->body.name, wrapper);
    ASSERT_FALSE(routine->body.references.empty());
    EXPECT_EQ(routine->body.references[0].symbol, codelet);
    // The stored word is an encoded reference, so it is turned back into an address by its kind
    // before it is compared with the codelet's.
    EXPECT_EQ(stand_ins::sdk::reference_target(routine->body.references[0].kind, routine->reference_words[0]),
              image->symbols.at(codelet));
  }
  // The runtime's entry reads the six absolute symbols the linker filled in.
  auto start = stand_ins::sdk::decode_routine(memory_at(*image, image->entry));
  ASSERT_TRUE(start.has_value());
  // 8, 16 and 0x70000 are the literal addresses given in runtime_link; the other three come from
  // the memory map.
  EXPECT_THAT(start->reference_words,
              ::testing::ElementsAre(8, memory::kWorkerStackBase, 16, 0x70000, memory::kCompletionWord,
                                     memory::kHostExchangeAperture.start));
}

// Shows that a row object cannot stand alone: it calls a dispatch routine that is compiled as a
// separate job, and linking without that job has to fail by naming the symbol.
TEST_F(PlanCompile, ARowJobWithoutItsDispatchObjectLeavesAnUndefinedSymbol) {
  KernelInventory inventory;
  inventory.add({Impl::Gemm{Precision::f16(), GemmWeightLoad::Standard, 64, 32, GemmKernelMode::Initialize, 16, 0}});
  auto plan = KernelBuildPlan::from_inventory(inventory);
  ASSERT_TRUE(plan.has_value());
  // One matrix variant expands to three jobs in the order dispatch, worker, row. Index 2 below is
  // therefore the row job, the only one compiled.
  ASSERT_EQ(plan->compilations.size(), 3u);
  auto objects = compile({plan->compilations[2]});
  objects.insert(objects.begin(), runtime());
  auto image = ipu_elf::link(objects, runtime_link(plan->retained_symbols()));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().message(), "link error: undefined symbol gemm_f16_dispatch");
}

}  // namespace
}  // namespace zaz_ozazoda::kernel::build
