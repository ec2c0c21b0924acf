/*
 * Computes the shape a slice leaves behind, and turns the option records of graph operations into
 * debug text and into JSON and back. Each JSON writer is paired with a reader that lists the same
 * field names, so a name changed in one has to change in the other. The scale is written as a tag
 * instead of a record, and its reader returns the first error it meets.
 */
#include "zaz-ozazoda/graph/options.h"

#include <array>
#include <string_view>

#include "support/arith.h"
#include "support/debug.h"

namespace zaz_ozazoda::graph {

namespace {
// Kept in the order of `AttentionScale::Kind`. The JSON reader takes position 0 as the scale
// without a value and position 1 as the one with bits, so swapping the entries would swap their
// meaning.
constexpr std::array<std::string_view, 2> kScaleNames{"InverseSqrtQueryWidth", "ValueBits"};
}  // namespace

std::optional<tensor::TensorShape> AxisSlice::output_shape(const tensor::TensorShape& shape) const {
  // The sum is checked because it could wrap: start 0xFFFFFFFF with length 2 would become 1 and
  // pass the bound below.
  const auto end = support::checked_add(start, length);
  // The axis is tested before `dims[axis]` is read. An end equal to the dimension is allowed: on a
  // dimension of 10, start 8 and length 2 pass, while start 9 ends at 11 and is refused.
  if (length == 0 || !end || axis >= shape.rank() || *end > shape.dims[axis]) return std::nullopt;
  tensor::TensorShape out = shape;
  out.dims[axis] = length;
  return out;
}

void debug_write(std::string& out, const GemmOptions& options) {
  support::DebugStruct(out, "GemmOptions")
      .field("transpose_left", options.transpose_left)
      .field("transpose_right", options.transpose_right)
      .finish();
}

void debug_write(std::string& out, const AttentionScale& scale) {
  if (scale.kind() == AttentionScale::Kind::ValueBits) {
    support::DebugTuple(out, "ValueBits").field(scale.bits()).finish();
  } else {
    out += kScaleNames[0];
  }
}

void debug_write(std::string& out, const AttentionOptions& options) {
  support::DebugStruct(out, "AttentionOptions").field("causal", options.causal).field("scale", options.scale).finish();
}

void debug_write(std::string& out, const AxisSlice& slice) {
  support::DebugStruct(out, "AxisSlice")
      .field("axis", slice.axis)
      .field("start", slice.start)
      .field("length", slice.length)
      .finish();
}

}  // namespace zaz_ozazoda::graph

namespace support::json {

using zaz_ozazoda::graph::AttentionOptions;
using zaz_ozazoda::graph::AttentionScale;
using zaz_ozazoda::graph::AxisSlice;
using zaz_ozazoda::graph::GemmOptions;

Value Codec<GemmOptions>::write(const GemmOptions& options) {
  return write_record(options, field("transpose_left", &GemmOptions::transpose_left),
                      field("transpose_right", &GemmOptions::transpose_right));
}

Result<GemmOptions> Codec<GemmOptions>::read(const Value& v) {
  return read_record<GemmOptions>(v, "struct GemmOptions", field("transpose_left", &GemmOptions::transpose_left),
                                  field("transpose_right", &GemmOptions::transpose_right));
}

Value Codec<AttentionScale>::write(const AttentionScale& scale) {
  // Written as a bare tag, since `bits()` carries no information for this kind.
  if (scale.kind() == AttentionScale::Kind::InverseSqrtQueryWidth) return tagged(zaz_ozazoda::graph::kScaleNames[0]);
  return tagged(zaz_ozazoda::graph::kScaleNames[1], Value(scale.bits()));
}

Result<AttentionScale> Codec<AttentionScale>::read(const Value& v) {
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, zaz_ozazoda::graph::kScaleNames);
  if (!index) return std::unexpected(index.error());
  if (*index == 0) {
    auto unit = unit_content(*t);
    if (!unit) return std::unexpected(unit.error());
    return AttentionScale::inverse_sqrt_query_width();
  }
  auto content = newtype_content(*t);
  if (!content) return std::unexpected(content.error());
  // The scale travels as an integer, so the float comes back bit for bit. A pattern for zero or
  // NaN is not refused here; `attention_shape` judges it when a shape is inferred.
  auto bits = Codec<std::uint32_t>::read(**content);
  if (!bits) return std::unexpected(bits.error());
  return AttentionScale::value_bits(*bits);
}

Value Codec<AttentionOptions>::write(const AttentionOptions& options) {
  return write_record(options, field("causal", &AttentionOptions::causal), field("scale", &AttentionOptions::scale));
}

Result<AttentionOptions> Codec<AttentionOptions>::read(const Value& v) {
  return read_record<AttentionOptions>(v, "struct AttentionOptions", field("causal", &AttentionOptions::causal),
                                       field("scale", &AttentionOptions::scale));
}

Value Codec<AxisSlice>::write(const AxisSlice& slice) {
  return write_record(slice, field("axis", &AxisSlice::axis), field("start", &AxisSlice::start),
                      field("length", &AxisSlice::length));
}

Result<AxisSlice> Codec<AxisSlice>::read(const Value& v) {
  return read_record<AxisSlice>(v, "struct AxisSlice", field("axis", &AxisSlice::axis),
                                field("start", &AxisSlice::start), field("length", &AxisSlice::length));
}

}  // namespace support::json
