/*
 * Puts kernel implementations in a strict order and writes them, with the shapes and calls around
 * them, as debug text. A comparison starts at the variant in KernelImplementation and passes to
 * the operator of the alternative both sides hold. The alternatives that carry a precision have
 * handwritten operators, and these send that field through compare_precisions; the others use the
 * defaulted comparison. The debug writers keep no state: they append to the caller's string and
 * leave what is already there.
 */
#include "zaz-ozazoda/kernel/kernel_implementation.h"

#include "support/debug.h"
#include "support/overloaded.h"

namespace zaz_ozazoda::kernel {

// The kinds decide first; the scale exponent is read only once both sides are known to be F8F143.
// Two F16 values therefore compare equal whatever their scale exponents hold.
std::strong_ordering compare_precisions(const tensor::Precision& a, const tensor::Precision& b) {
  if (const auto by_kind = a.kind() <=> b.kind(); by_kind != 0) return by_kind;
  // The kinds are equal at this point, so testing a alone covers both sides.
  if (a.kind() != tensor::Precision::Kind::F8F143) return std::strong_ordering::equal;
  return a.scale_exponent() <=> b.scale_exponent();
}

// Lexicographic in the order the fields are declared, with multiply ahead of the tuple because it
// goes through compare_precisions. Equality is defaulted in the header but this list is kept by
// hand: a new field left out here would make two kernels that differ only in it the same key in
// KernelSymbols, and one would get the other's symbol.
std::strong_ordering KernelImplementation::Gemm::operator<=>(const Gemm& other) const {
  if (const auto c = compare_precisions(multiply, other.multiply); c != 0) return c;
  return std::tie(weights, inner_block, output_columns, mode, rows, output_group) <=>
         std::tie(other.weights, other.inner_block, other.output_columns, other.mode, other.rows, other.output_group);
}

std::strong_ordering KernelImplementation::AttentionSoftmax::operator<=>(const AttentionSoftmax& other) const {
  // The integer fields decide before the precision. With equal head_dimension and key_columns of
  // 128 against 256, the result is less and output is never looked at.
  if (const auto c = std::tie(head_dimension, key_columns, padded_key_columns) <=>
                     std::tie(other.head_dimension, other.key_columns, other.padded_key_columns);
      c != 0) {
    return c;
  }
  return compare_precisions(output, other.output);
}

// Same scheme as AttentionSoftmax: the two widths first, then output as the tie-breaker. A field
// added to the struct has to be added to both tuples, in the same position.
std::strong_ordering KernelImplementation::AttentionMerge::operator<=>(const AttentionMerge& other) const {
  if (const auto c = std::tie(value_dimension, padded_value_dimension) <=>
                     std::tie(other.value_dimension, other.padded_value_dimension);
      c != 0) {
    return c;
  }
  return compare_precisions(output, other.output);
}

std::strong_ordering KernelImplementation::operator<=>(const KernelImplementation& other) const {
  // std::variant compares the index of the alternative before its contents, so a Named sorts
  // before a Gemm whatever their fields. Reordering the alternatives in Variant changes the order
  // of every sorted container keyed on this type.
  return value <=> other.value;
}

void debug_write(std::string& out, const AttentionKernelShape& shape) {
  // scale_bits goes out as the stored integer, not as a float: a scale of 1.0 is the pattern
  // 0x3F800000, which is 1065353216 in decimal.
  support::DebugStruct(out, "AttentionKernelShape")
      .field("batch", shape.batch)
      .field("query_rows", shape.query_rows)
      .field("key_rows", shape.key_rows)
      .field("head_dimension", shape.head_dimension)
      .field("value_dimension", shape.value_dimension)
      .field("scale_bits", shape.scale_bits)
      .finish();
}

void debug_write(std::string& out, const RearrangeTarget& target) {
  // There is one lambda per alternative and no generic fallback, so a new alternative does not
  // compile until it is handled here. Alternatives without fields append just their name.
  std::visit(support::Overloaded{
                 [&](const RearrangeTarget::AmpLeft&) { out += "AmpLeft"; },
                 [&](const RearrangeTarget::AmpTransposedRight&) { out += "AmpTransposedRight"; },
                 [&](const RearrangeTarget::BlockMajor& b) {
                   support::DebugStruct(out, "BlockMajor")
                       .field("row_block", b.row_block)
                       .field("column_block", b.column_block)
                       .finish();
                 },
             },
             target.kind);
}

void debug_write(std::string& out, const UnpackSource& source) {
  // BlockMajor here holds a whole tensor::BlockMajorOrder, so it is written as a one-element
  // tuple, unlike the BlockMajor of RearrangeTarget, which names its two block sizes.
  std::visit(support::Overloaded{
                 [&](const UnpackSource::AmpOutput&) { out += "AmpOutput"; },
                 [&](const UnpackSource::AmpTransposedLeft&) { out += "AmpTransposedLeft"; },
                 [&](const UnpackSource::BlockMajor& b) { support::DebugTuple(out, "BlockMajor").field(b.order).finish(); },
             },
             source.kind);
}

void debug_write(std::string& out, const KernelImplementation& implementation) {
  using K = KernelImplementation;
  // Each lambda writes the name of its alternative and then all of its fields in declaration
  // order. The compiler demands a lambda for a new alternative, but not a line for a new field,
  // which has to be added by hand.
  std::visit(support::Overloaded{
                 [&](const K::Named& v) { support::DebugTuple(out, "Named").field(v.symbol).finish(); },
                 [&](const K::Gemm& v) {
                   support::DebugStruct(out, "Gemm")
                       .field("multiply", v.multiply)
                       .field("weights", v.weights)
                       .field("inner_block", v.inner_block)
                       .field("output_columns", v.output_columns)
                       .field("mode", v.mode)
                       .field("rows", v.rows)
                       .field("output_group", v.output_group)
                       .finish();
                 },
                 [&](const K::FlashAttention& v) { support::DebugStruct(out, "FlashAttention").field("shape", v.shape).finish(); },
                 [&](const K::AttentionSoftmax& v) {
                   support::DebugStruct(out, "AttentionSoftmax")
                       .field("head_dimension", v.head_dimension)
                       .field("key_columns", v.key_columns)
                       .field("padded_key_columns", v.padded_key_columns)
                       .field("output", v.output)
                       .finish();
                 },
                 [&](const K::AttentionMerge& v) {
                   support::DebugStruct(out, "AttentionMerge")
                       .field("value_dimension", v.value_dimension)
                       .field("padded_value_dimension", v.padded_value_dimension)
                       .field("output", v.output)
                       .finish();
                 },
                 [&](const K::Rearrange& v) {
                   support::DebugStruct(out, "Rearrange")
                       .field("target", v.target)
                       .field("rows", v.rows)
                       .field("physical_rows", v.physical_rows)
                       .field("columns", v.columns)
                       .field("physical_columns", v.physical_columns)
                       .finish();
                 },
                 [&](const K::Unpack& v) {
                   support::DebugStruct(out, "Unpack")
                       .field("source", v.source)
                       .field("rows", v.rows)
                       .field("physical_rows", v.physical_rows)
                       .field("columns", v.columns)
                       .field("physical_columns", v.physical_columns)
                       .finish();
                 },
             },
             implementation.value);
}

void debug_write(std::string& out, const KernelCall& call) {
  // The arguments come first, as in the struct, followed by the implementation they are passed to.
  support::DebugStruct(out, "KernelCall")
      .field("arguments", call.arguments)
      .field("implementation", call.implementation)
      .finish();
}

}  // namespace zaz_ozazoda::kernel
