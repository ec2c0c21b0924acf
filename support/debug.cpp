#include "support/debug.h"

#include <cmath>

#include <fmt/format.h>

namespace support {

void debug_write(std::string& out, bool v) { out += v ? "true" : "false"; }
void debug_write(std::string& out, char v) { out += fmt::format("'{}'", v); }
void debug_write(std::string& out, std::int64_t v) { out += fmt::format("{}", v); }
void debug_write(std::string& out, std::uint64_t v) { out += fmt::format("{}", v); }

namespace {
template <class F>
void write_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  std::string text = fmt::format("{}", v);
  // Floats always show as floats: 1 is written 1.0.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}
}  // namespace

void debug_write(std::string& out, double v) { write_float(out, v); }
void debug_write(std::string& out, float v) { write_float(out, v); }

void debug_write(std::string& out, std::string_view v) {
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace support
