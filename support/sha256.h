#pragma once
// An incremental SHA-256 digest (OpenSSL underneath).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace support {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view text);
  void update_byte(std::uint8_t byte);
  void update_u32(std::uint32_t value);  // little-endian
  void update_u64(std::uint64_t value);  // little-endian
  std::array<std::uint8_t, 32> finish();
  // The finished digest as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace support
