/*
 * Feeds bytes, text and fixed-width integers into one OpenSSL digest context and takes the 32-byte
 * result out at the end. The context is set up once, in the constructor, so an object makes one
 * digest: no update may follow finish or finish_hex.
 */
#include "support/sha256.h"

#include <openssl/evp.h>

#include <new>

#include <fmt/format.h>

namespace support {

struct Sha256::Context {
  // May be null, which the Sha256 constructor checks. EVP_MD_CTX_free accepts null, so the
  // destructor also serves when that check throws.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // SHA-256 is always built in, so a context that cannot be made or set up
  // means memory ran out: callers report it as any failed allocation.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view text) {
  if (!text.empty()) EVP_DigestUpdate(context_->ctx, text.data(), text.size());
}

void Sha256::update_byte(std::uint8_t byte) { EVP_DigestUpdate(context_->ctx, &byte, 1); }

void Sha256::update_u32(std::uint32_t value) {
  std::uint8_t b[4];
  // Shifting fixes the byte order on every machine: 0x01020304 is hashed as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  EVP_DigestUpdate(context_->ctx, b, 4);
}

void Sha256::update_u64(std::uint64_t value) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(value >> (8 * i));
  EVP_DigestUpdate(context_->ctx, b, 8);
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, out.data(), &length);
  return out;
}

std::string Sha256::finish_hex() {
  std::string out;
  for (std::uint8_t b : finish()) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace support
