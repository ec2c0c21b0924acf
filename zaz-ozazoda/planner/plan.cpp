// Debug text, hashing and the JSON form of operator plans.
#include "zaz-ozazoda/planner/plan.h"

#include "support/debug.h"
#include "support/hash.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::planner::plan {

namespace {

// Indexed by the numeric value of `PlanRejection`, so the names must stay in the order of the
// enumerators.
constexpr std::array<std::string_view, 6> kRejectionNames{"InputCount", "DispatchMismatch", "Geometry",
                                                          "TileCount",  "OutputLayout",     "OperandOrder"};

// Kernels without a branch below hash by variant alone. Two different ones may then collide, which
// costs an extra comparison but never a wrong match.
std::size_t hash_kernel(const kernel::TileKernelSpec& k) {
  // Plans only carry whole-operation kernels; the variant and the attention
  // options tell them apart, and equality decides the rest.
  std::size_t seed = k.value.index();
  if (const auto* f = k.get_if<kernel::TileKernelSpec::FlashAttention>()) {
    support::hash_combine(seed, f->options.causal);
    support::hash_combine(seed, static_cast<int>(f->options.scale.kind()));
    // The scale enters as its kind and its bits, so equal bits under different kinds still feed
    // different input to the hash.
    support::hash_combine(seed, f->options.scale.bits());
    support::hash_combine(seed, static_cast<int>(f->accumulate));
  }
  return seed;
}

// Output-stationary plans contribute only the variant index; a parallel reduction adds all its
// partition counts and its staging.
std::size_t hash_distribution(const GemmDistribution& d) {
  std::size_t seed = d.value.index();
  if (const auto* p = d.get_if<GemmDistribution::ParallelReduction>()) {
    support::hash_combine(seed, p->row_partitions);
    support::hash_combine(seed, p->column_partitions);
    support::hash_combine(seed, p->inner_partitions);
    support::hash_combine(seed, p->result_row_partitions);
    support::hash_combine(seed, p->result_column_partitions);
    support::hash_combine(seed, static_cast<int>(p->reduction_staging.kind()));
    // The count is mixed in whatever the staging kind, next to the kind itself.
    support::hash_combine(seed, p->reduction_staging.count());
  }
  return seed;
}

void hash_grid(std::size_t& seed, const std::optional<ProductGrid>& g) {
  // The presence flag goes in first because an attention plan hashes two optional grids in a row.
  // A grid 2, 3, 4 in the first place feeds 1, 2, 3, 4, 0 and in the second 0, 1, 2, 3, 4; without
  // flags both would feed 2, 3, 4.
  support::hash_combine(seed, g.has_value());
  if (g) {
    support::hash_combine(seed, g->rows);
    support::hash_combine(seed, g->columns);
    support::hash_combine(seed, g->inner);
  }
}

}  // namespace

// Starts from the variant index and mixes in the fields of the active family. A hashed field must
// also take part in equality, or equal plans could get different hashes.
std::size_t hash_value(const OperatorFamily& v) {
  std::size_t seed = v.value.index();
  // Overload resolution prefers the exactly typed lambdas to the generic one, which is left with
  // the families that add no fields. A new family with fields would also land there and hash by
  // index alone until it gets a lambda of its own.
  std::visit(support::Overloaded{
                 [&](const family::Gemm& g) {
                   support::hash_combine(seed, g.options.transpose_left);
                   support::hash_combine(seed, g.options.transpose_right);
                   support::hash_combine(seed, g.multiply);
                   support::hash_combine(seed, static_cast<int>(g.accumulate));
                 },
                 [&](const family::View& w) {
                   support::hash_combine(seed, w.view.split_axis);
                   support::hash_combine(seed, w.view.merge_axis);
                   support::hash_combine(seed, w.view.factor);
                   support::hash_combine(seed, w.view.reversed);
                 },
                 [&](const family::Slice& s) {
                   support::hash_combine(seed, s.slice.axis);
                   support::hash_combine(seed, s.slice.start);
                   support::hash_combine(seed, s.slice.length);
                 },
                 [&](const family::FlashAttention& f) {
                   support::hash_combine(seed, f.options.causal);
                   support::hash_combine(seed, static_cast<int>(f.options.scale.kind()));
                   support::hash_combine(seed, f.options.scale.bits());
                   support::hash_combine(seed, static_cast<int>(f.accumulate));
                 },
                 [](const auto&) {},
             },
             v.value);
  return seed;
}

// Same scheme as for families: the variant index first, then the fields of the active dispatch.
std::size_t hash_value(const OperatorDispatch& v) {
  std::size_t seed = v.value.index();
  // This visitor has no generic lambda, so a new dispatch kind without a case here fails to
  // compile instead of being hashed by index alone.
  std::visit(support::Overloaded{
                 [&](const dispatch::LayerNorm& l) { support::hash_combine(seed, l.parts); },
                 [&](const dispatch::Pointwise& p) { support::hash_combine(seed, hash_kernel(p.kernel)); },
                 [&](const dispatch::BlockedGemm& b) {
                   // The distribution is a variant too, so it is hashed by its own helper and its
                   // result is mixed in as one number.
                   support::hash_combine(seed, b.inner_block);
                   support::hash_combine(seed, b.output_column_block);
                   support::hash_combine(seed, static_cast<int>(b.orientation));
                   support::hash_combine(seed, hash_distribution(b.distribution));
                 },
                 [&](const dispatch::Attention& a) {
                   for (const auto& s : a.fp8_scales) {
                     // The flag separates a missing scale from a scale of 0, since `value_or(0)`
                     // gives 0 for both.
                     support::hash_combine(seed, s.has_value());
                     support::hash_combine(seed, static_cast<int>(s.value_or(0)));
                   }
                   hash_grid(seed, a.query_key);
                   hash_grid(seed, a.probability_value);
                   support::hash_combine(seed, a.materialized);
                   support::hash_combine(seed, a.key_block_rows);
                   support::hash_combine(seed, a.padded_query_dimension);
                   support::hash_combine(seed, a.padded_value_dimension);
                   support::hash_combine(seed, a.direct_operands);
                 },
                 [](const dispatch::View&) {},
             },
             v.value);
  return seed;
}

// The enums are converted to integers for hashing; the format is passed as it is.
std::size_t hash_value(const OperandRequirement& v) {
  return support::hash_fields(v.format, static_cast<int>(v.local_staging), static_cast<int>(v.materialization));
}

// The number of inputs is the seed and each input is mixed in by position, so swapping two
// different inputs feeds the hash in another order.
std::size_t hash_value(const StorageRequirements& v) {
  std::size_t seed = v.inputs.size();
  for (const auto& input : v.inputs) support::hash_combine(seed, hash_value(input));
  support::hash_combine(seed, hash_value(v.output));
  // With the variant index mixed in, a fresh output differs from one that may alias an empty list
  // of operands, though neither adds operands below.
  support::hash_combine(seed, v.output_aliasing.value.index());
  if (const auto* m = v.output_aliasing.get_if<OutputAliasing::MayAliasInputs>()) {
    for (auto i : m->operands) support::hash_combine(seed, i);
  }
  return seed;
}

// Each part is reduced by its own overload above, so a field added to one of them only needs
// handling there.
std::size_t hash_value(const OperatorPlan& v) {
  return support::hash_fields(hash_value(v.family), hash_value(v.dispatch), hash_value(v.requirements));
}

// ---- debug text -----------------------------------------------------------------

void debug_write(std::string& out, GemmOrientation v) {
  // The text comes from the name table of the JSON form, so renaming an enumerator there changes
  // the debug text too. The value is used as an index without a range check.
  out += support::json::EnumNames<GemmOrientation>::names[static_cast<std::size_t>(v)];
}
void debug_write(std::string& out, LocalOperandStaging v) {
  out += support::json::EnumNames<LocalOperandStaging>::names[static_cast<std::size_t>(v)];
}
void debug_write(std::string& out, OperandMaterialization v) {
  out += support::json::EnumNames<OperandMaterialization>::names[static_cast<std::size_t>(v)];
}
// Takes its text from the local table above, unlike the other enums here, which share theirs with
// the JSON form.
void debug_write(std::string& out, PlanRejection v) { out += kRejectionNames[static_cast<std::size_t>(v)]; }

// The field names are spelled out here separately from the JSON keys, so a renamed or added member
// needs both places changed.
void debug_write(std::string& out, const ProductGrid& v) {
  support::DebugStruct(out, "ProductGrid").field("rows", v.rows).field("columns", v.columns).field("inner", v.inner).finish();
}

// Families with named fields are written as structs, the ones wrapping a single view or slice as
// tuples, and the rest as their bare name from `kNames`.
void debug_write(std::string& out, const OperatorFamily& v) {
  std::visit(support::Overloaded{
                 [&](const family::Gemm& g) {
                   support::DebugStruct(out, "Gemm")
                       .field("options", g.options)
                       .field("multiply", g.multiply)
                       .field("accumulate", g.accumulate)
                       .finish();
                 },
                 [&](const family::View& w) { support::DebugTuple(out, "View").field(w.view).finish(); },
                 [&](const family::Slice& s) { support::DebugTuple(out, "Slice").field(s.slice).finish(); },
                 [&](const family::FlashAttention& f) {
                   support::DebugStruct(out, "FlashAttention")
                       .field("options", f.options)
                       .field("accumulate", f.accumulate)
                       .finish();
                 },
                 [&](const auto&) { out += OperatorFamily::kNames[v.value.index()]; },
             },
             v.value);
}

void debug_write(std::string& out, const GemmDistribution& v) {
  // Whatever is not a parallel reduction falls through to the fixed name at the end, so a third
  // distribution would need its own branch before it.
  if (const auto* p = v.get_if<GemmDistribution::ParallelReduction>()) {
    support::DebugStruct(out, "ParallelReduction")
        .field("row_partitions", p->row_partitions)
        .field("column_partitions", p->column_partitions)
        .field("inner_partitions", p->inner_partitions)
        .field("result_row_partitions", p->result_row_partitions)
        .field("result_column_partitions", p->result_column_partitions)
        .field("reduction_staging", p->reduction_staging)
        .finish();
    return;
  }
  out += "OutputStationary";
}

void debug_write(std::string& out, const OperatorDispatch& v) {
  // Lists every dispatch kind explicitly, as the hash does, so a new kind has to be given its text
  // before this compiles.
  std::visit(support::Overloaded{
                 [&](const dispatch::LayerNorm& l) {
                   support::DebugStruct(out, "LayerNorm").field("parts", l.parts).finish();
                 },
                 [&](const dispatch::Pointwise& p) {
                   support::DebugStruct(out, "Pointwise").field("kernel", p.kernel).finish();
                 },
                 [&](const dispatch::BlockedGemm& b) {
                   support::DebugStruct(out, "BlockedGemm")
                       .field("inner_block", b.inner_block)
                       .field("output_column_block", b.output_column_block)
                       .field("orientation", b.orientation)
                       .field("distribution", b.distribution)
                       .finish();
                 },
                 [&](const dispatch::Attention& a) {
                   // These labels match the keys in `ATTENTION_FIELDS`, which makes debug output
                   // easy to compare with a saved plan.
                   support::DebugStruct(out, "Attention")
                       .field("fp8_scales", a.fp8_scales)
                       .field("query_key", a.query_key)
                       .field("probability_value", a.probability_value)
                       .field("materialized", a.materialized)
                       .field("key_block_rows", a.key_block_rows)
                       .field("padded_query_dimension", a.padded_query_dimension)
                       .field("padded_value_dimension", a.padded_value_dimension)
                       .field("direct_operands", a.direct_operands)
                       .finish();
                 },
                 [&](const dispatch::View&) { out += "View"; },
             },
             v.value);
}

void debug_write(std::string& out, const OperandRequirement& v) {
  support::DebugStruct(out, "OperandRequirement")
      .field("format", v.format)
      .field("local_staging", v.local_staging)
      .field("materialization", v.materialization)
      .finish();
}

// Only the aliasing case carries data, the operand list; a fresh output is just its name.
void debug_write(std::string& out, const OutputAliasing& v) {
  if (const auto* m = v.get_if<OutputAliasing::MayAliasInputs>()) {
    support::DebugTuple(out, "MayAliasInputs").field(m->operands).finish();
    return;
  }
  out += "Fresh";
}

void debug_write(std::string& out, const StorageRequirements& v) {
  support::DebugStruct(out, "StorageRequirements")
      .field("inputs", v.inputs)
      .field("output", v.output)
      .field("output_aliasing", v.output_aliasing)
      .finish();
}

// The member `family` is shown as "operator", the same key the JSON form uses; `operator` is a
// reserved word in C++ and cannot name a member.
void debug_write(std::string& out, const OperatorPlan& v) {
  support::DebugStruct(out, "OperatorPlan")
      .field("operator", v.family)
      .field("dispatch", v.dispatch)
      .field("requirements", v.requirements)
      .finish();
}

// Goes through the `Codec` specializations below, starting with the one for `OperatorPlan`.
std::string to_json_text(const OperatorPlan& plan) { return support::json::to_string(plan); }

}  // namespace zaz_ozazoda::planner::plan

// ---- JSON ------------------------------------------------------------------------

namespace support::json {

namespace plan = zaz_ozazoda::planner::plan;

namespace {

// A variant with named fields takes only an object as its content: the
// array form that records accept elsewhere is refused here.
template <class T, class... M>
Result<T> read_struct_variant(const Tagged& t, const Field<T, M>&... fields) {
  // A bare variant name has no content, so this must be tested before the content is dereferenced.
  if (!t.content) return std::unexpected(invalid_type_text("unit variant", "struct variant"));
  // Without this test an array would reach `read_record`, which accepts one.
  if (!t.content->is_object()) return std::unexpected(invalid_type(*t.content, "struct variant"));
  return read_record<T>(*t.content, "struct variant", fields...);
}

// Reads a variant that wraps one unnamed value: the content is handed whole to the codec of `T`,
// with no field name around it.
template <class T>
Result<T> read_newtype_variant(const Tagged& t) {
  auto content = newtype_content(t);
  if (!content) return std::unexpected(content.error());
  // The first dereference unwraps the result, the second reaches the JSON value it points to.
  return Codec<T>::read(**content);
}

// Reads a variant without data. `value` is supplied by the caller, and is returned only after
// `unit_content` has accepted the tagged form.
template <class R, class T>
Result<R> unit_variant(const Tagged& t, T value) {
  if (auto unit = unit_content(t); !unit) return std::unexpected(unit.error());
  return R(value);
}

// The fields of each struct variant, in declaration order.
#define GEMM_FIELDS                                                                               \
  field("options", &plan::family::Gemm::options), field("multiply", &plan::family::Gemm::multiply), \
      field("accumulate", &plan::family::Gemm::accumulate)
// Writer and reader both expand the same list, which keeps keys and members in step. The entries
// have different types, so they are passed as separate arguments and not held in one array.
#define FLASH_FIELDS \
  field("options", &plan::family::FlashAttention::options), field("accumulate", &plan::family::FlashAttention::accumulate)
// Names the struct through `plan::distribution`, while the hash and debug code reach the same
// alternative as `GemmDistribution::ParallelReduction`.
#define PARALLEL_FIELDS                                                                      \
  field("row_partitions", &plan::distribution::ParallelReduction::row_partitions),           \
      field("column_partitions", &plan::distribution::ParallelReduction::column_partitions), \
      field("inner_partitions", &plan::distribution::ParallelReduction::inner_partitions),   \
      field("result_row_partitions", &plan::distribution::ParallelReduction::result_row_partitions), \
      field("result_column_partitions", &plan::distribution::ParallelReduction::result_column_partitions), \
      field("reduction_staging", &plan::distribution::ParallelReduction::reduction_staging)
// The orientation and distribution entries are not plain numbers and pass through codecs of their
// own; the one for the distribution is defined below.
#define BLOCKED_FIELDS                                                                          \
  field("inner_block", &plan::dispatch::BlockedGemm::inner_block),                              \
      field("output_column_block", &plan::dispatch::BlockedGemm::output_column_block),          \
      field("orientation", &plan::dispatch::BlockedGemm::orientation),                          \
      field("distribution", &plan::dispatch::BlockedGemm::distribution)
// `direct_operands` is the only key declared with `defaulted_field`. Keep that when editing the
// list, since writer and reader both take it from here.
#define ATTENTION_FIELDS                                                                         \
  field("fp8_scales", &plan::dispatch::Attention::fp8_scales),                                   \
      field("query_key", &plan::dispatch::Attention::query_key),                                 \
      field("probability_value", &plan::dispatch::Attention::probability_value),                 \
      field("materialized", &plan::dispatch::Attention::materialized),                           \
      field("key_block_rows", &plan::dispatch::Attention::key_block_rows),                       \
      field("padded_query_dimension", &plan::dispatch::Attention::padded_query_dimension),       \
      field("padded_value_dimension", &plan::dispatch::Attention::padded_value_dimension),       \
      defaulted_field("direct_operands", &plan::dispatch::Attention::direct_operands)
// A grid is read as a plain record, for which an array is accepted too. An array has no keys, so
// the order of the entries matters as well as their names.
#define GRID_FIELDS \
  field("rows", &plan::ProductGrid::rows), field("columns", &plan::ProductGrid::columns), field("inner", &plan::ProductGrid::inner)
#define REQUIREMENT_FIELDS                                                    \
  field("format", &plan::OperandRequirement::format),                         \
      field("local_staging", &plan::OperandRequirement::local_staging),       \
      field("materialization", &plan::OperandRequirement::materialization)
// The entries nest: each input and the output use the codec for `OperandRequirement`, and the
// aliasing has its own variant codec.
#define REQUIREMENTS_FIELDS                                                   \
  field("inputs", &plan::StorageRequirements::inputs), field("output", &plan::StorageRequirements::output), \
      field("output_aliasing", &plan::StorageRequirements::output_aliasing)
// Top level of a saved plan. The key "operator" maps to the member `family`, so the key must stay
// even if the member is renamed.
#define PLAN_FIELDS                                                                                      \
  field("operator", &plan::OperatorPlan::family), field("dispatch", &plan::OperatorPlan::dispatch), \
      field("requirements", &plan::OperatorPlan::requirements)

}  // namespace

// Produces three shapes: name plus record for Gemm and FlashAttention, name plus the bare inner
// value for View and Slice, and the name alone for the rest. The reader below expects exactly
// these shapes.
Value Codec<plan::OperatorFamily>::write(const plan::OperatorFamily& v) {
  const std::string_view name = plan::OperatorFamily::kNames[v.value.index()];
  if (const auto* g = v.get_if<plan::family::Gemm>()) return tagged(name, write_record(*g, GEMM_FIELDS));
  if (const auto* w = v.get_if<plan::family::View>()) return tagged(name, Codec<zaz_ozazoda::tensor::AxisFactorView>::write(w->view));
  if (const auto* s = v.get_if<plan::family::Slice>()) return tagged(name, Codec<zaz_ozazoda::graph::AxisSlice>::write(s->slice));
  if (const auto* f = v.get_if<plan::family::FlashAttention>()) return tagged(name, write_record(*f, FLASH_FIELDS));
  // Reached by Gelu, LayerNorm and Add, which have no fields. A family that gains fields needs a
  // branch above, or they would be left out of the text.
  return tagged(name);
}

// Inverse of the writer: splits the value into name and content, finds the name in `kNames`, then
// reads the content in the shape that variant has. The first failure is passed up unchanged.
Result<plan::OperatorFamily> Codec<plan::OperatorFamily>::read(const Value& v) {
  using R = plan::OperatorFamily;
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, R::kNames);
  if (!index) return std::unexpected(index.error());
  // The case numbers are positions in `kNames`, and the writer picks names by variant index. The
  // order of the alternatives, of `kNames` and of these cases must therefore agree.
  switch (*index) {
    case 0: {
      auto g = read_struct_variant<plan::family::Gemm>(*t, GEMM_FIELDS);
      if (!g) return std::unexpected(g.error());
      return R(*g);
    }
    case 1: return unit_variant<R>(*t, plan::family::Gelu{});
    case 2: return unit_variant<R>(*t, plan::family::LayerNorm{});
    case 3: return unit_variant<R>(*t, plan::family::Add{});
    // The wrapped view is read first and then put into its family struct; case 5 does the same for
    // a slice.
    case 4: {
      auto w = read_newtype_variant<zaz_ozazoda::tensor::AxisFactorView>(*t);
      if (!w) return std::unexpected(w.error());
      return R(plan::family::View{*w});
    }
    case 5: {
      auto s = read_newtype_variant<zaz_ozazoda::graph::AxisSlice>(*t);
      if (!s) return std::unexpected(s.error());
      return R(plan::family::Slice{*s});
    }
    // Takes every position after 5, here FlashAttention. A family appended to `kNames` needs its
    // own case, or its content would be read as attention fields.
    default: {
      auto f = read_struct_variant<plan::family::FlashAttention>(*t, FLASH_FIELDS);
      if (!f) return std::unexpected(f.error());
      return R(*f);
    }
  }
}

// Nested inside a blocked GEMM dispatch through `BLOCKED_FIELDS`, and written in the same
// name-plus-content form as the outer variant.
Value Codec<plan::GemmDistribution>::write(const plan::GemmDistribution& v) {
  const std::string_view name = plan::GemmDistribution::kNames[v.value.index()];
  if (const auto* p = v.get_if<plan::distribution::ParallelReduction>()) return tagged(name, write_record(*p, PARALLEL_FIELDS));
  return tagged(name);
}

Result<plan::GemmDistribution> Codec<plan::GemmDistribution>::read(const Value& v) {
  using R = plan::GemmDistribution;
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, R::kNames);
  if (!index) return std::unexpected(index.error());
  // Position 0 is the variant without data; any other known name is read as a parallel reduction,
  // so a third name would need a test of its own.
  if (*index == 0) return unit_variant<R>(*t, plan::distribution::OutputStationary{});
  auto p = read_struct_variant<plan::distribution::ParallelReduction>(*t, PARALLEL_FIELDS);
  if (!p) return std::unexpected(p.error());
  return R(*p);
}

Value Codec<plan::ProductGrid>::write(const plan::ProductGrid& v) { return write_record(v, GRID_FIELDS); }

Result<plan::ProductGrid> Codec<plan::ProductGrid>::read(const Value& v) {
  // The text "struct ProductGrid" is a label passed to the record reader, not a key in the JSON.
  return read_record<plan::ProductGrid>(v, "struct ProductGrid", GRID_FIELDS);
}

// The one-field variants LayerNorm and Pointwise are still written as records with a named field,
// not as bare values, and must be read back that way.
Value Codec<plan::OperatorDispatch>::write(const plan::OperatorDispatch& v) {
  const std::string_view name = plan::OperatorDispatch::kNames[v.value.index()];
  if (const auto* l = v.get_if<plan::dispatch::LayerNorm>())
    return tagged(name, write_record(*l, field("parts", &plan::dispatch::LayerNorm::parts)));
  if (const auto* p = v.get_if<plan::dispatch::Pointwise>())
    return tagged(name, write_record(*p, field("kernel", &plan::dispatch::Pointwise::kernel)));
  if (const auto* b = v.get_if<plan::dispatch::BlockedGemm>()) return tagged(name, write_record(*b, BLOCKED_FIELDS));
  if (const auto* a = v.get_if<plan::dispatch::Attention>()) return tagged(name, write_record(*a, ATTENTION_FIELDS));
  return tagged(name);
}

Result<plan::OperatorDispatch> Codec<plan::OperatorDispatch>::read(const Value& v) {
  using R = plan::OperatorDispatch;
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, R::kNames);
  if (!index) return std::unexpected(index.error());
  // Positions in `kNames` again select the variant, so reordering the dispatch kinds means
  // reordering these cases.
  switch (*index) {
    case 0: {
      // The field list for `parts` is written out both here and in the writer, as is the one for
      // `kernel` below; a changed key has to be changed in both places.
      auto l = read_struct_variant<plan::dispatch::LayerNorm>(*t, field("parts", &plan::dispatch::LayerNorm::parts));
      if (!l) return std::unexpected(l.error());
      return R(*l);
    }
    case 1: {
      auto p = read_struct_variant<plan::dispatch::Pointwise>(*t, field("kernel", &plan::dispatch::Pointwise::kernel));
      if (!p) return std::unexpected(p.error());
      return R(*p);
    }
    case 2: {
      auto b = read_struct_variant<plan::dispatch::BlockedGemm>(*t, BLOCKED_FIELDS);
      if (!b) return std::unexpected(b.error());
      return R(*b);
    }
    case 3: {
      auto a = read_struct_variant<plan::dispatch::Attention>(*t, ATTENTION_FIELDS);
      if (!a) return std::unexpected(a.error());
      return R(*a);
    }
    // View carries nothing in the dispatch; its split and merge axes are stored with the operator
    // family.
    default: return unit_variant<R>(*t, plan::dispatch::View{});
  }
}

// A plain record without a variant name, unlike the family and dispatch codecs, because there is
// only one shape to tell apart.
Value Codec<plan::OperandRequirement>::write(const plan::OperandRequirement& v) {
  return write_record(v, REQUIREMENT_FIELDS);
}

Result<plan::OperandRequirement> Codec<plan::OperandRequirement>::read(const Value& v) {
  return read_record<plan::OperandRequirement>(v, "struct OperandRequirement", REQUIREMENT_FIELDS);
}

Value Codec<plan::OutputAliasing>::write(const plan::OutputAliasing& v) {
  // Names are picked by fixed position, 1 for aliasing and 0 for fresh, so `kNames` has to keep
  // that order for the text to match the variant.
  if (const auto* m = v.get_if<plan::aliasing::MayAliasInputs>())
    return tagged(plan::OutputAliasing::kNames[1], Codec<std::vector<std::uint16_t>>::write(m->operands));
  return tagged(plan::OutputAliasing::kNames[0]);
}

Result<plan::OutputAliasing> Codec<plan::OutputAliasing>::read(const Value& v) {
  using R = plan::OutputAliasing;
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, R::kNames);
  if (!index) return std::unexpected(index.error());
  if (*index == 0) return unit_variant<R>(*t, plan::aliasing::Fresh{});
  // The operands are a bare list of 16-bit indices under the variant name. They refer to plan
  // inputs by position, but this codec doesn't see the inputs and so cannot compare the two.
  auto operands = read_newtype_variant<std::vector<std::uint16_t>>(*t);
  if (!operands) return std::unexpected(operands.error());
  // The list is moved out of the local result, which is not used again.
  return R(plan::aliasing::MayAliasInputs{std::move(*operands)});
}

Value Codec<plan::StorageRequirements>::write(const plan::StorageRequirements& v) {
  return write_record(v, REQUIREMENTS_FIELDS);
}

// Reads inputs, output and aliasing independently; a relation between them, such as an aliased
// operand's index and the number of inputs, is not examined here.
Result<plan::StorageRequirements> Codec<plan::StorageRequirements>::read(const Value& v) {
  return read_record<plan::StorageRequirements>(v, "struct StorageRequirements", REQUIREMENTS_FIELDS);
}

Value Codec<plan::OperatorPlan>::write(const plan::OperatorPlan& v) { return write_record(v, PLAN_FIELDS); }

// Success means that the text has the right form, not that the plan suits given operand types.
// That is decided where a plan is carried out: `blocked_gemm`, for one, returns nothing for a plan
// it cannot use.
Result<plan::OperatorPlan> Codec<plan::OperatorPlan>::read(const Value& v) {
  return read_record<plan::OperatorPlan>(v, "struct OperatorPlan", PLAN_FIELDS);
}

}  // namespace support::json
