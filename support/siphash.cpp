/*
 * Mixes a byte message into four 64-bit words and folds them into one. Each 8-byte word is XORed
 * into v3, stirred by one round and XORed into v0; a final word carries the remaining bytes and
 * the length, and three more rounds finish.
 */
#include "support/siphash.h"

#include <bit>

namespace support {

std::uint64_t siphash13(std::span<const std::uint8_t> message) {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;
  const auto round = [&] {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  };
  const auto word_at = [&](std::size_t start, std::size_t count) {
    std::uint64_t m = 0;
    for (std::size_t i = 0; i < count; ++i) m |= std::uint64_t{message[start + i]} << (8 * i);
    return m;
  };
  const std::size_t whole = message.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = word_at(i, 8);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The tail has at most 7 bytes, so the top byte is free for the length modulo 256. With 11
  // bytes, whole is 8: bytes 8 to 10 fill the low three bytes and the top one is 11.
  const std::uint64_t last = (std::uint64_t{message.size()} << 56) | word_at(whole, message.size() - whole);
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace support
