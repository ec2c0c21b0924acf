#pragma once
// The kernel build plan: which kernel objects a lowered program needs, as
// compile jobs in compile and link order, with the symbol that tile code
// calls for every generated implementation.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zaz-ozazoda/kernel/inventory.h"
#include "zaz-ozazoda/kernel/kernel_error.h"
#include "zaz-ozazoda/kernel/materialize.h"
#include "zaz-ozazoda/low/low_program.h"

namespace zaz_ozazoda::kernel::build {

// One kernel object to build.
struct KernelCompilation {
  std::string name;
  std::string_view source;  // static text: a file name of the kernel source directory
  std::vector<std::string> defines;
  std::vector<std::string> retained_symbols;

  bool operator==(const KernelCompilation&) const = default;
};

void debug_write(std::string& out, const KernelCompilation& compilation);

struct KernelBuildPlan {
  std::vector<KernelCompilation> compilations;
  KernelSymbols implementation_symbols;

  // Collects every tile's work and plans it; the first kernel run without a
  // device implementation ends it.
  static std::expected<KernelBuildPlan, KernelError> from_program(const low::LowProgram& program);
  static std::expected<KernelBuildPlan, KernelError> from_inventory(inventory::KernelInventory inventory);

  // Appends a codelet job and its worker-call wrapper; returns the wrapper.
  KernelCompilation& add_vertex(std::string_view source, const std::string& symbol, const std::string& codelet_class,
                                std::vector<std::string> defines, const std::vector<std::uint8_t>& registers);
  // Appends the jobs of one GEMM group.
  void add_gemm(const inventory::GemmGroupKey& key, const inventory::GemmRows& rows);

  // Every job's retained symbols in plan order, duplicates kept.
  std::vector<std::string> retained_symbols() const;

  bool has_job(std::string_view name) const;
};

// The shortest decimal text that reads back as `value`, without an exponent.
std::string shortest_decimal(float value);

}  // namespace zaz_ozazoda::kernel::build
