#pragma once
// The error conventions shared by every component.
//
// A component error is a value type with `std::string message() const` (one
// fixed English line, no final full stop) and, when it wraps a lower error,
// `const Cause* cause() const` returning the wrapped error or nullptr. Such
// types format through fmt with "{}" and chain into `ErrorChain`.
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace support {

template <class E>
concept HasMessage = requires(const E& e) {
  { e.message() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasCause = HasMessage<E> && requires(const E& e) { e.cause(); };

// A failed operating-system call: the operation's name and the error number.
struct OsError {
  std::string operation;  // may be empty: then only the system error shows
  int code = 0;

  static OsError last(std::string operation);  // from errno
  std::string description() const;             // "{description} (os error {n})"
  std::string message() const;                 // "{operation}: {description}"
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
