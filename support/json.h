#pragma once
// JSON values, the strict record reader and the compact writer.
//
// `Value` keeps an object's members in text order, repeated names included, so
// that record readers can refuse a repeated field. `Value::plain()` gives the
// plain document instead (names sorted, the last of repeated names wins) for
// the readers that work on an already-parsed document.
//
// A type T reads and writes through a specialisation of `Codec<T>`:
//   static Value write(const T&);
//   static Result<T> read(const Value&);
// Records are described once as a list of fields (`read_record`,
// `write_record`); enumerations are externally tagged (`EnumNames`,
// `read_tagged`, `tagged`). Error texts follow one style throughout:
// "missing field `x`", "duplicate field `x`", "invalid type: string \"a\",
// expected u32", "invalid value: integer `300`, expected u8",
// "invalid length 2, expected struct X with 3 elements",
// "unknown variant `X`, expected one of `A`, `B`, `C`". Values from the input
// are quoted escaped and cut after 256 characters (support::excerpt).
#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/error.h"

namespace support::json {

class Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Kind { Null, Bool, Int, UInt, Float, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(float v) : v_(static_cast<double>(v)) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  Value(I v) {
    if constexpr (std::is_signed_v<I>) {
      if (v < 0) v_ = static_cast<std::int64_t>(v);
      else v_ = static_cast<std::uint64_t>(v);
    } else {
      v_ = static_cast<std::uint64_t>(v);
    }
  }
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(json::Array v) : v_(std::move(v)) {}
  Value(json::Object v) : v_(std::move(v)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const { return kind() == Kind::Int || kind() == Kind::UInt || kind() == Kind::Float; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }  // negative integers only
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const json::Array& as_array() const { return std::get<json::Array>(v_); }
  json::Array& as_array() { return std::get<json::Array>(v_); }
  const json::Object& as_object() const { return std::get<json::Object>(v_); }
  json::Object& as_object() { return std::get<json::Object>(v_); }

  // The last member of that name, as a plain document reads it; nullptr when absent.
  const Value* find(std::string_view name) const;
  // The plain document: repeated names collapse to the last, names sorted.
  Value plain() const;

  bool operator==(const Value&) const = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, json::Array,
               json::Object>
      v_;
};

struct Error : support::VariantError<Error> {
  // The reader composes the whole message in one of the styles above.
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };

  using Variant = std::variant<Text>;
  template <support::ErrorCase<Variant> C>
  Error(C c) : variant(std::move(c)) {}
  Variant variant;

  std::string message() const {
    return visit([](const Text& e) { return e.text; });
  }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// The deepest nesting of arrays and objects the parser accepts; deeper text
// fails with "recursion limit exceeded at line L column C", so that no walk
// of a parsed value (destruction, copies, `plain`, `dump`) can exhaust a
// thread's stack.
inline constexpr std::size_t kMaxNesting = 128;

// Parses JSON text, keeping members in text order and repeated names.
Result<Value> parse(std::string_view text);
// Parses JSON text into the plain document (see `Value::plain`).
Result<Value> parse_plain(std::string_view text);
// Compact text: no spaces, members in the order they are held.
std::string dump(const Value& v);
// Indented text for files meant to be read by people.
std::string dump_pretty(const Value& v);

// What a value is, as error messages name it: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string unexpected(const Value& v);
Error invalid_type_text(std::string_view unexpected_text, std::string_view expected);
Error invalid_type(const Value& got, std::string_view expected);
Error invalid_value_text(std::string_view unexpected_text, std::string_view expected);
Error invalid_value(const Value& got, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
Error unknown_variant(std::string_view found, std::span<const std::string_view> expected);
Error custom(std::string text);

template <class T>
struct Codec;

template <class T>
Value to_value(const T& v) {
  return Codec<T>::write(v);
}
template <class T>
Result<T> from_value(const Value& v) {
  return Codec<T>::read(v);
}
template <class T>
std::string to_string(const T& v) {
  return dump(Codec<T>::write(v));
}
template <class T>
Result<T> from_string(std::string_view text) {
  auto v = parse(text);
  if (!v) return std::unexpected(v.error());
  return Codec<T>::read(*v);
}

// ---- primitives -------------------------------------------------------------

template <>
struct Codec<bool> {
  static Value write(bool v) { return v; }
  static Result<bool> read(const Value& v);
};

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  else if constexpr (std::is_same_v<I, unsigned long long>) return "u64";
  else if constexpr (std::is_same_v<I, long long>) return "i64";
  else return "integer";
}
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name);
Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name);
Result<double> read_float(const Value& v, std::string_view name);
}  // namespace detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
struct Codec<I> {
  static Value write(I v) { return Value(v); }
  static Result<I> read(const Value& v) {
    if constexpr (std::is_unsigned_v<I>) {
      auto r = detail::read_unsigned(v, std::numeric_limits<I>::max(), detail::integer_name<I>());
      if (!r) return std::unexpected(r.error());
      return static_cast<I>(*r);
    } else {
      auto r = detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                   detail::integer_name<I>());
      if (!r) return std::unexpected(r.error());
      return static_cast<I>(*r);
    }
  }
};

template <>
struct Codec<double> {
  static Value write(double v) { return v; }
  static Result<double> read(const Value& v) { return detail::read_float(v, "f64"); }
};
// A finite number beyond the float range is an invalid value, not infinity.
template <>
struct Codec<float> {
  static Value write(float v) { return v; }
  static Result<float> read(const Value& v);
};

template <>
struct Codec<std::string> {
  static Value write(const std::string& v) { return v; }
  static Result<std::string> read(const Value& v);
};

template <>
struct Codec<Value> {
  static Value write(const Value& v) { return v; }
  static Result<Value> read(const Value& v) { return v; }
};

// An absent optional is null; null reads as absent.
template <class T>
struct Codec<std::optional<T>> {
  static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(); }
  static Result<std::optional<T>> read(const Value& v) {
    if (v.is_null()) return std::optional<T>();
    auto r = Codec<T>::read(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static Value write(const std::vector<T, A>& v) {
    Array out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Codec<T>::write(e));
    return out;
  }
  static Result<std::vector<T, A>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T, A> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
      auto r = Codec<T>::read(e);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Value write(const std::array<T, N>& v) {
    Array out;
    for (const auto& e : v) out.push_back(Codec<T>::write(e));
    return out;
  }
  static Result<std::array<T, N>> read(const Value& v);
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static Value write(const std::pair<A, B>& v) {
    return Array{Codec<A>::write(v.first), Codec<B>::write(v.second)};
  }
  static Result<std::pair<A, B>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a tuple of size 2"));
    const auto& a = v.as_array();
    if (a.size() < 2) return std::unexpected(invalid_length(a.size(), "a tuple of size 2"));
    if (a.size() > 2) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
    auto first = Codec<A>::read(a[0]);
    if (!first) return std::unexpected(first.error());
    auto second = Codec<B>::read(a[1]);
    if (!second) return std::unexpected(second.error());
    return std::pair<A, B>(std::move(*first), std::move(*second));
  }
};

// Maps keyed by text are JSON objects; reading keeps the last of repeated names.
template <class V, class C, class A>
struct Codec<std::map<std::string, V, C, A>> {
  static Value write(const std::map<std::string, V, C, A>& m) {
    Object out;
    for (const auto& [k, v] : m) out.emplace_back(k, Codec<V>::write(v));
    return out;
  }
  static Result<std::map<std::string, V, C, A>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
    std::map<std::string, V, C, A> out;
    for (const auto& [k, e] : v.as_object()) {
      auto r = Codec<V>::read(e);
      if (!r) return std::unexpected(r.error());
      out.insert_or_assign(k, std::move(*r));
    }
    return out;
  }
};

// Sets are arrays, written ascending; reading collapses repeats and sorts.
template <class T, class C, class A>
struct Codec<std::set<T, C, A>> {
  static Value write(const std::set<T, C, A>& v) {
    Array out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(Codec<T>::write(e));
    return out;
  }
  static Result<std::set<T, C, A>> read(const Value& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::set<T, C, A> out;
    for (const auto& e : v.as_array()) {
      auto r = Codec<T>::read(e);
      if (!r) return std::unexpected(r.error());
      out.insert(std::move(*r));
    }
    return out;
  }
};

template <class T, std::size_t N>
Result<std::array<T, N>> Codec<std::array<T, N>>::read(const Value& v) {
  static const std::string expected = "an array of length " + std::to_string(N);
  if (!v.is_array()) return std::unexpected(invalid_type(v, expected));
  const auto& a = v.as_array();
  if (a.size() < N) return std::unexpected(invalid_length(a.size(), expected));
  if (a.size() > N) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
  std::array<T, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto r = Codec<T>::read(a[i]);
    if (!r) return std::unexpected(r.error());
    out[i] = std::move(*r);
  }
  return out;
}

// ---- records ------------------------------------------------------------------

template <class T, class M>
struct Field {
  std::string_view name;
  M T::*member;
  bool defaulted;  // absent keeps the default-constructed value
};

// A required field (an optional member may still be absent: it reads as empty).
template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member) {
  return {name, member, false};
}
// A field that may be absent, keeping the record's default.
template <class T, class M>
constexpr Field<T, M> defaulted_field(std::string_view name, M T::*member) {
  return {name, member, true};
}
// A field keeps its name as a view, so a temporary string is refused.
template <class T, class M>
Field<T, M> field(std::same_as<std::string> auto&& name, M T::*member) = delete;
template <class T, class M>
Field<T, M> defaulted_field(std::same_as<std::string> auto&& name, M T::*member) = delete;

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class M>
Result<void> read_into(T& out, const Field<T, M>& f, const Value& v) {
  auto r = Codec<M>::read(v);
  if (!r) return std::unexpected(r.error());
  out.*(f.member) = std::move(*r);
  return {};
}

template <class T, class M>
bool may_be_absent(const Field<T, M>& f) {
  return f.defaulted || is_optional<M>::value;
}
}  // namespace detail

// Writes an object with the fields in the order given.
template <class T, class... M>
Value write_record(const T& v, const Field<T, M>&... fields) {
  Object out;
  out.reserve(sizeof...(M));
  (out.emplace_back(std::string(fields.name), Codec<M>::write(v.*(fields.member))), ...);
  return out;
}

// Reads a record from an object (names in any order, unknown names skipped,
// a repeated field or a missing required one refused) or from an array of the
// field values in declaration order. `expecting` names the record as messages
// show it, e.g. "struct GemmOptions" or "struct variant Op::Gemm".
template <class T, class... M>
Result<T> read_record_into(T out, const Value& v, std::string_view expecting, const Field<T, M>&... fields) {
  constexpr std::size_t n = sizeof...(M);
  if (v.is_object()) {
    std::array<bool, n> seen{};
    for (const auto& [key, value] : v.as_object()) {
      std::size_t index = 0;
      Result<void> status;
      bool matched = false;
      ((!matched && key == fields.name
            ? (matched = true,
               seen[index] ? (status = std::unexpected(duplicate_field(fields.name)), void())
                           : (seen[index] = true, status = detail::read_into(out, fields, value), void()))
            : void(),
        ++index),
       ...);
      if (!status) return std::unexpected(status.error());
    }
    std::size_t index = 0;
    std::optional<Error> missing;
    ((!missing && !seen[index] && !detail::may_be_absent(fields) ? (missing = missing_field(fields.name), void())
                                                                 : void(),
      ++index),
     ...);
    if (missing) return std::unexpected(*missing);
    return out;
  }
  if (v.is_array()) {
    const auto& a = v.as_array();
    const std::string with_count = std::string(expecting) + " with " + std::to_string(n) + " elements";
    std::size_t index = 0;
    Result<void> status;
    ((status ? (index < a.size()
                    ? (status = detail::read_into(out, fields, a[index]), void())
                    : (fields.defaulted ? void() : (status = std::unexpected(invalid_length(index, with_count)), void())))
             : void(),
      ++index),
     ...);
    if (!status) return std::unexpected(status.error());
    if (a.size() > n) return std::unexpected(invalid_length(a.size(), "fewer elements in array"));
    return out;
  }
  return std::unexpected(invalid_type(v, expecting));
}

template <class T, class... M>
Result<T> read_record(const Value& v, std::string_view expecting, const Field<T, M>&... fields) {
  return read_record_into(T{}, v, expecting, fields...);
}

// ---- enumerations ----------------------------------------------------------------

// Unit-only enumerations: specialise with the variant names in declaration
// order, where names[i] names the enumerator with underlying value i:
//   template <> struct EnumNames<Precision> {
//     static constexpr std::array<std::string_view, 2> names{"F16", "F32"}; };
template <class E>
struct EnumNames;

// The tag and content of an externally tagged value: a plain string names a
// variant without content (`content` is nullptr); an object with one member
// names the variant and holds its content.
struct Tagged {
  std::string_view name;
  const Value* content;
};
Result<Tagged> read_tagged(const Value& v);
Result<Tagged> read_tagged(const Value&& v) = delete;
// The content of a unit variant must be absent or null.
Result<void> unit_content(const Tagged& t);
// A newtype variant needs its content.
Result<const Value*> newtype_content(const Tagged& t);
// A struct variant needs an object or array as its content.
Result<const Value*> struct_content(const Tagged& t);
// The variant's index in `names`, or the unknown-variant error listing them.
Result<std::size_t> variant_index(const Tagged& t, std::span<const std::string_view> names);

inline Value tagged(std::string_view name) { return Value(name); }
inline Value tagged(std::string_view name, Value content) {
  Object o;
  o.emplace_back(std::string(name), std::move(content));
  return o;
}

template <class E>
  requires requires { EnumNames<E>::names; }
struct Codec<E> {
  static Value write(E v) { return Value(EnumNames<E>::names[static_cast<std::size_t>(v)]); }
  static Result<E> read(const Value& v) {
    auto t = read_tagged(v);
    if (!t) return std::unexpected(t.error());
    auto index = variant_index(*t, EnumNames<E>::names);
    if (!index) return std::unexpected(index.error());
    auto unit = unit_content(*t);
    if (!unit) return std::unexpected(unit.error());
    return static_cast<E>(*index);
  }
};

}  // namespace support::json
