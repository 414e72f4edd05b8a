// SHA-256 of what recovery writes, streamed; the same digest the image
// writer records in its manifests. The system's libcrypto computes it with
// the processor's SHA instructions where there are any: recovery hashes
// every byte it writes, and the portable loop would cost it a quarter of
// its time. Where libcrypto cannot start a digest, the portable one does.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tools/sha256.h"

namespace refsdig::host {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::span<const std::uint8_t> bytes);
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string FinishHex();

 private:
  struct Context;
  std::unique_ptr<Context> system_;  // none: the portable digest below
  std::optional<mkimage::Sha256> portable_;
};

}  // namespace refsdig::host
