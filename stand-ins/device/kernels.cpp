#include "stand-ins/device/kernels.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-driver/tile_state.h"
#include "stand-ins/device/supervisor.h"
#include "support/log.h"
#include "stand-ins/device/card_cycles.h"
#include "stand-ins/device/card_formats.h"

namespace stand_ins::device {

namespace {

using card::Arrangement;
using card::ElementType;
using card::Number;
using card::Order;
namespace cycles = card::cycles;

constexpr ElementType kF16{Number::F16, 0}, kF32{Number::F32, 0};
ElementType f143(std::int32_t scale) { return {Number::F143, scale}; }
constexpr Arrangement kRowMajor{Order::RowMajor, 0, 0};
constexpr Arrangement kAmpLeft{Order::AmpLeft, 0, 0};
constexpr Arrangement kAmpTransposedRight{Order::AmpTransposedRight, 0, 0};
Arrangement block_matrix(std::uint32_t row_block, std::uint32_t column_block) {
  return {Order::BlockMatrix, row_block, column_block};
}

std::uint32_t reg(const SimulatedTile& tile, std::uint32_t index) { return tile.contexts[0].m[index]; }

bool in_memory(std::uint64_t address, std::uint64_t bytes) {
  return address >= ipu_driver::kTileMemoryStart && address + bytes <= ipu_driver::kTileMemoryEnd;
}

// The job's -D values by name ("NAME" alone reads as "1").
std::map<std::string, std::string, std::less<>> defines_of(const sdk::RoutineBody& body) {
  std::map<std::string, std::string, std::less<>> out;
  for (const std::string& d : body.defines) {
    const auto eq = d.find('=');
    if (eq == std::string::npos) out.insert_or_assign(d, std::string(1, '1'));
    else out[d.substr(0, eq)] = d.substr(eq + 1);
  }
  return out;
}

// A worker-call wrapper carries only the call's defines; the job's shape is
// on the codelet it calls, which the linker patched into its reference.
void add_codelet_defines(const SimulatedTile& tile, const sdk::DecodedRoutine& wrapper,
                         std::map<std::string, std::string, std::less<>>& defines) {
  if (!defines.contains("WORKER_CODELET_SYMBOL")) return;
  for (std::size_t i = 0; i < wrapper.body.references.size(); ++i) {
    if (wrapper.body.references[i].kind != sdk::ReferenceKind::Call) continue;
    const auto codelet = read_routine(
        tile, sdk::reference_target(sdk::ReferenceKind::Call, wrapper.reference_words.at(i)));
    if (!codelet) return;
    for (auto& [name, value] : defines_of(codelet->body)) defines.try_emplace(name, value);
    return;
  }
}

std::optional<std::uint32_t> number(const std::map<std::string, std::string, std::less<>>& defines,
                                    std::string_view name) {
  const auto it = defines.find(name);
  if (it == defines.end() || it->second.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : it->second) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(ch - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// One operand in tile memory: its element type, order and widths, read whole
// into a buffer; element positions follow the card's order rules.
class Operand {
 public:
  static std::optional<Operand> at(SimulatedTile& tile, std::uint32_t base, ElementType type,
                                   Arrangement arrangement, std::vector<std::uint32_t> widths) {
    auto placement = card::Placement::of(arrangement, type, widths);
    if (!placement || !in_memory(base, placement->bytes())) return std::nullopt;
    Operand o;
    o.tile_ = &tile;
    o.base_ = base;
    o.type_ = type;
    o.placement_ = std::move(*placement);
    o.data_.resize(o.placement_.bytes());
    o.written_.resize(o.placement_.bytes());
    tile.memory.read(base, o.data_);
    tile.memory.written(base, o.written_);
    o.whole_ = std::memchr(o.written_.data(), 0, o.written_.size()) == nullptr;
    for (std::uint32_t axis = 0; axis < widths.size(); ++axis) {
      o.axes_.push_back(o.placement_.axis_offsets(axis, widths[axis]));
    }
    if (type.number == Number::F143) {
      o.f143_ = std::make_shared<std::array<float, 256>>();
      for (std::uint32_t code = 0; code < 256; ++code) {
        (*o.f143_)[code] = card::f143_value(type.scale, static_cast<std::uint8_t>(code));
      }
    }
    return o;
  }

  // Every byte of the operand was loaded or written before this kernel:
  // no read of it can meet an unwritten byte.
  bool whole() const { return whole_; }

  // A matrix operand decoded once, element (r, c) at r x columns + c, with
  // whether each element meets an unwritten byte and its tile address; the
  // reads are not counted here (see `count_reads`).
  struct Decoded {
    std::vector<float> values;
    std::vector<std::uint8_t> unwritten;
    std::vector<std::uint32_t> addresses;
    std::vector<std::uint32_t> row_unwritten;  // unwritten elements per row
  };
  Decoded decode_matrix(std::uint32_t rows, std::uint32_t columns) const {
    Decoded d;
    const std::size_t n = std::size_t{rows} * columns;
    d.values = values(rows, columns);
    d.row_unwritten.assign(rows, 0);
    d.unwritten.assign(n, 0);
    if (whole_) return d;  // no address is asked for
    d.addresses.resize(n);
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        const std::uint32_t at = offset({r, c});
        const std::size_t i = std::size_t{r} * columns + c;
        d.unwritten[i] = std::any_of(written_.begin() + at, written_.begin() + at + type_.bytes(),
                                     [](std::uint8_t w) { return w == 0; });
        d.addresses[i] = base_ + at;
        d.row_unwritten[r] += d.unwritten[i];
      }
    }
    return d;
  }
  // The elements of the last two axes (rows x columns) of the matrix
  // `matrix` along the first, decoded in row-major order; the reads are not
  // counted.
  std::vector<float> values(std::uint32_t rows, std::uint32_t columns, std::uint32_t matrix = 0) const {
    std::vector<float> out(std::size_t{rows} * columns);
    const std::size_t axes = axes_.size();
    const std::uint32_t first = axes > 2 ? axes_[0].at(matrix) : 0;
    const std::vector<std::uint32_t>& row_offsets = axes_.at(axes - 2);
    const std::vector<std::uint32_t>& column_offsets = axes_.at(axes - 1);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const std::uint32_t row = first + row_offsets.at(r);
      float* to = out.data() + std::size_t{r} * columns;
      for (std::uint32_t c = 0; c < columns; ++c) to[c] = decode(row + column_offsets[c]);
    }
    return out;
  }
  // Counts `elements` reads of unwritten elements as `get` would, the first
  // of them at `first`.
  void count_reads(std::uint64_t elements, std::uint32_t first) const {
    if (elements == 0) return;
    UnwrittenReads& reads = tile_->unwritten_reads;
    if (reads.elements == 0) reads.first_address = first;
    reads.elements += elements;
  }

  float get(std::initializer_list<std::uint32_t> x) const { return load(offset(x)); }
  void set(std::initializer_list<std::uint32_t> x, float v) { store(offset(x), v); }
  float get_linear(std::uint32_t i) const { return load(i * type_.bytes()); }
  void set_linear(std::uint32_t i, float v) { store(i * type_.bytes(), v); }
  // Only what was loaded or written before or by this kernel: bytes it
  // left alone stay unwritten.
  void write_back(SimulatedTile& tile) const {
    std::size_t i = 0;
    while (i < data_.size()) {
      if (written_[i] == 0) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < data_.size() && written_[end] != 0) ++end;
      tile.memory.write(base_ + static_cast<std::uint32_t>(i), std::span(data_).subspan(i, end - i));
      i = end;
    }
  }

 private:
  std::uint32_t offset(std::initializer_list<std::uint32_t> x) const {
    // By the axes' tables; a coordinate past its axis wraps as the placement's digits do.
    std::uint32_t at = 0;
    std::size_t axis = 0;
    for (const std::uint32_t coordinate : x) {
      if (axis >= axes_.size() || coordinate >= axes_[axis].size()) {
        return placement_.offset(std::span<const std::uint32_t>(x.begin(), x.size()));
      }
      at += axes_[axis++][coordinate];
    }
    return at;
  }
  float decode(std::uint32_t at) const {
    const std::uint8_t* p = data_.data() + at;
    switch (type_.number) {
      case Number::F16: return card::f16_table()[std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8];
      case Number::F143: return (*f143_)[*p];
      case Number::F32: return card::decode(type_, p);
    }
    return 0;
  }
  float load(std::uint32_t at) const {
    if (!whole_) {
      for (std::uint32_t i = 0; i < type_.bytes(); ++i) {
        if (written_[at + i] != 0) continue;
        UnwrittenReads& reads = tile_->unwritten_reads;
        if (reads.elements++ == 0) reads.first_address = base_ + at;
        break;
      }
    }
    return decode(at);
  }
  void store(std::uint32_t at, float v) {
    card::encode(type_, v, data_.data() + at);
    std::fill_n(written_.begin() + at, type_.bytes(), std::uint8_t{1});
  }

  SimulatedTile* tile_ = nullptr;
  std::uint32_t base_ = 0;
  ElementType type_;
  card::Placement placement_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> written_;  // 1 for each byte loaded or written before or by this kernel
  bool whole_ = false;
  std::vector<std::vector<std::uint32_t>> axes_;     // offsets by axis and coordinate
  std::shared_ptr<std::array<float, 256>> f143_;    // every code's value at the operand's scale
};

// The same tanh form as the host reference, in single precision.
float gelu(float x) { return (std::tanh((x + (x * (x * x)) * 0.044715f) * 0.7978846f) + 1.0f) * (0.5f * x); }

float round_f16(float v) { return card::f16_value(card::f16_code(v)); }

struct Outcome {
  SimulatedTile& tile;
  RoutineOutcome stop(std::uint32_t code) {
    raise_exception(tile, code);
    return RoutineOutcome::Stopped;
  }
  RoutineOutcome bad_address() { return stop(kExceptionInvalidAddress); }
  RoutineOutcome bad_operand() { return stop(kExceptionInvalidOperand); }
  RoutineOutcome done(std::uint64_t cycles) {
    tile.supervisor.cycles += cycles;
    return RoutineOutcome::Returned;
  }
};

// out[c] = the sum over i in order of left[i] x right[i * columns + c], for
// every column c: each column's sum is formed exactly as a dot product in
// inner order would, the columns side by side.
void row_products(const float* __restrict left, const float* __restrict right, std::uint32_t inner,
                  std::uint32_t columns, float* __restrict out) {
  std::fill_n(out, columns, 0.0f);
  for (std::uint32_t i = 0; i < inner; ++i) {
    const float a = left[i];
    const float* row = right + std::size_t{i} * columns;
    for (std::uint32_t c = 0; c < columns; ++c) out[c] += a * row[c];
  }
}

// A matrix product: left in the AMP left order (rows x inner), right in the
// AMP transposed-right order (columns x inner; the block-major weights of
// one row block store the same bytes), output in one column group of the
// packed order or else in the AMP left (F16) or output (F32) order.
RoutineOutcome gemm(SimulatedTile& tile, const sdk::DecodedRoutine& routine,
                    const std::map<std::string, std::string, std::less<>>& defines) {
  Outcome out{tile};
  const std::string& name = routine.body.name;
  const auto small = number(defines, "GEMM_SMALL_ROWS"), large = number(defines, "GEMM_LARGE_ROWS");
  const auto columns = number(defines, "GEMM_OUTPUT_COLUMNS"), inner = number(defines, "GEMM_INNER_BLOCK_DIMENSION");
  const auto group = number(defines, "GEMM_OUTPUT_GROUP").value_or(0);
  const auto entry = [&](std::string_view key) {
    const auto it = defines.find(key);
    return it != defines.end() && it->second == name;
  };
  const bool initialize = entry("GEMM_INIT_SMALL_SYMBOL") || entry("GEMM_INIT_LARGE_SYMBOL");
  const bool is_small = entry("GEMM_INIT_SMALL_SYMBOL") || entry("GEMM_ACCUMULATE_SMALL_SYMBOL");
  if (!small || !large || !columns || !inner || (!initialize && !entry("GEMM_ACCUMULATE_SMALL_SYMBOL") &&
                                                 !entry("GEMM_ACCUMULATE_LARGE_SYMBOL"))) {
    return out.stop(kExceptionInvalidInstruction);
  }
  const std::uint32_t rows = is_small ? *small : *large, n = *columns, k = *inner;
  const bool fp8 = defines.contains("GEMM_NATIVE_FP8"), f32 = name.starts_with("gemm_f32");
  const bool interleaved = defines.contains("GEMM_INTERLEAVED_WEIGHTS");
  const ElementType multiply = fp8 ? f143(0) : f32 ? kF32 : kF16;
  const ElementType result = f32 ? kF32 : kF16;
  std::int32_t hardware_scale = 0;
  if (fp8) {
    hardware_scale = static_cast<std::int32_t>(reg(tile, 5));
    if (hardware_scale < -32 || hardware_scale > 31) return out.bad_operand();
  }
  if (rows == 0 || n == 0 || k == 0 || (group != 0 && (f32 || n > group || rows % 16 != 0))) {
    return out.bad_operand();
  }

  auto left = Operand::at(tile, reg(tile, 3), multiply, kAmpLeft, {rows, k});
  auto right = Operand::at(tile, reg(tile, 4), multiply, kAmpTransposedRight, {n, k});
  // A packed output groups the product's columns: the call's columns lie in
  // one group, its pointer is their first column in the first row, and each
  // block of 16 rows holds the whole group, so the call addresses all its rows
  // with the group's width whatever part of the group it writes. Without a
  // group the F16 product is stored in the AMP left order (the order of the
  // left operand of a following product) and the F32 one in the AMP output
  // order.
  const Arrangement stored = group != 0 ? Arrangement{Order::BlockTransposedMatrix, group, 16}
                             : f32      ? Arrangement{Order::AmpOutput, 0, 0}
                                        : kAmpLeft;
  auto output = Operand::at(tile, reg(tile, 2), result, stored, {rows, group != 0 ? group : n});
  if (!left || !right || !output) return out.bad_address();

  // Decoded once: the product reads every left element once per output
  // column and every right element once per row, and whole-chip workloads
  // run billions of these reads.
  const Operand::Decoded a = left->decode_matrix(rows, k);
  const Operand::Decoded b = right->decode_matrix(n, k);
  // Every output element sums its products in inner order, as the card
  // does; the columns of a row are summed side by side (right transposed to
  // inner x columns), which vectorises without changing any element's sum.
  std::vector<float> right_by_inner(std::size_t{k} * n);
  for (std::uint32_t c = 0; c < n; ++c) {
    for (std::uint32_t i = 0; i < k; ++i) right_by_inner[std::size_t{i} * n + c] = b.values[std::size_t{c} * k + i];
  }
  std::vector<float> sums(n);
  for (std::uint32_t m = 0; m < rows; ++m) {
    const float* a_row = a.values.data() + std::size_t{m} * k;
    row_products(a_row, right_by_inner.data(), k, n, sums.data());
    for (std::uint32_t c = 0; c < n; ++c) {
      float sum = sums[c];
      if (const std::uint64_t unwritten = std::uint64_t{a.row_unwritten[m]} + b.row_unwritten[c]; unwritten != 0) {
        // The first unwritten read of this output element, left before right.
        std::uint32_t first = 0;
        for (std::uint32_t i = 0; i < k; ++i) {
          const std::size_t ai = std::size_t{m} * k + i, bi = std::size_t{c} * k + i;
          if (a.unwritten[ai] != 0 || b.unwritten[bi] != 0) {
            first = a.unwritten[ai] != 0 ? a.addresses[ai] : b.addresses[bi];
            break;
          }
        }
        left->count_reads(unwritten, first);
      }
      if (fp8) sum = std::ldexp(sum, hardware_scale);
      output->set({m, c}, initialize ? sum : output->get({m, c}) + sum);
    }
  }
  output->write_back(tile);
  tile.kernel_flops += 2 * std::uint64_t{rows} * n * k;
  return out.done(cycles::gemm(multiply.number, group != 0, rows, k, n, interleaved));
}

// Exact attention of every matrix of the batch: scores scaled, a softmax
// over each query row with its maximum subtracted, and the weighted sum of
// the value rows, all in single precision; the output is F32 row-major.
// Query in the AMP left order, key in the AMP transposed-right order, value
// block-major in 64 x 16 blocks, as the attention plans lay them out.
RoutineOutcome flash_attention(SimulatedTile& tile, const std::map<std::string, std::string, std::less<>>& defines) {
  Outcome out{tile};
  const auto matrices = number(defines, "ATTENTION_MATRICES"), query_rows = number(defines, "ATTENTION_QUERY_ROWS");
  const auto key_rows = number(defines, "ATTENTION_KEY_ROWS"), head = number(defines, "ATTENTION_QUERY_DIMENSION");
  const auto value_dimension = number(defines, "ATTENTION_VALUE_DIMENSION");
  const auto scale_text = defines.find("ATTENTION_SCALE");
  float scale = 0;
  if (!matrices || !query_rows || !key_rows || !head || !value_dimension || scale_text == defines.end() ||
      std::from_chars(scale_text->second.data(), scale_text->second.data() + scale_text->second.size(), scale).ec !=
          std::errc{}) {
    return out.stop(kExceptionInvalidInstruction);
  }
  const std::uint32_t m = *matrices, q = *query_rows, k = *key_rows, d = *head, v = *value_dimension;
  if (k == 0 || !std::isfinite(scale)) return out.bad_operand();
  auto query = Operand::at(tile, reg(tile, 3), kF16, kAmpLeft, {m, q, d});
  auto key = Operand::at(tile, reg(tile, 4), kF16, kAmpTransposedRight, {m, k, d});
  auto value = Operand::at(tile, reg(tile, 5), kF16, block_matrix(64, 16), {m, k, v});
  auto output = Operand::at(tile, reg(tile, 2), kF32, kRowMajor, {m, q, v});
  if (!query || !key || !value || !output) return out.bad_address();
  std::vector<float> scores(k);
  const bool fast = query->whole() && key->whole() && value->whole();
  if (fast) {
    // No read meets an unwritten byte: the operands are decoded once and
    // every sum runs in the order below, many sums side by side.
    std::vector<float> sums(v);
    for (std::uint32_t b = 0; b < m; ++b) {
      const std::vector<float> queries = query->values(q, d, b), values = value->values(k, v, b);
      std::vector<float> keys_by_column(std::size_t{d} * k);
      const std::vector<float> keys = key->values(k, d, b);
      for (std::uint32_t j = 0; j < k; ++j) {
        for (std::uint32_t c = 0; c < d; ++c) keys_by_column[std::size_t{c} * k + j] = keys[std::size_t{j} * d + c];
      }
      for (std::uint32_t i = 0; i < q; ++i) {
        row_products(queries.data() + std::size_t{i} * d, keys_by_column.data(), d, k, scores.data());
        float top = -INFINITY;
        for (float& s : scores) {
          s *= scale;
          top = std::max(top, s);
        }
        float total = 0;
        for (float& s : scores) total += s = std::exp(s - top);
        row_products(scores.data(), values.data(), k, v, sums.data());
        for (std::uint32_t c = 0; c < v; ++c) output->set({b, i, c}, sums[c] / total);
      }
    }
  }
  for (std::uint32_t b = 0; !fast && b < m; ++b) {
    for (std::uint32_t i = 0; i < q; ++i) {
      float top = -INFINITY;
      for (std::uint32_t j = 0; j < k; ++j) {
        float dot = 0;
        for (std::uint32_t c = 0; c < d; ++c) dot += query->get({b, i, c}) * key->get({b, j, c});
        scores[j] = dot * scale;
        top = std::max(top, scores[j]);
      }
      float total = 0;
      for (float& s : scores) total += s = std::exp(s - top);
      for (std::uint32_t c = 0; c < v; ++c) {
        float sum = 0;
        for (std::uint32_t j = 0; j < k; ++j) sum += scores[j] * value->get({b, j, c});
        output->set({b, i, c}, sum / total);
      }
    }
  }
  output->write_back(tile);
  tile.kernel_flops += 2 * std::uint64_t{m} * q * k * (std::uint64_t{d} + v);
  return out.done(cycles::flash_attention(std::uint64_t{m} * q, k, d, v));
}

// A define read as a signed decimal or a 0x-prefixed hexadecimal number.
std::optional<std::int64_t> integer(const std::map<std::string, std::string, std::less<>>& defines,
                                    std::string_view name) {
  const auto it = defines.find(name);
  if (it == defines.end()) return std::nullopt;
  std::string_view text = it->second;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// One key block of the split attention's softmax. Each score row is scaled,
// its maximum m and the sum l of exp(x - m) over the valid columns go to the
// statistics workspace (m in its first row, l in its second), and the
// probabilities exp(x - m) to the output in its precision, padding columns
// zero. The block's own maximum is enough: the merge rescales the blocks
// against each other. Registers: probabilities, scores, the workspaces
// (a third only for F143 probabilities of a tail block), then the rows and
// the valid key columns.
RoutineOutcome attention_softmax(SimulatedTile& tile, const std::map<std::string, std::string, std::less<>>& defines) {
  Outcome out{tile};
  const auto padded = number(defines, "ATTENTION_KEY_BLOCK_COLUMNS"), full = number(defines, "ATTENTION_FULL_BLOCK");
  const auto head = number(defines, "ATTENTION_HEAD_DIMENSION");
  const auto scale_bits = integer(defines, "ATTENTION_SCALE_BITS");
  const bool fp8 = defines.contains("ATTENTION_OUTPUT_F8");
  const auto output_scale = fp8 ? integer(defines, "ATTENTION_OUTPUT_SCALE") : std::optional<std::int64_t>{0};
  if (!padded || !full || !head || !scale_bits || *scale_bits < 0 || *scale_bits > 0xFFFFFFFF || !output_scale) {
    return out.stop(kExceptionInvalidInstruction);
  }
  if (*output_scale < -32 || *output_scale > 31) return out.bad_operand();
  const std::uint32_t workspaces = fp8 && *full == 0 ? 3 : 2;
  const std::uint32_t rows = reg(tile, 4 + workspaces), k = reg(tile, 5 + workspaces), p = *padded;
  if (k == 0 || k > p || (*full != 0) != (k == p)) return out.bad_operand();
  const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(*scale_bits));
  const ElementType result = fp8 ? f143(static_cast<std::int32_t>(*output_scale)) : kF16;
  auto scores = Operand::at(tile, reg(tile, 3), kF16, kAmpLeft, {rows, p});
  auto output = Operand::at(tile, reg(tile, 2), result, kAmpLeft, {rows, p});
  auto statistics = Operand::at(tile, reg(tile, 4), kF32, kRowMajor, {2, rows});
  if (!scores || !output || !statistics) return out.bad_address();
  std::vector<float> row(k);
  for (std::uint32_t r = 0; r < rows; ++r) {
    float top = -INFINITY;
    for (std::uint32_t j = 0; j < k; ++j) {
      row[j] = scores->get({r, j}) * scale;
      top = std::max(top, row[j]);  // NaN never compares greater
    }
    float total = -0.0f;
    for (std::uint32_t j = 0; j < k; ++j) total += row[j] = std::exp(row[j] - top);
    for (std::uint32_t j = 0; j < p; ++j) output->set({r, j}, j < k ? row[j] : 0.0f);
    statistics->set({0, r}, top);
    statistics->set({1, r}, total);
  }
  output->write_back(tile);
  statistics->write_back(tile);
  return out.done(cycles::attention_softmax(rows, k, p, fp8));
}

// One key block's merge into the attention output: the block's product of
// probabilities and values, with the block's statistics, joins the running
// accumulator (F32 rows of the value columns followed by the running maximum
// and sum) after both are rescaled to their common maximum; the final block
// divides by the sum. An F32 output is the accumulator itself (updated in
// place); an F16 output is the final result and reads the accumulator as a
// third operand (0 for a first block).
RoutineOutcome attention_merge(SimulatedTile& tile, const std::map<std::string, std::string, std::less<>>& defines) {
  Outcome out{tile};
  const auto value_dimension = number(defines, "ATTENTION_VALUE_DIMENSION");
  const auto padded = number(defines, "ATTENTION_PADDED_VALUE_DIMENSION");
  const auto f16_output = number(defines, "ATTENTION_MERGE_OUTPUT_F16");
  if (!value_dimension || !padded || !f16_output) return out.stop(kExceptionInvalidInstruction);
  const bool f16 = *f16_output != 0;
  const std::uint32_t first = f16 ? 6 : 5;
  const std::uint32_t initial = reg(tile, first), final_block = reg(tile, first + 1), rows = reg(tile, first + 2);
  const std::uint32_t v = *value_dimension, width = *padded;
  if (v == 0 || v > width || v > 0xFFFFFFF0u || initial > 1 || final_block > 1 || (f16 && final_block == 0)) {
    return out.bad_operand();
  }
  const std::uint32_t accumulated = 16 * ((v + 2 + 15) / 16);
  const ElementType f32 = kF32;
  const Arrangement row_major = kRowMajor;
  auto product = Operand::at(tile, reg(tile, 3), kF16, kAmpLeft, {rows, width});
  auto statistics = Operand::at(tile, reg(tile, 4), f32, row_major, {2, rows});
  auto output = f16 ? Operand::at(tile, reg(tile, 2), kF16, row_major, {rows, width})
                    : Operand::at(tile, reg(tile, 2), f32, row_major, {rows, accumulated});
  std::optional<Operand> running;
  if (initial == 0) running = f16 ? Operand::at(tile, reg(tile, 5), f32, row_major, {rows, accumulated}) : output;
  if (!product || !statistics || !output || (initial == 0 && !running)) return out.bad_address();
  std::vector<float> sum(v);
  for (std::uint32_t r = 0; r < rows; ++r) {
    float top = statistics->get({0, r}), total = statistics->get({1, r});
    for (std::uint32_t c = 0; c < v; ++c) sum[c] = product->get({r, c});
    if (initial == 0) {
      const float before = running->get({r, v}), joint = std::max(before, top);
      const float kept = std::exp(before - joint), added = std::exp(top - joint);
      for (std::uint32_t c = 0; c < v; ++c) sum[c] = running->get({r, c}) * kept + sum[c] * added;
      total = running->get({r, v + 1}) * kept + total * added;
      top = joint;
    }
    if (final_block != 0) {
      for (float& s : sum) s /= total;
    }
    const std::uint32_t columns = f16 ? width : accumulated;
    for (std::uint32_t c = 0; c < columns; ++c) {
      output->set({r, c}, c < v ? sum[c] : !f16 && c == v ? top : !f16 && c == v + 1 ? total : 0.0f);
    }
  }
  output->write_back(tile);
  return out.done(cycles::attention_merge(rows, v, f16, initial != 0, final_block != 0));
}

std::optional<RoutineOutcome> run_named_kernel(SimulatedTile& tile, const sdk::DecodedRoutine& routine) {
  const std::string_view name = routine.body.name;
  auto defines = defines_of(routine.body);
  add_codelet_defines(tile, routine, defines);
  Outcome out{tile};
  const ElementType f16 = kF16;
  const Arrangement row_major = kRowMajor;

  if (name.starts_with("gemm_") && defines.contains("GEMM_INIT_SMALL_SYMBOL")) return gemm(tile, routine, defines);

  if (name == "gelu_tanh_approx_f16" && !defines.contains("GELU_WITH_BIAS")) {
    // Input and output share one layout: the kernel walks storage order.
    const std::uint32_t count = reg(tile, 4);
    if (count % 2 != 0) return out.bad_operand();
    auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {count});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {count});
    if (!input || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) output->set_linear(i, gelu(input->get_linear(i)));
    output->write_back(tile);
    return out.done(cycles::gelu_f16(count));
  }
  if (name == "bias_gelu_f16") {
    const std::uint32_t rows = reg(tile, 5), width = reg(tile, 6);
    auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, width});
    auto bias = Operand::at(tile, reg(tile, 4), f16, row_major, {width});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {rows, width});
    if (!input || !bias || !output) return out.bad_address();
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < width; ++c) {
        // The sum is a stored F16 value before the GeLU reads it.
        output->set({r, c}, gelu(round_f16(input->get({r, c}) + bias->get({c}))));
      }
    }
    output->write_back(tile);
    return out.done(cycles::bias_gelu_f16(rows, std::uint64_t{rows} * width));
  }
  if (name == "layer_norm_f16" || name == "add_layer_norm_f16") {
    const bool add = name == "add_layer_norm_f16";
    const std::uint32_t first = add ? 5 : 4;
    const std::uint32_t rows = reg(tile, first + 2), width = reg(tile, first + 3);
    if (width == 0) return out.bad_operand();
    auto x = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, width});
    std::optional<Operand> y;
    if (add) y = Operand::at(tile, reg(tile, 4), f16, row_major, {rows, width});
    auto scale = Operand::at(tile, reg(tile, first), f16, row_major, {width});
    auto offset = Operand::at(tile, reg(tile, first + 1), f16, row_major, {width});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {rows, width});
    if (!x || (add && !y) || !scale || !offset || !output) return out.bad_address();
    std::vector<float> row(width);
    const float w = static_cast<float>(width);
    for (std::uint32_t r = 0; r < rows; ++r) {
      float sum = -0.0f;
      for (std::uint32_t c = 0; c < width; ++c) {
        row[c] = add ? round_f16(x->get({r, c}) + y->get({r, c})) : x->get({r, c});
        sum += row[c];
      }
      const float mean = sum / w;
      float squares = -0.0f;
      for (std::uint32_t c = 0; c < width; ++c) squares += (row[c] - mean) * (row[c] - mean);
      const float inverse = 1.0f / std::sqrt(squares / w + 1e-6f);
      for (std::uint32_t c = 0; c < width; ++c) {
        output->set({r, c}, ((inverse * (row[c] - mean)) * scale->get({c})) + offset->get({c}));
      }
    }
    output->write_back(tile);
    return out.done(cycles::layer_norm(add, rows, width));
  }
  if (name.starts_with("flash_attention_online_f16_")) return flash_attention(tile, defines);
  if (name.starts_with("attention_softmax_") && defines.contains("ATTENTION_SOFTMAX_SYMBOL")) {
    return attention_softmax(tile, defines);
  }
  if (name.starts_with("attention_merge_") && defines.contains("ATTENTION_MERGE_SYMBOL")) {
    return attention_merge(tile, defines);
  }
  if (name == "gelu_f8" || name == "bias_gelu_f8" || name == "layer_norm_f8") {
    // F16 rows into F143 rows of the output's scale, row-major or in the
    // AMP left order (rows then padded to a multiple of 32 with zeros).
    const bool bias = name == "bias_gelu_f8", norm = name == "layer_norm_f8";
    const std::uint32_t first = norm ? 6 : bias ? 5 : 4;
    const std::uint32_t rows = reg(tile, first), width = reg(tile, first + 1), amp = reg(tile, first + 3);
    const auto scale = static_cast<std::int32_t>(reg(tile, first + 2));
    if (scale < -32 || scale > 31 || amp > 1 || width == 0) return out.bad_operand();
    const std::uint32_t padded = amp != 0 ? (width + 31) / 32 * 32 : width;
    const std::uint32_t in_width = !bias && !norm ? reg(tile, first + 4) : width;
    const std::uint32_t out_width = norm ? padded : reg(tile, first + (bias ? 4 : 5));
    if (in_width < width || out_width < width) return out.bad_operand();
    auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, in_width});
    std::optional<Operand> second, third;
    if (bias || norm) second = Operand::at(tile, reg(tile, 4), f16, row_major, {width});
    if (norm) third = Operand::at(tile, reg(tile, 5), f16, row_major, {width});
    auto output = Operand::at(tile, reg(tile, 2), f143(scale), amp != 0 ? kAmpLeft : row_major, {rows, out_width});
    if (!input || ((bias || norm) && !second) || (norm && !third) || !output) return out.bad_address();
    std::vector<float> row(width);
    const float w = static_cast<float>(width);
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < width; ++c) row[c] = input->get({r, c});
      if (norm) {
        float sum = -0.0f, squares = -0.0f;
        for (float v : row) sum += v;
        const float mean = sum / w;
        for (float v : row) squares += (v - mean) * (v - mean);
        const float inverse = 1.0f / std::sqrt(squares / w + 1e-6f);
        for (std::uint32_t c = 0; c < width; ++c) {
          row[c] = ((inverse * (row[c] - mean)) * second->get({c})) + third->get({c});
        }
      } else {
        for (std::uint32_t c = 0; c < width; ++c) row[c] = gelu(bias ? round_f16(row[c] + second->get({c})) : row[c]);
      }
      for (std::uint32_t c = 0; c < out_width; ++c) output->set({r, c}, c < width ? row[c] : 0.0f);
    }
    output->write_back(tile);
    if (norm) return out.done(cycles::f143_layer_norm(rows, in_width, amp != 0));
    if (bias) return out.done(cycles::f143_bias_gelu(rows, in_width, amp != 0));
    return out.done(cycles::f143_gelu(rows, in_width, amp != 0));
  }
  if (name == "layer_norm_moments" || name == "add_layer_norm_moments") {
    // Two F32 statistics per row of the part this tile holds: the sum and
    // the sum of squares, which partial rows combine by addition. The
    // addition's sum is itself a stored F16 output (after the inputs).
    const bool add = name == "add_layer_norm_moments";
    const std::uint32_t first = add ? 6 : 4;
    const std::uint32_t rows = reg(tile, first), width = reg(tile, first + 1);
    if (width == 0 || width % 4 != 0) return out.bad_operand();
    auto x = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, width});
    std::optional<Operand> y, sum;
    if (add) {
      y = Operand::at(tile, reg(tile, 4), f16, row_major, {rows, width});
      sum = Operand::at(tile, reg(tile, 5), f16, row_major, {rows, width});
    }
    auto moments = Operand::at(tile, reg(tile, 2), kF32, row_major, {rows, 2});
    if (!x || (add && (!y || !sum)) || !moments) return out.bad_address();
    for (std::uint32_t r = 0; r < rows; ++r) {
      float total = -0.0f, squares = -0.0f;
      for (std::uint32_t c = 0; c < width; ++c) {
        const float v = add ? round_f16(x->get({r, c}) + y->get({r, c})) : x->get({r, c});
        if (add) sum->set({r, c}, v);
        total += v;
        squares += v * v;
      }
      moments->set({r, 0}, total);
      moments->set({r, 1}, squares);
    }
    moments->write_back(tile);
    if (add) {
      sum->write_back(tile);
    }
    return out.done(cycles::layer_norm_moments(add, rows, width));
  }
  if (name == "layer_norm_apply") {
    // The row's statistics are the sum over its parts' moments; every part
    // is as wide as this one.
    const std::uint32_t rows = reg(tile, 7), width = reg(tile, 8), parts = reg(tile, 9);
    if (width == 0 || parts == 0 || parts > 0xFFFF) return out.bad_operand();
    auto x = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, width});
    auto scale = Operand::at(tile, reg(tile, 4), f16, row_major, {width});
    auto offset = Operand::at(tile, reg(tile, 5), f16, row_major, {width});
    auto moments = Operand::at(tile, reg(tile, 6), kF32, row_major, {rows, parts, 2});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {rows, width});
    if (!x || !scale || !offset || !moments || !output) return out.bad_address();
    const float n = static_cast<float>(width) * static_cast<float>(parts);
    for (std::uint32_t r = 0; r < rows; ++r) {
      float total = -0.0f, squares = -0.0f;
      for (std::uint32_t p = 0; p < parts; ++p) {
        total += moments->get({r, p, 0});
        squares += moments->get({r, p, 1});
      }
      const float mean = total / n;
      const float variance = std::max(squares / n - mean * mean, 0.0f);
      const float inverse = 1.0f / std::sqrt(variance + 1e-6f);
      for (std::uint32_t c = 0; c < width; ++c) {
        output->set({r, c}, ((inverse * (x->get({r, c}) - mean)) * scale->get({c})) + offset->get({c}));
      }
    }
    output->write_back(tile);
    return out.done(cycles::layer_norm_apply(rows, width, parts));
  }
  if (name == "reduce_sum_f16" || name == "reduce_sum_f32") {
    // Input 0 is the first partial, input 1 the others back to back; the
    // sum is formed in single precision and rounded once (F16), or kept in
    // single precision (F32).
    const ElementType element = name == "reduce_sum_f32" ? kF32 : f16;
    const std::uint32_t others = reg(tile, 5), count = reg(tile, 6);
    if (others == 0 || others >= 0xFFFF || count % 8 != 0 || std::uint64_t{others} * count > 0xFFFFFFFFu) return out.bad_operand();
    auto first = Operand::at(tile, reg(tile, 3), element, row_major, {count});
    auto rest = Operand::at(tile, reg(tile, 4), element, row_major, {others, count});
    auto output = Operand::at(tile, reg(tile, 2), element, row_major, {count});
    if (!first || !rest || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) {
      float total = first->get_linear(i);
      for (std::uint32_t k = 0; k < others; ++k) total += rest->get({k, i});
      output->set_linear(i, total);
    }
    output->write_back(tile);
    return out.done(cycles::reduction_sum(std::uint64_t{others} + 1, count));
  }
  if (name == "add_f16") {
    // Broadcast by repetition: the shorter input repeats over the output.
    const std::uint32_t count = reg(tile, 5), a_count = reg(tile, 6), b_count = reg(tile, 7);
    if ((count != 0 && (a_count == 0 || b_count == 0)) || (a_count != 0 && count % a_count != 0) ||
        (b_count != 0 && count % b_count != 0)) {
      return out.bad_operand();
    }
    auto a = Operand::at(tile, reg(tile, 3), f16, row_major, {a_count});
    auto b = Operand::at(tile, reg(tile, 4), f16, row_major, {b_count});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {count});
    if (!a || !b || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) {
      output->set_linear(i, a->get_linear(i % a_count) + b->get_linear(i % b_count));
    }
    output->write_back(tile);
    return out.done(cycles::add_f16(count, a_count, b_count));
  }
  if (name == "cast_f32_f16") {
    const std::uint32_t count = reg(tile, 4);
    auto input = Operand::at(tile, reg(tile, 3), kF32, row_major, {count});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {count});
    if (!input || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) output->set_linear(i, input->get_linear(i));
    output->write_back(tile);
    return out.done(cycles::cast(Number::F32, Number::F16, count, 0));
  }
  if (name == "cast_f8_f8" || name == "cast_f8_f16" || name == "cast_f8_f32" || name == "cast_f16_f8" ||
      name == "cast_f32_f8") {
    // Arguments: output count, source scale, target scale, panel rows, then
    // the input count and 0 when both share one element order, or the cast
    // row width and the stored row width when a row-major source re-packs.
    const std::uint32_t count = reg(tile, 4), input_count = reg(tile, 8);
    const auto source_scale = static_cast<std::int32_t>(reg(tile, 5));
    const auto target_scale = static_cast<std::int32_t>(reg(tile, 6));
    // An F16 source has no scale: register 5 carries the padded-row word.
    const bool scaled_source = name != "cast_f16_f8";
    if ((scaled_source && (source_scale < -32 || source_scale > 31)) || target_scale < -32 || target_scale > 31) {
      return out.bad_operand();
    }
    const std::string_view from = name.substr(5, name.find('_', 5) - 5), to = name.substr(name.rfind('_') + 1);
    const ElementType source = from == "f8" ? f143(source_scale) : from == "f16" ? f16 : kF32;
    const ElementType target = to == "f8" ? f143(target_scale) : to == "f16" ? f16 : kF32;
    const std::uint32_t panel = reg(tile, 7);
    if (name == "cast_f16_f8" && reg(tile, 9) != 0) {
      // Re-packing a row-major F16 source into AMP-left FP8 panels. The
      // source's rows are `stored` wide and the first `walked` columns of
      // each are cast; the panel columns after them are written as zero.
      // Register 5 packs the logical and stored row count of one matrix
      // when the source is padded there: padding rows are not written.
      const std::uint32_t walked = input_count, stored = reg(tile, 9);
      const std::uint32_t rows = panel == 0 ? 1 : panel;
      const std::uint32_t padded = static_cast<std::uint32_t>(source_scale);
      const std::uint32_t logical_rows = padded & 0xFFFF, stored_rows = padded >> 16;
      const std::uint32_t width = count / rows;
      if (count % rows != 0 || width % 32 != 0 || walked > stored || stored > width || walked % 4 != 0 ||
          (padded != 0 && (logical_rows >= stored_rows || rows % stored_rows != 0))) {
        return out.bad_operand();
      }
      auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {rows, stored});
      auto output = Operand::at(tile, reg(tile, 2), target, kAmpLeft, {rows, width});
      if (!input || !output) return out.bad_address();
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (padded != 0 && r % stored_rows >= logical_rows) continue;
        for (std::uint32_t c = 0; c < width; ++c) output->set({r, c}, c < walked ? input->get({r, c}) : 0.0f);
      }
      output->write_back(tile);
      return out.done(cycles::cast(Number::F16, Number::F143, count, panel));
    }
    if (reg(tile, 9) != 0) return out.stop(kExceptionInvalidInstruction);
    if (name == "cast_f16_f8" && panel != 0) {
      // Both sides in one blocked order: every 32-byte group of F16 holds
      // 16 elements and of F143 32, so 32 x `panel` elements (the order's
      // panel: the block's columns, the left operand's rows, ...) change
      // places together, two F16 panels of 16 becoming one F143 panel of
      // 32. An AMP-left source whose width is an odd multiple of 16 lacks
      // the last half panel: the output's width is the next multiple of
      // 32 and those columns are zero.
      const std::uint64_t group = 32ull * panel, half = 16ull * panel;
      if (count % group != 0 || (input_count != count && std::uint64_t{input_count} + half != count)) {
        return out.bad_operand();
      }
      auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {input_count});
      auto output = Operand::at(tile, reg(tile, 2), target, row_major, {count});
      if (!input || !output) return out.bad_address();
      // The output as (group, panel row, 32 columns); the input as
      // (group, half, panel row, 16 columns).
      for (std::uint64_t g = 0; g < count / group; ++g) {
        for (std::uint32_t j = 0; j < panel; ++j) {
          for (std::uint32_t c = 0; c < 32; ++c) {
            const std::uint64_t from_index = g * group + (c / 16) * half + std::uint64_t{j} * 16 + c % 16;
            const std::uint64_t to_index = g * group + std::uint64_t{j} * 32 + c;
            output->set_linear(static_cast<std::uint32_t>(to_index),
                               from_index < input_count ? input->get_linear(static_cast<std::uint32_t>(from_index))
                                                        : 0.0f);
          }
        }
      }
      output->write_back(tile);
      return out.done(cycles::cast(Number::F16, Number::F143, count, panel));
    }
    // One order whose element positions do not depend on the element size
    // (row-major, the product's output orders, a single row): a flat copy.
    if (input_count != count) return out.stop(kExceptionInvalidInstruction);
    auto input = Operand::at(tile, reg(tile, 3), source, row_major, {count});
    auto output = Operand::at(tile, reg(tile, 2), target, row_major, {count});
    if (!input || !output) return out.bad_address();
    for (std::uint32_t i = 0; i < count; ++i) output->set_linear(i, input->get_linear(i));
    output->write_back(tile);
    return out.done(cycles::cast(source.number, target.number, count, panel));
  }
  if (name.starts_with("rearrange_row_major_to_amp_f16_")) {
    // From a row-major shard of m matrices (rows x columns, unpadded) into
    // the target order over the padded extents; padding is written as zero.
    const std::uint32_t rows = reg(tile, 4), physical_rows = reg(tile, 5), code = reg(tile, 6);
    const std::uint32_t columns = reg(tile, 7), physical_columns = reg(tile, 8), matrices = reg(tile, 9);
    Arrangement target;
    if (code == 0) {
      target = kAmpLeft;
    } else if (code == 1) {
      target = kAmpTransposedRight;
    } else if (code == 2) {
      const auto row_block = number(defines, "REARRANGE_ROW_BLOCK").value_or(physical_rows);
      const auto column_block = number(defines, "REARRANGE_COLUMN_BLOCK").value_or(16);
      if (row_block > 0xFFFF || column_block > 0xFFFF) return out.bad_operand();
      target = block_matrix(row_block, column_block);
    } else {
      return out.bad_operand();
    }
    if (rows > physical_rows || columns > physical_columns) return out.bad_operand();
    auto input = Operand::at(tile, reg(tile, 3), f16, row_major, {matrices, rows, columns});
    auto output = Operand::at(tile, reg(tile, 2), f16, target, {matrices, physical_rows, physical_columns});
    if (!input || !output) return out.bad_address();
    for (std::uint32_t m = 0; m < matrices; ++m) {
      for (std::uint32_t r = 0; r < physical_rows; ++r) {
        for (std::uint32_t c = 0; c < physical_columns; ++c) {
          output->set({m, r, c}, r < rows && c < columns ? input->get({m, r, c}) : 0.0f);
        }
      }
    }
    output->write_back(tile);
    return out.done(cycles::pack(target, matrices, physical_rows, physical_columns));
  }
  if (name.starts_with("unpack_amp_to_row_major_f16_")) {
    // From the source order (the job's order code; the transposed AMP
    // source has its own assembly job without one) into row-major rows.
    const std::uint32_t matrices = reg(tile, 4), rows = reg(tile, 5), physical_rows = reg(tile, 6);
    const std::uint32_t columns = reg(tile, 7), physical_columns = reg(tile, 8);
    const auto source_rows = number(defines, "UNPACK_LOGICAL_ROWS");
    const auto source_physical_rows = number(defines, "UNPACK_PHYSICAL_ROWS");
    const auto source_columns = number(defines, "UNPACK_LOGICAL_COLUMNS");
    const auto source_physical_columns = number(defines, "UNPACK_PHYSICAL_COLUMNS");
    if (!source_rows || !source_physical_rows || !source_columns || !source_physical_columns) {
      return out.stop(kExceptionInvalidInstruction);
    }
    const std::uint32_t code = number(defines, "UNPACK_SOURCE_ORDER").value_or(1);
    const std::uint32_t row_block = number(defines, "UNPACK_ROW_BLOCK").value_or(16);
    const std::uint32_t column_block = number(defines, "UNPACK_COLUMN_BLOCK").value_or(16);
    if (row_block > 0xFFFF || column_block > 0xFFFF) return out.bad_operand();
    Arrangement source;
    switch (code) {
      case 0: source = {Order::AmpOutput, 0, 0}; break;
      case 1: source = {Order::AmpTransposedLeft, 0, 0}; break;
      case 2: source = block_matrix(row_block, column_block); break;
      case 3: source = {Order::BlockTransposedMatrix, row_block, column_block}; break;
      default: return out.bad_operand();
    }
    if (rows > physical_rows || columns > physical_columns) return out.bad_operand();
    auto input = Operand::at(tile, reg(tile, 3), f16, source, {matrices, *source_physical_rows, *source_physical_columns});
    auto output = Operand::at(tile, reg(tile, 2), f16, row_major, {matrices, physical_rows, physical_columns});
    if (!input || !output) return out.bad_address();
    const std::uint32_t copy_rows = std::min(rows, *source_rows), copy_columns = std::min(columns, *source_columns);
    for (std::uint32_t m = 0; m < matrices; ++m) {
      for (std::uint32_t r = 0; r < physical_rows; ++r) {
        for (std::uint32_t c = 0; c < physical_columns; ++c) {
          output->set({m, r, c}, r < copy_rows && c < copy_columns ? input->get({m, r, c}) : 0.0f);
        }
      }
    }
    output->write_back(tile);
    return out.done(cycles::unpack(source.order, matrices, physical_rows, physical_columns));
  }
  return std::nullopt;
}

}  // namespace

std::optional<RoutineOutcome> run_kernel(SimulatedTile& tile, const sdk::DecodedRoutine& routine) {
  const std::uint64_t before = tile.unwritten_reads.elements;
  auto outcome = run_named_kernel(tile, routine);
  if (tile.unwritten_reads.elements != before) {
    KORVEL_EVENT(Debug, "stand_ins::device", "kernel read unwritten tile memory", {"kernel", routine.body.name},
                 {"elements", tile.unwritten_reads.elements - before},
                 {"first_address", tile.unwritten_reads.first_address});
  }
  return outcome;
}

}  // namespace stand_ins::device
