#include "fuzz/v3_seeds.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "format/crc32c.h"
#include "format/crc64_nvme.h"

namespace refsdig::fuzz {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The choice byte: the low four bits pick 3.(1 + n % 14), bit 4 64 KiB
// clusters, bit 5 a volume of known size.
constexpr std::uint8_t kV314 = 13 | 0x20;
constexpr std::uint8_t kV31 = 0 | 0x20;
constexpr std::uint8_t kV312 = 11 | 0x20;
constexpr std::uint8_t kLargeClusters = 0x10;

struct Writer {
  Bytes b;
  explicit Writer(std::size_t size) : b(size, 0) {}
  template <class T>
  Writer& Put(std::size_t at, T value) {
    std::memcpy(b.data() + at, &value, sizeof value);
    return *this;
  }
  Writer& Text(std::size_t at, const char* text) {
    std::memcpy(b.data() + at, text, std::strlen(text));
    return *this;
  }
};

void Save(const std::filesystem::path& folder, const std::string& name, std::uint8_t choice,
          const Bytes& bytes) {
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.put(static_cast<char>(choice));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void PageHeader(Writer& w, const char* signature, std::uint64_t self, std::uint32_t clusters,
                std::uint64_t tableId) {
  w.Text(0, signature).Put<std::uint32_t>(4, 2).Put<std::uint32_t>(12, 0x1234ABCD);
  for (std::uint32_t i = 0; i < clusters; ++i) w.Put<std::uint64_t>(32 + 8 * i, self + i);
  w.Put<std::uint64_t>(72, tableId);
}

// A page reference at `at`: wide (104 bytes) or compact (48), with a CRC64
// descriptor, or CRC32C for a self-reference.
void Reference(Writer& w, std::size_t at, std::uint64_t cluster, std::uint8_t type) {
  w.Put<std::uint64_t>(at, cluster);
  w.Put<std::uint8_t>(at + 34, type).Put<std::uint8_t>(at + 35, 8);
  w.Put<std::uint16_t>(at + 36, type == 1 ? 4 : 8);
}

// The self-checksum: CRC32C of the cluster with the self-reference zeroed.
void SelfChecksum(Writer& w, std::size_t selfAt, std::size_t selfSize) {
  Bytes copy = w.b;
  std::memset(copy.data() + selfAt, 0, selfSize);
  w.Put<std::uint32_t>(selfAt + 40, ComputeCrc32c(ByteView(copy.data(), copy.size())));
}

Bytes BootSector(std::uint32_t sectorsPerCluster, std::uint8_t minor) {
  Writer w(512);
  w.Text(3, "ReFS").Text(16, "FSRS").Put<std::uint16_t>(20, 512);
  w.Put<std::uint64_t>(24, std::uint64_t{1} << 27).Put<std::uint32_t>(32, 512);
  w.Put<std::uint32_t>(36, sectorsPerCluster).Put<std::uint8_t>(40, 3).Put<std::uint8_t>(41, minor);
  w.Put<std::uint8_t>(42, 2).Put<std::uint32_t>(44, 0x66).Put<std::uint64_t>(56,
                                                                             0x1122334455667788);
  w.Put<std::uint64_t>(64, 64 << 20);
  return w.b;
}

Bytes Superblock(std::uint32_t selfSize) {
  Writer w(4096);
  PageHeader(w, "SUPB", 30, 1, 0);
  w.Put<std::uint64_t>(0x68, 1).Put<std::uint32_t>(0x70, 0xC0).Put<std::uint32_t>(0x74, 2);
  w.Put<std::uint32_t>(0x78, 0xD0).Put<std::uint32_t>(0x7C, selfSize);
  w.Put<std::uint64_t>(0xC0, 0x30000).Put<std::uint64_t>(0xC8, 0x50000);
  Reference(w, 0xD0, 30, 1);
  SelfChecksum(w, 0xD0, selfSize);
  return w.b;
}

// 13 roots through the list at `listAt` (0x94 itself for the inline form).
Bytes Checkpoint(std::uint16_t minor, bool indirect, std::uint32_t referenceSize) {
  Writer w(4096);
  PageHeader(w, "CHKP", 0x30000, 1, 0);
  w.Put<std::uint16_t>(0x54, 3).Put<std::uint16_t>(0x56, minor);
  w.Put<std::uint64_t>(0x60, 0x21).Put<std::uint64_t>(0x68, 0x19).Put<std::uint32_t>(0x90, 13);
  const std::size_t listAt = indirect ? 0xA0 : 0x94;
  if (indirect) w.Put<std::uint32_t>(0x94, static_cast<std::uint32_t>(listAt));
  std::size_t at = 0x100;
  for (std::uint32_t i = 0; i < 13; ++i, at += referenceSize) {
    w.Put<std::uint32_t>(listAt + 4 * i, static_cast<std::uint32_t>(at));
    // The container tables (roots 7 and 8) in the identity start.
    Reference(w, at, i == 7 || i == 8 ? 0x4000 + 4 * i : 0x20000 + 4 * i, 2);
  }
  w.Put<std::uint32_t>(0x58, static_cast<std::uint32_t>(at))
      .Put<std::uint32_t>(0x5C, referenceSize);
  Reference(w, at, 0x30000, 1);
  SelfChecksum(w, at, referenceSize);
  return w.b;
}

// A leaf page of `rows` rows, each `keySize` key bytes and `valueSize`
// value bytes written by `row(i, key, value)`; the key may lie inside the
// value, as container rows keep it.
template <class Row>
Bytes TablePage(std::size_t pageSize, std::uint64_t self, std::uint32_t clusters,
                std::uint64_t tableId, std::uint32_t rows, std::uint16_t keySize,
                std::uint16_t valueSize, bool keyInValue, Row row) {
  Writer w(pageSize);
  PageHeader(w, "MSB+", self, clusters, tableId);
  constexpr std::size_t kNode = 0x58;  // after an 8-byte table header at 0x50
  w.Put<std::uint32_t>(0x50, 8);
  const std::uint16_t keyAt = 16;
  const std::uint16_t valueAt = keyInValue ? 16 : static_cast<std::uint16_t>(16 + keySize);
  const std::uint32_t rowLength = valueAt + valueSize;
  std::size_t at = 40;
  const std::size_t indexStart = pageSize - kNode - 4 * rows - 8;
  for (std::uint32_t i = 0; i < rows; ++i, at += rowLength) {
    w.Put<std::uint32_t>(kNode + indexStart + 4 * i, 0xFFFF0000 | static_cast<std::uint32_t>(at));
    w.Put<std::uint32_t>(kNode + at, rowLength).Put<std::uint16_t>(kNode + at + 4, keyAt);
    w.Put<std::uint16_t>(kNode + at + 6, keySize).Put<std::uint16_t>(kNode + at + 10, valueAt);
    w.Put<std::uint16_t>(kNode + at + 12, valueSize);
    row(w, i, kNode + at + keyAt, kNode + at + valueAt);
  }
  w.Put<std::uint32_t>(kNode, 40).Put<std::uint32_t>(kNode + 4, static_cast<std::uint32_t>(at));
  w.Put<std::uint32_t>(kNode + 16, static_cast<std::uint32_t>(indexStart));
  w.Put<std::uint32_t>(kNode + 20, rows);
  w.Put<std::uint32_t>(kNode + 32, static_cast<std::uint32_t>(indexStart + 4 * rows));
  return w.b;
}

}  // namespace

void WriteV3VolumeSeeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  // The volume as written; a device that ends before the backup copy of
  // the superblock; the superblock's cluster unreadable; one byte of the
  // newer checkpoint and one of the object table's page bent.
  const auto patch = [](std::uint16_t cluster, std::uint16_t offset, std::uint8_t byte) {
    Bytes b(7);
    std::memcpy(b.data(), &cluster, 2);
    std::memcpy(b.data() + 2, &offset, 2);
    b[4] = 1;
    b[6] = byte;
    return b;
  };
  const auto save = [&folder](const char* name, std::uint8_t choice, std::uint8_t cluster,
                              const Bytes& patches) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.put(static_cast<char>(choice)).put(static_cast<char>(cluster));
    out.write(reinterpret_cast<const char*>(patches.data()),
              static_cast<std::streamsize>(patches.size()));
  };
  save("as-written", 0, 0, {});
  save("cut-before-the-backup", 1, 200, {});
  save("superblock-unreadable", 2, 30, {});
  save("checkpoint-bent", 0, 0, patch(35, 0x800, 0x55));
  save("object-table-bent", 0, 0, patch(164, 0x2000, 0x55));
}

void WriteV3Seeds(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  Save(folder, "boot-3.14-4k", kV314, BootSector(8, 14));
  Save(folder, "boot-3.4-64k", 3 | 0x20 | kLargeClusters, BootSector(128, 4));
  Save(folder, "superblock-3.14", kV314, Superblock(48));
  Save(folder, "superblock-3.1", kV31, Superblock(104));
  Save(folder, "checkpoint-3.14", kV314, Checkpoint(14, true, 48));
  Save(folder, "checkpoint-3.1", kV31, Checkpoint(1, false, 104));
  Save(folder, "checkpoint-3.12-inline", kV312, Checkpoint(12, false, 48));
  Save(folder, "checkpoint-3.12-indirect", kV312, Checkpoint(12, true, 48));
  // Containers 2 to 9, in another physical order than their virtual one.
  const auto containers = [](std::uint64_t perContainer, std::uint16_t valueSize) {
    return [=](Writer& w, std::uint32_t i, std::size_t, std::size_t value) {
      const std::uint64_t id = 2 + i;
      w.Put<std::uint64_t>(value, id).Put<std::uint64_t>(value + 8, 0x100000000);
      w.Put<std::uint64_t>(value + valueSize - 16, (9 - i) * perContainer);
      w.Put<std::uint64_t>(value + valueSize - 8, perContainer);
    };
  };
  Save(folder, "container-page-4k", kV314,
       TablePage(16384, 0x4000, 4, 0xB, 8, 16, 160, true, containers(16'384, 160)));
  Save(folder, "container-page-64k", kV314 | kLargeClusters,
       TablePage(65536, 0x400, 1, 0xB, 8, 16, 224, true, containers(1'024, 224)));
  // Objects 0x500, 0x600 and 0x701, their roots in containers 2 to 4.
  Bytes objects =
      TablePage(16384, 0x10804, 4, 0x2, 3, 16, 80, false,
                [](Writer& w, std::uint32_t i, std::size_t key, std::size_t value) {
                  const std::uint64_t ids[] = {0x500, 0x600, 0x701};
                  w.Put<std::uint64_t>(key + 8, ids[i]);
                  w.Put<std::uint32_t>(value, 2).Put<std::uint32_t>(value + 8, 0x18);
                  w.Put<std::uint32_t>(value + 12, 0x30).Put<std::uint32_t>(value + 16, 0x50);
                  Reference(w, value + 32, 0x10000 + 0x8000 * i + 0x100, 2);
                });
  Save(folder, "object-page", kV314, objects);
  // The same page as the root it names: its CRC64 stored in its own row
  // cannot hold, but the checksum path runs to the comparison.
  const std::uint64_t crc = ComputeCrc64Nvme(ByteView(objects.data(), objects.size()));
  std::memcpy(objects.data() + 0x58 + 40 + 80 + 32 + 32 + 8, &crc, sizeof crc);
  Save(folder, "object-page-checksum", kV314, objects);
}

}  // namespace refsdig::fuzz
