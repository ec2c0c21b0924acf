#pragma once
// How the elements of one shard are ordered in tile memory.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"
#include "support/hash.h"

namespace zaz_ozazoda::tensor {

// The operand roles of the matrix-multiply kernels; each has its own order.
enum class AmpOrder : std::uint8_t { Left, TransposedLeft, TransposedRight, Output, TransposedOutput };

// The innermost two axes stored as blocks of `row_block` x `column_block`;
// `TransposedMatrix` stores the transpose in the same block scheme.
struct BlockMajorOrder {
  enum class Kind : std::uint8_t { Matrix, TransposedMatrix };

  Kind kind = Kind::Matrix;
  std::uint16_t row_block = 0;
  std::uint16_t column_block = 0;

  static constexpr BlockMajorOrder matrix(std::uint16_t row_block, std::uint16_t column_block) {
    return {Kind::Matrix, row_block, column_block};
  }
  static constexpr BlockMajorOrder transposed_matrix(std::uint16_t row_block, std::uint16_t column_block) {
    return {Kind::TransposedMatrix, row_block, column_block};
  }

  auto operator<=>(const BlockMajorOrder&) const = default;
};

class ElementOrder {
 public:
  enum class Kind : std::uint8_t { RowMajor, BlockMajor, Amp };

  constexpr ElementOrder() = default;  // row-major
  static constexpr ElementOrder row_major() { return {}; }
  static constexpr ElementOrder block_major(BlockMajorOrder order) {
    ElementOrder o;
    o.kind_ = Kind::BlockMajor;
    o.block_major_ = order;
    return o;
  }
  static constexpr ElementOrder amp(AmpOrder order) {
    ElementOrder o;
    o.kind_ = Kind::Amp;
    o.amp_ = order;
    return o;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr std::optional<BlockMajorOrder> block_major_order() const {
    if (kind_ != Kind::BlockMajor) return std::nullopt;
    return block_major_;
  }
  constexpr std::optional<AmpOrder> amp_order() const {
    if (kind_ != Kind::Amp) return std::nullopt;
    return amp_;
  }

  // The row group of an output stored in whole GEMM row groups: the
  // `row_block` of a block-major order with 16-column blocks whose row block
  // is a power of two of at least 16.
  std::optional<std::uint16_t> gemm_output_group() const;

  // Unused payloads stay zero, so the defaulted comparison orders by variant,
  // then by the payload of that variant.
  auto operator<=>(const ElementOrder&) const = default;

 private:
  Kind kind_ = Kind::RowMajor;
  BlockMajorOrder block_major_{};
  AmpOrder amp_ = AmpOrder::Left;
};

void debug_write(std::string& out, AmpOrder v);
void debug_write(std::string& out, const BlockMajorOrder& v);
void debug_write(std::string& out, const ElementOrder& v);

}  // namespace zaz_ozazoda::tensor

template <>
struct support::json::EnumNames<zaz_ozazoda::tensor::AmpOrder> {
  static constexpr std::array<std::string_view, 5> names{"Left", "TransposedLeft", "TransposedRight", "Output",
                                                         "TransposedOutput"};
};
template <>
struct support::json::Codec<zaz_ozazoda::tensor::BlockMajorOrder> {
  static Value write(const zaz_ozazoda::tensor::BlockMajorOrder& v);
  static Result<zaz_ozazoda::tensor::BlockMajorOrder> read(const Value& v);
};
template <>
struct support::json::Codec<zaz_ozazoda::tensor::ElementOrder> {
  static Value write(const zaz_ozazoda::tensor::ElementOrder& v);
  static Result<zaz_ozazoda::tensor::ElementOrder> read(const Value& v);
};

template <>
struct std::hash<zaz_ozazoda::tensor::BlockMajorOrder> {
  std::size_t operator()(const zaz_ozazoda::tensor::BlockMajorOrder& v) const noexcept {
    return support::hash_fields(static_cast<int>(v.kind), v.row_block, v.column_block);
  }
};
template <>
struct std::hash<zaz_ozazoda::tensor::ElementOrder> {
  std::size_t operator()(const zaz_ozazoda::tensor::ElementOrder& v) const noexcept {
    return support::hash_fields(static_cast<int>(v.kind()),
                                                    v.block_major_order().value_or(zaz_ozazoda::tensor::BlockMajorOrder{}),
                                                    static_cast<int>(v.amp_order().value_or(zaz_ozazoda::tensor::AmpOrder::Left)));
  }
};
