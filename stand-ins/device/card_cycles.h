#pragma once
// The cycles one run of each tile kernel takes on a tile of the card, from
// the shape the kernel works on (its call's registers and its compile job's
// defines). Counts saturate at 2^64 - 1.
#include <cstdint>

#include "stand-ins/device/card_formats.h"

namespace stand_ins::device::card::cycles {

using Count = std::uint64_t;

// A matrix product of `rows` x `inner` by `inner` x `columns` (inner in
// elements of the multiply format); `column_grouped` is an F16 product
// stored in whole 16-row blocks of one column group.
Count gemm(Number multiply, bool column_grouped, Count rows, Count inner, Count columns, bool interleaved_weights);
// Exact attention of `query_rows` rows (all matrices together) against
// `key_rows` keys, with a head of `head` and values of `value` columns.
Count flash_attention(Count query_rows, Count key_rows, Count head, Count value);
Count attention_softmax(Count rows, Count key_columns, Count padded_key_columns, bool f143_output);
bool f16_softmax_split_rows(Count rows, Count key_columns, Count padded_key_columns);
Count attention_merge(Count rows, Count value_dimension, bool f16_output, bool initial, bool final_block);

Count gelu_f16(Count elements);
Count bias_gelu_f16(Count rows, Count elements);
Count gelu_row(Count width, bool bias);
// The F16 layer norm of `rows` rows of `width` (with the addition first).
Count layer_norm(bool add, Count rows, Count width);
Count layer_norm_moments(bool add, Count rows, Count width);
Count layer_norm_apply(Count rows, Count width, Count parts);
// The F143-output kernels of F16 rows `width` wide; `amp_left` when the
// output is in the left-operand order.
Count f143_gelu(Count rows, Count width, bool amp_left);
Count f143_bias_gelu(Count rows, Count width, bool amp_left);
Count f143_layer_norm(Count rows, Count width, bool amp_left);

Count reduction_sum(Count partials, Count elements);
// The runtime's zero fill of `groups` 48-byte groups and then `words` 8-byte
// words: one cycle per started 48-byte group and a fixed 11.
Count fill_zero(Count groups, Count words);
Count add_f16(Count elements, Count first, Count second);
// A cast of `elements`, `group` the panel the output's order is written in
// (0 for a flat one).
Count cast(Number from, Number to, Count elements, Count group);
// Writing `elements` of an F16 operand of these widths (at least two axes)
// from row-major rows into the arrangement.
Count pack(Arrangement into, Count outer, Count rows, Count columns);
// Reading an F16 operand stored in `from` back into row-major rows of
// `matrices` x `rows` x `columns`.
Count unpack(Order from, Count matrices, Count rows, Count columns);

}  // namespace stand_ins::device::card::cycles
