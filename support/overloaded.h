#pragma once
// Visiting a std::variant with one lambda per alternative:
//   std::visit(support::Overloaded{[](const A&) {...}, [](const B&) {...}}, v);

namespace support {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace support
