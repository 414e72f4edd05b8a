/*
 * Wraps the platform's own streaming SHA-256, CNG on Windows and libcrypto's EVP calls elsewhere,
 * behind one class. Each side of the conditional defines its own Context, constructor, Update and
 * Finish; the hex form and the one-shot helper at the end are built on those and shared. Data goes
 * through Update in as many pieces as the caller likes, then Finish or FinishHex once. A step the
 * system refuses ends in an exception through Refused.
 */
#include "tools/sha256.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, whose types it uses.
#include <bcrypt.h>
#endif

#include <algorithm>
#include <new>
#include <stdexcept>

#ifndef _WIN32
#include <openssl/evp.h>
#endif

namespace refsdig::mkimage {

namespace {
[[noreturn]] void Refused(const char* step) {
  throw std::runtime_error(std::string("the system's SHA-256 failed to ") + step);
}
}  // namespace

#ifdef _WIN32

namespace {
// One provider for the process: opening one costs more than hashing a
// small file.
BCRYPT_ALG_HANDLE Provider() {
  // The lambda runs once, on the first call, and other threads calling meanwhile wait for it. A
  // failed open is kept as null, so later calls throw as well.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
      return BCRYPT_ALG_HANDLE{nullptr};
    return opened;
  }();
  if (provider == nullptr) Refused("open");
  return provider;
}
}  // namespace

struct Sha256::Context {
  BCRYPT_HASH_HANDLE hash = nullptr;
  // The handle is still null when the constructor throws, since context_ is built before the hash
  // is created.
  ~Context() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!BCRYPT_SUCCESS(BCryptCreateHash(Provider(), &context_->hash, nullptr, 0, nullptr, 0, 0)))
    Refused("start");
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  // The system takes 32-bit lengths.
  constexpr std::size_t kMostAtOnce = std::size_t{1} << 30;
  // A span of 2.5 GiB goes in as 1 GiB, 1 GiB and 0.5 GiB; an empty one makes no call.
  for (std::size_t at = 0; at < bytes.size(); at += kMostAtOnce) {
    const std::size_t take = std::min(kMostAtOnce, bytes.size() - at);
    if (!BCRYPT_SUCCESS(BCryptHashData(context_->hash, const_cast<PUCHAR>(bytes.data() + at),
                                       static_cast<ULONG>(take), 0)))
      Refused("take data");
  }
}

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> digest;
  if (!BCRYPT_SUCCESS(
          BCryptFinishHash(context_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0)))
    Refused("finish");
  return digest;
}

#else

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> evp;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->evp.reset(EVP_MD_CTX_new());
  if (!context_->evp) throw std::bad_alloc();
  if (EVP_DigestInit_ex(context_->evp.get(), EVP_sha256(), nullptr) != 1) Refused("start");
}

void Sha256::Update(std::span<const std::uint8_t> bytes) {
  if (EVP_DigestUpdate(context_->evp.get(), bytes.data(), bytes.size()) != 1) Refused("take data");
}

std::array<std::uint8_t, 32> Sha256::Finish() {
  std::array<std::uint8_t, 32> digest;
  unsigned int length = 0;
  // EVP calls return 1 for success. The length is compared too, so a digest of another size is not
  // passed on half filled.
  if (EVP_DigestFinal_ex(context_->evp.get(), digest.data(), &length) != 1 ||
      length != digest.size())
    Refused("finish");
  return digest;
}

#endif

// Defaulted here and not in the header, because unique_ptr needs the complete Context to delete
// it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

std::string Sha256::FinishHex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : Finish()) {
    // High half first: 0xA5 gives "a5", and 32 bytes give 64 characters.
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

std::string Sha256Hex(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.FinishHex();
}

}  // namespace refsdig::mkimage
