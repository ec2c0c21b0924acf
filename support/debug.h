#pragma once
// Readable ("debug") text of values, one way for the whole system:
// identifiers as `ValueId(7)`, optionals as `Some(...)`/`None`, lists as
// `[a, b]`, records as `Name { field: value }`, strings quoted and escaped
// (bytes that are not UTF-8 as `\xff`, so debug text is always valid UTF-8).
//
// A type joins in by declaring, in its own namespace,
//   void debug_write(std::string& out, const T& value);
// which `support::debug(value)` finds by argument-dependent lookup.
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace support {

void debug_write(std::string& out, bool v);
void debug_write(std::string& out, char v);
void debug_write(std::string& out, std::int64_t v);
void debug_write(std::string& out, std::uint64_t v);
void debug_write(std::string& out, double v);
void debug_write(std::string& out, float v);
void debug_write(std::string& out, std::string_view v);  // quoted and escaped
inline void debug_write(std::string& out, const std::string& v) { debug_write(out, std::string_view(v)); }

// How many characters of an outside value a message quotes.
inline constexpr std::size_t kExcerptCharacters = 256;
// Outside text made fit to quote in a message: controls, invisible
// characters and bytes that are not UTF-8 escaped (the result is always valid
// UTF-8), and everything after `limit` characters cut off with "...".
std::string excerpt(std::string_view text, std::size_t limit = kExcerptCharacters);
// The same, as the quoted debug text of a string (quote marks escaped too).
std::string debug_excerpt(std::string_view text, std::size_t limit = kExcerptCharacters);
inline void debug_write(std::string& out, const char* v) { debug_write(out, std::string_view(v)); }

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, std::int64_t> &&
           !std::same_as<T, std::uint64_t>)
void debug_write(std::string& out, T v) {
  if constexpr (std::is_signed_v<T>) debug_write(out, static_cast<std::int64_t>(v));
  else debug_write(out, static_cast<std::uint64_t>(v));
}

template <class T> void debug_write(std::string& out, const std::optional<T>& v);
template <class T, class A> void debug_write(std::string& out, const std::vector<T, A>& v);
template <class T, std::size_t N> void debug_write(std::string& out, const std::array<T, N>& v);
template <class A, class B> void debug_write(std::string& out, const std::pair<A, B>& v);
template <class K, class V, class C, class A> void debug_write(std::string& out, const std::map<K, V, C, A>& v);
template <class T> void debug_write(std::string& out, const std::shared_ptr<T>& v);

namespace detail {
template <class T>
void dispatch(std::string& out, const T& v) {
  using support::debug_write;
  debug_write(out, v);
}
}  // namespace detail

template <class T>
std::string debug(const T& v) {
  std::string out;
  detail::dispatch(out, v);
  return out;
}

// `Name(a, b)`: identifiers and tuple-like variants.
class DebugTuple {
 public:
  DebugTuple(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugTuple& field(const T& v) {
    out_ += count_++ == 0 ? "(" : ", ";
    detail::dispatch(out_, v);
    return *this;
  }
  void finish() {
    if (count_ > 0) out_ += ')';
  }

 private:
  std::string& out_;
  int count_ = 0;
};

// `Name { a: 1, b: 2 }`; a record without fields is just `Name`.
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_ += name; }
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    out_ += count_++ == 0 ? " { " : ", ";
    out_ += name;
    out_ += ": ";
    detail::dispatch(out_, v);
    return *this;
  }
  void finish() {
    if (count_ > 0) out_ += " }";
  }

 private:
  std::string& out_;
  int count_ = 0;
};

template <class It>
void debug_list(std::string& out, It first, It last) {
  out += '[';
  for (It it = first; it != last; ++it) {
    if (it != first) out += ", ";
    detail::dispatch(out, *it);
  }
  out += ']';
}

template <class T>
void debug_write(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  detail::dispatch(out, *v);
  out += ')';
}

template <class T, class A>
void debug_write(std::string& out, const std::vector<T, A>& v) {
  debug_list(out, v.begin(), v.end());
}

template <class T, std::size_t N>
void debug_write(std::string& out, const std::array<T, N>& v) {
  debug_list(out, v.begin(), v.end());
}

template <class A, class B>
void debug_write(std::string& out, const std::pair<A, B>& v) {
  out += '(';
  detail::dispatch(out, v.first);
  out += ", ";
  detail::dispatch(out, v.second);
  out += ')';
}

template <class K, class V, class C, class A>
void debug_write(std::string& out, const std::map<K, V, C, A>& v) {
  out += '{';
  bool first = true;
  for (const auto& [key, value] : v) {
    if (!first) out += ", ";
    first = false;
    detail::dispatch(out, key);
    out += ": ";
    detail::dispatch(out, value);
  }
  out += '}';
}

template <class T>
void debug_write(std::string& out, const std::shared_ptr<T>& v) {
  detail::dispatch(out, *v);
}

}  // namespace support
