/*
 * Makes the values fed to the graph's inputs and lays them out as byte images for an application's
 * bindings. `prepare_inputs` draws the inputs that operations read directly and keeps them, but
 * draws those that only repeats walk while their binding is packed. The packing entry points all
 * go through `pack_bindings_with`, which sizes one image, then has `pack_binding` encode each
 * binding into its own range; they differ in where the values come from. Draws depend on seed and
 * index alone, so drawing an input again through `input_source` gives the same tensor.
 */
#include "korvel/diagnostic/inputs.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <stdexcept>

#include "korvel/diagnostic/compare.h"
#include "korvel/diagnostic/gaussian.h"
#include "korvel/diagnostic/interpreter.h"
#include "korvel/vit/random_input.h"
#include "support/parallel.h"
#include "zaz-ozazoda/tensor/element_codes.h"

namespace korvel::diagnostic {

using zaz_ozazoda::graph::GraphInput;
using zaz_ozazoda::graph::GraphInputKind;
using zaz_ozazoda::graph::Operation;
using zaz_ozazoda::graph::ValueId;
using zaz_ozazoda::tensor::Precision;

namespace {

using Image = std::vector<std::uint8_t>;

const DiagnosticTensor* description_of_value(std::span<const DiagnosticTensor> descriptions,
                                             zaz_ozazoda::graph::ValueId value) {
  const auto it = std::ranges::find_if(descriptions, [&](const DiagnosticTensor& d) { return d.value == value; });
  return it == descriptions.end() ? nullptr : &*it;
}

// Host inputs get a fixed scale, others one over the root of the second-to-last extent: {64, 256}
// gives 1/sqrt(64) = 0.125. A single axis serves itself, so {16} gives 0.25.
float input_scale(const GraphInput& input, const DiagnosticTensor& description) {
  if (input.kind == GraphInputKind::Host) return 0.25f;
  const auto& dims = description.shape.dims;
  // A rank-0 parameter has no extent to scale by: it keeps the plain draw.
  if (dims.empty()) return 1.0f;
  const std::size_t position = dims.size() >= 2 ? dims.size() - 2 : 0;
  return 1.0f / std::sqrt(static_cast<float>(dims[position]));
}

std::expected<HostTensor, DiagnosticError> draw_input(const GraphInput& input,
                                                      std::span<const DiagnosticTensor> descriptions,
                                                      bool reference_fp32) {
  const DiagnosticTensor* description = description_of_value(descriptions, input.value);
  if (description == nullptr) return std::unexpected(DiagnosticError::MissingMetadata{input.name});
  const float scale = input_scale(input, *description);
  // Mixing in the value id gives each input its own seed, though every input counts its elements
  // from 0.
  const std::uint64_t seed = kInputSeedBase ^ std::uint64_t{input.value.value};
  const Precision precision = description->precision;
  HostTensor tensor{input.shape, std::vector<float>(input.shape.elements())};
  // The name's rule is found once: the reference draws a layer's weights
  // again for every layer it evaluates.
  const auto rule = vit::input_rule(input);
  // Every element is a pure function of (seed, index), so any split of the
  // elements gives the same values.
  auto draw = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // A rule's value is used as it is; only the plain Gaussian draw is scaled.
      float v = rule ? rule->value(seed, i) : gaussian(seed, i) * scale;
      // Rounding here gives the reference the values at the device's precision. With
      // `reference_fp32` the tensor keeps the full draw, and only `encode` narrows it in the
      // image.
      if (!reference_fp32) v = round_to_precision(v, precision);
      tensor.values[i] = v;
    }
  };
  support::parallel::for_chunks(tensor.values.size(), draw);
  return tensor;
}

// Writes the least significant byte first whatever the host's byte order: 1.0 becomes 00 3C in F16
// and 00 00 80 3F in F32. `out` must have room for the whole element, which `pack_binding` checks
// beforehand.
void encode(float value, Precision precision, std::uint8_t* out) {
  switch (precision.kind()) {
    case Precision::Kind::F8F143:
      out[0] = zaz_ozazoda::tensor::f143_from_f32(precision.scale_exponent(), value);
      return;
    case Precision::Kind::F16: {
      const std::uint16_t bits = zaz_ozazoda::tensor::f16_from_f32(value);
      out[0] = static_cast<std::uint8_t>(bits);
      out[1] = static_cast<std::uint8_t>(bits >> 8);
      return;
    }
    case Precision::Kind::F32: {
      const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
      for (int b = 0; b < 4; ++b) out[b] = static_cast<std::uint8_t>(bits >> (8 * b));
      return;
    }
  }
}

// Whether every shard finds a slice of its own and no two of those slices
// share a byte, so that shards may be packed side by side; otherwise they
// are packed in order, the later shard's bytes standing.
bool writes_disjoint(const ipu_package::Binding& binding, const DiagnosticTensor& description) {
  std::vector<const ipu_package::RegionSlice*> used;
  used.reserve(description.shards.size());
  for (const DiagnosticShard& shard : description.shards) {
    const ipu_package::RegionSlice* slice = slice_of(binding, shard);
    if (slice == nullptr) return false;
    used.push_back(slice);
  }
  // Equal offsets are ordered by address, so two shards given the same slice end up side by side
  // and the neighbour check below sees them.
  std::ranges::sort(used, [](const auto* x, const auto* y) {
    return std::pair{x->offset, x} < std::pair{y->offset, y};
  });
  for (std::size_t i = 1; i < used.size(); ++i) {
    // The sorted order keeps the difference from going below zero, and subtracting avoids the
    // overflow that offset plus size could have. Offsets 0 and 16 are disjoint up to a first size
    // of 16; a size of 17 overlaps.
    if (used[i] == used[i - 1] || used[i - 1]->size > used[i]->offset - used[i - 1]->offset) return false;
  }
  return true;
}

const DiagnosticTensor* description_of_binding(std::span<const DiagnosticTensor> descriptions,
                                               const ipu_package::Binding& binding) {
  const auto found = std::ranges::find_if(descriptions, [&](const DiagnosticTensor& d) {
    return d.name.has_value() && *d.name == binding.name;
  });
  return found == descriptions.end() ? nullptr : &*found;
}

// A zero image of `length` bytes.
void clear_image(Image& image, std::size_t length) { image.assign(length, 0); }
void clear_image(ConstantImage& image, std::size_t length) { image = support::parallel::zeroed<std::uint8_t>(length); }

// Writes the binding's elements into `image`, its own zeroed bytes.
std::expected<void, DiagnosticError> pack_binding(const ipu_package::Binding& binding,
                                                  const DiagnosticTensor& description, ElementValues values,
                                                  std::span<std::uint8_t> image) {
  const std::uint64_t element_count = description.shape.elements();
  // Shards are packed side by side; copies of one element on several tiles
  // all mark it written, whichever marks first.
  ElementMarks written(element_count);
  auto store = [&](std::uint64_t index, std::uint64_t p, std::uint32_t width) -> std::expected<void, DiagnosticError> {
    // `p` counts from the start of this binding's own bytes, not of the whole image. A place past
    // their end is returned as an error, while an element outside the tensor is held to be
    // impossible.
    if (p + width > image.size()) return std::unexpected(DiagnosticError::BeyondHostBuffer{});
    KORVEL_INVARIANT(index < element_count && index < values.size(), "binding {} element {} lies outside its tensor",
                     binding.name, index);
    encode(values[index], description.precision, image.data() + p);
    written.mark(index);
    return {};
  };
  // Disjoint slices let shards be written at the same time without two of them touching one byte.
  // If slices overlap, the order of the writes decides the result, so the elements are visited in
  // sequence.
  if (writes_disjoint(binding, description)) {
    struct Nothing {};
    auto stored = visit_binding_shards<Nothing>(binding, 0, description,
                                                [&](Nothing&, std::uint64_t index, std::uint64_t p,
                                                    std::uint32_t width) { return store(index, p, width); });
    if (!stored) return std::unexpected(std::move(stored.error()));
  } else if (auto stored = visit_binding_elements(binding, 0, description, store); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  // Unwritten elements would stay zero in the image and look like real values, so the first one
  // left out fails the packing. The scan must follow the visits, once no shard is still marking.
  if (const auto missing = written.first_unmarked())
    return std::unexpected(DiagnosticError::UnstoredElement{binding.name, *missing});
  return {};
}

// The values one binding packs: a tensor's that outlives the packing, or
// drawn for the packing alone.
struct BindingValues {
  std::optional<ElementValues> borrowed;
  HostTensor drawn;
  // The view is made at each call, so after a move it still points at this object's own `drawn`.
  // It must not outlive the struct when nothing is borrowed.
  ElementValues view() const { return borrowed ? *borrowed : ElementValues(drawn.values); }
};

// The bindings' images end to end, each binding's values found by
// `values_of(binding, description)` (a std::expected<BindingValues, ...>).
// The whole image is made once and each binding packed in its own place:
// images packed apart and then joined held the weights twice.
template <class AnyImage, class ValuesOf>
std::expected<AnyImage, DiagnosticError> pack_bindings_with(std::span<const ipu_package::Binding> bindings,
                                                            std::span<const DiagnosticTensor> descriptions,
                                                            const ValuesOf& values_of) {
  // One entry more than there are bindings, so binding i fills offsets[i] up to offsets[i + 1]:
  // lengths 16, 0 and 8 give {0, 16, 16, 24}.
  std::vector<std::uint64_t> offsets{0};
  offsets.reserve(bindings.size() + 1);
  std::size_t largest = 0;  // the binding named when the whole image cannot be made
  std::uint64_t largest_length = 0;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const auto length = bindings[i].byte_len();
    if (!length) return std::unexpected(DiagnosticError::Package{length.error()});
    // Checked before adding, as a wrapped sum would make a small image with bindings reaching past
    // its end.
    if (*length > std::numeric_limits<std::uint64_t>::max() - offsets.back())
      return std::unexpected(DiagnosticError::ImageTooLarge{bindings[i].name, *length});
    if (*length > largest_length) {
      largest = i;
      largest_length = *length;
    }
    offsets.push_back(offsets.back() + *length);
  }
  // The lengths come from the package: an image that cannot be allocated is
  // an error, not a crash.
  AnyImage image;
  try {
    // The total is 64 bits wide: comparing it with max_size() before the cast keeps a narrower
    // std::size_t from cutting it short. The throw joins the path a failed allocation takes.
    if (offsets.back() > image.max_size()) throw std::length_error("binding image");
    clear_image(image, static_cast<std::size_t>(offsets.back()));
  } catch (const std::length_error&) {
    return std::unexpected(DiagnosticError::ImageTooLarge{bindings[largest].name, offsets.back()});
  } catch (const std::bad_alloc&) {
    return std::unexpected(DiagnosticError::ImageTooLarge{bindings[largest].name, offsets.back()});
  }
  // May run for several bindings at once, so `values_of` must allow concurrent calls. It only
  // reads what the bindings share and writes to its own range of `image`, which must not be
  // resized from here on.
  const auto pack_one = [&](std::size_t i) -> std::expected<void, DiagnosticError> {
    const ipu_package::Binding& binding = bindings[i];
    const DiagnosticTensor* description = description_of_binding(descriptions, binding);
    if (description == nullptr) return std::unexpected(DiagnosticError::MissingMetadata{binding.name});
    const auto values = values_of(binding, *description);
    if (!values) return std::unexpected(values.error());
    const std::span<std::uint8_t> place(image.data() + offsets[i],
                                        static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    return pack_binding(binding, *description, values->view(), place);
  };
  if (auto packed = support::parallel::try_for_each(bindings.size(), pack_one); !packed)
    return std::unexpected(std::move(packed.error()));
  return image;
}

// The weight and the input bindings' images.
template <class AnyImage, class ValuesOf>
std::expected<std::pair<AnyImage, AnyImage>, DiagnosticError> pack_images_with(
    const ipu_package::Application& application, std::span<const DiagnosticTensor> descriptions,
    const ValuesOf& values_of) {
  auto weights = pack_bindings_with<AnyImage>(application.weights, descriptions, values_of);
  if (!weights) return std::unexpected(std::move(weights.error()));
  auto inputs = pack_bindings_with<AnyImage>(application.inputs, descriptions, values_of);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return std::pair{std::move(*weights), std::move(*inputs)};
}

// Each binding's values from its graph value's tensor in `values`.
auto tensor_values(const ValueMap& values) {
  // The returned function holds a reference to the map and its views point into the map's tensors,
  // so the map must stay alive and unchanged through the packing.
  return [&values](const ipu_package::Binding& binding,
                   const DiagnosticTensor& description) -> std::expected<BindingValues, DiagnosticError> {
    const auto tensor = values.find(description.value);
    KORVEL_INVARIANT(tensor != values.end(), "binding {} has no host tensor for ValueId({})", binding.name,
                     description.value.value);
    return BindingValues{ElementValues(tensor->second.values), {}};
  };
}

// Every value some operation reads, in any region, or the graph yields.
void collect_read(const std::vector<Operation>& operations, std::set<ValueId>& read) {
  for (const Operation& op : operations) {
    read.insert(op.inputs.begin(), op.inputs.end());
    if (const auto* repeat = std::get_if<zaz_ozazoda::graph::Repeat>(&op.kind))
      collect_read(repeat->body.operations, read);
  }
}

// The graph inputs that only repeats read, one per iteration through a
// value sequence: the prepared values leave them out, and the reference
// draws each again for its iteration (every layer's weights at once would
// be gigabytes).
std::set<ValueId> walked_inputs(const zaz_ozazoda::graph::ComputeGraph& graph) {
  // Graph outputs count as read, so an input the graph yields directly is kept as well.
  std::set<ValueId> read(graph.outputs().begin(), graph.outputs().end());
  collect_read(graph.operations(), read);
  std::set<ValueId> walked;
  for (const auto& sequence : graph.sequences()) {
    // A sequence of values 4, 5 and 6, where an operation also reads 5 directly, adds only 4 and
    // 6.
    for (const ValueId v : sequence.values) {
      if (!read.contains(v)) walked.insert(v);
    }
  }
  return walked;
}

const GraphInput* graph_input(const zaz_ozazoda::graph::ComputeGraph& graph, ValueId value) {
  const auto& inputs = graph.inputs();
  const auto it = std::ranges::find_if(inputs, [&](const GraphInput& input) { return input.value == value; });
  return it == inputs.end() ? nullptr : &*it;
}

}  // namespace

// The returned function refers to the graph and to the descriptions' storage, so both must outlive
// it. Nothing is cached: each call draws the whole tensor again, trading time for memory.
InputSource input_source(const zaz_ozazoda::graph::ComputeGraph& graph, std::span<const DiagnosticTensor> descriptions,
                         bool reference_fp32) {
  return [&graph, descriptions, reference_fp32](ValueId value) -> std::expected<HostTensor, DiagnosticError> {
    const GraphInput* input = graph_input(graph, value);
    KORVEL_INVARIANT(input != nullptr, "ValueId({}) is not a graph input", value.value);
    return draw_input(*input, descriptions, reference_fp32);
  };
}

// Draws the kept inputs, packs both images, and returns them with the kept tensors. Walked inputs
// are absent from the returned `values`; a reader must take those from `input_source`.
std::expected<PreparedInputs, DiagnosticError> prepare_inputs(const zaz_ozazoda::graph::ComputeGraph& graph,
                                                              const ipu_package::Application& application,
                                                              std::span<const DiagnosticTensor> descriptions,
                                                              bool reference_fp32) {
  const std::set<ValueId> walked = walked_inputs(graph);
  std::vector<const GraphInput*> kept;
  for (const GraphInput& input : graph.inputs()) {
    if (!walked.contains(input.value)) kept.push_back(&input);
  }
  auto tensors = support::parallel::try_map(
      kept.size(), [&](std::size_t i) { return draw_input(*kept[i], descriptions, reference_fp32); });
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  PreparedInputs prepared;
  // The map is filled only after the parallel draws are done, by one thread, as std::map allows no
  // concurrent inserts.
  for (std::size_t i = 0; i < kept.size(); ++i)
    prepared.values.insert_or_assign(kept[i]->value, std::move((*tensors)[i]));
  const auto draw = input_source(graph, descriptions, reference_fp32);
  const auto values_of = [&](const ipu_package::Binding& binding,
                             const DiagnosticTensor& description) -> std::expected<BindingValues, DiagnosticError> {
    // Kept inputs are borrowed from `prepared.values`, which is complete by now; a walked one is
    // drawn for this binding and freed once it is packed, so only those being packed take memory.
    if (!walked.contains(description.value)) return tensor_values(prepared.values)(binding, description);
    auto drawn = draw(description.value);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    return BindingValues{std::nullopt, std::move(*drawn)};
  };
  auto images = pack_images_with<Image>(application, descriptions, values_of);
  if (!images) return std::unexpected(std::move(images.error()));
  prepared.weights = std::move(images->first);
  prepared.inputs = std::move(images->second);
  return prepared;
}

// Every binding's value needs a tensor in `values`. The map `prepare_inputs` returns lacks the
// walked inputs, so it is not enough here when a binding holds one.
std::expected<std::pair<Image, Image>, DiagnosticError> pack_inputs(const ipu_package::Application& application,
                                                                    std::span<const DiagnosticTensor> descriptions,
                                                                    const ValueMap& values) {
  return pack_images_with<Image>(application, descriptions, tensor_values(values));
}

std::expected<Image, DiagnosticError> pack_bindings(std::span<const ipu_package::Binding> bindings,
                                                    std::span<const DiagnosticTensor> descriptions,
                                                    const ValueMap& values) {
  return pack_bindings_with<Image>(bindings, descriptions, tensor_values(values));
}

// Fills each tensor with one value without building it: `rule` is called per binding and
// `ElementValues::constant` answers every index. The layout and the check for unwritten elements
// are those of the other packers. `rule` must bear calls from several threads.
std::expected<std::pair<ConstantImage, ConstantImage>, DiagnosticError> pack_constant_inputs(
    const ipu_package::Application& application, std::span<const DiagnosticTensor> descriptions,
    const ValueRule& rule) {
  return pack_images_with<ConstantImage>(application, descriptions,
                          [&](const ipu_package::Binding&,
                              const DiagnosticTensor& description) -> std::expected<BindingValues, DiagnosticError> {
                            const auto count = description.shape.elements();
                            return BindingValues{ElementValues::constant(rule(description), count), {}};
                          });
}

// Scans from index 0, so the lowest gap is the one reported; a tensor with no elements counts as
// fully marked.
std::optional<std::uint64_t> ElementMarks::first_unmarked() const {
  const auto missing = std::ranges::find(flags_, 0);
  if (missing == flags_.end()) return std::nullopt;
  return static_cast<std::uint64_t>(missing - flags_.begin());
}

// Lists the elements in visiting order. An error part way drops the entries gathered so far.
std::expected<std::vector<ElementEntry>, DiagnosticError> shard_elements(const DiagnosticTensor& description,
                                                                        const DiagnosticShard& shard) {
  std::vector<ElementEntry> entries;
  auto listed = for_each_shard_element(description, shard, [&](const ElementEntry& entry) {
    entries.push_back(entry);
    return std::expected<void, DiagnosticError>{};
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  return entries;
}

// Reverses `encode`, taking the first element's bytes and ignoring the rest: 00 3C in F16 joins to
// 0x3C00, which is 1.0. The length check comes first because the cases below index without one.
std::expected<float, DiagnosticError> decode_value(std::span<const std::uint8_t> bytes, Precision precision) {
  if (bytes.size() < precision.element_bytes()) return std::unexpected(DiagnosticError::TruncatedValue{});
  switch (precision.kind()) {
    case Precision::Kind::F8F143:
      return zaz_ozazoda::tensor::f32_from_f143(precision.scale_exponent(), bytes[0]);
    case Precision::Kind::F16:
      return zaz_ozazoda::tensor::f32_from_f16(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
    case Precision::Kind::F32:
      break;
  }
  std::uint32_t bits = 0;
  for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[static_cast<std::size_t>(b)]} << (8 * b);
  return std::bit_cast<float>(bits);
}

}  // namespace korvel::diagnostic
