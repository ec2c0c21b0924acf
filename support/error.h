#pragma once
// The error conventions shared by every component.
//
// A component error is a value type over a closed set of cases: it derives from `VariantError<Self>`, nests
// one struct per case, holds them in a public `std::variant` member named `variant`, and is built from any
// one case (`LayoutError(LayoutError::EmptyTileGroup{})`). Callers tell cases apart only through
// `is<Case>()`, `get<Case>()` (a pointer, or null) and `visit(f)`. Cases own what they hold (no views or
// references), so an error outlives whatever raised it.
// It has `std::string message() const` (one fixed English line, no final full
// stop) and, when a case wraps a lower error, `const Cause* cause() const`
// returning the wrapped error or nullptr. Such types format through fmt with
// "{}" and chain into `ErrorChain`.
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace support {

template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasCause = HasMessage<E> && requires(const E& e) { e.cause(); };

// Whether `Case` is one of the alternatives of the variant `Variant`.
template <class Case, class Variant>
inline constexpr bool is_error_case = false;
template <class Case, class... Cases>
inline constexpr bool is_error_case<Case, std::variant<Cases...>> = (std::same_as<Case, Cases> || ...);

template <class Case, class Variant>
concept ErrorCase = is_error_case<std::remove_cvref_t<Case>, Variant>;

// The one way to inspect a component error. `Derived` holds the cases in its
// member `variant`; asking for a type that is not one of them does not compile.
//
//   struct ReadError : support::VariantError<ReadError> {
//     struct Missing { std::string name; bool operator==(const Missing&) const = default; };
//     struct Io { OsError source; bool operator==(const Io&) const = default; };
//     using Variant = std::variant<Missing, Io>;
//     template <support::ErrorCase<Variant> C>
//     ReadError(C c) : variant(std::move(c)) {}
//     Variant variant;
//     std::string message() const;
//     const OsError* cause() const;
//   };
template <class Derived>
class VariantError {
 public:
  template <class Case>
  bool is() const {
    static_assert(is_error_case<Case, typename Derived::Variant>, "not a case of this error");
    return std::holds_alternative<Case>(self().variant);
  }
  template <class Case>
  const Case* get() const {
    static_assert(is_error_case<Case, typename Derived::Variant>, "not a case of this error");
    return std::get_if<Case>(&self().variant);
  }
  template <class F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), self().variant);
  }
  // The position of the case in the variant, for tables keyed by case.
  std::size_t index() const { return self().variant.index(); }

  bool operator==(const VariantError&) const = default;

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

// A failed operating-system call: the operation's name and the error number.
struct OsError {
  std::string operation;  // may be empty: then only the system error shows
  int code = 0;

  static OsError last(std::string operation);  // from errno
  std::string description() const;             // "{description} (os error {n})"
  std::string message() const;                 // "{operation}: {description}"
  bool operator==(const OsError&) const = default;
};

// The error of the program's top level: a chain of messages, outermost first.
class ErrorChain {
 public:
  ErrorChain() = default;
  explicit ErrorChain(std::string message) { messages_.push_back(std::move(message)); }

  template <HasMessage E>
  static ErrorChain from(const E& e) {
    ErrorChain chain;
    chain.append_causes(e);
    return chain;
  }

  // Adds an outer context message.
  ErrorChain context(std::string message) && {
    messages_.insert(messages_.begin(), std::move(message));
    return std::move(*this);
  }

  const std::vector<std::string>& messages() const { return messages_; }
  std::string message() const { return messages_.empty() ? std::string() : messages_.front(); }
  // "Error: {top}" then "Caused by:" and the numbered causes, as written to standard error.
  std::string report() const;

 private:
  template <HasMessage E>
  void append_causes(const E& e) {
    messages_.push_back(e.message());
    if constexpr (HasCause<E>) {
      if (const auto* inner = e.cause()) append_causes(*inner);
    }
  }
  std::vector<std::string> messages_;
};

// Wraps a failure with a context message on its way up.
template <class T, class E>
std::expected<T, ErrorChain> with_context(std::expected<T, E> r, std::string message) {
  if (r) {
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
  }
  if constexpr (std::same_as<E, ErrorChain>) {
    return std::unexpected(std::move(r.error()).context(std::move(message)));
  } else {
    return std::unexpected(ErrorChain::from(r.error()).context(std::move(message)));
  }
}

// Broken internal invariants stop the process with a message.
[[noreturn]] void invariant_failed(std::string_view message, const char* file, int line);

}  // namespace support

#define KORVEL_INVARIANT(cond, ...)                                                     \
  do {                                                                                \
    if (!(cond)) ::support::invariant_failed(::fmt::format(__VA_ARGS__), __FILE__, __LINE__); \
  } while (false)

template <support::HasMessage E>
  requires(!std::convertible_to<E, std::string_view>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  auto format(const E& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
