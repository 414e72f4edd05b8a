// SHA-256, streamed: the manifests' content hashes and the digests recovery
// reports for what it writes both come from here, so that the two agree by
// construction. The system's cryptography library computes it (libcrypto;
// on Windows, the system's CNG provider), with the processor's SHA
// instructions where there are any: recovery hashes every byte it writes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace refsdig::mkimage {

class Sha256 {
 public:
  // Throws std::bad_alloc when there is no memory for a digest, and
  // std::runtime_error when the system library cannot compute one; no call
  // hands back a digest that is not the bytes' own.
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(std::span<const std::uint8_t> bytes);
  // The digest; the object is spent afterwards.
  std::array<std::uint8_t, 32> Finish();
  // Lower-case hex of Finish().
  std::string FinishHex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

std::string Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace refsdig::mkimage
