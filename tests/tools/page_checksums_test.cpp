#include "tools/page_checksums.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace refsdig::mkimage {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

template <class T>
T At(const Bytes& b, std::size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

// A real structure from a Windows-made volume; empty when the folder of
// them is not beside this checkout.
Bytes RealV3(const std::string& name) {
  const auto path =
      std::filesystem::path(REFSDIG_SOURCE_DIR) / ".." / "shared" / "fixtures" / "refs-v3" / name;
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(PageChecksums, CatalogueCheckValues) {
  struct Case {
    std::string input;
    std::uint32_t crc32c;
    std::uint64_t crc64;
  };
  const Case kCases[] = {
      {"123456789", 0xE3069283u, 0xAE8B14860A799888ull},
      {"", 0u, 0ull},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Crc32c(Text(c.input)), c.crc32c) << c.input;
    EXPECT_EQ(Crc64Nvme(Text(c.input)), c.crc64) << c.input;
  }
}

// What Windows stored: the superblock's and the checkpoint's CRC-32C in
// their self-references (computed over one cluster with the whole
// self-reference zeroed, not only its checksum field), and the root
// directory page's CRC-64 in the object table's reference to it.
TEST(PageChecksums, ReproduceWhatWindowsStored) {
  const Bytes start = RealV3("v314_volume_start.bin");
  const Bytes super31 = RealV3("v31_superblock.bin");
  const Bytes checkpoint31 = RealV3("v31_checkpoint.bin");
  const Bytes objects = RealV3("v314_object_table_page.bin");
  const Bytes root = RealV3("v314_root_directory_page.bin");
  if (start.size() != 128 * 1024 || super31.size() != 4096 || checkpoint31.size() != 4096 ||
      objects.size() != 16384 || root.size() != 16384)
    GTEST_SKIP() << "the real 3.x structures are not beside this checkout";

  struct SelfChecked {
    const char* name;
    Bytes cluster;
    std::size_t reference_offset_at;  // u32 offset, then u32 size of the self-reference
  };
  const SelfChecked kStructures[] = {
      {"3.14 superblock", Bytes(start.begin() + 30 * 4096, start.begin() + 31 * 4096), 0x78},
      {"3.1 superblock", super31, 0x78},
      {"3.1 checkpoint", checkpoint31, 0x58},
  };
  for (const SelfChecked& s : kStructures) {
    const auto offset = At<std::uint32_t>(s.cluster, s.reference_offset_at);
    const auto size = At<std::uint32_t>(s.cluster, s.reference_offset_at + 4);
    ASSERT_LE(offset + size, s.cluster.size()) << s.name;
    // The reference's checksum: 32 bytes of cluster numbers, 8 of layout.
    const auto stored = At<std::uint32_t>(s.cluster, offset + 40);
    Bytes zeroed = s.cluster;
    std::memset(zeroed.data() + offset, 0, size);
    EXPECT_EQ(Crc32c(zeroed), stored) << s.name;
    Bytes checksum_only = s.cluster;
    std::memset(checksum_only.data() + offset + 40, 0, 8);
    EXPECT_NE(Crc32c(checksum_only), stored) << s.name << ": the cluster numbers count too";
  }

  // The object table's row of the root directory (0x600): key, then at
  // +32 of its value the page reference, its checksum 40 bytes in.
  const Bytes key = {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x06, 0, 0, 0, 0, 0, 0};
  const auto row = std::search(objects.begin(), objects.end(), key.begin(), key.end());
  ASSERT_NE(row, objects.end());
  const std::size_t value = static_cast<std::size_t>(row - objects.begin()) + 16;
  EXPECT_EQ(At<std::uint64_t>(objects, value + 32), 80384u) << "names the root page";
  EXPECT_EQ(Crc64Nvme(root), At<std::uint64_t>(objects, value + 32 + 40));
}

}  // namespace
}  // namespace refsdig::mkimage
