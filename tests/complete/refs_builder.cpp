/*
 * Lays out ReFS structures as raw bytes by writing each field at a fixed offset. Data flows from
 * the inside out: Entry joins a key and a value, DirectoryEntry and FileEntry nest a small node
 * inside such a value, and TableBlock packs finished entries into a block. All nodes get their
 * header from PutNodeHeader, so offsets in a node count from that node's own start. MakeWalkStart
 * then links whole blocks by number, and Disk::At copies bytes into an image.
 */
#include "tests/complete/refs_builder.h"

#include <cstring>
#include <stdexcept>

namespace refsdig::test {
namespace {

// Rounds up to a multiple of `to`, which must not be zero: 30 to 8 gives 32, and 32 stays 32.
std::size_t AlignUp(std::size_t value, std::size_t to) { return (value + to - 1) / to * to; }

// Writes neither a length nor a terminator; the key or value length in the enclosing entry is what
// bounds the name.
void PutName(Bytes& b, std::size_t at, const std::u16string& name) {
  for (std::size_t i = 0; i < name.size(); ++i) b.Put<char16_t>(at + 2 * i, name[i]);
}

void PutNodeHeader(Bytes& b, std::size_t at, std::uint32_t entryAreaEnd, std::uint32_t indexStart,
                   std::uint32_t count) {
  b.Put<std::uint32_t>(at + 0, 32);
  b.Put<std::uint32_t>(at + 4, entryAreaEnd);
  b.Put<std::uint32_t>(at + 8, 0);
  b.Put<std::uint32_t>(at + 12, 0);  // node kind
  b.Put<std::uint32_t>(at + 16, indexStart);
  b.Put<std::uint32_t>(at + 20, count);
  // Offset of the last index element: an index at 176 with 3 elements gives 184. An empty index
  // gives its start, as count - 1 would wrap around.
  b.Put<std::uint32_t>(at + 24, count ? indexStart + 4 * (count - 1) : indexStart);
}

}  // namespace

Bytes BootSector(std::uint32_t bytesPerSector, std::int64_t volumeSectors) {
  Bytes b(512);
  b.PutText(3, "ReFS").PutText(16, "FSRS");
  b.Put<std::uint16_t>(20, 512);
  b.Put<std::int64_t>(24, volumeSectors);
  b.Put<std::uint32_t>(32, bytesPerSector);
  // Sectors per 64 KiB cluster: 128 for 512-byte sectors, 16 for 4096-byte ones.
  b.Put<std::uint32_t>(36, 65536 / bytesPerSector);
  b.Put<std::uint8_t>(40, 1);
  return b;
}

Bytes ExtentRecord(std::uint64_t first, std::uint64_t count) {
  Bytes b(48);
  b.Put<std::uint32_t>(0, 48).Put<std::uint16_t>(4, 16).Put<std::uint16_t>(6, 16);
  // The count precedes the first block on disk, the reverse of the parameter order.
  b.Put<std::uint64_t>(24, count).Put<std::uint64_t>(32, first);
  return b;
}

Bytes NumberKey(std::uint64_t value) {
  Bytes b;
  b.Put<std::uint64_t>(0, value);
  return b;
}

Bytes Entry(const Bytes& key, const Bytes& value) {
  // A 14-byte key ends at 30, so its value starts at 32. The total is rounded up too, which keeps
  // entries packed one after another aligned to 8, while the length fields hold the unpadded
  // sizes.
  const std::size_t valueAt = AlignUp(16 + key.size(), 8);
  Bytes b(AlignUp(valueAt + value.size(), 8));
  b.Put<std::uint32_t>(0, static_cast<std::uint32_t>(b.size()));
  b.Put<std::uint16_t>(4, 16);
  b.Put<std::uint16_t>(6, static_cast<std::uint16_t>(key.size()));
  b.Put<std::uint16_t>(10, static_cast<std::uint16_t>(valueAt));
  b.Put<std::uint32_t>(12, static_cast<std::uint32_t>(value.size()));
  // An empty buffer may have a null data pointer, which memcpy must not get even for zero bytes.
  if (key.size()) std::memcpy(b.b.data() + 16, key.data(), key.size());
  if (value.size()) std::memcpy(b.b.data() + valueAt, value.data(), value.size());
  return b;
}

Bytes DirectoryEntry(const DirectoryFields& d) {
  // The key of a directory entry is a plain number, so the name lives in a nested node's value,
  // behind 94 bytes of other fields. For "Docs" that value is 102 bytes, and the index starts at
  // 32 + 32 + 102 = 166, rounded up to 168.
  const std::size_t nameValueLength = 94 + 2 * d.name.size();
  const std::size_t indexStart = AlignUp(32 + 32 + nameValueLength, 4);
  Bytes v(168 + indexStart + 8);
  v.Put<std::uint32_t>(0, 0xE8).Put<std::uint16_t>(4, 40);  // long table header
  v.Put<std::uint64_t>(40 + 0, 0x01D0000000000001);
  v.Put<std::uint64_t>(40 + 8, d.modificationTime);
  v.Put<std::uint64_t>(40 + 16, 0x01D0000000000003);
  v.Put<std::uint64_t>(40 + 24, 0x01D0000000000004);
  v.Put<std::uint8_t>(40 + 32, d.attributes);
  v.Put<std::uint64_t>(40 + 40, d.objectId);
  const std::size_t node = 168;
  PutNodeHeader(v, node, static_cast<std::uint32_t>(indexStart),
                static_cast<std::uint32_t>(indexStart), d.nameNodeElements);
  const std::size_t nameEntry = node + 32;
  v.Put<std::uint32_t>(nameEntry + 0, static_cast<std::uint32_t>(32 + nameValueLength));
  v.Put<std::uint16_t>(nameEntry + 4, 16).Put<std::uint16_t>(nameEntry + 6, 14);
  v.Put<std::uint16_t>(nameEntry + 8, 0).Put<std::uint16_t>(nameEntry + 10, 32);
  v.Put<std::uint32_t>(nameEntry + 12, static_cast<std::uint32_t>(nameValueLength));
  v.Put<std::uint64_t>(nameEntry + 32 + 12, d.parentObjectId);
  PutName(v, nameEntry + 32 + 94, d.name);
  // Each index element names the same entry at 32, so nameNodeElements changes the listed count
  // without adding entries.
  for (std::uint32_t i = 0; i < d.nameNodeElements; ++i)
    v.Put<std::uint32_t>(node + indexStart + 4 * i, 32);
  return Entry(NumberKey(0x10), v);
}

Bytes FileEntry(const FileFields& f) {
  Bytes key;
  key.Put<std::uint16_t>(0, 0x30).Put<std::uint16_t>(2, 1);
  PutName(key, 4, f.name);
  Bytes v(1040);
  v.Put<std::uint32_t>(0, 112).Put<std::uint16_t>(4, 40);
  v.Put<std::uint64_t>(40, 0x01D0000000000001);
  v.Put<std::uint64_t>(48, f.modificationTime);
  v.Put<std::uint64_t>(56, 0x01D0000000000003);
  v.Put<std::uint64_t>(64, 0x01D0000000000004);
  v.Put<std::uint8_t>(72, f.attributes);
  v.Put<std::uint64_t>(80, f.directoryObjectId);
  v.Put<std::uint64_t>(88, f.recordValue);
  v.Put<std::uint64_t>(104, f.size);

  // The extent table: one entry whose value leads to an extent node.
  Bytes extentNode(32);
  // Runs win: child blocks are used only when there are no runs. With neither, the extent node is
  // a bare header.
  if (!f.runs.empty()) {
    for (const Extent& run : f.runs) {
      const Bytes record = ExtentRecord(run.first, run.count);
      extentNode.b.insert(extentNode.b.end(), record.b.begin(), record.b.end());
    }
  } else {
    for (const std::uint64_t child : f.childBlocks) {
      Bytes reference(40);
      reference.Put<std::uint32_t>(0, 16).Put<std::uint16_t>(4, 16).Put<std::uint16_t>(10, 16);
      reference.Put<std::uint64_t>(16, child).Put<std::uint64_t>(24, kChecksumInfoV1);
      extentNode.b.insert(extentNode.b.end(), reference.b.begin(), reference.b.end());
    }
  }
  // The header lists no entries; the records simply lie back to back after its 32 bytes.
  PutNodeHeader(extentNode, 0, 0, 0, 0);
  Bytes value(40);
  value.Put<std::uint32_t>(0, 40);  // the node follows this header
  value.b.insert(value.b.end(), extentNode.b.begin(), extentNode.b.end());
  const Bytes tableEntry = Entry(NumberKey(0), value);
  const std::size_t t = 112;
  // With one run the value is 40 + 32 + 48 = 120 bytes and its entry 144, so the index starts at
  // 176 in the node, byte 288 of the record.
  const std::size_t indexStart = 32 + tableEntry.size();
  PutNodeHeader(v, t, static_cast<std::uint32_t>(indexStart),
                static_cast<std::uint32_t>(indexStart), 1);
  std::memcpy(v.b.data() + t + 32, tableEntry.data(), tableEntry.size());
  v.Put<std::uint32_t>(t + indexStart, 32);
  if (v.size() > 1040) v.b.resize(1040);  // a test asking for more runs than fit gets fewer
  return Entry(key, v);
}

// Live and deleted entries share one list, because their order here is their order in the block.
TableBlock& TableBlock::Add(const Bytes& entry, bool live) {
  entries_.emplace_back(entry, live);
  return *this;
}

Bytes TableBlock::Build() const {
  Bytes b(kBlockBytes);
  b.Put<std::uint64_t>(0, blockNumber_).Put<std::uint64_t>(24, objectId_);
  // The 80 is the distance from this table header at 48 to the node, so it must agree with
  // kNodeAt.
  b.Put<std::uint32_t>(48, 80).Put<std::uint16_t>(52, 40);  // long table header
  std::size_t at = 32;                                      // node-relative
  std::vector<std::uint32_t> index;
  for (const auto& [entry, live] : entries_) {
    // Checked before the copy, so no entry is written past the limit. The last 256 bytes stay free
    // for the key index, enough for 64 live entries however full the block is.
    if (kNodeAt + at + entry.size() > kBlockBytes - 256) throw std::length_error("block full");
    std::memcpy(b.b.data() + kNodeAt + at, entry.data(), entry.size());
    // A deleted entry takes up space but gets no index element. A live and then a deleted entry of
    // 48 bytes lie at 32 and 80; the index holds only 32, and the entry area ends at 128.
    if (live) index.push_back(static_cast<std::uint32_t>(at));
    at += entry.size();
  }
  const std::size_t indexStart = AlignUp(at, 8);
  PutNodeHeader(b, kNodeAt, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(indexStart),
                static_cast<std::uint32_t>(index.size()));
  for (std::size_t i = 0; i < index.size(); ++i)
    b.Put<std::uint32_t>(kNodeAt + indexStart + 4 * i, index[i]);
  b.b.resize(kBlockBytes);
  return b;
}

Bytes BlockReference(std::uint64_t block) {
  Bytes b(24);
  b.Put<std::uint64_t>(0, block).Put<std::uint64_t>(8, kChecksumInfoV1);
  return b;
}

WalkStart MakeWalkStart(const std::vector<std::uint64_t>& tables) {
  constexpr std::size_t kPairAt = 256;
  WalkStart w{Bytes(kBlockBytes), Bytes(kBlockBytes), Bytes(kBlockBytes), Bytes()};
  w.superblock.Put<std::uint64_t>(0, 30).Put<std::uint64_t>(24, 0);
  w.superblock.Put<std::uint32_t>(48 + 32, kPairAt).Put<std::uint32_t>(48 + 44, 24);
  w.superblock.Put<std::uint64_t>(kPairAt, 31).Put<std::uint64_t>(kPairAt + 8, 32);
  // The pairs hold pointers, so the writes below reach the checkpoints inside `w`.
  for (auto [checkpoint, number] :
       {std::pair{&w.firstCheckpoint, 31}, std::pair{&w.secondCheckpoint, 32}}) {
    // The second checkpoint gets the higher sequence, 0x1020 against 0x101F, and each checkpoint
    // carries its own in two places.
    const std::uint64_t sequence = 0x1000 + static_cast<std::uint64_t>(number);
    checkpoint->Put<std::uint64_t>(0, static_cast<std::uint64_t>(number))
        .Put<std::uint64_t>(8, sequence);
    checkpoint->Put<std::uint32_t>(48 + 12, 24).Put<std::uint64_t>(48 + 16, sequence);
    checkpoint->Put<std::uint32_t>(48 + 40, 6).Put<std::uint32_t>(48 + 44, kPairAt);
    // All six references name block 33, so whichever one a reader follows leads to the object
    // table.
    for (int i = 0; i < 6; ++i) {
      const Bytes reference = BlockReference(33);
      std::memcpy(checkpoint->b.data() + kPairAt + 24 * i, reference.data(), reference.size());
    }
  }
  TableBlock objectTable(33, 2);
  for (const std::uint64_t table : tables)
    objectTable.Live(Entry(NumberKey(0x10000 + table), BlockReference(table)));
  w.objectTable = objectTable.Build();
  return w;
}

// The data may span several sectors but must end within the image. With 512-byte sectors a 16 KiB
// block covers 32 of them, so block 30 goes to sector 960. A later write replaces what it
// overlaps.
Disk& Disk::At(std::uint64_t sector, const Bytes& data) {
  std::memcpy(bytes.data() + sector * sectorSize, data.data(), data.size());
  return *this;
}

}  // namespace refsdig::test
