// Known answers of the one SHA-256 the writer and the tool share, whole and
// streamed in pieces.
#include "tools/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace refsdig::mkimage {
namespace {

std::span<const std::uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string message;
    const char* digest;
  };
  // Padding adds a 0x80 byte and an 8-byte length, so 55 bytes just fill one block (55 + 1 + 8 =
  // 64), while 56 spill into a second.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      // 55, 56 and 64 bytes: the padding's edge cases.
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Sha256Hex(AsBytes(c.message)), c.digest) << c.message.size();
}

TEST(Sha256, PiecesGiveTheSameDigestAsOneCall) {
  // A million 'a's fed in pieces that straddle block boundaries every way,
  // after an empty one.
  const std::string million(1000000, 'a');
  for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 1000u, 999999u}) {
    Sha256 hash;
    hash.Update({});
    for (std::size_t at = 0; at < million.size(); at += piece)
      hash.Update(AsBytes(million.substr(at, std::min(piece, million.size() - at))));
    EXPECT_EQ(hash.FinishHex(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
        << piece;
  }
}

}  // namespace
}  // namespace refsdig::mkimage
