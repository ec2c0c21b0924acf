/*
 * Converts element orders to debug text and to and from JSON, and recognises block-major orders
 * that consist of whole GEMM row groups. An element order is written as a tagged variant whose
 * payload, if it has one, is written by the codec of the nested order. Reading goes the same way
 * inward, turns the tag into an enum value by its position in a name table, and returns the first
 * error it meets.
 */
#include "zaz-ozazoda/tensor/element_order.h"

#include <bit>

#include "support/debug.h"

namespace zaz_ozazoda::tensor {

namespace {
// Entries are indexed by the enum value and serve both debug text and JSON. Their order must
// follow the enumerators of `Kind`, and changing a spelling changes the stored form.
constexpr std::array<std::string_view, 2> kBlockMajorNames{"Matrix", "TransposedMatrix"};
constexpr std::array<std::string_view, 3> kOrderNames{"RowMajor", "BlockMajor", "Amp"};
}  // namespace

std::optional<std::uint16_t> ElementOrder::gemm_output_group() const {
  if (kind_ != Kind::BlockMajor) return std::nullopt;
  const std::uint16_t rows = block_major_.row_block;
  // The block kind is not looked at, so a transposed order qualifies too. Blocks of 32 x 16 give
  // 32, while 8 x 16 is too small and 48 x 16 is not a power of two.
  if (block_major_.column_block != 16 || rows < 16 || !std::has_single_bit(rows)) return std::nullopt;
  return rows;
}

void debug_write(std::string& out, AmpOrder v) {
  out += support::json::EnumNames<AmpOrder>::names[static_cast<std::size_t>(v)];
}

void debug_write(std::string& out, const BlockMajorOrder& v) {
  support::DebugStruct(out, kBlockMajorNames[static_cast<std::size_t>(v.kind)])
      .field("row_block", v.row_block)
      .field("column_block", v.column_block)
      .finish();
}

void debug_write(std::string& out, const ElementOrder& v) {
  support::DebugTuple t(out, kOrderNames[static_cast<std::size_t>(v.kind())]);
  // At most one of the two accessors holds a value, and for a row-major order neither does, so it
  // gets no field.
  if (auto b = v.block_major_order()) t.field(*b);
  if (auto a = v.amp_order()) t.field(*a);
  t.finish();
}

}  // namespace zaz_ozazoda::tensor

namespace support::json {

using zaz_ozazoda::tensor::AmpOrder;
using zaz_ozazoda::tensor::BlockMajorOrder;
using zaz_ozazoda::tensor::ElementOrder;

Value Codec<BlockMajorOrder>::write(const BlockMajorOrder& v) {
  return tagged(zaz_ozazoda::tensor::kBlockMajorNames[static_cast<std::size_t>(v.kind)],
                write_record(v, field("row_block", &BlockMajorOrder::row_block),
                             field("column_block", &BlockMajorOrder::column_block)));
}

Result<BlockMajorOrder> Codec<BlockMajorOrder>::read(const Value& v) {
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, zaz_ozazoda::tensor::kBlockMajorNames);
  if (!index) return std::unexpected(index.error());
  auto content = struct_content(*t);
  if (!content) return std::unexpected(content.error());
  const auto kind = static_cast<BlockMajorOrder::Kind>(*index);
  // The kind comes from the tag and is not a field of the record, so it is set in the starting
  // value that the record's fields are then read into.
  return read_record_into(BlockMajorOrder{kind, 0, 0}, **content,
                          kind == BlockMajorOrder::Kind::Matrix ? "struct variant BlockMajorOrder::Matrix"
                                                                : "struct variant BlockMajorOrder::TransposedMatrix",
                          field("row_block", &BlockMajorOrder::row_block),
                          field("column_block", &BlockMajorOrder::column_block));
}

Value Codec<ElementOrder>::write(const ElementOrder& v) {
  const auto name = zaz_ozazoda::tensor::kOrderNames[static_cast<std::size_t>(v.kind())];
  // Tags nest here: a 32 x 16 matrix order is tagged BlockMajor, its payload is tagged Matrix, and
  // that holds row_block 32 and column_block 16.
  if (auto b = v.block_major_order()) return tagged(name, Codec<BlockMajorOrder>::write(*b));
  if (auto a = v.amp_order()) return tagged(name, Codec<AmpOrder>::write(*a));
  return tagged(name);
}

Result<ElementOrder> Codec<ElementOrder>::read(const Value& v) {
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, zaz_ozazoda::tensor::kOrderNames);
  if (!index) return std::unexpected(index.error());
  switch (static_cast<ElementOrder::Kind>(*index)) {
    case ElementOrder::Kind::RowMajor: {
      // Row-major carries no payload, so this result matters only for its error.
      auto unit = unit_content(*t);
      if (!unit) return std::unexpected(unit.error());
      return ElementOrder::row_major();
    }
    case ElementOrder::Kind::BlockMajor: {
      auto content = newtype_content(*t);
      if (!content) return std::unexpected(content.error());
      auto order = Codec<BlockMajorOrder>::read(**content);
      if (!order) return std::unexpected(order.error());
      // Building through the factory functions leaves the payload of the other variant at its
      // default, which the defaulted comparison depends on.
      return ElementOrder::block_major(*order);
    }
    case ElementOrder::Kind::Amp: {
      auto content = newtype_content(*t);
      if (!content) return std::unexpected(content.error());
      auto order = Codec<AmpOrder>::read(**content);
      if (!order) return std::unexpected(order.error());
      return ElementOrder::amp(*order);
    }
  }
  // Each case above returns, so control gets here only for an index that matches no enumerator.
  return std::unexpected(custom("invalid element order"));
}

}  // namespace support::json
