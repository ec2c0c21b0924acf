/*
 * Turns tile kernel specs into JSON and readable text, and reads them back from JSON. All three
 * directions share fields_of, which pairs each field's name with its member pointer. Writing
 * visits the active variant and expands that tuple. Reading finds the tag's position in kNames,
 * then walks the variant's alternatives to the same position, so kNames and Spec::Variant must
 * keep the same order.
 */
#include "zaz-ozazoda/kernel/tile_kernel_spec.h"

#include "support/debug.h"

namespace zaz_ozazoda::kernel {

namespace {

namespace json = support::json;
using Spec = TileKernelSpec;

// The fields of every variant, in declaration order; one description serves
// the JSON form and the readable text.
template <class T>
constexpr auto fields_of() {
  using json::field;
  // Just the branch matching T is instantiated, which is why member names of one variant can stand
  // beside those of another. Each string is both JSON key and debug label, and the tuple order is
  // the output order, so renaming or reordering changes both forms.
  if constexpr (std::is_same_v<T, Spec::FillZero>) {
    return std::tuple(field("offset", &T::offset), field("bytes", &T::bytes),
                      field("padding_only", &T::padding_only));
  } else if constexpr (std::is_same_v<T, Spec::Gemm>) {
    return std::tuple(field("multiply", &T::multiply), field("accumulate", &T::accumulate),
                      field("mode", &T::mode), field("weights", &T::weights),
                      field("inner_block", &T::inner_block), field("output_columns", &T::output_columns));
  } else if constexpr (std::is_same_v<T, Spec::LayerNormApply>) {
    return std::tuple(field("parts", &T::parts));
  } else if constexpr (std::is_same_v<T, Spec::ReductionSum>) {
    return std::tuple(field("partials", &T::partials));
  } else if constexpr (std::is_same_v<T, Spec::FlashAttention>) {
    return std::tuple(field("options", &T::options), field("accumulate", &T::accumulate));
  } else if constexpr (std::is_same_v<T, Spec::AttentionSoftmax>) {
    return std::tuple(field("head_dimension", &T::head_dimension), field("key_columns", &T::key_columns),
                      field("padded_key_columns", &T::padded_key_columns));
  } else if constexpr (std::is_same_v<T, Spec::AttentionMerge>) {
    return std::tuple(field("value_dimension", &T::value_dimension),
                      field("padded_value_dimension", &T::padded_value_dimension),
                      field("initial", &T::initial), field("final_block", &T::final_block));
  } else if constexpr (std::is_same_v<T, Spec::Cast>) {
    return std::tuple(field("from", &T::from), field("to", &T::to));
  } else if constexpr (std::is_same_v<T, Spec::Rearrange>) {
    return std::tuple(field("from", &T::from), field("to", &T::to));
  } else {
    // A new variant with fields must get its own branch above. Falling through to here would write
    // it as a bare name and lose its field values.
    return std::tuple<>();  // a variant without fields
  }
}

// Known at compile time, so reader and writer can pick their branch per variant with if constexpr.
template <class T>
constexpr bool kFieldless = std::tuple_size_v<decltype(fields_of<T>())> == 0;

// Converts a run-time index into a compile-time type by recursion: each instantiation handles one
// alternative and passes other indices on. For Gelu, index 2, the calls for I = 0 and 1 pass it
// along and I = 2 builds the spec.
template <std::size_t I = 0>
json::Result<Spec> read_variant(std::size_t index, const json::Tagged& tagged) {
  // Ends the recursion at compile time; without it variant_alternative_t would be instantiated
  // past the last alternative.
  if constexpr (I == std::variant_size_v<Spec::Variant>) {
    return std::unexpected(json::custom("unreachable kernel variant"));
  } else {
    if (index != I) return read_variant<I + 1>(index, tagged);
    using T = std::variant_alternative_t<I, Spec::Variant>;
    if constexpr (kFieldless<T>) {
      // The content still has to be checked: the tag may carry null, as in {"Add":null}, but not
      // an object.
      if (auto unit = json::unit_content(tagged); !unit) return std::unexpected(unit.error());
      return Spec(T{});
    } else {
      auto content = json::struct_content(tagged);
      if (!content) return std::unexpected(content.error());
      const std::string expecting = "struct variant TileKernelSpec::" + std::string(Spec::kNames[I]);
      // std::apply spreads the field tuple into separate arguments, so read_record sees every
      // field of T at once.
      auto value = std::apply(
          [&](const auto&... fields) { return json::read_record<T>(**content, expecting, fields...); },
          fields_of<T>());
      if (!value) return std::unexpected(value.error());
      return Spec(std::move(*value));
    }
  }
}

}  // namespace

// The enumerator's value indexes the name table, so enumerators must count up from 0 in the order
// of the names. The two overloads below rely on the same rule.
void debug_write(std::string& out, GemmKernelMode mode) {
  out += json::EnumNames<GemmKernelMode>::names[static_cast<std::size_t>(mode)];
}
void debug_write(std::string& out, GemmWeightLoad weights) {
  out += json::EnumNames<GemmWeightLoad>::names[static_cast<std::size_t>(weights)];
}
void debug_write(std::string& out, AccumulationPrecision precision) {
  out += json::EnumNames<AccumulationPrecision>::names[static_cast<std::size_t>(precision)];
}

void debug_write(std::string& out, const TileKernelSpec& spec) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        support::DebugStruct s(out, spec.name());
        // The fold over the comma operator runs left to right, which keeps the fields in declared
        // order. For an empty tuple it does nothing and just the name is printed.
        std::apply([&](const auto&... fields) { (s.field(fields.name, v.*(fields.member)), ...); }, fields_of<T>());
        s.finish();
      },
      spec.value);
}

}  // namespace zaz_ozazoda::kernel

namespace support::json {

using zaz_ozazoda::kernel::TileKernelSpec;

Value Codec<TileKernelSpec>::write(const TileKernelSpec& spec) {
  return std::visit(
      [&](const auto& v) -> Value {
        using T = std::decay_t<decltype(v)>;
        // The helpers sit in an unnamed namespace of the kernel namespace, so this codec can use
        // them because it is in the same source file.
        if constexpr (zaz_ozazoda::kernel::kFieldless<T>) {
          return tagged(spec.name());
        } else {
          return tagged(spec.name(), std::apply([&](const auto&... fields) { return write_record(v, fields...); },
                                                zaz_ozazoda::kernel::fields_of<T>()));
        }
      },
      spec.value);
}

// Works in three steps, splitting off the tag, looking up its index and reading the content. Each
// step needs the result of the one before, so the first error is returned unchanged.
Result<TileKernelSpec> Codec<TileKernelSpec>::read(const Value& v) {
  auto t = read_tagged(v);
  if (!t) return std::unexpected(t.error());
  auto index = variant_index(*t, TileKernelSpec::kNames);
  if (!index) return std::unexpected(index.error());
  return zaz_ozazoda::kernel::read_variant(*index, *t);
}

}  // namespace support::json
