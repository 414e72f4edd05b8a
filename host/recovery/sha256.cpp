/*
 * Streams bytes into a single SHA-256 digest. The constructor settles for the object's whole life
 * who computes it: it fills either `system_` or `portable_`, and Update and FinishHex test
 * `portable_` first to pick the same one.
 */
#include "host/recovery/sha256.h"

#include <openssl/evp.h>

namespace refsdig::host {

struct Sha256::Context {
  struct FreeContext {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, FreeContext> context;
};

Sha256::Sha256() {
  std::unique_ptr<EVP_MD_CTX, Context::FreeContext> context(EVP_MD_CTX_new());
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) == 1) {
    system_ = std::make_unique<Context>();
    system_->context = std::move(context);
  } else {
    portable_.emplace();
  }
}

Sha256::~Sha256() = default;

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (portable_) {
    portable_->Update(bytes);
    return;
  }
  EVP_DigestUpdate(system_->context.get(), bytes.data(), bytes.size());
}

std::string Sha256::FinishHex() {
  if (portable_) return portable_->FinishHex();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty string, in place of 64 digits, tells the caller that libcrypto could not finish the
  // digest.
  if (EVP_DigestFinal_ex(system_->context.get(), digest, &length) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xA7 becomes "a7".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace refsdig::host
