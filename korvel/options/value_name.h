#pragma once
#include <string_view>

namespace korvel::options {

// The value name and help text of one enumeration value of an option.
template <class E>
struct ValueName {
  E value;
  std::string_view name;
  std::string_view help;  // empty when the value has none
};

}  // namespace korvel::options
