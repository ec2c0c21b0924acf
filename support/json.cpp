/*
 * Turns JSON text into Value trees and back, and words the errors for input that does not fit.
 * parse runs nlohmann's event parser over a Builder, which assembles the tree on a stack of open
 * containers; parse_plain then reduces it to one member per name. Both dumps share one recursive
 * writer. The readers check a Value's kind and range and return an Error; for tagged values,
 * read_tagged comes first, then variant_index and a content check.
 */
#include "support/json.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/debug.h"

namespace support::json {

// Searches from the back, so of repeated names the last wins: in {"a":1,"a":2}, a gives 2. The
// pointer leads into this value's own members.
const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const auto& members = as_object();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == name) return &it->second;
  }
  return nullptr;
}

Value Value::plain() const {
  switch (kind()) {
    case Kind::Array: {
      Array out;
      out.reserve(as_array().size());
      for (const auto& e : as_array()) out.push_back(e.plain());
      return out;
    }
    case Kind::Object: {
      // Keeps the last value under each name and sorts names by their bytes: {"b":1,"a":2,"b":3}
      // becomes {"a":2,"b":3}.
      std::map<std::string_view, const Value*> last;
      for (const auto& [k, v] : as_object()) last[k] = &v;
      Object out;
      out.reserve(last.size());
      for (const auto& [k, v] : last) out.emplace_back(std::string(k), v->plain());
      return out;
    }
    default:
      return *this;
  }
}

namespace {

// The library's message with the input it quotes ("last read: '...'")
// cut short, and everything escaped so that the text is valid UTF-8 whatever
// the input was.
std::string clean_parse_error(std::string_view what) {
  constexpr auto all = std::string_view::npos;
  constexpr std::string_view last_read = "last read: '";
  // open becomes the index of the opening quote mark: the end of the matched phrase, or else the
  // first quote in the message.
  std::size_t open = what.find(last_read);
  open = open == all ? what.find('\'') : open + last_read.size() - 1;
  if (open == all) return support::excerpt(what, all);
  // The quoted input ends before "; expected ..." when the library adds it.
  std::size_t close = what.rfind("'; expected ");
  // Searching from the back keeps quote marks inside the input from ending it early. If only the
  // opening quote exists, the last piece is empty.
  if (close == all || close <= open) close = what.rfind('\'');
  if (close <= open) close = what.size();
  return support::excerpt(what.substr(0, open + 1), all) + support::excerpt(what.substr(open + 1, close - open - 1)) +
         support::excerpt(what.substr(close));
}

// Where the bracket that opens nesting level `level` stands in `text` (a
// prefix of which the parser accepted), as 1-based line and column in bytes.
std::pair<std::size_t, std::size_t> opening_position(std::string_view text, std::size_t level) {
  std::size_t depth = 0, line = 1, column = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    } else if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth == level) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {line, column};
}

// Builds a Value from nlohmann's event parser so that repeated names survive.
class Builder {
 public:
  using number_integer_t = std::int64_t;
  using number_unsigned_t = std::uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = nlohmann::json::binary_t;

  bool null() { return put(Value()); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(std::int64_t v) { return put(Value(v)); }
  bool number_unsigned(std::uint64_t v) { return put(Value(v)); }
  bool number_float(double v, const std::string&) { return put(Value(v)); }
  bool string(std::string& v) { return put(Value(std::move(v))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    // Checked before the push, so at most kMaxNesting containers are open, which also bounds the
    // recursion of plain and write over a parsed tree.
    if (stack_.size() == kMaxNesting) return too_deep();
    stack_.push_back(Frame{Value(Object{}), {}});
    return true;
  }
  bool key(std::string& k) {
    stack_.back().key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    if (stack_.size() == kMaxNesting) return too_deep();
    stack_.push_back(Frame{Value(Array{}), {}});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto pos = what.find("] "); pos != std::string::npos && what.starts_with("[json.")) what.erase(0, pos + 2);
    error_ = clean_parse_error(what);
    return false;
  }

  std::optional<Value> result;
  std::string error_;
  bool nested_too_deep = false;

 private:
  struct Frame {
    Value value;
    // The name waiting for its value while nested containers are built above this frame; unused
    // for arrays.
    std::string key;
  };
  // Puts a finished value in the result when nothing is open, else in the innermost container.
  // Object members are appended without a lookup, so repeated names survive.
  bool put(Value v) {
    if (stack_.empty()) {
      result = std::move(v);
    } else if (auto& top = stack_.back(); top.value.is_array()) {
      top.value.as_array().push_back(std::move(v));
    } else {
      top.value.as_object().emplace_back(std::move(top.key), std::move(v));
    }
    return true;
  }
  bool too_deep() {
    nested_too_deep = true;
    return false;
  }
  // The pop must come before put, or the container would go into itself rather than its parent.
  // Closing the outer array of [[1]] finds the stack empty and sets result.
  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  std::vector<Frame> stack_;
};

void write_string(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, because as negative chars the bytes of UTF-8 text would count as below 0x20 and be
  // escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

// JSON has no NaN or infinity, so both become null. A whole number stays a float when read back: 1
// is written 1.0, and 1e+20 becomes 1e20.
std::string float_text(double v) {
  if (!std::isfinite(v)) return "null";
  std::string text = fmt::format("{}", v);
  if (auto pos = text.find("e+"); pos != std::string::npos) text.erase(pos + 1, 1);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// A negative indent gives compact text. With indent 2, the array [1] at depth 0 puts 1 on its own
// line after two spaces and the closing bracket at the margin.
void write(std::string& out, const Value& v, int indent, int depth) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Int: out += fmt::format("{}", v.as_int()); break;
    case Value::Kind::UInt: out += fmt::format("{}", v.as_uint()); break;
    case Value::Kind::Float: out += float_text(v.as_float()); break;
    case Value::Kind::String: write_string(out, v.as_string()); break;
    case Value::Kind::Array: {
      const auto& a = v.as_array();
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        write(out, a[i], indent, depth + 1);
      }
      if (!a.empty()) newline(depth);
      out += ']';
      break;
    }
    case Value::Kind::Object: {
      const auto& o = v.as_object();
      out += '{';
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i) out += ',';
        newline(depth + 1);
        write_string(out, o[i].first);
        out += indent < 0 ? ":" : ": ";
        write(out, o[i].second, indent, depth + 1);
      }
      if (!o.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Builder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
  // Tested first, because this stop leaves error_ empty. The refused bracket was never pushed, so
  // it opens level kMaxNesting + 1.
  if (builder.nested_too_deep) {
    const auto [line, column] = opening_position(text, kMaxNesting + 1);
    return std::unexpected(Error(Error::Text{fmt::format("recursion limit exceeded at line {} column {}", line, column)}));
  }
  // Both tests are needed: for "1 2" the builder already holds 1 when the parser rejects the rest.
  if (!ok || !builder.result) {
    return std::unexpected(Error(Error::Text{builder.error_.empty() ? "invalid JSON" : builder.error_}));
  }
  return std::move(*builder.result);
}

Result<Value> parse_plain(std::string_view text) {
  auto v = parse(text);
  if (!v) return v;
  return v->plain();
}

std::string dump(const Value& v) {
  std::string out;
  write(out, v, -1, 0);
  return out;
}

std::string dump_pretty(const Value& v) {
  std::string out;
  write(out, v, 2, 0);
  return out;
}

// Containers are named by kind alone and strings are shortened, so a large input cannot flood an
// error message. Floats use debug text, which shows NaN where dump writes null.
std::string unexpected(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Value::Kind::Int: return fmt::format("integer `{}`", v.as_int());
    case Value::Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Value::Kind::Float: return fmt::format("floating point `{}`", support::debug(v.as_float()));
    case Value::Kind::String: return "string " + support::debug_excerpt(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "value";
}

// For a value of the wrong kind; invalid_value_text is for contents that do not fit, such as 300
// where the maximum is 255.
Error invalid_type_text(std::string_view unexpected_text, std::string_view expected) {
  return Error(Error::Text{fmt::format("invalid type: {}, expected {}", unexpected_text, expected)});
}
Error invalid_type(const Value& got, std::string_view expected) { return invalid_type_text(unexpected(got), expected); }
Error invalid_value_text(std::string_view unexpected_text, std::string_view expected) {
  return Error(Error::Text{fmt::format("invalid value: {}, expected {}", unexpected_text, expected)});
}
Error invalid_value(const Value& got, std::string_view expected) { return invalid_value_text(unexpected(got), expected); }
Error invalid_length(std::size_t length, std::string_view expected) {
  return Error(Error::Text{fmt::format("invalid length {}, expected {}", length, expected)});
}
Error missing_field(std::string_view name) { return Error(Error::Text{fmt::format("missing field `{}`", name)}); }
Error duplicate_field(std::string_view name) { return Error(Error::Text{fmt::format("duplicate field `{}`", name)}); }
// The found name comes from the input, so it is escaped and shortened. Two expected names are
// joined by "or"; three or more follow "one of" with commas.
Error unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", expected[i]);
  }
  return Error(Error::Text{fmt::format("unknown variant `{}`, expected {}", support::excerpt(found), list)});
}
Error custom(std::string text) { return Error(Error::Text{std::move(text)}); }

Result<float> Codec<float>::read(const Value& v) {
  auto r = detail::read_float(v, "f32");
  if (!r) return std::unexpected(r.error());
  // Rounding to nearest overflows from half a last place above the largest
  // float on; below that the number reads as the nearest float.
  constexpr double overflow = 0x1.ffffffp127;
  const double magnitude = std::fabs(*r);
  // Infinities are refused here too. A NaN fails this comparison and the next one, so it reaches
  // the cast and stays NaN.
  if (magnitude >= overflow) return std::unexpected(invalid_value(v, "f32"));
  // Such values round down to the largest float; setting it directly, with the sign kept, leaves
  // the cast below no finite value beyond float's range.
  if (magnitude > std::numeric_limits<float>::max()) return std::copysign(std::numeric_limits<float>::max(), *r);
  return static_cast<float>(*r);
}

Result<bool> Codec<bool>::read(const Value& v) {
  if (v.kind() != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.as_bool();
}

Result<std::string> Codec<std::string>::read(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.as_string();
}

namespace detail {

// An Int is refused whatever its size, as an invalid value rather than a wrong type. The parser
// passes numbers without a minus sign to number_unsigned, so 5 arrives as UInt and -5 as Int.
Result<std::uint64_t> read_unsigned(const Value& v, std::uint64_t max, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::UInt:
      if (v.as_uint() > max) return std::unexpected(invalid_value(v, name));
      return v.as_uint();
    case Value::Kind::Int: return std::unexpected(invalid_value(v, name));
    default: return std::unexpected(invalid_type(v, name));
  }
}

Result<std::int64_t> read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::UInt:
      // max must not be negative, or the cast would make it a huge bound. With max 127, 200 is
      // refused, so the conversion below cannot overflow.
      if (v.as_uint() > static_cast<std::uint64_t>(max)) return std::unexpected(invalid_value(v, name));
      return static_cast<std::int64_t>(v.as_uint());
    case Value::Kind::Int:
      if (v.as_int() < min) return std::unexpected(invalid_value(v, name));
      return v.as_int();
    default: return std::unexpected(invalid_type(v, name));
  }
}

Result<double> read_float(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::UInt: return static_cast<double>(v.as_uint());
    case Value::Kind::Int: return static_cast<double>(v.as_int());
    case Value::Kind::Float: return v.as_float();
    default: return std::unexpected(invalid_type(v, name));
  }
}

}  // namespace detail

// Accepts two spellings: "A" alone, whose content is a null pointer, and an object with exactly
// one member, whose content points into v, so v must outlive the result.
Result<Tagged> read_tagged(const Value& v) {
  if (v.is_string()) return Tagged{v.as_string(), nullptr};
  if (v.is_object()) {
    const auto& o = v.as_object();
    // Repeated names count separately, so {"A":1,"A":2} is refused, as is an empty map.
    if (o.size() != 1) return std::unexpected(invalid_value_text("map", "map with a single key"));
    return Tagged{o[0].first, &o[0].second};
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

// Both "A" and {"A":null} pass for a variant without content; {"A":1} does not.
Result<void> unit_content(const Tagged& t) {
  if (t.content && !t.content->is_null()) return std::unexpected(invalid_type(*t.content, "unit variant"));
  return {};
}

// Only a missing content is refused: {"A":null} passes with a pointer to a null Value.
Result<const Value*> newtype_content(const Tagged& t) {
  if (!t.content) return std::unexpected(invalid_type_text("unit variant", "newtype variant"));
  return t.content;
}

Result<const Value*> struct_content(const Tagged& t) {
  if (!t.content) return std::unexpected(invalid_type_text("unit variant", "struct variant"));
  // An array passes as well as an object, so callers must handle both forms.
  if (!t.content->is_object() && !t.content->is_array())
    return std::unexpected(invalid_type(*t.content, "struct variant"));
  return t.content;
}

// The index follows the order of names, so callers must keep that list in step with the cases they
// select by it.
Result<std::size_t> variant_index(const Tagged& t, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == t.name) return i;
  }
  return std::unexpected(unknown_variant(t.name, names));
}

}  // namespace support::json
