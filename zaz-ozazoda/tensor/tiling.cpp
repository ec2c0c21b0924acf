// Text and JSON forms of axis references, tilings and shard extents.
#include "zaz-ozazoda/tensor/tiling.h"

#include "support/debug.h"

namespace zaz_ozazoda::tensor {

namespace {
// Indexed by the numeric value of TensorAxis::Kind, so the order must match that enumeration. The
// debug form, the JSON writer and the JSON reader share this table; swapping two names would
// change the meaning of JSON already written.
constexpr std::array<std::string_view, 3> kAxisNames{"FromStart", "FromEnd", "Linear"};
}  // namespace

// A linear axis prints as its name alone; the other kinds add their index as the single tuple
// field.
void debug_write(std::string& out, const TensorAxis& v) {
  support::DebugTuple t(out, kAxisNames[static_cast<std::size_t>(v.kind())]);
  if (!v.is_linear()) t.field(v.index());
  t.finish();
}

void debug_write(std::string& out, const ShardExtent& v) {
  support::DebugStruct(out, "ShardExtent")
      .field("axis", v.axis)
      .field("start", v.start)
      .field("logical_end", v.logical_end)
      .field("physical_end", v.physical_end)
      .finish();
}

// Takes the name from the table the JSON form uses, so the two spellings cannot drift apart. The
// value must be one of the declared enumerators, since its number is the array index.
void debug_write(std::string& out, Padding v) {
  out += support::json::EnumNames<Padding>::names[static_cast<std::size_t>(v)];
}

void debug_write(std::string& out, const AxisTiling& v) {
  support::DebugStruct(out, "AxisTiling")
      .field("axis", v.axis)
      .field("partitions", v.partitions)
      .field("padding_groups", v.padding_groups)
      .field("block_size", v.block_size)
      .field("padding_multiple", v.padding_multiple)
      .field("shard_padding_multiple", v.shard_padding_multiple)
      .field("padding", v.padding)
      .field("tile_stride", v.tile_stride)
      .finish();
}

void debug_write(std::string& out, const TensorTiling& v) {
  support::DebugStruct(out, "TensorTiling")
      .field("tile_count", v.tile_count)
      .field("replicas", v.replicas)
      .field("axes", v.axes)
      .finish();
}

}  // namespace zaz_ozazoda::tensor

namespace support::json {

using zaz_ozazoda::tensor::AxisTiling;
using zaz_ozazoda::tensor::TensorAxis;
using zaz_ozazoda::tensor::TensorTiling;

Value Codec<TensorAxis>::write(const TensorAxis& v) {
  const auto name = zaz_ozazoda::tensor::kAxisNames[static_cast<std::size_t>(v.kind())];
  if (v.is_linear()) return tagged(name);
  return tagged(name, Value(v.index()));
}

Result<TensorAxis> Codec<TensorAxis>::read(const Value& v) {
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, zaz_ozazoda::tensor::kAxisNames);
  if (!index) return std::unexpected(index.error());
  // The position of the tag in kAxisNames is the enumerator's value: "FromEnd" is found at 1 and
  // becomes the Kind numbered 1.
  const auto kind = static_cast<TensorAxis::Kind>(*index);
  if (kind == TensorAxis::Kind::Linear) {
    // Linear carries no index, so the content is only checked, and an error from that check is
    // returned before the axis is built.
    auto unit = unit_content(*t);
    if (!unit) return std::unexpected(unit.error());
    return TensorAxis::linear();
  }
  auto content = newtype_content(*t);
  if (!content) return std::unexpected(content.error());
  // The first dereference opens the result, the second reaches the Value it refers to. The index
  // is read as 16 bits, the width both factories below are given.
  auto i = Codec<std::uint16_t>::read(**content);
  if (!i) return std::unexpected(i.error());
  return kind == TensorAxis::Kind::FromStart ? TensorAxis::from_start(*i) : TensorAxis::from_end(*i);
}

namespace {
// Hands the complete field list to `with` as one argument pack and returns whatever that returns,
// a Value when writing or a Result when reading. Both directions share the list, so names and
// order stay the same. A new member of AxisTiling has to be added here, and also in debug_write
// and in the std::hash specialization.
template <class F>
auto axis_tiling_fields(F&& with) {
  return with(field("axis", &AxisTiling::axis), field("partitions", &AxisTiling::partitions),
              field("padding_groups", &AxisTiling::padding_groups), field("block_size", &AxisTiling::block_size),
              field("padding_multiple", &AxisTiling::padding_multiple),
              field("shard_padding_multiple", &AxisTiling::shard_padding_multiple),
              field("padding", &AxisTiling::padding), field("tile_stride", &AxisTiling::tile_stride));
}
// Same scheme for the outer struct, so `write` and `read` below cannot disagree on its fields.
template <class F>
auto tensor_tiling_fields(F&& with) {
  return with(field("tile_count", &TensorTiling::tile_count), field("replicas", &TensorTiling::replicas),
              field("axes", &TensorTiling::axes));
}
}  // namespace

Value Codec<AxisTiling>::write(const AxisTiling& v) {
  return axis_tiling_fields([&](const auto&... f) { return write_record(v, f...); });
}

// The target type is spelled out because nothing in a Value tells which struct to build.
Result<AxisTiling> Codec<AxisTiling>::read(const Value& v) {
  return axis_tiling_fields([&](const auto&... f) { return read_record<AxisTiling>(v, "struct AxisTiling", f...); });
}

Value Codec<TensorTiling>::write(const TensorTiling& v) {
  return tensor_tiling_fields([&](const auto&... f) { return write_record(v, f...); });
}

Result<TensorTiling> Codec<TensorTiling>::read(const Value& v) {
  return tensor_tiling_fields(
      [&](const auto&... f) { return read_record<TensorTiling>(v, "struct TensorTiling", f...); });
}

}  // namespace support::json
