/*
 * Builds the list of operator plans that may be tried for a given number of tiles, and the tile
 * counts worth trying. Small helpers describe how one axis is split; the candidate builders
 * combine them into operand and result layouts and attach a dispatch.
 * operator_candidates_for_tile_count drives them: AMP-grid GEMMs for each factoring of the tile
 * count, row-sharded GEMMs, then Add, LayerNorm, Gelu and attention, followed by the parallel GEMM
 * placeholder. There is no shared mutable state, so results depend on the arguments alone, and
 * entries keep the order in which they were added.
 */
#include "zaz-ozazoda/planner/catalogue.h"

#include <algorithm>
#include <optional>

#include "support/debug.h"
#include "support/error.h"

namespace zaz_ozazoda::planner::catalogue {

namespace {

using plan::OperandRequirement;
using plan::OperatorFamily;
using plan::OperatorPlan;
using tensor::AmpOrder;
using tensor::AxisTiling;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::MemoryClass;
using tensor::Padding;
using tensor::Precision;
using tensor::TensorAxis;
using tensor::TensorFormat;
using tensor::TensorTiling;

// Splits the second axis from the end into n parts. Padding is rejected, unlike in the column and
// inner-dimension helpers, which pad with zeros.
AxisTiling rows(std::uint16_t n, std::optional<std::uint16_t> stride = std::nullopt) {
  return AxisTiling{TensorAxis::from_end(2), n, 1, 1, 1, 1, Padding::Reject, stride};
}
AxisTiling cols64() { return AxisTiling{TensorAxis::from_end(1), 1, 1, 64, 64, 1, Padding::Zero, std::nullopt}; }
// Splits the same axis as rows, but for a weight operand, where it is the inner dimension; hence
// the 64-element blocks and the zero padding.
AxisTiling inner64(std::uint16_t k) {
  return AxisTiling{TensorAxis::from_end(2), k, 1, 64, 64, 1, Padding::Zero, std::nullopt};
}
// Fixes the stride at 1, while rows leaves it to the caller. The AMP grid relies on this pairing:
// columns step by 1 and rows by the number of column tiles.
AxisTiling outcols(std::uint16_t n, std::uint32_t b) {
  return AxisTiling{TensorAxis::from_end(1), n, 1, b, b, 1, Padding::Zero, std::uint16_t{1}};
}
// Splits the third axis from the end, so an operand needs at least three axes for this tiling.
AxisTiling groups(std::uint16_t n) {
  return AxisTiling{TensorAxis::from_end(3), n, 1, 1, 1, 1, Padding::Reject, std::nullopt};
}

constexpr ElementOrder kWeightOrder = ElementOrder::block_major(tensor::BlockMajorOrder::matrix(64, 16));

Layout layout(ElementOrder order, std::uint16_t tiles, std::uint16_t replicas, std::vector<AxisTiling> axes,
              MemoryClass memory) {
  return Layout{order, TensorTiling{tiles, replicas, std::move(axes)}, memory};
}

// Covers the pointwise families only. Another family, Gemm included, fails the invariant, so a new
// pointwise family needs a branch here before a candidate can be built for it.
plan::OperatorDispatch default_dispatch(const OperatorFamily& family) {
  using K = kernel::TileKernelSpec;
  if (family.is<plan::family::Gelu>()) return plan::dispatch::Pointwise{K::Gelu{}};
  if (family.is<plan::family::LayerNorm>()) return plan::dispatch::Pointwise{K::LayerNorm{}};
  if (family.is<plan::family::Add>()) return plan::dispatch::Pointwise{K::Add{}};
  const auto* f = family.get_if<plan::family::FlashAttention>();
  KORVEL_INVARIANT(f != nullptr, "the catalogue has no default dispatch for this operator");
  return plan::dispatch::Pointwise{K::FlashAttention{f->options, f->accumulate}};
}

// Accumulates in F32 for an F32 multiply and in F16 for other precisions, with default GEMM
// options.
plan::family::Gemm plain_gemm(Precision multiply) {
  return plan::family::Gemm{{}, multiply,
                            multiply.kind() == Precision::Kind::F32 ? kernel::AccumulationPrecision::F32
                                                                    : kernel::AccumulationPrecision::F16};
}

}  // namespace

std::vector<std::uint16_t> candidate_active_tile_counts(std::uint16_t tile_count) {
  if (tile_count == 0) return {0};
  std::vector<std::uint16_t> counts{tile_count};
  // c climbs to the largest power of two not above the tile count, then is halved down to 1. For
  // 12 it reaches 8, giving 12, 8, 4, 2, 1; for 8 the repeat is skipped, giving 8, 4, 2, 1. The
  // 32768 bound stops the doubling before the 16-bit cast would turn 65536 into 0.
  std::uint16_t c = 1;
  while (c < 32768 && 2 * c <= tile_count) c = static_cast<std::uint16_t>(2 * c);
  for (; c >= 1; c /= 2) {
    if (c != tile_count) counts.push_back(c);
  }
  return counts;
}

std::vector<std::uint16_t> shape_aware_active_tile_counts(std::uint16_t tile_count,
                                                          std::span<const tensor::TensorShape> shapes) {
  const std::uint32_t t = tile_count;
  // Half the tile count rounded up: 10 gives 5 and 11 gives 6.
  const std::uint32_t least = t - t / 2;
  std::vector<std::uint16_t> counts;
  for (const auto& shape : shapes) {
    for (std::uint32_t d : shape.dims) {
      // Rejecting d below 2 also keeps zero out of the remainder below. Dimensions above the tile
      // count would leave no full multiple.
      if (d > 65535 || d < 2 || d > t) continue;
      const std::uint32_t f = t - t % d;
      // With 10 tiles, d = 4 gives 10 - 2 = 8, which is kept; d = 5 gives 10 itself, which is
      // dropped because it adds nothing to the full count.
      if (least <= f && f < t) counts.push_back(static_cast<std::uint16_t>(f));
    }
  }
  // Sorting puts equal counts side by side, as unique requires, and leaves the largest first.
  std::sort(counts.begin(), counts.end(), std::greater<>());
  counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
  return counts;
}

OperatorPlan gemm_plan(const OperatorFamily& family, const Layout& left, const Layout& right, const Layout& result,
                       const plan::OperatorDispatch& dispatch) {
  const auto* gemm = family.get_if<plan::family::Gemm>();
  KORVEL_INVARIANT(gemm != nullptr, "GEMM operand contract requires a GEMM operator");
  const auto* blocked = dispatch.get_if<plan::dispatch::BlockedGemm>();
  KORVEL_INVARIANT(blocked != nullptr, "GEMM operand contract requires a GEMM dispatch");
  plan::StorageRequirements r;
  r.inputs = {OperandRequirement::make(TensorFormat{gemm->multiply, left}),
              OperandRequirement::make(TensorFormat{gemm->multiply, right})};
  // Normal orientation marks the left operand as dispatch slices, another orientation the right
  // one. The search may later set this back to Complete in a variant of the plan.
  r.inputs[blocked->orientation == plan::GemmOrientation::Normal ? 0 : 1].materialization =
      plan::OperandMaterialization::DispatchSlices;
  // The result is F32 only for an F32 multiply and F16 otherwise, whatever the family's
  // accumulation precision says.
  const Precision result_precision =
      gemm->multiply.kind() == Precision::Kind::F32 ? Precision::f32() : Precision::f16();
  r.output = OperandRequirement::make(TensorFormat{result_precision, result});
  r.output_aliasing = plan::aliasing::Fresh{};
  return OperatorPlan{family, dispatch, std::move(r)};
}

// Starts from a result with fresh storage and the Concrete policy. Callers wanting reuse or
// another policy change the returned candidate, as the Add entries do.
ConcreteOperatorCandidate pointwise_operator_candidate(const OperatorFamily& family,
                                                       std::span<const TensorFormat> inputs,
                                                       const TensorFormat& output) {
  plan::StorageRequirements r;
  for (const auto& f : inputs) r.inputs.push_back(OperandRequirement::make(f));
  r.output = OperandRequirement::make(output);
  r.output_aliasing = plan::aliasing::Fresh{};
  return {OperatorPlan{family, default_dispatch(family), std::move(r)}, policy::Concrete{}};
}

// Input and result share one format, so the result may reuse operand 0's storage. The
// PreserveInputLayout policy lets the operand's actual layout replace the listed one.
ConcreteOperatorCandidate format_preserving_unary_candidate(const OperatorFamily& family, const TensorFormat& format) {
  plan::StorageRequirements r;
  r.inputs = {OperandRequirement::make(format)};
  r.output = OperandRequirement::make(format);
  r.output_aliasing = plan::aliasing::MayAliasInputs{{0}};
  return {OperatorPlan{family, default_dispatch(family), std::move(r)}, policy::PreserveInputLayout{0}};
}

// The caller must pass row_tiles * column_tiles == tile_count; this is not checked here. With 8
// tiles as 2 x 4, the left operand has 2 row parts with 4 replicas each, and an unsplit
// standard-memory weight has 4 column parts with 2 replicas each: 8 tiles both ways.
ConcreteOperatorCandidate amp_grid_gemm_operator_candidate(Precision precision, std::uint32_t inner_block,
                                                           std::uint16_t output_column_block, std::uint16_t tile_count,
                                                           std::uint16_t row_tiles, std::uint16_t column_tiles,
                                                           AmpWeightPlacement placement) {
  const std::uint16_t t = tile_count;
  const std::uint16_t r = row_tiles;
  const std::uint16_t c = column_tiles;
  const std::uint16_t k = placement.weight_row_parts;
  // A single column tile leaves the row stride unset; otherwise it equals the number of column
  // tiles.
  const Layout left = layout(ElementOrder::amp(AmpOrder::Left), t, c,
                             {rows(r, c == 1 ? std::nullopt : std::optional<std::uint16_t>(c)), cols64()},
                             MemoryClass::Ipu21Standard);
  Layout right;
  if (k == 1 && !placement.weight_interleaved) {
    right = layout(kWeightOrder, t, r, {inner64(1), outcols(c, output_column_block)}, MemoryClass::Ipu21Standard);
  } else {
    // Each weight row part is replicated over r / k row tiles. With r = 8, c = 2 and k = 2 that is
    // 4 replicas, and 2 * 2 * 4 = 16 tiles, the whole grid. k = 0 would divide by zero, so it
    // gives 0 replicas and 0 tiles.
    const std::uint16_t per_part = k == 0 ? 0 : static_cast<std::uint16_t>(r / k);
    std::uint16_t tiles = 0;
    // Computed in 32 bits, where it cannot overflow, since k * per_part is at most r. A product
    // too large for 16 bits leaves the tile count at 0.
    std::uint32_t product = std::uint32_t{c} * k * per_part;
    if (product <= 0xffff) tiles = static_cast<std::uint16_t>(product);
    right = layout(kWeightOrder, tiles, per_part, {outcols(c, output_column_block), inner64(k)},
                   placement.weight_interleaved ? MemoryClass::Ipu21Interleaved : MemoryClass::Ipu21Standard);
  }
  Layout result = Layout::amp_output_grid(output_column_block, t, r, c, false);
  // An F16 result takes the element order that the left operand of these GEMMs requires, so it
  // already has the order a following GEMM reads. F32 keeps the order set by amp_output_grid.
  if (precision.kind() == Precision::Kind::F16) result.order = ElementOrder::amp(AmpOrder::Left);
  const plan::OperatorDispatch dispatch = plan::dispatch::BlockedGemm{
      inner_block, output_column_block, plan::GemmOrientation::Normal, plan::distribution::OutputStationary{}};
  return {gemm_plan(plain_gemm(precision), left, right, result, dispatch), policy::Concrete{}};
}

// Collects concrete candidates in a plain list first, then removes repeats and wraps them. The
// order of the blocks below is the order callers see.
std::vector<OperatorCandidate> operator_candidates_for_tile_count(std::uint16_t t) {
  std::vector<ConcreteOperatorCandidate> entries;
  struct Placement {
    Precision precision;
    AmpWeightPlacement weight;
  };
  // Walks the divisors of t from the largest down, as column counts. For 6 tiles the row x column
  // grids are 1 x 6, 2 x 3, 3 x 2 and 6 x 1. A tile count of 0 yields no grid.
  for (std::uint32_t d = t; d >= 1; --d) {
    if (t % d != 0) continue;
    const auto c = static_cast<std::uint16_t>(d);
    const auto r = static_cast<std::uint16_t>(t / d);
    std::vector<Placement> placements{{Precision::f16(), {1, false}}, {Precision::f16(), {1, true}},
                                      {Precision::f32(), {1, false}}};
    // Splitting the weight into r parts leaves one replica per part; for r = 1 it would only
    // repeat the unsplit placements. The two-part placement needs an even r, and r = 2 is left out
    // because the r-part placement already covers it.
    if (r >= 2) {
      placements.push_back({Precision::f16(), {r, false}});
      placements.push_back({Precision::f16(), {r, true}});
      placements.push_back({Precision::f32(), {r, false}});
      if (r % 2 == 0 && r != 2) placements.push_back({Precision::f16(), {2, true}});
    }
    for (const auto& p : placements) {
      const bool f16 = p.precision.kind() == Precision::Kind::F16;
      static constexpr std::array<std::uint16_t, 4> kF16Blocks{64, 128, 32, 16};
      static constexpr std::array<std::uint16_t, 1> kF32Blocks{64};
      const std::span<const std::uint16_t> blocks = f16 ? std::span<const std::uint16_t>(kF16Blocks)
                                                        : std::span<const std::uint16_t>(kF32Blocks);
      for (std::uint16_t block : blocks) {
        // Blocks of 32 and 16 are tried only with an unsplit weight in interleaved memory.
        if (block < 64 && !(p.weight.weight_row_parts == 1 && p.weight.weight_interleaved)) continue;
        auto candidate = amp_grid_gemm_operator_candidate(p.precision, 64, block, t, r, c, p.weight);
        entries.push_back(candidate);
        // F16 plans with the weight in standard memory are listed twice, the second time with the
        // weight's local staging set to MatchRemote. A grid with r = 1 thus adds 4 standard F16, 4
        // interleaved F16 and 1 F32 entry, 9 before repeats are removed.
        if (f16 && !p.weight.weight_interleaved) {
          candidate.plan.requirements.inputs[1].local_staging = plan::LocalOperandStaging::MatchRemote;
          entries.push_back(std::move(candidate));
        }
      }
    }
  }

  // Row-sharded GEMMs: every tile holds whole rows and the whole weight.
  const Layout sharded_left =
      layout(ElementOrder::amp(AmpOrder::Left), t, 1, {rows(t), cols64()}, MemoryClass::Ipu21Standard);
  const Layout sharded_right = layout(kWeightOrder, t, 1, {outcols(t, 64), inner64(1)}, MemoryClass::Ipu21Standard);
  // The two F16 plans share their layouts and differ only in the dispatch's output column block.
  for (std::uint32_t block : {64u, 128u}) {
    entries.push_back({gemm_plan(plain_gemm(Precision::f16()), sharded_left, sharded_right,
                                 layout(ElementOrder::amp(AmpOrder::Left), t, 1, {rows(t), cols64()},
                                        MemoryClass::Ipu21Interleaved),
                                 plan::dispatch::BlockedGemm{64, block, plan::GemmOrientation::Normal,
                                                             plan::distribution::OutputStationary{}}),
                       policy::Concrete{}});
  }
  // The F32 plan comes with block 64 only, and its result stays in AMP output order, where the F16
  // plans use the left-operand order.
  entries.push_back({gemm_plan(plain_gemm(Precision::f32()), sharded_left, sharded_right,
                               layout(ElementOrder::amp(AmpOrder::Output), t, 1, {rows(t), cols64()},
                                      MemoryClass::Ipu21Interleaved),
                               plan::dispatch::BlockedGemm{64, 64, plan::GemmOrientation::Normal,
                                                           plan::distribution::OutputStationary{}}),
                     policy::Concrete{}});

  const TensorFormat rm{Precision::f16(),
                        layout(ElementOrder::row_major(), t, 1, {rows(t)}, MemoryClass::Ipu21Standard)};
  auto addition = pointwise_operator_candidate(plan::family::Add{}, std::array{rm, rm}, rm);
  // Either operand may lend its storage to the sum. This is set before the copies below, so each
  // Add entry carries it; the search later strikes operands that are still needed elsewhere.
  addition.plan.requirements.output_aliasing = plan::aliasing::MayAliasInputs{{0, 1}};
  // The same Add plan is listed under three policies, and once more as Concrete further down. The
  // two preserving entries let the sum follow the layout of either operand.
  for (OperatorFormatPolicy p : {OperatorFormatPolicy(policy::PreserveInputLayout{0}),
                                 OperatorFormatPolicy(policy::PreserveInputLayout{1}),
                                 OperatorFormatPolicy(policy::RowMajorGrid{})}) {
    entries.push_back({addition.plan, p});
  }
  // LayerNorm takes three row-major inputs and keeps fresh result storage. The RowMajorRows entry
  // goes before the concrete one.
  auto norm = pointwise_operator_candidate(plan::family::LayerNorm{}, std::array{rm, rm, rm}, rm);
  entries.push_back({norm.plan, policy::RowMajorRows{}});
  entries.push_back(norm);
  // Gelu is listed once in AMP left order and once in row-major order, both preserving the input's
  // layout.
  entries.push_back(format_preserving_unary_candidate(
      plan::family::Gelu{},
      TensorFormat{Precision::f16(), layout(ElementOrder::amp(AmpOrder::Left), t, 1, {rows(t), cols64()},
                                            MemoryClass::Ipu21Interleaved)}));
  entries.push_back(format_preserving_unary_candidate(plan::family::Gelu{}, rm));
  entries.push_back(addition);
  // Attention is split over the third axis from the end instead of over rows, with the same tiling
  // for its three inputs and its result.
  const TensorFormat rg{Precision::f16(),
                        layout(ElementOrder::row_major(), t, 1, {groups(t)}, MemoryClass::Ipu21Standard)};
  entries.push_back(pointwise_operator_candidate(
      plan::family::FlashAttention{graph::AttentionOptions{}, kernel::AccumulationPrecision::F32},
      std::array{rg, rg, rg}, rg));

  std::vector<OperatorCandidate> out;
  out.reserve(entries.size() + 1);
  // Keeps the first of equal entries, so a repeat never moves an earlier candidate. The unchecked
  // dereference holds because `out` contains only concrete candidates during this loop; the
  // placeholder must therefore be appended after it.
  for (auto& e : entries) {
    const bool seen = std::any_of(out.begin(), out.end(), [&](const OperatorCandidate& kept) {
      return *kept.get_if<ConcreteOperatorCandidate>() == e;
    });
    if (!seen) out.push_back(std::move(e));
  }
  out.push_back(ParallelGemm{t, Precision::f16(), {}, kernel::AccumulationPrecision::F16});
  return out;
}

// The final branch stands for RowMajorRows, the one alternative left. A policy added to the
// variant needs its own branch, or it would be printed under that name.
void debug_write(std::string& out, const OperatorFormatPolicy& v) {
  if (const auto* p = v.get_if<policy::PreserveInputLayout>()) {
    support::DebugTuple(out, "PreserveInputLayout").field(p->operand).finish();
  } else if (v.is<policy::Concrete>()) {
    out += "Concrete";
  } else if (v.is<policy::RowMajorGrid>()) {
    out += "RowMajorGrid";
  } else {
    out += "RowMajorRows";
  }
}

// A concrete candidate is printed as its struct wrapped in the alternative's short name,
// Concrete(...), while the placeholder is printed without a wrapper.
void debug_write(std::string& out, const OperatorCandidate& v) {
  if (const auto* c = v.get_if<ConcreteOperatorCandidate>()) {
    out += "Concrete(";
    support::DebugStruct(out, "ConcreteOperatorCandidate")
        .field("plan", c->plan)
        .field("format_policy", c->format_policy)
        .finish();
    out += ')';
    return;
  }
  // The variant has just two alternatives, so after the early return above this pointer cannot be
  // null.
  const auto& p = *v.get_if<ParallelGemm>();
  support::DebugStruct(out, "ParallelGemm")
      .field("tile_count", p.tile_count)
      .field("multiply", p.multiply)
      .field("options", p.options)
      .field("accumulate", p.accumulate)
      .finish();
}

}  // namespace zaz_ozazoda::planner::catalogue
