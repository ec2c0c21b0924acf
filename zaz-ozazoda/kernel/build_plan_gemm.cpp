// Implements zaz-ozazoda/kernel/build_plan.h.
// The compile jobs of one GEMM group: a shared dispatch and worker object
// (FP8 and FP16 only) and one object per pair of distinct row counts.
#include <bit>

#include <fmt/format.h>

#include "zaz-ozazoda/kernel/build_plan.h"

namespace zaz_ozazoda::kernel::build {
namespace {

using tensor::Precision;

// This word starts the GEMM symbols and job names, so changing it renames them all.
std::string_view precision_word(const Precision& p) {
  switch (p.kind()) {
    case Precision::Kind::F8F143: return "f8";
    case Precision::Kind::F16: return "f16";
    case Precision::Kind::F32: return "f32";
  }
  return "f32";
}

// FP8 and F16 share a source; the GEMM_NATIVE_FP8 define tells the two builds apart.
std::string_view gemm_source(const Precision& p) {
  return p.kind() == Precision::Kind::F32 ? "gemm_f32_64_amp.S" : "gemm_f16_amp.S";
}

// Index of the highest set bit less 4, with groups below 17 counting as 16.
std::uint32_t group_shift(std::uint32_t output_group) {
  // Raising small groups to 16 keeps the subtraction from wrapping below zero. 16 gives 5 - 1 - 4
  // = 0, 64 gives 7 - 1 - 4 = 2, and 48 gives 1, the same as 32.
  std::uint32_t g = output_group < 17 ? 16 : output_group;
  return static_cast<std::uint32_t>(std::bit_width(g)) - 1 - 4;
}

}  // namespace

// Works in two stages: first the shared objects, then one object for each pair of row counts. The
// dispatch name depends on precision and weight load, the worker name on precision and output
// group, so each may already have been added by an earlier group.
void KernelBuildPlan::add_gemm(const inventory::GemmGroupKey& key, const inventory::GemmRows& pairs) {
  const bool fp8 = key.precision.kind() == Precision::Kind::F8F143;
  const bool interleaved = key.weights == GemmWeightLoad::Interleaved;
  const std::string_view word = precision_word(key.precision);
  const std::string_view source = gemm_source(key.precision);
  const std::string weight_suffix = interleaved ? "_interleaved" : "";

  std::vector<std::uint32_t> rows;
  // Compares only with the last row count kept, so it relies on pairs being ordered by row count.
  // 8 with both modes followed by 12 gives 8, 12.
  for (const auto& [r, mode] : pairs) {
    if (rows.empty() || rows.back() != r) rows.push_back(r);
  }
  const std::string dispatch = fmt::format("gemm_{}{}_dispatch", word, weight_suffix);
  // An output group of zero drops the packed part from kernel names, while the worker name still
  // spells it out as packed0.
  const std::string packed =
      key.output_group != 0 ? fmt::format("{}_packed{}", weight_suffix, key.output_group) : weight_suffix;
  const std::string worker = fmt::format("gemm_{}_packed{}_worker", word, key.output_group);
  const std::vector<std::string> worker_defines{fmt::format("-DGEMM_WORKER_SYMBOL={}", worker),
                                                fmt::format("-DGEMM_WORKER_OUTPUT_SYMBOL={}_output", worker),
                                                fmt::format("-DGEMM_WORKER_INNER_SYMBOL={}_inner", worker)};
  const std::uint32_t shift = group_shift(key.output_group);

  // F32 gets no shared objects, though its row objects below still receive the dispatch and worker
  // names as defines.
  if (key.precision.kind() != Precision::Kind::F32) {
    if (!has_job(dispatch)) {
      std::vector<std::string> defines{"-DGEMM_DISPATCH_ONLY=1", fmt::format("-DGEMM_DISPATCH_SYMBOL={}", dispatch)};
      if (fp8) defines.push_back("-DGEMM_NATIVE_FP8=1");
      if (interleaved) defines.push_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
      compilations.push_back({dispatch, source, std::move(defines), {}});
    }
    if (!has_job(worker)) {
      std::vector<std::string> defines = worker_defines;
      defines.insert(defines.end(), {"-DGEMM_WORKER_ONLY=1", fmt::format("-DGEMM_OUTPUT_GROUP={}", key.output_group),
                                     fmt::format("-DGEMM_OUTPUT_GROUP_SHIFT={}", shift)});
      if (fp8) defines.push_back("-DGEMM_NATIVE_FP8=1");
      compilations.push_back({worker, source, std::move(defines), {}});
    }
  }

  // Takes row counts two at a time. 8, 12 and 20 give the objects (8, 12) and (20, 20): an odd
  // last count fills both places and sets GEMM_SINGLE_ROWS.
  for (std::size_t i = 0; i < rows.size(); i += 2) {
    const bool single = i + 1 == rows.size();
    const std::uint32_t small = rows[i];
    const std::uint32_t large = single ? small : rows[i + 1];
    struct Entry {
      GemmKernelMode mode;
      bool is_large;
      std::uint32_t rows;
      std::string name;
    };
    // The order is init small, init large, accumulate small, accumulate large. The symbol defines
    // below pick entries by position, so the loops and those indexes must change together.
    std::vector<Entry> entries;
    for (GemmKernelMode mode : {GemmKernelMode::Initialize, GemmKernelMode::Accumulate}) {
      for (bool is_large : {false, true}) {
        entries.push_back({mode, is_large, is_large ? large : small,
                           fmt::format("gemm_{}_{}_{}_rows{}_k{}_c{}_r{}_r{}", word,
                                       mode == GemmKernelMode::Initialize ? "init" : "accumulate",
                                       is_large ? "large" : "small", packed, key.inner_block, key.output_columns,
                                       small, large)});
      }
    }
    std::vector<std::string> defines{fmt::format("-DGEMM_DISPATCH_SYMBOL={}", dispatch),
                                     fmt::format("-DGEMM_OUTPUT_GROUP={}", key.output_group),
                                     fmt::format("-DGEMM_OUTPUT_GROUP_SHIFT={}", shift),
                                     fmt::format("-DGEMM_SMALL_ROWS={}", small),
                                     fmt::format("-DGEMM_LARGE_ROWS={}", large),
                                     fmt::format("-DGEMM_OUTPUT_COLUMNS={}", key.output_columns),
                                     fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", key.inner_block),
                                     fmt::format("-DGEMM_INIT_SMALL_SYMBOL={}", entries[0].name),
                                     fmt::format("-DGEMM_INIT_LARGE_SYMBOL={}", entries[1].name),
                                     fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL={}", entries[2].name),
                                     fmt::format("-DGEMM_ACCUMULATE_LARGE_SYMBOL={}", entries[3].name)};
    if (fp8) defines.push_back("-DGEMM_NATIVE_FP8=1");
    defines.insert(defines.end(), worker_defines.begin(), worker_defines.end());
    if (single) defines.push_back("-DGEMM_SINGLE_ROWS=1");
    if (interleaved) defines.push_back("-DGEMM_INTERLEAVED_WEIGHTS=1");

    std::vector<std::string> retained;
    for (const auto& e : entries) {
      // With a single row count the large entry repeats the small one's rows, so mapping it would
      // replace the small symbol under the same key.
      if (single && e.is_large) continue;
      // The defines name all four entries, but only the row and mode pairs asked for are retained
      // and mapped. A variant left out here has no entry in implementation_symbols.
      if (!pairs.contains({e.rows, e.mode})) continue;
      retained.push_back(e.name);
      KernelImplementation::Gemm gemm{key.precision, key.weights, key.inner_block, key.output_columns,
                                      e.mode,        e.rows,      key.output_group};
      implementation_symbols[KernelImplementation{gemm}] = e.name;
    }
    compilations.push_back({fmt::format("gemm_{}{}_k{}_c{}_r{}_r{}", word, packed, key.inner_block,
                                        key.output_columns, small, large),
                            source, std::move(defines), std::move(retained)});
  }
}

}  // namespace zaz_ozazoda::kernel::build
