// The result nodes: one CFileSystemNode per found partition (the root of its
// tree) and one CFileNode per directory or file. The library never links
// nodes; the host sets the links from the identifiers, and the tree
// operations (look-ups towards the root, check marks, statistics) read them.
//
// The fields are byte-packed right after the table pointer, in this order,
// because hosts read and set them directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "refsdig/abi.h"
#include "refsdig/byte_stream.h"
#include "refsdig/file_properties.h"

namespace refsdig {

// Check marks: the low two bits of a node's state byte.
enum CheckState : std::uint8_t { kUnchecked = 0, kPartlyChecked = 1, kChecked = 2 };

#pragma pack(push, 1)

// Counts and sizes of a partition's files, in total and for the checked part.
struct SelectionStatistics {
  std::uint32_t FileCount = 0;
  std::uint32_t CheckedFileCount = 0;
  std::uint64_t TotalSize = 0;
  std::uint64_t CheckedTotalSize = 0;
  std::uint32_t CompressedCount = 0;
  std::uint32_t CheckedCompressedCount = 0;
  std::uint32_t Bit40Count = 0;
  std::uint32_t CheckedBit40Count = 0;
};
static_assert(sizeof(SelectionStatistics) == 40);

class CFileNode {
 public:
  static constexpr std::int64_t kNoId = -1;
  // Every partition's root, its CFileSystemNode: the parent its top-level
  // directories and files name.
  static constexpr std::int64_t kRootId = 1;

  virtual CFileNode* Clone();
  virtual std::int32_t IsFileSystemNode();
  // The geometry of the nearest file-system node above this one; 0 (and
  // zeros) when there is none.
  virtual std::int32_t GetPartitionGeometry(std::uint64_t* firstSector,
                                            std::uint32_t* sectorsPerCluster);
  // The type of the nearest file-system node at or above this one; 11 when
  // there is none.
  virtual std::int32_t GetFileSystemType();
  virtual std::int32_t Save(IByteStream* stream);
  virtual std::int32_t Load(IByteStream* stream);
  // Slot 6. Releases the properties and deletes the host buffer; never
  // touches the node's parent or children.
#if REFSDIG_DESTRUCTOR_SLOT
  REFSDIG_FIRST_DELETING_DESTRUCTOR(CFileNode)
  ~CFileNode();
#else
  virtual ~CFileNode();
#endif

  CFileNode* GetParent() const { return Parent; }
  CFileNode* GetFirstChild() const { return FirstChild; }
  CFileNode* GetNextSibling() const { return NextSibling; }
  void ClearLinks() { Parent = FirstChild = NextSibling = nullptr; }
  IFileProperties* GetProperties() const { return Properties; }
  // Adopts the caller's reference (no AddRef); releases the previous one.
  void SetProperties(IFileProperties* properties) {
    if (Properties) Properties->Release();
    Properties = properties;
  }
  std::int64_t GetId() const { return Id; }
  void SetId(std::int64_t id) { Id = id; }
  std::int64_t GetParentId() const { return ParentId; }
  void SetParentId(std::int64_t id) { ParentId = id; }
  std::uint8_t GetCheckState() const { return StateByte & 0x03; }
  void SetCheckState(std::uint8_t state) {
    StateByte = static_cast<std::uint8_t>((StateByte & 0xFC) | (state & 0x03));
  }

  CFileNode* Parent = nullptr;
  CFileNode* FirstChild = nullptr;
  CFileNode* NextSibling = nullptr;
  IFileProperties* Properties = nullptr;  // one reference, held
  std::uint64_t HostWord1 = 0;
  char* HostBuffer = nullptr;  // the node deletes it (array delete)
  std::int64_t ParentId = kNoId;
  std::int64_t Id = kNoId;
  std::uint64_t HostWord2 = 0;
  std::uint64_t HostWord3 = 0;
  std::uint32_t HostValue = 0;
  std::int16_t HostShort = 0;
  std::uint8_t StateByte = 0;  // bits 0-1 the check mark, bits 2-7 the host's
  std::uint8_t FlagByte = 0;   // bit 0 HostFlag3, bit 1 HostFlag2, bits 2-3 host flags
  std::uint8_t HostByte = 0;
  std::uint64_t HostWord4 = 0;
  std::uint32_t HostValue2 = 0;
  std::uint32_t HostValue3 = 0;
  std::uint8_t FlagByte2 = 0x02;  // bit 0 HostFlag1, bit 1 set when made
};

class CFileSystemNode : public CFileNode {
 public:
  static constexpr std::uint32_t kMaxLabelLength = 400;

  CFileNode* Clone() override;
  std::int32_t IsFileSystemNode() override;
  std::int32_t GetPartitionGeometry(std::uint64_t* firstSector,
                                    std::uint32_t* sectorsPerCluster) override;
  std::int32_t GetFileSystemType() override;
  std::int32_t Save(IByteStream* stream) override;
  std::int32_t Load(IByteStream* stream) override;
#if REFSDIG_DESTRUCTOR_SLOT
  REFSDIG_DELETING_DESTRUCTOR(CFileSystemNode)
  ~CFileSystemNode();
#else
  ~CFileSystemNode() override;
#endif

  virtual void SetPartitionGeometry(std::uint64_t firstSector, std::uint32_t sectorsPerCluster);
  virtual std::uint32_t SetFileSystemType(std::uint32_t type);
  virtual std::int32_t GetHostBlock(void* destination);
  virtual std::int32_t SetHostBlock(const void* source);
  // Checks or unchecks `node` (and, unless `nodeAlone`, its whole subtree),
  // bringing its ancestors' marks and the file-system nodes' counters in line.
  virtual std::int32_t ToggleCheck(CFileNode* node, std::int32_t nodeAlone);
  virtual std::uint8_t ExchangeFileMark(CFileNode* node, std::uint8_t value);
  virtual std::int32_t GetStatistics(SelectionStatistics* destination);
  virtual std::int32_t RecountStatistics();

  // Keeps at most kMaxLabelLength bytes; none clears the label.
  void SetVolumeLabel(const char* text);
  void SetAdoptedMark(std::uint32_t mark) { AdoptedMark = mark; }
  const char* GetVolumeLabel() const { return VolumeLabel; }

  SelectionStatistics Statistics{};
  std::uint8_t HostBlock[264] = {};
  std::uint64_t PartitionFirstSector = 0;
  std::uint32_t SectorsPerCluster = 0;
  std::uint32_t FileSystemType = 11;
  char* VolumeLabel = nullptr;  // owned, NUL-terminated
  std::uint32_t VolumeLabelLength = 0;
  std::uint32_t HostValueA = 0;
  std::uint32_t SearchOrigin = 0;
  std::uint32_t AdoptedMark = 0;
  std::uint32_t FormatValue = 24;
  std::uint32_t HostValueB = 35;
};

#pragma pack(pop)

// Hosts reach these fields directly: the same offsets on every compiler.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
static_assert(offsetof(CFileNode, Parent) == 8);
static_assert(offsetof(CFileNode, Properties) == 32);
static_assert(offsetof(CFileNode, ParentId) == 56);
static_assert(offsetof(CFileNode, Id) == 64);
static_assert(offsetof(CFileNode, HostValue) == 88);
static_assert(offsetof(CFileNode, StateByte) == 94);
static_assert(offsetof(CFileNode, FlagByte2) == 113);
static_assert(sizeof(CFileNode) == 114);
static_assert(offsetof(CFileSystemNode, Statistics) == 114);
static_assert(offsetof(CFileSystemNode, HostBlock) == 154);
static_assert(offsetof(CFileSystemNode, PartitionFirstSector) == 418);
static_assert(offsetof(CFileSystemNode, VolumeLabel) == 434);
static_assert(offsetof(CFileSystemNode, HostValueB) == 462);
static_assert(sizeof(CFileSystemNode) == 466);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace refsdig
