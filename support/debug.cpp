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

namespace {

// The length of the well-formed UTF-8 sequence at the front of `s` and its
// code point; 0 when the first byte does not start one.
std::size_t utf8_sequence(std::string_view s, char32_t& code) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t low = 0;
  if (lead < 0x80) {
    code = lead;
    return 1;
  } else if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f, low = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f, low = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07, low = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  if (code < low || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

// Characters that would change how a message reads rather than show in it:
// controls, line and paragraph separators, direction overrides, byte order marks.
bool invisible(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || (c >= 0x200b && c <= 0x200f) ||
         (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0xfeff;
}

// Escapes `v` into `out` (quote marks and backslashes too when `marks`),
// stopping after `limit` characters with "...". Bytes that are not UTF-8 show
// as \xNN, so the result is always valid UTF-8.
void write_escaped(std::string& out, std::string_view v, bool marks, std::size_t limit) {
  std::size_t shown = 0;
  while (!v.empty()) {
    if (shown == limit) {
      out += "...";
      return;
    }
    ++shown;
    char32_t c = 0;
    const std::size_t length = utf8_sequence(v, c);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(v.front()));
      v.remove_prefix(1);
      continue;
    }
    switch (c) {
      case '"': out += marks ? "\\\"" : "\""; break;
      case '\\': out += marks ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (invisible(c)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else out.append(v.substr(0, length));
    }
    v.remove_prefix(length);
  }
}

}  // namespace

void debug_write(std::string& out, std::string_view v) {
  out += '"';
  write_escaped(out, v, true, std::string_view::npos);
  out += '"';
}

std::string excerpt(std::string_view text, std::size_t limit) {
  std::string out;
  write_escaped(out, text, false, limit);
  return out;
}

std::string debug_excerpt(std::string_view text, std::size_t limit) {
  std::string out = "\"";
  write_escaped(out, text, true, limit);
  out += '"';
  return out;
}

}  // namespace support
