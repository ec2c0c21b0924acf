/*
 * Turns the kernels a program needs into an ordered list of compile jobs and a map from each
 * generated implementation to the symbol that calls it. from_program folds all tiles into one
 * inventory, and from_inventory walks that inventory group by group, appending jobs to the plan as
 * it goes. C++ codelets go through add_vertex, which appends a codelet job and a wrapper job,
 * while most assembly kernels get one job of their own. Symbols are spelled from the shape values,
 * and the same values reach the sources as defines, so a change to one side needs the other. The
 * worker_support job must come last, once it is known whether a C++ source is in the plan.
 */
#include "zaz-ozazoda/kernel/build_plan.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::kernel::build {
namespace {

using inventory::KernelInventory;
using tensor::Precision;

// Argument registers of the codelet kernels.
const std::vector<std::uint8_t> kElementwiseAddRegisters = {3, 4, 2, 5, 6, 7};
// The list order is the order in which add_vertex writes the registers into WORKER_ARGUMENTS, so
// reordering a list changes the wrapper. The length also sets the wrapper's frame: three registers
// need 12 bytes and get 16.
const std::vector<std::uint8_t> kF32CastRegisters = {3, 2, 4};
const std::vector<std::uint8_t> kLayerNormApplyRegisters = {3, 4, 5, 6, 2, 7, 8, 9};
// Shared by the FP8 casts and by the C++ unpack and rearrange codelets, so a change here reaches
// all of them.
const std::vector<std::uint8_t> kConversionRegisters = {3, 2, 4, 5, 6, 7, 8, 9};
const std::vector<std::uint8_t> kFlashAttentionRegisters = {3, 4, 5, 2};

// A layer norm brings its own wrapper source instead of the shared worker_call.S, which is why its
// two jobs are not built by add_vertex. extra_define goes to both jobs, so that codelet and
// wrapper are built as the same variant.
struct LayerNormEntry {
  std::string_view codelet_source;
  std::string_view wrapper_source;
  std::string_view codelet_class;
  std::string_view symbol;
  std::string_view extra_define;  // empty when none
};

// The first three rows share both sources and the class, so only extra_define tells their builds
// apart. Row order is job order.
constexpr LayerNormEntry kLayerNorms[] = {
    {"elementwise_f16.cpp", "layer_norm_f16.S", "LayerNormF16", "layer_norm_f16", ""},
    {"elementwise_f16.cpp", "layer_norm_f16.S", "LayerNormF16", "add_layer_norm_f16", "-DNORM_WITH_ADD"},
    {"elementwise_f16.cpp", "layer_norm_f16.S", "LayerNormF16", "layer_norm_f8", "-DNORM_FP8"},
    {"layer_norm_distributed.cpp", "layer_norm_moments.S", "LayerNormMoments", "layer_norm_moments", ""},
    {"layer_norm_distributed.cpp", "layer_norm_moments.S", "LayerNormMoments", "add_layer_norm_moments",
     "-DNORM_STORE_SUM"},
};

struct GeluEntry {
  std::string_view symbol;
  std::string_view source;
  std::string_view define;
};

// Each row becomes a single assembly job that has the same name as the symbol it retains.
constexpr GeluEntry kGelus[] = {
    {"gelu_tanh_approx_f16", "gelu_f16.S", ""},
    {"bias_gelu_f16", "gelu_f16.S", "-DGELU_WITH_BIAS"},
    {"gelu_f8", "gelu_f8.S", ""},
    {"bias_gelu_f8", "gelu_f8.S", "-DGELU_WITH_BIAS"},
};

// The codelet class is named from the two widths alone, for example Cast1To2, so no two rows may
// have the same pair of widths.
struct CastEntry {
  std::string_view symbol;
  std::uint32_t input_bytes;
  std::uint32_t output_bytes;
  bool own_wrapper;  // built from "cast_f8_call.S"
};

constexpr CastEntry kFp8Casts[] = {
    {"cast_f8_f8", 1, 1, false},  {"cast_f8_f16", 1, 2, false}, {"cast_f8_f32", 1, 4, false},
    {"cast_f16_f8", 2, 1, true},  {"cast_f32_f8", 4, 1, false},
};

// Lets a table row without a define yield an empty list, so that the job does not carry a blank
// argument.
std::vector<std::string> maybe(std::string_view define) {
  return define.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(define)};
}

// Plans the fixed kernels whose symbols the inventory names. It walks the tables and branches
// rather than the set, so the job order is the order of this code whatever the program asked for.
// A symbol that no table or branch lists adds no job here.
void add_named_catalogue(KernelBuildPlan& plan, const std::set<std::string>& named) {
  for (const auto& e : kLayerNorms) {
    if (!named.contains(std::string(e.symbol))) continue;
    std::vector<std::string> defines{"-O2", fmt::format("-DVERTEX_{}", e.codelet_class)};
    if (!e.extra_define.empty()) defines.emplace_back(e.extra_define);
    // The codelet job retains no symbol: tile code calls the wrapper, and it is the wrapper job
    // that retains the name.
    plan.compilations.push_back({fmt::format("{}_codelet", e.symbol), e.codelet_source, std::move(defines), {}});
    plan.compilations.push_back(
        {fmt::format("{}_wrapper", e.symbol), e.wrapper_source, maybe(e.extra_define), {std::string(e.symbol)}});
  }
  if (named.contains("add_f16")) {
    plan.add_vertex("elementwise_f16.cpp", "add_f16", "AddF16", {"-O2", "-DVERTEX_AddF16"}, kElementwiseAddRegisters);
  }
  for (const auto& e : kGelus) {
    if (!named.contains(std::string(e.symbol))) continue;
    plan.compilations.push_back({std::string(e.symbol), e.source, maybe(e.define), {std::string(e.symbol)}});
  }
  if (named.contains("reduce_sum_f16")) {
    // The job is named reduce_add_f16 but retains reduce_sum_f16, the name the inventory uses.
    // has_job looks for the first, retained_symbols returns the second.
    plan.compilations.push_back({"reduce_add_f16", "reduce_add_f16.S", {}, {"reduce_sum_f16"}});
  }
  if (named.contains("reduce_sum_f32")) {
    plan.compilations.push_back({"reduce_add_f32", "reduce_add_f32.S", {}, {"reduce_sum_f32"}});
  }
  if (named.contains("cast_f32_f16")) {
    plan.add_vertex("cast_f32_f16.cpp", "cast_f32_f16", "CastF32ToF16", {"-O2"}, kF32CastRegisters);
  }
  if (named.contains("layer_norm_apply")) {
    plan.add_vertex("layer_norm_distributed.cpp", "layer_norm_apply", "LayerNormApply",
                    {"-O2", "-DVERTEX_LayerNormApply"}, kLayerNormApplyRegisters);
  }
  for (const auto& e : kFp8Casts) {
    if (!named.contains(std::string(e.symbol))) continue;
    std::string codelet_class = fmt::format("Cast{}To{}", e.input_bytes, e.output_bytes);
    auto& wrapper = plan.add_vertex(
        "cast_f8.cpp", std::string(e.symbol), codelet_class,
        {"-O2", fmt::format("-DINPUT_BYTES={}", e.input_bytes), fmt::format("-DOUTPUT_BYTES={}", e.output_bytes),
         fmt::format("-DCAST_VERTEX={}", codelet_class)},
        kConversionRegisters);
    // The reference from add_vertex points into the compilations vector and may dangle after the
    // next append, so the source is swapped at once. The defines stay as they are, so this wrapper
    // receives the same WORKER_ settings as worker_call.S would.
    if (e.own_wrapper) wrapper.source = "cast_f8_call.S";
  }
}

// The size defines common to unpack and rearrange. With prefix UNPACK, 10 rows stored as 16 give
// -DUNPACK_LOGICAL_ROWS=10 and -DUNPACK_PHYSICAL_ROWS=16.
std::vector<std::string> extents(std::string_view prefix, std::uint32_t rows, std::uint32_t physical_rows,
                                 std::uint32_t columns, std::uint32_t physical_columns) {
  return {fmt::format("-D{}_LOGICAL_ROWS={}", prefix, rows), fmt::format("-D{}_PHYSICAL_ROWS={}", prefix, physical_rows),
          fmt::format("-D{}_LOGICAL_COLUMNS={}", prefix, columns),
          fmt::format("-D{}_PHYSICAL_COLUMNS={}", prefix, physical_columns)};
}

// Plans one conversion to row major. The code tells the source orders apart: 1 for the transposed
// left order, 2 for block major of the matrix kind, 3 for other block major orders and 0 for the
// rest. Code 1 is a single assembly job; the others compile the C++ codelet, which learns the
// order from UNPACK_SOURCE_ORDER.
void add_unpack(KernelBuildPlan& plan, const KernelImplementation::Unpack& u) {
  std::uint32_t code = 0, row_block = 16, column_block = 16;
  if (std::holds_alternative<UnpackSource::AmpTransposedLeft>(u.source.kind)) code = 1;
  if (const auto* b = std::get_if<UnpackSource::BlockMajor>(&u.source.kind)) {
    code = b->order.kind == tensor::BlockMajorOrder::Kind::Matrix ? 2 : 3;
    row_block = b->order.row_block;
    column_block = b->order.column_block;
  }
  // 10 rows stored as 16 and 30 columns stored as 32 under code 0 give o0_r10_p16_c30_p32. Logical
  // and stored sizes are both needed, since both are compiled into the kernel.
  std::string base = fmt::format("o{}_r{}_p{}_c{}_p{}", code, u.rows, u.physical_rows, u.columns, u.physical_columns);
  // Codes 0 and 1 keep the 16 by 16 defaults, so block sizes enter the name only where they can
  // vary. Without them, two block major unpackings of the same shape would collide on one symbol.
  if (code >= 2) base = fmt::format("{}_b{}_{}", base, row_block, column_block);
  std::string codelet_class = fmt::format("UnpackAmpToRowMajorF16_{}", base);
  std::string symbol = fmt::format("unpack_amp_to_row_major_f16_{}", base);
  // Recorded before the assembly path returns, so that both paths leave the implementation mapped.
  plan.implementation_symbols[KernelImplementation{u}] = symbol;
  auto defines = extents("UNPACK", u.rows, u.physical_rows, u.columns, u.physical_columns);
  if (code == 1) {
    defines.push_back(fmt::format("-DUNPACK_CALL_SYMBOL={}", symbol));
    plan.compilations.push_back({fmt::format("unpack_transposed_amp_f16_{}", base), "unpack_transposed_amp_f16.S",
                                 std::move(defines), {symbol}});
    return;
  }
  defines.insert(defines.end(), {"-O2", fmt::format("-DUNPACK_SOURCE_ORDER={}", code),
                                 fmt::format("-DUNPACK_ROW_BLOCK={}", row_block),
                                 fmt::format("-DUNPACK_COLUMN_BLOCK={}", column_block),
                                 fmt::format("-DUNPACK_VERTEX_NAME={}", codelet_class)});
  plan.add_vertex("unpack_amp_f16.cpp", symbol, codelet_class, std::move(defines), kConversionRegisters);
}

// Plans one conversion from row major. The code is 1 for the transposed right target, 2 for block
// major and 0 for the rest. Each code has one assembly source limited to certain shapes; a shape
// outside those limits falls back to the C++ codelet. The symbol is the same on both paths, so
// callers do not depend on which one was taken.
void add_rearrange(KernelBuildPlan& plan, const KernelImplementation::Rearrange& r) {
  std::uint32_t code = 0, row_block = 64, column_block = 16;
  if (std::holds_alternative<RearrangeTarget::AmpTransposedRight>(r.target.kind)) code = 1;
  if (const auto* b = std::get_if<RearrangeTarget::BlockMajor>(&r.target.kind)) {
    code = 2;
    row_block = b->row_block;
    column_block = b->column_block;
  }
  std::string base = fmt::format("o{}_r{}_p{}_c{}_p{}", code, r.rows, r.physical_rows, r.columns, r.physical_columns);
  if (code == 2) base = fmt::format("{}_b{}x{}", base, row_block, column_block);
  std::string codelet_class = fmt::format("RearrangeRowMajorToAmpF16_{}", base);
  std::string symbol = fmt::format("rearrange_row_major_to_amp_f16_{}", base);
  plan.implementation_symbols[KernelImplementation{r}] = symbol;

  std::string_view specialised;
  // The stored rows must be exactly one block. With 64 stored rows, blocks of 64 by 16 and 20
  // columns stored as 32, the assembly is used; with 18 columns it is not, since 18 % 4 is 2.
  if (code == 2 && r.physical_rows == row_block && row_block % 16 == 0 && column_block == 16 && r.columns % 4 == 0 &&
      r.physical_columns % 16 == 0) {
    specialised = "rearrange_block_major_f16.S";
  } else if (code == 1 && r.rows == 64 && r.physical_rows == 64 && r.columns == 16 && r.physical_columns == 16) {
    // One fixed shape only: 64 rows by 16 columns, with no padding on either axis.
    specialised = "rearrange_transposed_right_f16.S";
  } else if (code == 0 && r.columns % 2 == 0 && r.physical_columns % 16 == 0) {
    // The row count is free here. 30 columns stored as 32 qualify, while 31 stored as 32 go to the
    // C++ codelet because the logical width is odd.
    specialised = "rearrange_amp_left_f16.S";
  }
  auto defines = extents("REARRANGE", r.rows, r.physical_rows, r.columns, r.physical_columns);
  if (!specialised.empty()) {
    defines.push_back(fmt::format("-DREARRANGE_CALL_SYMBOL={}", symbol));
    plan.compilations.push_back(
        {fmt::format("rearrange_f16_codelet_{}", base), specialised, std::move(defines), {symbol}});
    return;
  }
  defines.insert(defines.end(), {"-O2", fmt::format("-DREARRANGE_TARGET_ORDER={}", code),
                                 fmt::format("-DREARRANGE_INNER_DIMENSION={}", 16),
                                 fmt::format("-DREARRANGE_ROW_BLOCK={}", row_block),
                                 fmt::format("-DREARRANGE_COLUMN_BLOCK={}", column_block),
                                 fmt::format("-DREARRANGE_VERTEX_NAME={}", codelet_class)});
  plan.add_vertex("rearrange_f16.cpp", symbol, codelet_class, std::move(defines), kConversionRegisters);
}

void add_flash_attention(KernelBuildPlan& plan, const AttentionKernelShape& s) {
  // The scale enters the name as the eight hex digits of its float bits, so two scales that differ
  // only in the last bit still get separate symbols. A scale of 0.5 appears as 3f000000.
  std::string shape = fmt::format("m{}_q{}_k{}_d{}_v{}_{:08x}", s.batch, s.query_rows, s.key_rows, s.head_dimension,
                                  s.value_dimension, s.scale_bits);
  std::string symbol = fmt::format("flash_attention_online_f16_{}", shape);
  std::string codelet_class = fmt::format("FlashAttentionOnlineF16_{}", shape);
  // The scale define carries decimal text instead of bits. shortest_decimal keeps it exact, so the
  // kernel is built with the same float that the name encodes.
  std::vector<std::string> defines{
      fmt::format("-DATTENTION_MATRICES={}", s.batch),
      fmt::format("-DATTENTION_QUERY_ROWS={}", s.query_rows),
      fmt::format("-DATTENTION_KEY_ROWS={}", s.key_rows),
      fmt::format("-DATTENTION_QUERY_DIMENSION={}", s.head_dimension),
      fmt::format("-DATTENTION_VALUE_DIMENSION={}", s.value_dimension),
      fmt::format("-DATTENTION_SCALE={}", shortest_decimal(std::bit_cast<float>(s.scale_bits))),
      fmt::format("-DATTENTION_VERTEX_NAME={}", codelet_class),
  };
  plan.add_vertex("flash_attention_online_f16.cpp", symbol, codelet_class, std::move(defines),
                  kFlashAttentionRegisters);
  plan.implementation_symbols[KernelImplementation{KernelImplementation::FlashAttention{s}}] = symbol;
}

// Plans one softmax or merge step. Any other kind returns success without touching the plan, so
// the caller can pass the inventory's implementations unfiltered. An output precision or width
// that the kernels do not take ends planning with a requirement mismatch. The caller's set holds
// the symbols that already have a job.
std::expected<void, KernelError> add_attention_step(KernelBuildPlan& plan, const KernelImplementation& implementation,
                                                    std::set<std::string>& symbols) {
  const auto mismatch = [] { return std::unexpected(KernelError::abi(KernelAbiError::requirement_mismatch())); };
  std::string symbol;
  std::vector<std::string> defines;
  std::string_view source;
  if (const auto* s = implementation.get_if<KernelImplementation::AttentionSoftmax>()) {
    // Only full or tail reaches the name and the defines; the key column count itself does not, so
    // one tail kernel serves several counts.
    bool full = s->key_columns == s->padded_key_columns;
    std::string name =
        fmt::format("attention_softmax_d{}_p{}_{}", s->head_dimension, s->padded_key_columns, full ? "full" : "tail");
    switch (s->output.kind()) {
      case Precision::Kind::F16: name = fmt::format("{}_f16", name); break;
      case Precision::Kind::F8F143:
        // FP8 output needs a padded width of whole 32s: 64 passes, 48 is refused.
        if (s->padded_key_columns % 32 != 0) return mismatch();
        name = fmt::format("{}_f8_s{}", name, static_cast<int>(s->output.scale_exponent()));
        break;
      case Precision::Kind::F32: return mismatch();
    }
    symbol = name;
    // A negative scale exponent would leave a minus sign in the symbol, which an assembler reads
    // as an operator. An ending of f8_s-3 becomes f8_sm3.
    std::replace(symbol.begin(), symbol.end(), '-', 'm');
    // The scale is one over the square root of the head dimension, handed over as float bits so
    // that no decimal conversion can round it. A head dimension of 64 gives 0.125, which is
    // 0x3e000000.
    const float scale = 1.0f / std::sqrt(static_cast<float>(s->head_dimension));
    defines = {fmt::format("-DATTENTION_HEAD_DIMENSION={}", s->head_dimension),
               fmt::format("-DATTENTION_FULL_BLOCK={}", full ? 1 : 0),
               fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", s->padded_key_columns),
               fmt::format("-DATTENTION_SCALE_BITS=0x{:08x}", std::bit_cast<std::uint32_t>(scale)),
               fmt::format("-DATTENTION_SOFTMAX_SYMBOL={}", symbol)};
    if (s->output.kind() == Precision::Kind::F8F143) {
      defines.push_back("-DATTENTION_OUTPUT_F8");
      defines.push_back(fmt::format("-DATTENTION_OUTPUT_SCALE={}", static_cast<int>(s->output.scale_exponent())));
    }
    source = "attention_softmax_f16.S";
  } else if (const auto* m = implementation.get_if<KernelImplementation::AttentionMerge>()) {
    // The _f16 ending of a merge symbol is fixed; out16 or out32 is the part that tells the output
    // precision.
    const char* out = nullptr;
    if (m->output.kind() == Precision::Kind::F16) out = "out16";
    else if (m->output.kind() == Precision::Kind::F32) out = "out32";
    else return mismatch();
    symbol = fmt::format("attention_merge_v{}_p{}_{}_f16", m->value_dimension, m->padded_value_dimension, out);
    defines = {fmt::format("-DATTENTION_VALUE_DIMENSION={}", m->value_dimension),
               fmt::format("-DATTENTION_PADDED_VALUE_DIMENSION={}", m->padded_value_dimension),
               fmt::format("-DATTENTION_MERGE_SYMBOL={}", symbol),
               fmt::format("-DATTENTION_MERGE_OUTPUT_F16={}", m->output.kind() == Precision::Kind::F16 ? 1 : 0)};
    source = "attention_merge_f16.S";
  } else {
    return {};
  }
  // Several implementations can share a symbol: 10 and 12 key columns padded to 16 both give the
  // same tail name. Each is mapped, but only the first insertion adds a job, since a second would
  // define the symbol twice at link time.
  plan.implementation_symbols[implementation] = symbol;
  if (symbols.insert(symbol).second) plan.compilations.push_back({symbol, source, std::move(defines), {symbol}});
  return {};
}

}  // namespace

// to_chars without a precision writes the fewest digits that read back as the same float, and the
// fixed format rules out an exponent. The buffer has room for the extremes: the largest float has
// 39 digits before the point, and the smallest needs under 50 characters. A whole value has no
// point, so 2.0 gives 2.
std::string shortest_decimal(float value) {
  char buffer[128];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, end);
}

void debug_write(std::string& out, const KernelCompilation& c) {
  out += fmt::format("KernelCompilation {{ name: {:?}, source: {:?}, defines: {}, retained_symbols: {} }}", c.name,
                     std::string(c.source), support::debug(c.defines), support::debug(c.retained_symbols));
}

// A linear search by exact job name. add_gemm uses it to add objects shared between groups only
// once.
bool KernelBuildPlan::has_job(std::string_view name) const {
  return std::any_of(compilations.begin(), compilations.end(), [&](const auto& c) { return c.name == name; });
}

// The wrapper reaches the codelet through __runCodelet_ followed by codelet_class, so that name
// must match the vertex class the source is built with. The wrapper is pushed last, which is why
// back() is the right result. The returned reference holds only until the next job is appended.
KernelCompilation& KernelBuildPlan::add_vertex(std::string_view source, const std::string& symbol,
                                               const std::string& codelet_class, std::vector<std::string> defines,
                                               const std::vector<std::uint8_t>& registers) {
  compilations.push_back({fmt::format("{}_codelet", symbol), source, std::move(defines), {}});
  std::vector<std::string> names;
  for (std::uint8_t r : registers) names.push_back(fmt::format("$m{}", r));
  // Four bytes per register, rounded up to a multiple of 16: six registers take 24 bytes and get
  // 32, eight take exactly 32.
  const std::size_t frame = (registers.size() * 4 + 15) / 16 * 16;
  compilations.push_back({fmt::format("{}_wrapper", symbol),
                          "worker_call.S",
                          {fmt::format("-DWORKER_CALL_SYMBOL={}", symbol),
                           fmt::format("-DWORKER_CODELET_SYMBOL=__runCodelet_{}", codelet_class),
                           fmt::format("-DWORKER_ARGUMENTS={}", fmt::join(names, ",")),
                           fmt::format("-DWORKER_FRAME_BYTES={}", frame)},
                          {symbol}});
  return compilations.back();
}

std::vector<std::string> KernelBuildPlan::retained_symbols() const {
  std::vector<std::string> out;
  for (const auto& c : compilations) out.insert(out.end(), c.retained_symbols.begin(), c.retained_symbols.end());
  return out;
}

// Planning starts only after every tile has been collected, so a failing tile returns its error
// and no partial plan.
std::expected<KernelBuildPlan, KernelError> KernelBuildPlan::from_program(const low::LowProgram& program) {
  KernelInventory inventory;
  for (const auto& tile : program.tiles) {
    if (auto r = inventory.collect(program, tile); !r) return std::unexpected(r.error());
  }
  return from_inventory(std::move(inventory));
}

// The order of these steps is the job order, and so also the order of retained_symbols.
std::expected<KernelBuildPlan, KernelError> KernelBuildPlan::from_inventory(KernelInventory inventory) {
  KernelBuildPlan plan;
  for (const auto& [key, rows] : inventory.gemm_variants) plan.add_gemm(key, rows);
  add_named_catalogue(plan, inventory.named_symbols);
  for (const auto& u : inventory.unpackings) add_unpack(plan, u);
  for (const auto& r : inventory.rearrangements) add_rearrange(plan, r);
  for (const auto& s : inventory.attention_shapes) add_flash_attention(plan, s);
  // Lives across the whole loop, because implementations that share a symbol need not be
  // neighbours.
  std::set<std::string> attention_symbols;
  for (const auto& implementation : inventory.implementations) {
    if (auto r = add_attention_step(plan, implementation, attention_symbols); !r) return std::unexpected(r.error());
  }
  // Must run after all other jobs are appended, as it looks at their sources. A plan made only of
  // assembly jobs gets no worker_support.
  bool compiles_cpp = std::any_of(plan.compilations.begin(), plan.compilations.end(),
                                  [](const auto& c) { return c.source.ends_with(".cpp"); });
  if (compiles_cpp) plan.compilations.push_back({"worker_support", "worker_support.S", {}, {}});
  return plan;
}

}  // namespace zaz_ozazoda::kernel::build
