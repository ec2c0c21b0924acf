#pragma once
// Floats in messages: the shortest text that reads back as the same value.
#include <string>

namespace korvel::diagnostic {

// Plain positional notation, no forced point: 1, 0.25, -0, NaN, inf.
std::string float_text(float value);
std::string float_text(double value);

// Always with a point or an exponent so it reads as a float: 1.0, 0.25, 1e20,
// 1.5e-5, NaN, inf.
std::string float_debug_text(float value);

}  // namespace korvel::diagnostic
