/*
 * Prints floats with the fewest digits that read back to the same value. Both public forms hand
 * NaN and infinities to `special` and get their digits from `shortest`, then rework the text:
 * `positional` moves the point by the exponent, and `float_debug_text` picks fixed or scientific
 * form by magnitude.
 */
#include "korvel/diagnostic/float_text.h"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "support/error.h"

namespace korvel::diagnostic {

namespace {

template <class F>
std::string special(F value) {
  // NaN is tested first and loses its sign; whatever else arrives is taken for an infinity, so
  // callers must keep finite values out.
  if (std::isnan(value)) return "NaN";
  return std::signbit(value) ? "-inf" : "inf";
}

template <class F>
std::string shortest(F value, std::chars_format format) {
  char buffer[400];  // a positional double needs at most ~330 characters
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  KORVEL_INVARIANT(ec == std::errc(), "shortest float text does not fit its buffer");
  return std::string(buffer, end);
}

// The shortest round-trip digits written out positionally: 1e20f is
// "100000000000000000000", not the binary value's exact expansion.
template <class F>
std::string positional(F value) {
  if (!std::isfinite(value)) return special(value);
  const std::string text = shortest(value, std::chars_format::scientific);
  const auto e = text.find('e');
  std::string digits;
  std::size_t start = 0;
  const bool negative = text[0] == '-';
  if (negative) start = 1;
  for (std::size_t i = start; i < e; ++i) {
    if (text[i] != '.') digits += text[i];
  }
  // "-1.25e+02" leaves the digits "125" and exponent 2, so the point falls after digit 3 and the
  // result is -125.
  const int exponent = std::stoi(text.substr(e + 1));
  // The point sits after digit number exponent + 1.
  const long point = static_cast<long>(exponent) + 1;
  std::string out = negative ? "-" : "";
  if (point <= 0) {
    // 0.00125 is "1.25e-03": the point is at -2, giving "0.", two zeros and "125".
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string float_text(float value) { return positional(value); }
std::string float_text(double value) { return positional(value); }

std::string float_debug_text(float value) {
  if (!std::isfinite(value)) return special(value);
  const float magnitude = std::fabs(value);
  // Zero needs its own test, as it lies under the lower bound; -0 prints as -0.0.
  if (magnitude == 0 || (magnitude >= 1e-4f && magnitude < 1e16f)) {
    std::string text = shortest(value, std::chars_format::fixed);
    if (text.find('.') == std::string::npos) text += ".0";
    return text;
  }
  // Scientific: "1.5e-05" becomes "1.5e-5", "1e+20" becomes "1e20".
  std::string text = shortest(value, std::chars_format::scientific);
  const auto e = text.find('e');
  std::string mantissa = text.substr(0, e);
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  // The exponent comes padded to two digits: "05" becomes "5", and all zeros would keep one.
  const auto digits = exponent.find_first_not_of('0');
  exponent = digits == std::string::npos ? "0" : exponent.substr(digits);
  return mantissa + "e" + (negative ? "-" : "") + exponent;
}

}  // namespace korvel::diagnostic
