/*
 * Builds the compute graph of a vision transformer: embedded patches plus a position parameter run
 * through the encoder layers, then a probe attends over the result to pool it into one token per
 * image. Options are first checked and turned into sizes, from which small helpers append
 * operations to the graph they are given and return the resulting value. A single layer goes
 * straight into the graph; several are built once in a scratch graph and copied into a repeat.
 * That copying relies on the "vit.encoder." prefix in parameter names.
 */
#include "korvel/vit/encoder_graph.h"

#include <limits>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/log.h"
#include "zaz-ozazoda/graph/region_builder.h"

namespace korvel::vit {

using zaz_ozazoda::graph::AxisSlice;
using zaz_ozazoda::graph::ComputeGraph;
using zaz_ozazoda::graph::GraphError;
using zaz_ozazoda::graph::GraphInputKind;
using zaz_ozazoda::graph::RegionBuilder;
using zaz_ozazoda::graph::RepeatArguments;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::graph::ValueSequenceId;

namespace {

// Unwraps a result into a constant, or returns its error from the enclosing function or lambda. It
// expands to several statements and declares two variables, so it needs a braced scope and a name
// not yet used there.
#define VIT_TRY(name, expr)                                     \
  auto name##_result = (expr);                                  \
  if (!name##_result) return std::unexpected(name##_result.error()); \
  const auto name = *name##_result

struct Preset {
  std::uint32_t width;
  std::uint32_t hidden;
  std::uint32_t heads;
  std::uint32_t pooling_heads;  // 0: as many as the encoder
  // The default side, used when the options give no image size.
  std::uint32_t image_side;
};

// Small presets keep the encoder's width per head: 128 / 2 and 1024 / 16 are both 64, 144 / 2 and
// 1152 / 16 both 72. Changing a width or head count must keep the division exact.
Preset preset(Model model, bool small) {
  if (model == Model::PeCoreL14Capacity)
    return small ? Preset{128, 512, 2, 8, 28} : Preset{1024, 4096, 16, 8, 336};
  return small ? Preset{144, 288, 2, 0, 28} : Preset{1152, 4304, 16, 0, 378};
}

// For example, path "encoder.mlp.up" and suffix "weight" give "vit.encoder.mlp.up.weight".
std::string name(std::string_view path, std::string_view suffix) { return fmt::format("vit.{}.{}", path, suffix); }

std::unexpected<VitError> graph_error(GraphError e) {
  return std::unexpected<VitError>(VitError::Graph{std::move(e)});
}

// The per-layer name of an encoder parameter: the first "vit.encoder." gets
// the layer index.
std::string layer_name(std::string_view body_name, std::uint32_t layer) {
  // For layer 3, "vit.encoder.mlp.up.weight" becomes "vit.encoder.layer3.mlp.up.weight". A name
  // without the prefix comes back unchanged, so layer parameters need it for their copies to get
  // distinct names.
  constexpr std::string_view prefix = "vit.encoder.";
  const auto at = body_name.find(prefix);
  if (at == std::string_view::npos) return std::string(body_name);
  return fmt::format("{}vit.encoder.layer{}.{}", body_name.substr(0, at), layer,
                     body_name.substr(at + prefix.size()));
}

// L > 1: one layer built once in a graph of its own, whose operations are
// copied into a repeat over the per-layer parameter sequences.
Built repeated_encoder(ComputeGraph& graph, ValueId x, std::uint32_t layers, const Dimensions& d,
                       std::uint32_t batch, bool fuse) {
  ComputeGraph layer;
  // Stands for the value handed from layer to layer. The encoder returns the shape it was given,
  // which is what lets its output feed the next round.
  VIT_TRY(state, layer.host_input("state", {batch, d.tokens, d.width}));
  VIT_TRY(layer_out, encoder(layer, state, d.width, d.hidden, d.heads, fuse));

  // These pointers refer to inputs owned by the scratch graph, which must stay alive and gain no
  // inputs until the repeat is built.
  std::vector<const zaz_ozazoda::graph::GraphInput*> parameters;
  std::vector<ValueSequenceId> sequences;
  for (const auto& input : layer.inputs()) {
    // Skips "state", which is carried through the repeat instead of being copied per layer.
    if (input.kind != GraphInputKind::Parameter) continue;
    std::vector<ValueId> copies;
    // One sequence holds a single parameter for all layers, in layer order, so iteration i reads
    // the copy of layer i.
    for (std::uint32_t i = 0; i < layers; ++i) {
      VIT_TRY(copy, graph.input(layer_name(input.name, i), GraphInputKind::Parameter, input.shape));
      copies.push_back(copy);
    }
    VIT_TRY(sequence, graph.value_sequence(input.name, std::move(copies)));
    sequences.push_back(sequence);
    // Pushed in step with sequences, so index k names the same parameter here and in the body's
    // iterated arguments.
    parameters.push_back(&input);
  }

  auto body = [&](RegionBuilder& b, const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
    // Translates value ids of the scratch graph into ids of the repeat body; the two sets are
    // unrelated. It starts with the state and the parameters.
    std::map<ValueId, ValueId> mapped;
    mapped.emplace(state, args.carried.at(0));
    for (std::size_t k = 0; k < parameters.size(); ++k) mapped.emplace(parameters[k]->value, args.iterated.at(k));
    const auto in_region = [&](ValueId v) {
      const auto it = mapped.find(v);
      KORVEL_INVARIANT(it != mapped.end(), "encoder layer value {} has no counterpart in the repeat body", v.value);
      return it->second;
    };
    // Operations are replayed in the scratch graph's order. Each must come after those that
    // produce its inputs, or the lookup trips the invariant.
    for (const auto& op : layer.operations()) {
      std::vector<ValueId> inputs;
      for (ValueId v : op.inputs) inputs.push_back(in_region(v));
      std::vector<zaz_ozazoda::tensor::TensorShape> shapes;
      for (ValueId r : op.results) {
        const auto* shape = layer.value_shape(r);
        KORVEL_INVARIANT(shape != nullptr, "encoder layer result {} has no shape", r.value);
        shapes.push_back(*shape);
      }
      auto results = b.append_with_shapes(op.kind, std::move(inputs), std::move(shapes));
      if (!results) return std::unexpected(std::move(results.error()));
      // Recorded so that later operations, and the final lookup of the layer's output, can find
      // these results.
      for (std::size_t i = 0; i < op.results.size(); ++i) mapped.emplace(op.results[i], results->at(i));
    }
    return std::vector<ValueId>{in_region(layer_out)};
  };
  auto results = graph.repeat(layers, {x}, {}, std::move(sequences), body);
  if (!results) return std::unexpected(std::move(results.error()));
  // The one carried value, as it stands after the last layer.
  return results->at(0);
}

}  // namespace

// The last axis of x must equal in. The bias has length 1 on the first two axes, so one row is
// added to every token of every batch entry.
Built dense(ComputeGraph& graph, ValueId x, std::string_view path, std::uint32_t in, std::uint32_t out) {
  VIT_TRY(weight, graph.parameter(name(path, "weight"), {in, out}));
  VIT_TRY(bias, graph.parameter(name(path, "bias"), {1, 1, out}));
  VIT_TRY(product, graph.gemm(x, weight));
  return graph.add(product, bias);
}

Built norm(ComputeGraph& graph, ValueId x, std::string_view path, std::uint32_t width) {
  VIT_TRY(scale, graph.parameter(name(path, "scale"), {1, 1, width}));
  VIT_TRY(bias, graph.parameter(name(path, "bias"), {1, 1, width}));
  return graph.layer_norm(x, scale, bias);
}

// Goes back down to width so that callers can add the result to a residual of that size.
Built mlp(ComputeGraph& graph, ValueId x, std::string_view path, std::uint32_t width, std::uint32_t hidden) {
  VIT_TRY(up, dense(graph, x, fmt::format("{}.up", path), width, hidden));
  VIT_TRY(activated, graph.gelu(up));
  return dense(graph, activated, fmt::format("{}.down", path), hidden, width);
}

Built attention(ComputeGraph& graph, ValueId query_source, ValueId key_value_source, std::string_view path,
                std::uint32_t width, std::uint32_t heads, bool fuse) {
  ValueId q, k, v;
  if (fuse) {
    // Passing the same value for both sources means self-attention, where one projection can serve
    // all three roles. Otherwise the query has its own source and only key and value are fused.
    const bool self = query_source == key_value_source;
    const std::uint32_t f = self ? 3 : 2;
    const auto fused_width = std::uint64_t{f} * width;
    // Computed in 64 bits so the check sees the true product. Once it passes, the slice offsets
    // below, which are smaller, cannot wrap either.
    if (fused_width > std::numeric_limits<std::uint32_t>::max())
      return std::unexpected(GraphError::invalid_shape("fused projection width overflows u32"));
    VIT_TRY(fused, dense(graph, key_value_source, fmt::format("{}.{}", path, self ? "qkv" : "kv"), width,
                         static_cast<std::uint32_t>(fused_width)));
    if (self) {
      VIT_TRY(sliced, graph.slice(fused, AxisSlice{.axis = 2, .start = 0, .length = width}));
      q = sliced;
    } else {
      VIT_TRY(projected, dense(graph, query_source, fmt::format("{}.query", path), width, width));
      q = projected;
    }
    // Key and value are the last two slices. At width 1152 they start at 1152 and 2304 for
    // self-attention, where the query takes 0, and at 0 and 1152 otherwise.
    VIT_TRY(key, graph.slice(fused, AxisSlice{.axis = 2, .start = (f - 2) * width, .length = width}));
    VIT_TRY(value, graph.slice(fused, AxisSlice{.axis = 2, .start = (f - 1) * width, .length = width}));
    k = key;
    v = value;
  } else {
    VIT_TRY(query, dense(graph, query_source, fmt::format("{}.query", path), width, width));
    VIT_TRY(key, dense(graph, key_value_source, fmt::format("{}.key", path), width, width));
    VIT_TRY(value, dense(graph, key_value_source, fmt::format("{}.value", path), width, width));
    q = query;
    k = key;
    v = value;
  }
  VIT_TRY(q_heads, graph.split_heads(q, heads));
  VIT_TRY(k_heads, graph.split_heads(k, heads));
  VIT_TRY(v_heads, graph.split_heads(v, heads));
  VIT_TRY(o, graph.flash_attention(q_heads, k_heads, v_heads));
  // The reversed view undoes the head split, so the last axis is width again, as the output
  // projection requires.
  VIT_TRY(merged, graph.view(o, zaz_ozazoda::tensor::AxisFactorView{
                                    .split_axis = 2, .merge_axis = 0, .factor = heads, .reversed = true}));
  return dense(graph, merged, fmt::format("{}.output", path), width, width);
}

// Each branch reads a normalised copy while the sum uses the value before normalisation. The paths
// are fixed, so a second call on the same graph would reuse the parameter names; the repeat avoids
// this with its scratch graph.
Built encoder(ComputeGraph& graph, ValueId x, std::uint32_t width, std::uint32_t hidden, std::uint32_t heads,
              bool fuse) {
  VIT_TRY(normed, norm(graph, x, "encoder.attention_norm", width));
  VIT_TRY(attended, attention(graph, normed, normed, "encoder.attention", width, heads, fuse));
  VIT_TRY(residual, graph.add(x, attended));
  VIT_TRY(mlp_in, norm(graph, residual, "encoder.mlp_norm", width));
  VIT_TRY(mlp_out, mlp(graph, mlp_in, "encoder.mlp", width, hidden));
  return graph.add(residual, mlp_out);
}

std::expected<Dimensions, VitError> dimensions(const Options& o) {
  const Preset p = preset(o.vit_model, o.vit_small);
  if (o.vit_batch == 0) return std::unexpected(VitError::BatchZero{});
  if (o.vit_layers == 0) return std::unexpected(VitError::LayersZero{});
  // An explicit 0 is not replaced by the preset. It would pass the remainder test, so it is
  // refused separately below.
  const std::uint32_t side = o.vit_image_size.value_or(p.image_side);
  if (side == 0 || side % kPatchSide != 0) return std::unexpected(VitError::ImageSide{kPatchSide});
  // Held in 64 bits because the square may exceed 32: 65536 patches per side already give 2^32,
  // which is refused.
  const std::uint64_t per_side = side / kPatchSide;
  const std::uint64_t patches = per_side * per_side;
  if (patches > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(VitError::TokenOverflow{});
  // A square below 2^32 is at most (2^16 - 1)^2, so the class slot still fits.
  const bool class_slot = o.vit_model == Model::PeCoreL14Capacity;
  // A preset pooling head count of 0 is resolved here to the encoder's count, so the graph code
  // gets a usable number.
  return Dimensions{
      .width = p.width,
      .hidden = p.hidden,
      .heads = p.heads,
      .pooling_heads = p.pooling_heads == 0 ? p.heads : p.pooling_heads,
      .image_side = side,
      .tokens = static_cast<std::uint32_t>(patches + (class_slot ? 1 : 0)),
  };
}

std::expected<ComputeGraph, VitError> build(const Options& o, bool fuse) {
  const bool pe = o.vit_model == Model::PeCoreL14Capacity;
  if (pe)
    KORVEL_EVENT(Warn, "mirradine_test::vit",
                 "PE capacity probe: RoPE omitted; layernorm epsilon remains 1e-6 instead of PE's 1e-5; numerical "
                 "results are not PE model accuracy");
  auto d = dimensions(o);
  if (!d) return std::unexpected(d.error());
  const std::uint32_t batch = o.vit_batch;
  const std::uint32_t w = d->width;

  // The lambda lets the steps inside return GraphError early, while the function itself returns
  // VitError; the conversion happens once, after it.
  auto graph_result = [&]() -> std::expected<ComputeGraph, GraphError> {
    ComputeGraph g;
    // The host supplies rows already cut into patches. For PE the token count includes the class
    // slot, so one row more than the number of patches is expected.
    VIT_TRY(patches, g.host_input(pe ? "vit.pe.image.patches" : "vit.image.patches", {batch, d->tokens, kPatchSize}));
    ValueId x;
    if (pe) {
      VIT_TRY(weight, g.parameter("vit.embedding.weight", {kPatchSize, w}));
      VIT_TRY(embedded, g.gemm(patches, weight));
      x = embedded;
    } else {
      VIT_TRY(embedded, dense(g, patches, "embedding", kPatchSize, w));
      x = embedded;
    }
    // The leading 1 shares one set of positions across the batch.
    VIT_TRY(position, g.parameter("vit.position", {1, d->tokens, w}));
    VIT_TRY(positioned, g.add(x, position));
    x = positioned;
    if (pe) {
      VIT_TRY(normed, norm(g, x, "embedding.norm", w));
      x = normed;
    }
    // Layer count changes parameter names: a lone layer keeps "vit.encoder.", while repeated ones
    // carry "layer0", "layer1" and so on.
    if (o.vit_layers == 1) {
      VIT_TRY(encoded, encoder(g, x, w, d->hidden, d->heads, fuse));
      x = encoded;
    } else {
      VIT_TRY(encoded, repeated_encoder(g, x, o.vit_layers, *d, batch, fuse));
      x = encoded;
    }
    // Despite its encoder path this parameter is made outside the scratch graph, so it gets no
    // layer index.
    VIT_TRY(final_normed, norm(g, x, "encoder.final_norm", w));
    // Unlike the positions, the probe has a row per batch entry. Its single token is the query, so
    // pooling leaves shape {batch, 1, w}.
    VIT_TRY(probe, g.parameter("vit.map.probe", {batch, 1, w}));
    VIT_TRY(pooled, attention(g, probe, final_normed, "map.attention", w, d->pooling_heads, fuse));
    VIT_TRY(pooled_norm, norm(g, pooled, "map.norm", w));
    VIT_TRY(pooled_mlp, mlp(g, pooled_norm, "map.mlp", w, d->hidden));
    VIT_TRY(out, g.add(pooled, pooled_mlp));
    ValueId result = out;
    if (pe) {
      VIT_TRY(projection, g.parameter("vit.projection.weight", {w, w}));
      VIT_TRY(projected, g.gemm(out, projection));
      result = projected;
    }
    if (auto r = g.set_outputs({result}); !r) return std::unexpected(std::move(r.error()));
    return g;
  }();
  if (!graph_result) return graph_error(std::move(graph_result.error()));
  return std::move(*graph_result);
}

}  // namespace korvel::vit
