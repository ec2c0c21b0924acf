#include "korvel/diagnostic/inputs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>

#include "korvel/diagnostic/gaussian.h"
#include "korvel/diagnostic/interpreter.h"
#include "korvel/vit/random_input.h"
#include "support/parallel.h"
#include "zaz-ozazoda/tensor/element_codes.h"

namespace korvel::diagnostic {

using zaz_ozazoda::graph::GraphInput;
using zaz_ozazoda::graph::GraphInputKind;
using zaz_ozazoda::tensor::Precision;

namespace {

using Image = std::vector<std::uint8_t>;

const DiagnosticTensor* description_of_value(std::span<const DiagnosticTensor> descriptions,
                                             zaz_ozazoda::graph::ValueId value) {
  const auto it = std::ranges::find_if(descriptions, [&](const DiagnosticTensor& d) { return d.value == value; });
  return it == descriptions.end() ? nullptr : &*it;
}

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
  const std::uint64_t seed = kInputSeedBase ^ std::uint64_t{input.value.value};
  const Precision precision = description->precision;
  HostTensor tensor{input.shape, std::vector<float>(input.shape.elements())};
  // Every element is a pure function of (seed, index), so any split of the
  // elements gives the same values.
  auto draw = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto named = vit::random_input(input, seed, i);
      float v = named ? *named : gaussian(seed, i) * scale;
      if (!reference_fp32) v = round_to_precision(v, precision);
      tensor.values[i] = v;
    }
  };
  support::parallel::for_chunks(tensor.values.size(), draw);
  return tensor;
}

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

std::expected<Image, DiagnosticError> pack_binding(const ipu_package::Binding& binding,
                                                   std::span<const DiagnosticTensor> descriptions,
                                                   const ValueMap& values) {
  const auto found = std::ranges::find_if(descriptions, [&](const DiagnosticTensor& d) {
    return d.name.has_value() && *d.name == binding.name;
  });
  if (found == descriptions.end()) return std::unexpected(DiagnosticError::MissingMetadata{binding.name});
  const DiagnosticTensor& description = *found;
  const auto tensor_it = values.find(description.value);
  KORVEL_INVARIANT(tensor_it != values.end(), "binding {} has no host tensor for ValueId({})", binding.name,
                   description.value.value);
  const HostTensor& tensor = tensor_it->second;

  const auto length = binding.byte_len();
  if (!length) return std::unexpected(DiagnosticError::Package{length.error()});
  // The length comes from the package: one that cannot be allocated is an
  // error, not a crash.
  Image image;
  try {
    if (*length > image.max_size()) throw std::length_error("binding image");
    image.assign(static_cast<std::size_t>(*length), 0);
  } catch (const std::length_error&) {
    return std::unexpected(DiagnosticError::ImageTooLarge{binding.name, *length});
  } catch (const std::bad_alloc&) {
    return std::unexpected(DiagnosticError::ImageTooLarge{binding.name, *length});
  }
  const std::uint64_t element_count = description.shape.elements();
  std::vector<std::uint8_t> written(element_count, 0);
  const std::uint32_t width = description.precision.element_bytes();

  for (const DiagnosticShard& shard : description.shards) {
    const auto slice = std::ranges::find_if(binding.slices, [&](const ipu_package::RegionSlice& s) {
      return s.physical_tile == shard.physical_tile && s.address == shard.address;
    });
    if (slice == binding.slices.end()) return std::unexpected(DiagnosticError::MissingSlice{binding.name});
    auto entries = shard_elements(description, shard);
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const ElementEntry& entry : *entries) {
      if (std::uint64_t{entry.offset} + width > slice->size) {
        return std::unexpected(DiagnosticError::ElementBeyondSlice{binding.name});
      }
      const std::uint64_t p = slice->offset + entry.offset;
      if (p < slice->offset) return std::unexpected(DiagnosticError::FileOffsetOverflow{});
      if (p + width < p) return std::unexpected(DiagnosticError::FileRangeOverflow{});
      if (p + width > image.size()) return std::unexpected(DiagnosticError::BeyondHostBuffer{});
      KORVEL_INVARIANT(entry.index < element_count && entry.index < tensor.values.size(),
                       "binding {} element {} lies outside its tensor", binding.name, entry.index);
      encode(tensor.values[entry.index], description.precision, image.data() + p);
      written[entry.index] = 1;
    }
  }
  if (const auto missing = std::ranges::find(written, 0); missing != written.end()) {
    return std::unexpected(DiagnosticError::UnstoredElement{
        binding.name, static_cast<std::uint64_t>(missing - written.begin())});
  }
  return image;
}

}  // namespace

std::expected<PreparedInputs, DiagnosticError> prepare_inputs(const zaz_ozazoda::graph::ComputeGraph& graph,
                                                              const ipu_package::Application& application,
                                                              std::span<const DiagnosticTensor> descriptions,
                                                              bool reference_fp32) {
  const auto& inputs = graph.inputs();
  auto tensors = support::parallel::try_map(
      inputs.size(), [&](std::size_t i) { return draw_input(inputs[i], descriptions, reference_fp32); });
  if (!tensors) return std::unexpected(std::move(tensors.error()));
  PreparedInputs prepared;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    prepared.values.insert_or_assign(inputs[i].value, std::move((*tensors)[i]));
  }
  auto images = pack_inputs(application, descriptions, prepared.values);
  if (!images) return std::unexpected(std::move(images.error()));
  prepared.weights = std::move(images->first);
  prepared.inputs = std::move(images->second);
  return prepared;
}

std::expected<std::pair<Image, Image>, DiagnosticError> pack_inputs(const ipu_package::Application& application,
                                                                    std::span<const DiagnosticTensor> descriptions,
                                                                    const ValueMap& values) {
  auto weights = pack_bindings(application.weights, descriptions, values);
  if (!weights) return std::unexpected(std::move(weights.error()));
  auto inputs = pack_bindings(application.inputs, descriptions, values);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return std::pair{std::move(*weights), std::move(*inputs)};
}

std::expected<Image, DiagnosticError> pack_bindings(std::span<const ipu_package::Binding> bindings,
                                                    std::span<const DiagnosticTensor> descriptions,
                                                    const ValueMap& values) {
  auto images = support::parallel::try_map(
      bindings.size(), [&](std::size_t i) { return pack_binding(bindings[i], descriptions, values); });
  if (!images) return std::unexpected(std::move(images.error()));
  std::size_t total = 0;
  for (const Image& image : *images) total += image.size();
  Image out;
  out.reserve(total);
  for (const Image& image : *images) out.insert(out.end(), image.begin(), image.end());
  return out;
}

std::expected<std::vector<ElementEntry>, DiagnosticError> shard_elements(const DiagnosticTensor& description,
                                                                        const DiagnosticShard& shard) {
  auto spans = shard.byte_spans();
  if (!spans) return std::unexpected(DiagnosticError::Storage{spans.error()});
  const std::uint32_t width = description.precision.element_bytes();
  const auto& extents = shard.view.extents;
  const std::size_t n = std::min(description.shape.rank(), extents.size());
  std::vector<std::uint64_t> size(n);
  for (std::size_t a = 0; a < n; ++a) size[a] = extents[a].logical_end - extents[a].start;
  // An empty view holds no element; its sizes must not divide below.
  if (std::ranges::find(size, 0u) != size.end()) return std::vector<ElementEntry>{};

  std::vector<ElementEntry> entries;
  std::uint64_t k = 0;
  for (const auto& span : *spans) {
    for (std::uint64_t offset = span.start; offset < span.end(); offset += width, ++k) {
      std::uint64_t index = 0;
      std::uint64_t stride = 1;
      std::uint64_t q = k;
      for (std::size_t a = n; a-- > 0;) {
        const std::uint64_t coordinate = extents[a].start + q % size[a];
        index += coordinate * stride;
        stride *= description.shape.dims[a];
        q /= size[a];
      }
      entries.push_back({index, static_cast<std::uint32_t>(offset)});
    }
  }
  return entries;
}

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
