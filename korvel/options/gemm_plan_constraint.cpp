/*
 * Turns a colon-separated text of eight fields into a GemmPlanConstraint, or into a typed error
 * whose wording is produced separately. The text is split at colons, the two grid fields are split
 * again at 'x', and the numbers go through one bounded decimal parser. Parsing stops at the first
 * fault, so the order of the checks decides which error a text with several faults yields. Nothing
 * is shared between calls, and the split pieces are views into the caller's text, which must
 * outlive the parse.
 */
#include "korvel/options/gemm_plan_constraint.h"

#include <limits>
#include <vector>

#include "support/overloaded.h"

namespace korvel::options {

using zaz_ozazoda::compile::config::GemmPlanConstraint;
using Error = GemmPlanConstraintError;

// Visits the held alternative with one handler for each kind of error. A new alternative needs a
// handler here, or the visit won't compile.
std::string GemmPlanConstraintError::message() const {
  return visit(support::Overloaded{
      [](const Integer& e) -> std::string {
        switch (e.kind) {
          case Integer::Kind::Empty:
            return "cannot parse integer from empty string";
          case Integer::Kind::InvalidDigit:
            return "invalid digit found in string";
          case Integer::Kind::TooLarge:
            return "number too large to fit in target type";
        }
        // Reached only if kind holds none of the enumerators above. With no default case,
        // compilers can warn when a new enumerator is left out.
        return {};
      },
      [](const FieldCount&) -> std::string { return "expected OP:RxCxK:RRxRC:C:MEMORY:ORIENTATION:REDUCTION:LOCAL"; },
      [](const GemmGrid&) -> std::string { return "GEMM grid must be ROWSxCOLUMNSxINNER"; },
      [](const ResultGrid&) -> std::string { return "result grid must be ROWSxCOLUMNS"; },
      [](const ZeroPartition&) -> std::string { return "GEMM and result grid partitions must be nonzero"; },
      [](const ZeroColumnBlock&) -> std::string { return "GEMM output column block must be nonzero"; },
      [](const Orientation&) -> std::string { return "orientation must be normal or swapped"; },
      [](const Memory&) -> std::string { return "memory must be standard or interleaved"; },
      [](const BatchSize&) -> std::string { return "batch size must be a nonzero u16"; },
      [](const Reduction&) -> std::string { return "reduction must be complete, streamed, or batch-N"; },
      [](const LocalStaging&) -> std::string { return "local staging must be direct or match-remote"; },
  });
}

// Accepts leading zeros and a single leading '+', but no minus sign or spaces. The caller must
// pass a max of at least 9, because max - digit below is unsigned and would wrap for a digit above
// max.
std::expected<std::uint64_t, Error::Integer> parse_decimal(std::string_view text, std::uint64_t max) {
  using Kind = Error::Integer::Kind;
  if (text.empty()) return std::unexpected(Error::Integer{Kind::Empty});
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" counts as an invalid digit, not as empty input.
  if (digits.empty()) return std::unexpected(Error::Integer{Kind::InvalidDigit});
  // Left to right, the first fault decides: "70000x" is too large for a u16.
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(Error::Integer{Kind::InvalidDigit});
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never exceeds max and cannot wrap. With max 65535 and
    // value 6553, digit 5 gives a limit of 6553 and passes, while digit 6 gives 6552 and is
    // rejected.
    if (value > (max - digit) / 10) return std::unexpected(Error::Integer{Kind::TooLarge});
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// Keeps empty pieces, so n separators always give n + 1 pieces: "a::b" gives three, and empty text
// gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(separator);
    // When no separator is left, at is npos and substr takes the whole remainder as the last
    // piece.
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// The pieces of a grid as u16, the first failing conversion reported.
std::expected<std::vector<std::uint16_t>, Error> grid(std::string_view field) {
  // The number of pieces is left to the caller, who checks it after conversion. So "4xa" is
  // reported as an invalid digit even where three pieces are required, and "4x2x" as an empty
  // integer.
  std::vector<std::uint16_t> values;
  for (std::string_view piece : split(field, 'x')) {
    auto value = parse_decimal(piece, std::numeric_limits<std::uint16_t>::max());
    if (!value) return std::unexpected(value.error());
    // The cast loses nothing, since parse_decimal was bounded by the u16 maximum.
    values.push_back(static_cast<std::uint16_t>(*value));
  }
  return values;
}

}  // namespace

// For example, "7:4x2x1:4x2:16:standard:normal:batch-8:direct" gives source operation 7,
// partitions of 4 rows, 2 columns and 1 inner, a 4 by 2 result grid and a column block of 16.
std::expected<GemmPlanConstraint, Error> parse_gemm_plan_constraint(std::string_view text) {
  using zaz_ozazoda::mid::ReductionStaging;
  using zaz_ozazoda::planner::plan::GemmOrientation;
  using zaz_ozazoda::planner::plan::LocalOperandStaging;
  using zaz_ozazoda::tensor::MemoryClass;

  const auto fields = split(text, ':');
  // Exactly seven colons are required. This check also makes the fixed indices into fields below
  // valid.
  if (fields.size() != 8) return std::unexpected(Error::FieldCount{});

  auto partitions = grid(fields[1]);
  if (!partitions) return std::unexpected(partitions.error());
  if (partitions->size() != 3) return std::unexpected(Error::GemmGrid{});
  auto result = grid(fields[2]);
  if (!result) return std::unexpected(result.error());
  if (result->size() != 2) return std::unexpected(Error::ResultGrid{});
  // Zeros are looked for only after both grids have converted and have the right size, so a
  // malformed result grid is reported ahead of a zero in the GEMM grid.
  for (auto v : *partitions)
    if (v == 0) return std::unexpected(Error::ZeroPartition{});
  for (auto v : *result)
    if (v == 0) return std::unexpected(Error::ZeroPartition{});

  auto column_block = parse_decimal(fields[3], std::numeric_limits<std::uint32_t>::max());
  if (!column_block) return std::unexpected(column_block.error());
  if (*column_block == 0) return std::unexpected(Error::ZeroColumnBlock{});
  // The first field is converted after the grids and the column block, so its faults surface only
  // once those are valid. Zero is accepted here, unlike in the column block.
  auto operation = parse_decimal(fields[0], std::numeric_limits<std::uint32_t>::max());
  if (!operation) return std::unexpected(operation.error());

  GemmOrientation orientation;
  // Names must match exactly, including case. Orientation, the sixth field, is checked before
  // memory, the fifth, so it wins when both are wrong.
  if (fields[5] == "normal") orientation = GemmOrientation::Normal;
  else if (fields[5] == "swapped") orientation = GemmOrientation::Swapped;
  else return std::unexpected(Error::Orientation{});

  MemoryClass memory;
  if (fields[4] == "standard") memory = MemoryClass::Ipu21Standard;
  else if (fields[4] == "interleaved") memory = MemoryClass::Ipu21Interleaved;
  else return std::unexpected(Error::Memory{});

  ReductionStaging reduction;
  constexpr std::string_view kBatch = "batch-";
  if (fields[6] == "complete") {
    reduction = ReductionStaging::complete();
  } else if (fields[6] == "streamed") {
    reduction = ReductionStaging::streamed();
  } else if (fields[6].starts_with(kBatch)) {
    auto count = parse_decimal(fields[6].substr(kBatch.size()), std::numeric_limits<std::uint16_t>::max());
    // A count that fails to parse and one that batched refuses both end as nullopt. Thus "batch-",
    // "batch-x" and "batch-70000" all report BatchSize rather than an integer error.
    auto batched = count ? ReductionStaging::batched(static_cast<std::uint16_t>(*count)) : std::nullopt;
    if (!batched) return std::unexpected(Error::BatchSize{});
    reduction = *batched;
  } else {
    return std::unexpected(Error::Reduction{});
  }

  LocalOperandStaging local;
  if (fields[7] == "direct") local = LocalOperandStaging::Direct;
  else if (fields[7] == "match-remote") local = LocalOperandStaging::MatchRemote;
  else return std::unexpected(Error::LocalStaging{});

  // Every field has been validated by now, and the two casts to 32 bits are lossless because of
  // the maximum passed to parse_decimal.
  return GemmPlanConstraint{
      .source_operation = static_cast<std::uint32_t>(*operation),
      .orientation = orientation,
      .row_partitions = (*partitions)[0],
      .column_partitions = (*partitions)[1],
      .inner_partitions = (*partitions)[2],
      .result_row_partitions = (*result)[0],
      .result_column_partitions = (*result)[1],
      .output_column_block = static_cast<std::uint32_t>(*column_block),
      .weight_memory_class = memory,
      .reduction_staging = reduction,
      .local_weight_staging = local,
  };
}

}  // namespace korvel::options
