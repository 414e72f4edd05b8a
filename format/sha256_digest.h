// SHA-256 (FIPS 180-4), for 3.x pages whose reference names checksum type 4.
// The library takes no dependencies, so it carries its own; the tool's
// digest of recovered files is another, outside the library.
#pragma once

#include <array>
#include <cstdint>

#include "format/byte_view.h"

namespace refsdig {

class Sha256Digest {
 public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  void Update(ByteView bytes);
  void UpdateZeros(std::uint64_t count);
  // Ends the message; the object is spent afterwards.
  [[nodiscard]] Digest Finish();

 private:
  void Feed(std::uint8_t byte);
  void Compress();

  std::array<std::uint32_t, 8> state_{0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                      0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  std::array<std::uint8_t, 64> block_{};
  std::size_t used_ = 0;          // bytes of block_ filled
  std::uint64_t totalBytes_ = 0;  // the message length so far
};

[[nodiscard]] Sha256Digest::Digest ComputeSha256(ByteView bytes);

}  // namespace refsdig
