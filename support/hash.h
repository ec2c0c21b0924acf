#pragma once
// Field-by-field hashing for value types used as map keys.
#include <cstddef>
#include <functional>

namespace support {

template <class T>
void hash_combine(std::size_t& seed, const T& value) {
  // The 64-bit golden-ratio mix: cheap and spreads small integers well.
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class... T>
std::size_t hash_fields(const T&... fields) {
  std::size_t seed = 0;
  (hash_combine(seed, fields), ...);
  return seed;
}

}  // namespace support
