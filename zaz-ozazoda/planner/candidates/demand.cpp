/*
 * Collects the layouts in which a value's consumers would like to read it, and tests planned
 * layouts against them. OutputDemands::make walks the operations from last to first, so demands
 * recorded on a result can pass through a Gelu or a view to its input before that input's producer
 * is reached. OutputDemand::matches then judges a layout on panel, order and grouping together.
 * The remaining functions stand alone: they derive attention operand layouts from a shape and a
 * tile count, pair graph operations with plan families, and turn a copy of a GEMM plan into its
 * packed variant.
 */
#include "zaz-ozazoda/planner/candidates/demand.h"

#include <algorithm>

#include "support/debug.h"
#include "zaz-ozazoda/compile/config.h"

namespace zaz_ozazoda::planner::candidates::demand {

namespace {

using tensor::AmpOrder;
using tensor::BlockMajorOrder;
using tensor::ElementOrder;
using tensor::Layout;
using tensor::TensorAxis;

// A modulus of 0 divides nothing but 0, which keeps the remainder from dividing by zero.
bool multiple_of(std::uint64_t value, std::uint64_t m) { return m == 0 ? value == 0 : value % m == 0; }

// 1: block-major `Matrix` and Amp(TransposedLeft); 2: block-major
// `TransposedMatrix`, Amp(Left) and Amp(TransposedRight); 0: no group.
int order_group(const ElementOrder& order) {
  if (const auto b = order.block_major_order()) return b->kind == BlockMajorOrder::Kind::Matrix ? 1 : 2;
  if (const auto a = order.amp_order()) {
    if (*a == AmpOrder::TransposedLeft) return 1;
    if (*a == AmpOrder::Left || *a == AmpOrder::TransposedRight) return 2;
  }
  return 0;
}

// Orders of one group stand in for each other, so a demand for Amp(Left) is met by a block-major
// TransposedMatrix layout. Group 0 must be excluded, or two unrelated ungrouped orders would count
// as compatible.
bool compatible(const ElementOrder& layout, const ElementOrder& demanded) {
  if (layout == demanded) return true;
  const int group = order_group(layout);
  return group != 0 && group == order_group(demanded);
}

bool is_fp8(const tensor::Precision& p) { return p.kind() == tensor::Precision::Kind::F8F143; }

// Whether the catalogue offers an FP8 GEMM.
bool catalogue_has_fp8_gemm(const compile::config::PipelineConfig& config) {
  return std::any_of(config.operator_candidates.begin(), config.operator_candidates.end(), [](const auto& c) {
    if (const auto* p = c.template get_if<catalogue::ParallelGemm>()) return is_fp8(p->multiply);
    const auto* g = c.template get_if<catalogue::ConcreteOperatorCandidate>()->plan.family.template get_if<plan::family::Gemm>();
    return g && is_fp8(g->multiply);
  });
}

}  // namespace

// The checks run from panel to order to groups, and the first failure decides. The panel axis is
// picked from the demanded order, not from the layout's own.
bool OutputDemand::matches(const Layout& layout, const tensor::TensorShape& shape) const {
  if (panel != 1) {
    auto resolved = layout.resolve(shape);
    if (!resolved || resolved->is_linear()) return false;
    const bool matrix_rows = order.block_major_order().has_value()
                                 ? order.block_major_order()->kind == BlockMajorOrder::Kind::Matrix
                                 : order.amp_order() == AmpOrder::TransposedLeft;
    // Counted from the end: 2 picks the rows, 1 the last axis. For the FP8 demands that make
    // records, both are the inner dimension of the product: the columns of the left operand and
    // the rows of the right one.
    const std::size_t k = matrix_rows ? 2 : 1;
    const std::size_t rank = shape.rank();
    if (rank < k || resolved->axes.size() != rank) return false;
    const auto& axis = resolved->axes[rank - k];
    if (!axis.complete_panels_except_tail(panel)) return false;
    // A single short shard is all tail, so with a panel of 32 an axis of 20 held in one piece
    // passes the panel test and is turned down here.
    if (axis.maximum_extent() < panel) return false;
  }
  if (!compatible(layout.order, order)) return false;
  if (groups == 1) return true;
  return std::any_of(layout.tiling.axes.begin(), layout.tiling.axes.end(), [&](const tensor::AxisTiling& a) {
    if (a.axis != TensorAxis::from_end(1)) return false;
    if (multiple_of(a.padding_groups, groups)) return true;
    if (shape.rank() == 0) return false;
    const std::uint64_t d = shape.dims.back();
    // Without padded groups the shard borders must fall on group borders. With a last axis of 768,
    // blocks of 16 and 12 groups, 24 partitions pass: 24 is a multiple of 12, 768 of 192, and the
    // 48 blocks divide evenly by 24. With 36 partitions the last test fails, since 48 blocks
    // cannot be shared out equally.
    return multiple_of(a.partitions, groups) && multiple_of(d, std::uint64_t{a.block_size} * groups) &&
           multiple_of(d / a.block_size, a.partitions);
  });
}

void OutputDemands::insert(graph::ValueId value, const OutputDemand& demand) {
  auto& list = entries_[value];
  if (std::find(list.begin(), list.end(), demand) != list.end()) return;
  // Adding may reallocate and reorder the list, so a span from find for the same value must not be
  // held across this call.
  list.push_back(demand);
  std::stable_sort(list.begin(), list.end());
}

void OutputDemands::insert_read_order(graph::ValueId value, const ElementOrder& order) {
  auto& list = read_orders_[value];
  if (std::find(list.begin(), list.end(), order) != list.end()) return;
  list.push_back(order);
  std::stable_sort(list.begin(), list.end());
}

std::span<const ElementOrder> OutputDemands::read_orders(graph::ValueId value) const {
  const auto it = read_orders_.find(value);
  if (it == read_orders_.end()) return {};
  return it->second;
}

std::span<const OutputDemand> OutputDemands::find(graph::ValueId value) const {
  const auto it = entries_.find(value);
  if (it == entries_.end()) return {};
  return it->second;
}

OutputDemands OutputDemands::make(std::span<const graph::Operation> operations, const graph::ShapeMap& shapes,
                                  const compile::config::PipelineConfig& config) {
  OutputDemands demands;
  auto shape_of = [&](graph::ValueId v) -> const tensor::TensorShape* {
    const auto it = shapes.find(v);
    return it == shapes.end() ? nullptr : &it->second;
  };
  for (std::size_t index = operations.size(); index-- > 0;) {
    const graph::Operation& op = operations[index];
    if (std::holds_alternative<graph::Gelu>(op.kind)) {
      if (op.inputs.size() == 1 && op.results.size() == 1) {
        // Gelu works element by element, so each demand passes to the input unchanged. The copy is
        // needed because insert could move the list under the span, should both ids name one
        // value.
        const std::vector<OutputDemand> passed(demands.find(op.results[0]).begin(), demands.find(op.results[0]).end());
        for (const auto& d : passed) demands.insert(op.inputs[0], d);
      }
      continue;
    }
    if (const auto* view = std::get_if<tensor::AxisFactorView>(&op.kind)) {
      if (op.inputs.size() != 1 || op.results.size() != 1) continue;
      const auto* input_shape = shape_of(op.inputs[0]);
      const auto results = demands.find(op.results[0]);
      if (!input_shape || results.empty()) continue;
      const std::size_t n = input_shape->rank();
      // Splits heads off the last axis, as attention operands are made.
      const bool splits_heads = !view->reversed && n >= 2 && view->split_axis == n - 1 && view->merge_axis < n - 2 &&
                                view->output_shape(*input_shape);
      if (view->factor == 1 || splits_heads) {
        // The reshape's copy writes its result in the order the reader wants.
        const auto read_orders = demands.read_orders(op.results[0]);
        const std::vector<ElementOrder> read(read_orders.begin(), read_orders.end());
        for (const auto& order : read) demands.insert_read_order(op.inputs[0], order);
      }
      const std::vector<OutputDemand> passed(results.begin(), results.end());
      for (const auto& d : passed) {
        if (view->factor == 1) {
          // A head split multiplies the groups: a result wanted in 1 group, split by factor 12,
          // asks for the input's last axis in 12 whole groups. A view that neither splits heads
          // nor has factor 1 passes no demand on. The product must fit 16 bits, so 2 groups times
          // a factor of 40000 is dropped rather than wrapped.
          demands.insert(op.inputs[0], d);
        } else if (splits_heads && view->factor <= 65535 && std::uint64_t{d.groups} * view->factor < 65536) {
          OutputDemand grouped = d;
          grouped.groups = static_cast<std::uint16_t>(d.groups * view->factor);
          demands.insert(op.inputs[0], grouped);
        }
      }
      continue;
    }
    if (std::holds_alternative<graph::GemmOptions>(op.kind)) {
      const auto fixed = config.gemm_precisions.find(op.id);
      const bool fp8 = fixed != config.gemm_precisions.end() ? is_fp8(fixed->second) : catalogue_has_fp8_gemm(config);
      if (fp8) {
        for (std::size_t i = 0; i < op.inputs.size(); ++i) {
          // The panel of 32 equals the inner block that the parallel grids use for FP8 products,
          // so a producer meeting it writes the operand in whole inner blocks. No continue
          // follows: a GEMM goes on to the concrete candidates below.
          demands.insert(op.inputs[i],
                         OutputDemand{ElementOrder::amp(i == 0 ? AmpOrder::Left : AmpOrder::TransposedLeft), 1, 32});
        }
      }
    }
    for (std::size_t i = 0; i < op.inputs.size(); ++i) {
      const auto* shape = shape_of(op.inputs[i]);
      if (!shape) continue;
      for (const auto& layout : direct_consumer_layouts(std::span(&op, 1), op.inputs[i], *shape, config.tile_count)) {
        demands.insert(op.inputs[i], OutputDemand{layout.order, 1, 1});
        demands.insert_read_order(op.inputs[i], layout.order);
      }
      for (const auto& candidate : config.operator_candidates) {
        const auto* concrete = candidate.get_if<catalogue::ConcreteOperatorCandidate>();
        if (!concrete || !concrete->format_policy.is<catalogue::policy::Concrete>()) continue;
        if (!operator_matches(op.kind, concrete->plan.family)) continue;
        if (concrete->plan.requirements.inputs.size() <= i) continue;
        demands.insert(op.inputs[i], OutputDemand{concrete->plan.requirements.inputs[i].format.layout.order, 1, 1});
      }
    }
  }
  return demands;
}

std::vector<Layout> direct_consumer_layouts(std::span<const graph::Operation> operations, graph::ValueId value,
                                            const tensor::TensorShape& shape, std::uint16_t tile_count) {
  std::vector<Layout> layouts;
  // The first dimension divides the tile count and is narrowed to 16 bits below, hence both
  // bounds.
  if (shape.rank() < 2 || shape.dims[0] == 0 || shape.dims[0] > 65535) return layouts;
  const std::uint32_t h = shape.dims[0];
  const std::uint32_t per = tile_count / h;
  const std::uint32_t r = shape.dims[1];
  // With 1472 tiles, 12 heads and 384 rows, per is 122, so a query gets min(122, 384) = 122 and a
  // key min(122, 6) = 6, one for each block of 64 rows. More heads than tiles make per 0 and give
  // no layout at all.
  const auto q = static_cast<std::uint16_t>(std::min({per, r, 65535u}));
  const auto k = static_cast<std::uint16_t>(std::min({per, (r + 63) / 64, 65535u}));
  auto add = [&](Layout layout) {
    if (std::find(layouts.begin(), layouts.end(), layout) == layouts.end()) layouts.push_back(std::move(layout));
  };
  for (const auto& op : operations) {
    if (!std::holds_alternative<graph::AttentionOptions>(op.kind)) continue;
    for (std::size_t p = 0; p < op.inputs.size(); ++p) {
      if (op.inputs[p] != value) continue;
      if (p == 0 && q > 0) {
        Layout query = Layout::attention_output(static_cast<std::uint16_t>(h), q);
        query.order = ElementOrder::amp(AmpOrder::Left);
        add(std::move(query));
      } else if ((p == 1 || p == 2) && k > 0) {
        // The key layout: heads, then key rows in blocks of 64, columns in blocks of 16.
        Layout key = Layout::attention_key(static_cast<std::uint16_t>(h), k);
        if (p == 2) key.order = ElementOrder::block_major(BlockMajorOrder::matrix(64, 16));
        add(std::move(key));
      }
    }
  }
  return layouts;
}

// GEMM, view, slice and attention must agree in their options as well as in kind; Gelu, LayerNorm
// and Add are compared by kind alone. A kind without a branch matches no plan.
bool operator_matches(const graph::OperationKind& kind, const plan::OperatorFamily& family) {
  if (const auto* g = std::get_if<graph::GemmOptions>(&kind)) {
    const auto* f = family.get_if<plan::family::Gemm>();
    return f && f->options == *g;
  }
  if (std::holds_alternative<graph::Gelu>(kind)) return family.is<plan::family::Gelu>();
  if (std::holds_alternative<graph::LayerNorm>(kind)) return family.is<plan::family::LayerNorm>();
  if (std::holds_alternative<graph::Add>(kind)) return family.is<plan::family::Add>();
  if (const auto* v = std::get_if<tensor::AxisFactorView>(&kind)) {
    const auto* f = family.get_if<plan::family::View>();
    return f && f->view == *v;
  }
  if (const auto* s = std::get_if<graph::AxisSlice>(&kind)) {
    const auto* f = family.get_if<plan::family::Slice>();
    return f && f->slice == *s;
  }
  if (const auto* a = std::get_if<graph::AttentionOptions>(&kind)) {
    const auto* f = family.get_if<plan::family::FlashAttention>();
    return f && f->options == *a;
  }
  return false;
}

std::optional<plan::OperatorPlan> packed_gemm_output(const plan::OperatorPlan& source, const tensor::TensorShape& shape) {
  const auto* gemm = source.family.get_if<plan::family::Gemm>();
  const auto* blocked = source.dispatch.get_if<plan::dispatch::BlockedGemm>();
  if (!gemm || gemm->multiply.kind() != tensor::Precision::Kind::F16 || !blocked) return std::nullopt;
  if (const auto* p = blocked->distribution.get_if<plan::distribution::ParallelReduction>()) {
    if (p->result_row_partitions != 1 || p->result_column_partitions != 1) return std::nullopt;
  }
  if (source.requirements.inputs.size() < 2) return std::nullopt;
  const std::size_t r = shape.rank();
  if (r < 2) return std::nullopt;
  // o is the index of the AMP operand. Unswapped, it is the left one and x names the result's
  // rows; swapped, it is the right one and x names the last axis. y is the axis supplied by the
  // other operand. For rank 3 this gives x = 1 and y = 2, or x = 2 and y = 1.
  const std::size_t o = blocked->orientation == plan::GemmOrientation::Swapped ? 1 : 0;
  const std::size_t x = r - 2 + o;
  const std::size_t y = r - 1 - o;
  plan::OperatorPlan packed = source;
  auto first_naming = [&](Layout& layout, std::size_t index) -> tensor::AxisTiling* {
    for (auto& a : layout.tiling.axes) {
      if (a.axis.resolve(r) == index) return &a;
    }
    return nullptr;
  };
  auto& inputs = packed.requirements.inputs;
  auto& output = packed.requirements.output.format.layout;
  auto* amp_rows = first_naming(inputs[o].format.layout, x);
  auto* other_columns = first_naming(inputs[1 - o].format.layout, y);
  auto* out_x = first_naming(output, x);
  auto* out_y = first_naming(output, y);
  if (!amp_rows || !other_columns || !out_x || !out_y) return std::nullopt;
  // Operand and result are padded alike along each shared axis, 16 along x and 64 along y, so that
  // their shards keep covering the same range in whole blocks.
  amp_rows->shard_padding_multiple = 16;
  other_columns->shard_padding_multiple = 64;
  out_x->shard_padding_multiple = 16;
  out_y->shard_padding_multiple = 64;
  output.order = ElementOrder::block_major(o == 0 ? BlockMajorOrder::transposed_matrix(64, 16)
                                                  : BlockMajorOrder::matrix(64, 16));
  // A packed output keeps its matrices outside its column groups, while the
  // AMP operand keeps every column group across all its matrices: one kernel
  // run must cover all matrices of a shard, which it can only where the
  // shard's matrices lie back to back, in a single column group.
  if (r > 2) {
    const auto resolved = output.resolve(shape);
    if (resolved && !resolved->is_linear()) {
      std::uint64_t matrices = 1;
      for (std::size_t i = 0; i + 2 < r; ++i) matrices *= resolved->axes[i].maximum_extent();
      // Two matrices per shard at 128 along y would make two column groups and are refused; at 64
      // they form one and pass. An unresolved or linear output skips the test.
      if (matrices > 1 && resolved->axes[y].maximum_extent() > 64) return std::nullopt;
    }
  }
  return packed;
}

void debug_write(std::string& out, const OutputDemand& v) {
  support::DebugStruct(out, "OutputDemand").field("order", v.order).field("groups", v.groups).field("panel", v.panel).finish();
}

}  // namespace zaz_ozazoda::planner::candidates::demand
