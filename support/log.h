#pragma once
// The structured log: events with a level, a fixed message, a target (the
// module path, e.g. "zaz_ozazoda::compile") and named fields, enclosed in
// spans that carry fields of their own.
//
//   KORVEL_EVENT(Debug, "ipu_exchange", "assembled multicast exchange",
//                {"tiles", n}, {"words", words});
//   support::log::Span span(Level::Info, "zaz_ozazoda::compile",
//                           "zaz_ozazoda.package.phase", {{"phase", name}});
//
// A disabled event costs one level check: the macro tests the filter before
// any field is built.
#include <atomic>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/debug.h"

namespace support::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

using FieldValue = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

struct Field {
  std::string name;
  FieldValue value;

  template <class T>
  Field(std::string_view n, const T& v) : name(n), value(convert(v)) {}

  bool operator==(const Field&) const = default;

 private:
  template <class T>
  static FieldValue convert(const T& v) {
    if constexpr (std::is_same_v<T, bool>) return v;
    else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return static_cast<std::int64_t>(v);
    else if constexpr (std::is_integral_v<T>) return static_cast<std::uint64_t>(v);
    else if constexpr (std::is_floating_point_v<T>) return static_cast<double>(v);
    else if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string(std::string_view(v));
    else return support::debug(v);
  }
};

// A field value as text: strings bare, numbers and booleans as written.
std::string field_text(const FieldValue& v);

struct SpanRecord {
  std::string target;
  std::string name;
  std::vector<Field> fields;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::vector<SpanRecord> spans;  // outermost first

  // The value of a named field as text, when present.
  std::optional<std::string> field(std::string_view name) const;
};

// Which events pass: a default level and `target=level` directives matched
// by module-path prefix, the longest matching target deciding.
class Filter {
 public:
  explicit Filter(Level default_level = Level::Info) : default_level_(default_level) {}
  // "debug", "zaz_ozazoda::compile=debug", "warn,ipu_exchange=trace"; nothing when it does not parse.
  static std::optional<Filter> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;
  Level max_level() const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level default_level_;
  std::vector<Directive> directives_;
};

enum class Format { Text, Json };

namespace detail {
extern std::atomic<std::uint8_t> g_max_level;
bool enabled_slow(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > detail::g_max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_slow(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields);

// Installs the filter and output format for the process (standard error).
void install(Filter filter, Format format);
// KORVEL_LOG's filter, level info when unset or unreadable.
Filter filter_from_env();
// IPU_LOG_FORMAT: exactly "json" selects JSON lines, anything else text.
Format format_from_env();
// Installs the filter and format from the environment once; later calls,
// or calls after an explicit install, are ignored.
void init_from_env();

// Renders one event as a text line or a JSON object (no newline).
std::string render_text(const Event& event);
std::string render_json(const Event& event);

// Encloses the events of this thread while it lives.
class Span {
 public:
  Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  // Adds a field after the span was opened (e.g. a result known later).
  void record(Field field);

 private:
  bool active_;
};

// The spans enclosing this thread's events, taken so that work handed to
// another thread logs under them.
class SpanContext {
 public:
  static SpanContext current();
  const std::vector<SpanRecord>& spans() const { return spans_; }

 private:
  std::vector<SpanRecord> spans_;
};

// Makes a taken context this thread's enclosing spans while it lives, and
// then gives the thread back its own (the taking thread may run the work
// itself, so its spans must not be entered twice).
class EnteredSpans {
 public:
  explicit EnteredSpans(const SpanContext& context);
  ~EnteredSpans();
  EnteredSpans(const EnteredSpans&) = delete;
  EnteredSpans& operator=(const EnteredSpans&) = delete;

 private:
  std::vector<SpanRecord> saved_;
};

// Records every event while it lives, whatever the filter; for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // The events with this message.
  std::vector<Event> find(std::string_view message) const;
};

}  // namespace support::log

#define KORVEL_EVENT(level, target, message, ...)                                               \
  do {                                                                                          \
    if (::support::log::enabled(::support::log::Level::level, target))                          \
      ::support::log::emit(::support::log::Level::level, target, message,                       \
                           std::vector<::support::log::Field>{__VA_ARGS__});                     \
  } while (false)
