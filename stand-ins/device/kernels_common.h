#pragma once
// What every kernel of the simulated tile shares: operands read from and
// written to tile memory in the card's element orders, the compile job's
// defines, the call registers and the outcome of a call. Internal to the
// kernel files (kernels*.cpp); the device's entry point is kernels.h.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu-driver/tile_state.h"
#include "stand-ins/device/card_cycles.h"
#include "stand-ins/device/card_formats.h"
#include "stand-ins/device/routines.h"
#include "stand-ins/device/supervisor.h"
#include "stand-ins/device/tile.h"
#include "stand-ins/sdk/routine.h"

namespace stand_ins::device::kernels {

using card::Arrangement;
using card::ElementType;
using card::Number;
using card::Order;
namespace cycles = card::cycles;

constexpr ElementType kF16{Number::F16, 0}, kF32{Number::F32, 0};
inline ElementType f143(std::int32_t scale) { return {Number::F143, scale}; }
constexpr Arrangement kRowMajor{Order::RowMajor, 0, 0};
constexpr Arrangement kAmpLeft{Order::AmpLeft, 0, 0};
constexpr Arrangement kAmpTransposedRight{Order::AmpTransposedRight, 0, 0};
inline Arrangement block_matrix(std::uint32_t row_block, std::uint32_t column_block) {
  return {Order::BlockMatrix, row_block, column_block};
}

inline std::uint32_t reg(const SimulatedTile& tile, std::uint32_t index) { return tile.contexts[0].m[index]; }

inline bool in_memory(std::uint64_t address, std::uint64_t bytes) {
  return address >= ipu_driver::kTileMemoryStart && address + bytes <= ipu_driver::kTileMemoryEnd;
}

// The job's -D values by name ("NAME" alone reads as "1").
using Defines = std::map<std::string, std::string, std::less<>>;
Defines defines_of(const sdk::RoutineBody& body);

// A worker-call wrapper carries only the call's defines; the job's shape is
// on the codelet it calls, which the linker patched into its reference.
void add_codelet_defines(const SimulatedTile& tile, const sdk::DecodedRoutine& wrapper, Defines& defines);

std::optional<std::uint32_t> number(const Defines& defines, std::string_view name);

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
    // An operand of no elements has no buffer to search (memchr needs one).
    o.whole_ = o.written_.empty() || std::memchr(o.written_.data(), 0, o.written_.size()) == nullptr;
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
inline float gelu(float x) { return (std::tanh((x + (x * (x * x)) * 0.044715f) * 0.7978846f) + 1.0f) * (0.5f * x); }

inline float round_f16(float v) { return card::f16_value(card::f16_code(v)); }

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
inline void row_products(const float* __restrict left, const float* __restrict right, std::uint32_t inner,
                         std::uint32_t columns, float* __restrict out) {
  std::fill_n(out, columns, 0.0f);
  for (std::uint32_t i = 0; i < inner; ++i) {
    const float a = left[i];
    const float* row = right + std::size_t{i} * columns;
    for (std::uint32_t c = 0; c < columns; ++c) out[c] += a * row[c];
  }
}

// A kernel as the device runs it, given the job's defines (a worker-call
// wrapper's joined by its codelet's).
using KernelHandler = RoutineOutcome (*)(SimulatedTile& tile, const sdk::DecodedRoutine& routine,
                                         const Defines& defines);

// One kernel the device knows. `symbol` is the entry symbol of the kernel's
// compile job; one ending in '*' stands for every symbol with that prefix,
// the job naming the rest. `define` tells the variant apart from others
// built with the same symbol: "NAME" when the job must define NAME, "!NAME"
// when it must not, empty for any job.
struct KernelEntry {
  std::string_view symbol;
  std::string_view define;
  KernelHandler run;
  bool operator==(const KernelEntry&) const = default;
};

// The kernels of each family (kernels_<family>.cpp).
std::span<const KernelEntry> gemm_kernels();
std::span<const KernelEntry> attention_kernels();
std::span<const KernelEntry> norm_kernels();
std::span<const KernelEntry> elementwise_kernels();
std::span<const KernelEntry> conversion_kernels();

// The entry for a routine of `symbol` built with `defines`; nothing when
// the device knows no such kernel.
const KernelEntry* find_kernel(std::string_view symbol, const Defines& defines);

}  // namespace stand_ins::device::kernels
