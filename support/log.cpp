/*
 * Turns log events into text or JSON lines and passes them to the status line writer, or stores
 * them in memory while a capture is open. A cheap check on atomics decides whether a level is
 * enabled; `emit` then decides again under the mutex, where the shared state holds the filter,
 * format and captured events. Open spans live in a per-thread stack that `emit` copies into the
 * event. Until `install` or `init_from_env` runs, events go out as text at Info and above.
 */
#include "support/log.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "support/json.h"
#include "support/status_line.h"

namespace support::log {

namespace detail {
// Starts at Info to agree with the initial filter in `State` and with the fallback in
// `enabled_slow` for a null filter.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};
// The installed filter, read without a lock on every enabled check. Filters
// are installed a handful of times per process, so replaced ones are kept
// alive rather than reclaimed under readers.
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<bool> g_capturing{false};
}  // namespace detail
using detail::g_capturing;
using detail::g_filter;

namespace {

struct State {
  std::mutex mutex;
  Filter filter{Level::Info};
  Format format = Format::Text;
  bool installed = false;
  // Number of open captures. They may overlap, so this is a count rather than a flag.
  int captures = 0;
  std::vector<Event> captured;
};

State& state() {
  static State s;
  return s;
}

// Each thread has its own stack, outermost span first, so it needs no lock.
thread_local std::vector<SpanRecord> t_spans;

// The caller must hold the state mutex. An open capture raises the level to Trace, so that events
// the filter would drop still reach `emit`; closing the last one brings the filter's own maximum
// back.
void refresh_max_level(State& s) {
  g_capturing.store(s.captures > 0, std::memory_order_relaxed);
  const Level level = s.captures > 0 ? Level::Trace : s.filter.max_level();
  detail::g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

// Case is ignored, so "WARN" and "warn" both give Warn. The lambda takes unsigned char because
// tolower is undefined for negative values.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.'; });
}

// UTC time of rendering, not of the event's creation. For example, 1500000 microseconds after the
// epoch split into second 1 and remainder 500000, giving "1970-01-01T00:00:01.500000Z".
std::string timestamp() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros % 1000000);
}

json::Value field_json(const FieldValue& v) {
  return std::visit([](const auto& x) { return json::Value(x); }, v);
}

json::Object fields_json(const std::vector<Field>& fields) {
  json::Object out;
  for (const auto& f : fields) out.emplace_back(f.name, field_json(f.value));
  return out;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

std::string field_text(const FieldValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, double>) return support::debug(x);
        else return fmt::format("{}", x);
      },
      v);
}

std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return field_text(f.value);
  }
  return std::nullopt;
}

// Reads a comma-separated list; one bad part rejects the whole text.
// "info,net=warn,net::tcp=debug" gives default Info and the directives net::tcp, then net. A Debug
// event from "net::tcp::x" passes through the first, while one from "net::udp" meets net and is
// refused. Of repeated bare levels the last wins; of repeated targets the first does, because the
// sort is stable.
std::optional<Filter> Filter::parse(std::string_view directives) {
  // Targets that no directive names are off unless a bare level is given.
  Filter filter(Level::Off);
  bool any = false;
  std::size_t start = 0;
  // The bound includes the end of the text so that an empty last part is still visited; `start`
  // then moves past the size and the loop ends.
  while (start <= directives.size()) {
    const std::size_t comma = std::min(directives.find(',', start), directives.size());
    std::string_view part = directives.substr(start, comma - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    start = comma + 1;
    if (part.empty()) continue;
    if (const auto eq = part.find('='); eq != std::string_view::npos) {
      const auto target = part.substr(0, eq);
      const auto level = parse_level(part.substr(eq + 1));
      if (!level || !valid_target(target)) return std::nullopt;
      filter.directives_.push_back({std::string(target), *level});
    } else if (const auto level = parse_level(part)) {
      filter.default_level_ = *level;
    } else if (valid_target(part)) {
      // A bare target enables everything below it.
      filter.directives_.push_back({std::string(part), Level::Trace});
    } else {
      return std::nullopt;
    }
    any = true;
  }
  // Empty text or bare commas count as no filter, which lets the caller choose its own default.
  if (!any) return std::nullopt;
  // Longest targets first, so the first match is the most specific.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  if (level == Level::Off) return false;
  for (const auto& d : directives_) {
    // Relies on the longest-first order set in `parse`: the first matching prefix decides, even
    // when a shorter one or the default would allow more.
    if (target.starts_with(d.target)) return level <= d.level;
  }
  return level <= default_level_;
}

// An upper bound over all targets, so a level above it can be refused without looking at the
// target.
Level Filter::max_level() const {
  Level m = default_level_;
  for (const auto& d : directives_) m = std::max(m, d.level);
  return m;
}

namespace detail {
bool enabled_slow(Level level, std::string_view target) {
  if (g_capturing.load(std::memory_order_relaxed)) return true;
  // Acquire pairs with the release store in `install`, so a reader that sees the pointer also sees
  // the finished filter.
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  return filter ? filter->enabled(level, target) : level <= Level::Info;
}
}  // namespace detail

// Gives a line such as "<time>  INFO outer{id=1}:inner: target: message key=value", with the level
// padded to five characters.
std::string render_text(const Event& e) {
  std::string out = fmt::format("{} {:>5} ", timestamp(), level_name(e.level));
  for (const auto& span : e.spans) {
    out += span.name;
    if (!span.fields.empty()) {
      out += '{';
      for (std::size_t i = 0; i < span.fields.size(); ++i)
        out += fmt::format("{}{}={}", i ? " " : "", span.fields[i].name, field_text(span.fields[i].value));
      out += '}';
    }
    out += ':';
  }
  if (!e.spans.empty()) out += ' ';
  out += fmt::format("{}: {}", e.target, e.message);
  for (const auto& f : e.fields) out += fmt::format(" {}={}", f.name, field_text(f.value));
  return out;
}

std::string render_json(const Event& e) {
  json::Object o;
  o.emplace_back("timestamp", timestamp());
  o.emplace_back("level", std::string(level_name(e.level)));
  o.emplace_back("target", e.target);
  o.emplace_back("message", e.message);
  o.emplace_back("fields", fields_json(e.fields));
  json::Array spans;
  for (const auto& span : e.spans) {
    json::Object s;
    s.emplace_back("name", span.name);
    // Span fields sit beside "name" in the same object, whereas event fields get a "fields" object
    // of their own.
    for (auto& m : fields_json(span.fields)) s.push_back(std::move(m));
    spans.emplace_back(std::move(s));
  }
  if (!spans.empty()) o.emplace_back("spans", std::move(spans));
  return json::dump(o);
}

void emit(Level level, std::string_view target, std::string_view message, std::vector<Field> fields) {
  Event e{level, std::string(target), std::string(message), std::move(fields), t_spans};
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Captured events skip the filter and are not written out.
  if (s.captures > 0) {
    s.captured.push_back(std::move(e));
    return;
  }
  if (!s.filter.enabled(level, target)) return;
  const std::string line = s.format == Format::Json ? render_json(e) : render_text(e);
  // Written with the mutex held, so lines from several threads keep their order. Nothing called
  // from here may emit, since the mutex is not recursive.
  status_line::write_line(line);
}

void install(Filter filter, Format format) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.filter = filter;
  static std::vector<std::unique_ptr<const Filter>> installed_filters;
  // The earlier line copies the filter, so it can be moved here. Readers hold raw pointers to
  // these heap objects; growing the vector moves the owners but not the filters.
  installed_filters.push_back(std::make_unique<const Filter>(std::move(filter)));
  g_filter.store(installed_filters.back().get(), std::memory_order_release);
  s.format = format;
  s.installed = true;
  refresh_max_level(s);
}

// An unset variable and one that does not parse both end in Info.
Filter filter_from_env() {
  if (const char* text = std::getenv("KORVEL_LOG")) {
    if (auto parsed = Filter::parse(text)) return *parsed;
  }
  return Filter(Level::Info);
}

Format format_from_env() {
  const char* format = std::getenv("IPU_LOG_FORMAT");
  return format && std::string_view(format) == "json" ? Format::Json : Format::Text;
}

// Leaves an earlier installation in place. The inner scope releases the mutex before `install`
// locks it again.
void init_from_env() {
  {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.installed) return;
  }
  install(filter_from_env(), format_from_env());
}

Span::Span(Level level, std::string_view target, std::string_view name, std::vector<Field> fields)
    : active_(enabled(level, target)) {
  // `active_` is fixed at construction, so the destructor pops exactly when this pushed, even if
  // the filter changes in between. Spans must therefore end in reverse order on the thread that
  // opened them.
  if (active_) t_spans.push_back(SpanRecord{std::string(target), std::string(name), std::move(fields)});
}

Span::~Span() {
  if (active_) t_spans.pop_back();
}

void Span::record(Field field) {
  // Adds to the innermost record of the calling thread, so call it while this span is the
  // innermost one.
  if (active_) t_spans.back().fields.push_back(std::move(field));
}

SpanContext SpanContext::current() {
  SpanContext context;
  context.spans_ = t_spans;
  return context;
}

// Replaces the thread's whole stack rather than adding to it; the destructor puts the saved one
// back. Together with `SpanContext::current`, this lets work on another thread log under the spans
// of its origin. Spans opened inside must close first.
EnteredSpans::EnteredSpans(const SpanContext& context) : saved_(std::exchange(t_spans, context.spans())) {}

EnteredSpans::~EnteredSpans() { t_spans = std::move(saved_); }

Capture::Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The first of overlapping captures clears the store; later ones share it and also see events
  // recorded before they began.
  if (s.captures++ == 0) s.captured.clear();
  refresh_max_level(s);
}

Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  --s.captures;
  refresh_max_level(s);
}

// Returns a copy taken under the lock, so other threads can go on emitting while the caller reads
// it.
std::vector<Event> Capture::events() const {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.captured;
}

std::vector<Event> Capture::find(std::string_view message) const {
  std::vector<Event> out;
  for (auto& e : events()) {
    if (e.message == message) out.push_back(std::move(e));
  }
  return out;
}

}  // namespace support::log
