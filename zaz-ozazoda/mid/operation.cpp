/*
 * Gives mid-level operations their equality, their site identifiers and their debug text, and
 * reads and writes ReductionStaging as JSON. The debug writers call each other down the structure:
 * an operation writes its kind, a repeat writes its body region, and that region writes its
 * operations again. One table of staging names serves both the debug text and the JSON codec, so
 * the two always spell a staging alike. Nothing here changes an operation.
 */
#include "zaz-ozazoda/mid/operation.h"

#include <algorithm>
#include <limits>

#include "support/debug.h"

namespace zaz_ozazoda::mid {

namespace json = support::json;

// These types contain one another through repeat bodies, so comparing two repeats walks everything
// nested in them. Estimates are members too: regions that differ only in estimated cycles are
// unequal.
bool MidRegion::operator==(const MidRegion&) const = default;
bool MidRepeat::operator==(const MidRepeat&) const = default;
bool MidOperationKind::operator==(const MidOperationKind&) const = default;

// Offsets that are all zero count the same as no offsets at all: an empty list and 0, 0 are plain,
// while 0, 4 is not. The packing and the reuse_local flag play no part in the answer.
bool MidOperationKind::Copy::is_plain() const {
  return !mapping.view && policy != CopyPolicy::LocalKernel &&
         std::ranges::all_of(mapping.offsets, [](std::uint32_t offset) { return offset == 0; });
}

// Needs both halves. An operation lacking either cannot be named in a reduction group, and
// reorder_region leaves it among the operations that are not gathered.
std::optional<WorkSite> MidOperation::work_site() const {
  if (!source || !site) return std::nullopt;
  return WorkSite{*source, *site};
}

// Does not check that the operation has such a result; separate_homes makes that test itself
// before using result 0.
std::optional<ResultSite> MidOperation::result_site(std::size_t result) const {
  // Without this the cast below would wrap, and result 4294967296 would pass for result 0.
  if (result > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  auto work = work_site();
  if (!work) return std::nullopt;
  return ResultSite{std::move(*work), static_cast<std::uint32_t>(result)};
}

namespace {
// The order must match the values of ReductionStaging::Kind. Writing uses the kind as an index
// here, and reading casts the index found back to a kind, so a swapped pair would change the
// meaning of stored documents.
constexpr std::array<std::string_view, 3> kStagingNames{"Complete", "Streamed", "Batched"};
}  // namespace

void debug_write(std::string& out, CopyPolicy policy) {
  // Takes the name from the table declared for JSON, indexed by the enum's value, so debug text
  // and documents agree.
  out += json::EnumNames<CopyPolicy>::names[static_cast<std::size_t>(policy)];
}

void debug_write(std::string& out, PackingPolicy policy) {
  out += json::EnumNames<PackingPolicy>::names[static_cast<std::size_t>(policy)];
}

void debug_write(std::string& out, const CoordinateMapping& mapping) {
  support::DebugStruct(out, "CoordinateMapping").field("offsets", mapping.offsets).field("view", mapping.view).finish();
}

void debug_write(std::string& out, const WindowBound& bound) {
  support::DebugTuple(out, "").field(bound.axis).field(bound.start).field(bound.end).finish();
}

void debug_write(std::string& out, const OutputAlias& alias) {
  support::DebugTuple(out, "").field(alias.result).field(alias.input).finish();
}

void debug_write(std::string& out, const OperandIndexing& indexing) {
  if (const auto* e = std::get_if<OperandIndexing::Elementwise>(&indexing.value)) {
    support::DebugStruct(out, "Elementwise").field("result", e->result).finish();
  } else {
    // With Elementwise ruled out, std::get expects Local and would throw for any further
    // alternative.
    support::DebugTuple(out, "Local").field(std::get<OperandIndexing::Local>(indexing.value).window).finish();
  }
}

void debug_write(std::string& out, const ReductionStaging& staging) {
  out += kStagingNames[static_cast<std::size_t>(staging.kind())];
  // The other two kinds have no count to show, so their name stands alone.
  if (staging.kind() == ReductionStaging::Kind::Batched) support::DebugTuple(out, "").field(staging.count()).finish();
}

void debug_write(std::string& out, const ProductAxes& axes) {
  support::DebugStruct(out, "ProductAxes")
      .field("left_inner", axes.left_inner)
      .field("right_inner", axes.right_inner)
      .field("output_column", axes.output_column)
      .field("valid_inner", axes.valid_inner)
      .field("valid_columns", axes.valid_columns)
      .finish();
}

void debug_write(std::string& out, const Product& product) {
  support::DebugStruct(out, "Product")
      .field("multiply", product.multiply)
      .field("accumulate", product.accumulate)
      .field("mode", product.mode)
      .field("inner_block", product.inner_block)
      .field("output_columns", product.output_columns)
      .field("axes", product.axes)
      .field("operands", product.operands)
      .field("output_aliases", product.output_aliases)
      .finish();
}

// Picks the form at compile time from the alternative held.
void debug_write(std::string& out, const Compute& compute) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Product>) {
          support::DebugTuple(out, "Product").field(v).finish();
        } else if constexpr (std::is_same_v<T, Compute::Kernel>) {
          support::DebugStruct(out, "Kernel")
              .field("kernel", v.kernel)
              .field("operands", v.operands)
              .field("output_aliases", v.output_aliases)
              .finish();
        } else {
          // Reached by whatever is neither Product nor Kernel, which today is Sum. A new
          // alternative would also end up here and compile only if it had an axis and a staging.
          support::DebugStruct(out, "Sum").field("axis", v.axis).field("staging", v.staging).finish();
        }
      },
      compute.value);
}

void debug_write(std::string& out, const MidRegion& region) {
  support::DebugStruct(out, "MidRegion")
      .field("arguments", region.arguments)
      .field("operations", region.operations)
      .field("yields", region.yields)
      .field("estimated_cycles", region.estimated_cycles)
      .field("peak_memory", region.peak_memory)
      .finish();
}

void debug_write(std::string& out, const MidRepeat& repeat) {
  support::DebugStruct(out, "MidRepeat")
      .field("count", repeat.count)
      .field("carried_inputs", repeat.carried_inputs)
      .field("invariant_inputs", repeat.invariant_inputs)
      .field("iterated_inputs", repeat.iterated_inputs)
      .field("body", repeat.body)
      .finish();
}

void debug_write(std::string& out, const MidOperationKind& kind) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MidOperationKind::Copy>) {
          support::DebugStruct(out, "Copy")
              .field("mapping", v.mapping)
              .field("reuse_local", v.reuse_local)
              .field("policy", v.policy)
              .field("packing", v.packing)
              .finish();
        } else if constexpr (std::is_same_v<T, Compute>) {
          support::DebugTuple(out, "Compute").field(v).finish();
        } else {
          // The remaining alternative is the repeat, whose body leads back to the writer for
          // regions and from there to this one, once for each level of nesting.
          support::DebugTuple(out, "Repeat").field(v).finish();
        }
      },
      kind.value);
}

void debug_write(std::string& out, const MidOperation& operation) {
  support::DebugStruct(out, "MidOperation")
      .field("source", operation.source)
      .field("site", operation.site)
      .field("inputs", operation.inputs)
      .field("results", operation.results)
      .field("kind", operation.kind)
      .field("estimated_cycles", operation.estimated_cycles)
      .field("estimated_exchange_cycles", operation.estimated_exchange_cycles)
      .finish();
}

}  // namespace zaz_ozazoda::mid

namespace support::json {

using zaz_ozazoda::mid::ReductionStaging;

// Only Batched carries content, its count; Complete and Streamed are written as a bare tag. The
// reader below expects exactly this split.
Value Codec<ReductionStaging>::write(const ReductionStaging& staging) {
  const auto name = zaz_ozazoda::mid::kStagingNames[static_cast<std::size_t>(staging.kind())];
  if (staging.kind() == ReductionStaging::Kind::Batched) return tagged(name, Value(staging.count()));
  return tagged(name);
}

Result<ReductionStaging> Codec<ReductionStaging>::read(const Value& v) {
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  // A name missing from the table is refused here, so the cast that follows only sees indices of
  // known kinds.
  auto index = variant_index(*t, zaz_ozazoda::mid::kStagingNames);
  if (!index) return std::unexpected(index.error());
  const auto kind = static_cast<ReductionStaging::Kind>(*index);
  if (kind != ReductionStaging::Kind::Batched) {
    // A kind without a count must not come with content, so a document giving Complete a number is
    // refused instead of having the number dropped.
    if (auto unit = unit_content(*t); !unit) return std::unexpected(unit.error());
    return kind == ReductionStaging::Kind::Complete ? ReductionStaging::complete() : ReductionStaging::streamed();
  }
  auto content = newtype_content(*t);
  if (!content) return std::unexpected(content.error());
  // Decoding as a 16-bit number already turns down counts that are negative or too large.
  auto count = Codec<std::uint16_t>::read(**content);
  if (!count) return std::unexpected(count.error());
  auto staging = ReductionStaging::batched(*count);
  // The count fits 16 bits but batched refused it; the error points at the content, not at the
  // whole tagged value.
  if (!staging) return std::unexpected(invalid_value(**content, "a nonzero u16"));
  return *staging;
}

}  // namespace support::json
