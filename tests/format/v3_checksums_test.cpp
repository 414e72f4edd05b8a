// The three checksums 3.x pages carry: each reproduces its published check
// value, gives the same result fed in pieces or with zeros taken as a run,
// and reproduces what the real structures store (see v3_fixtures_test.cpp
// for the pages; here the fixture files' own SHA-256).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "format/block_buffer.h"
#include "format/crc32c.h"
#include "format/crc64_nvme.h"
#include "format/sha256_digest.h"
#include "format/v3_page_checksum.h"
#include "format/v3_page_reference.h"
#include "tests/format/v3_fixture.h"
#include "tests/support/bytes.h"

namespace refsdig {
namespace {

ByteView Text(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string Hex(const Sha256Digest::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

TEST(V3Checksums, ReproduceTheirCheckValues) {
  const std::string kCheck = "123456789";
  EXPECT_EQ(ComputeCrc32c(Text(kCheck)), 0xE3069283u);
  EXPECT_EQ(ComputeCrc64Nvme(Text(kCheck)), 0xAE8B14860A799888u);
  EXPECT_EQ(ComputeCrc32c(ByteView()), 0u);
  EXPECT_EQ(ComputeCrc64Nvme(ByteView()), 0u);
  // FIPS 180-4's examples, one and two blocks, and the empty message.
  const std::pair<std::string, const char*> kDigests[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [message, digest] : kDigests)
    EXPECT_EQ(Hex(ComputeSha256(Text(message))), digest) << '"' << message << '"';
}

TEST(V3Checksums, PiecesAndZeroRunsGiveTheWholeResult) {
  // A message with a zero run in the middle, across SHA-256 block edges.
  std::vector<std::uint8_t> whole(300, 0);
  for (std::size_t i = 0; i < 100; ++i) whole[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (std::size_t i = 230; i < whole.size(); ++i) whole[i] = static_cast<std::uint8_t>(i);
  const ByteView all(whole.data(), whole.size());
  const ByteView head = *all.Sub(0, 100);
  const ByteView tail = all.From(230);

  Crc32c crc32;
  crc32.Update(head);
  crc32.UpdateZeros(130);
  crc32.Update(tail);
  EXPECT_EQ(crc32.Value(), ComputeCrc32c(all));
  Crc64Nvme crc64;
  crc64.Update(head);
  crc64.UpdateZeros(130);
  crc64.Update(tail);
  EXPECT_EQ(crc64.Value(), ComputeCrc64Nvme(all));
  Sha256Digest sha;
  sha.Update(head);
  sha.UpdateZeros(130);
  sha.Update(tail);
  EXPECT_EQ(Hex(sha.Finish()), Hex(ComputeSha256(all)));
}

TEST(V3Checksums, Sha256ReproducesTheFixturesDigests) {
  // As sha256sum gives them; the README abbreviates them (its endings of the
  // first and the third differ in one digit from these).
  const struct {
    const char* file;
    const char* digest;
  } kFiles[] = {
      {"v314_volume_start.bin", "95dff9c082cc6890921bdb654a0fafaa379e4c9e632e2bb4986d3dbf899c1358"},
      {"v314_container_table_page.bin",
       "a152d615d044bc854fe0e0bbad548b04fab92105987e6cd717e5dc62d9ed7256"},
      {"v314_object_table_page.bin",
       "b9c14ce18575c3b40303f19e922427d53cca97d7c76d883d238ab634ebf02018"},
      {"v31_superblock.bin", "baa99434bbfa13daaa8166893218fbcf2539ead4ec142d6c368c9766879f0e68"},
  };
  for (const auto& f : kFiles) {
    const auto bytes = test::ReadV3Fixture(f.file);
    REQUIRE_V3_FIXTURE(bytes);
    EXPECT_EQ(Hex(ComputeSha256(ByteView(bytes.data(), bytes.size()))), f.digest) << f.file;
  }
}

// No real page names a SHA-256, so the references here are written: in the
// 104 bytes of every reference before 3.10 and in the 72 (40 and the
// digest) a compact one takes.
TEST(V3Checksums, Sha256ReferencesInBothSizesCheckTheirPage) {
  std::vector<std::uint8_t> page(16'384);
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i * 31 + 7);
  const Sha256Digest::Digest digest = ComputeSha256(ByteView(page.data(), page.size()));
  struct Case {
    ReFSVersion version;
    std::uint32_t size;
  };
  for (const Case& c : {Case{{3, 4}, 104}, Case{{3, 14}, 72}}) {
    test::Bytes reference(c.size);
    reference.Put<std::uint64_t>(0, 0x1000).Put<std::uint8_t>(34, 4).Put<std::uint8_t>(35, 8);
    reference.Put<std::uint16_t>(36, 32);
    std::copy(digest.begin(), digest.end(), reference.b.begin() + 40);
    const V3Layout& layout = *FindV3Layout(c.version);
    const ByteView bytes(reference.data(), reference.size());
    EXPECT_EQ(CReFSV3PageReference::ExtentAt(bytes, layout), c.size);
    CReFSV3PageReference decoded;
    ASSERT_EQ(DecodeV3Reference(bytes, 0, layout, decoded), 1) << decoded.Why().field;
    EXPECT_EQ(decoded.ChecksumType(), V3ChecksumType::Sha256);

    V3ChecksumCheck check = CheckPageChecksum(ByteView(page.data(), page.size()), decoded);
    EXPECT_EQ(check.outcome, V3ChecksumOutcome::Matches) << c.size;
    EXPECT_EQ(check.computed, *ByteView(digest).Read<std::uint64_t>(0)) << c.size;
    std::vector<std::uint8_t> bent = page;
    bent[9'000] ^= 0x10;
    check = CheckPageChecksum(ByteView(bent.data(), bent.size()), decoded);
    EXPECT_EQ(check.outcome, V3ChecksumOutcome::Differs) << c.size;
    EXPECT_STREQ(check.why.field, "checksum") << c.size;

    // Cut to the compact size of a CRC: the digest no longer fits.
    EXPECT_EQ(DecodeV3Reference(*bytes.Sub(0, 48), 0, layout, decoded), 0) << c.size;
    EXPECT_STREQ(decoded.Why().field, "extent") << c.size;
  }
}

}  // namespace
}  // namespace refsdig
