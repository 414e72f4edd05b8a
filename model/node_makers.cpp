// The members of the result nodes the public header declares (clone,
// saved form, the way to the file system they are in) and the makers both
// searches use.
#include "model/node_makers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "model/saved_form.h"
#include "refsdig/file_properties.h"

namespace sf = refsdig::saved_form;

namespace refsdig {
namespace {

// The first and third flags share the value 0x01 but live in different bytes, so each constant
// must be used only with the byte named beside it.
constexpr std::uint8_t kHostFlag1 = 0x01;  // in FlagByte2
constexpr std::uint8_t kHostFlag2 = 0x02;  // in FlagByte
constexpr std::uint8_t kHostFlag3 = 0x01;  // in FlagByte
// The low four bits of FlagByte go to a clone, both saved flags among them; the upper four are
// dropped, so 0xF3 is cloned as 0x03.
constexpr std::uint8_t kClonedFlagBits = 0x0F;
// Answered when no file-system node is found; CreatePropertiesForFileSystem makes no properties
// for this number.
constexpr std::int32_t kUnknownFileSystem = 11;

// The nearest file-system node at or above `node`. The links are the
// host's, set from parent identifiers on disk, and may loop: a second
// walker at twice the pace meets the first inside any loop, which is then
// gone round once, so the walk ends without memory of its own.
CFileNode* NearestFileSystemNode(CFileNode* node) {
  CFileNode* ahead = node;
  for (; node; node = node->GetParent()) {
    if (node->IsFileSystemNode()) return node;
    if (ahead) ahead = ahead->GetParent();
    if (ahead) ahead = ahead->GetParent();
    // The parent is the node the next step would visit. If A and B are each other's parent,
    // `ahead` is back at A after step one while the parent is B; in step two both are A and the
    // loop is found. A node that is its own parent is caught in step one. On a chain that ends,
    // `ahead` becomes null first and stays so.
    if (ahead && ahead == node->GetParent()) {
      // Every node before this one was looked at; the rest of the loop is
      // what remains.
      CFileNode* inLoop = ahead;
      // The test comes last because inLoop starts out equal to ahead; tested first, the loop would
      // not be looked at.
      do {
        if (inLoop->IsFileSystemNode()) return inLoop;
        inLoop = inLoop->GetParent();
      } while (inLoop != ahead);
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace

// The node owns one reference to its properties and the whole HostBuffer array, so both are given
// up here.
CFileNode::~CFileNode() {
  if (Properties) Properties->Release();
  Properties = nullptr;
  ClearLinks();
  HostWord3 = 0;
  delete[] HostBuffer;
  HostBuffer = nullptr;
}

// The clone shares the properties object instead of copying it. HostBuffer is left out, since each
// node deletes its own, and no links are set, so the clone is not part of the tree. Returns null
// when memory runs out.
CFileNode* CFileNode::Clone() {
  auto* clone = new (std::nothrow) CFileNode;
  if (!clone) return nullptr;
  clone->HostWord2 = HostWord2;
  clone->Id = Id;
  clone->ParentId = ParentId;
  clone->HostValue = HostValue;
  clone->HostShort = HostShort;
  clone->HostWord4 = HostWord4;
  clone->HostValue2 = HostValue2;
  clone->HostValue3 = HostValue3;
  clone->FlagByte2 = FlagByte2;
  clone->FlagByte = FlagByte & kClonedFlagBits;
  if (Properties) {
    // The clone needs a reference of its own: both destructors call Release.
    Properties->AddRef();
    clone->Properties = Properties;
  }
  return clone;
}

std::int32_t CFileNode::IsFileSystemNode() { return 0; }

// The search starts at the parent and hands the question to the file-system node, whose override
// answers from its fields. Without such a node both results are set to 0 and 0 is returned, so a
// caller can tell this from a real geometry. Either pointer may be null.
std::int32_t CFileNode::GetPartitionGeometry(std::uint64_t* firstSector,
                                             std::uint32_t* sectorsPerCluster) {
  if (CFileNode* fileSystem = NearestFileSystemNode(GetParent()))
    return fileSystem->GetPartitionGeometry(firstSector, sectorsPerCluster);
  if (firstSector) *firstSector = 0;
  if (sectorsPerCluster) *sectorsPerCluster = 0;
  return 0;
}

std::int32_t CFileNode::GetFileSystemType() {
  CFileNode* fileSystem = NearestFileSystemNode(this);
  return fileSystem ? fileSystem->GetFileSystemType() : kUnknownFileSystem;
}

// Writes the ids, three flags as bytes of 0 or 1, and HostValue. Load reads the same fields in the
// same order and widths, so the two must change together. Properties are not written here.
std::int32_t CFileNode::Save(IByteStream* stream) {
  if (!stream) return 0;
  const std::uint8_t flag1 = (FlagByte2 & kHostFlag1) ? 1 : 0;
  const std::uint8_t flag2 = (FlagByte & kHostFlag2) ? 1 : 0;
  const std::uint8_t flag3 = (FlagByte & kHostFlag3) ? 1 : 0;
  // Fields are byte-packed: they are copied out, never bound by reference.
  sf::Write(*stream, std::int64_t{Id});
  sf::Write(*stream, std::int64_t{ParentId});
  sf::Write(*stream, flag1);
  sf::Write(*stream, flag2);
  sf::Write(*stream, flag3);
  sf::Write(*stream, std::uint32_t{HostValue});
  return 1;
}

// Each field is stored as soon as it is read, so a 0 after a short read leaves the earlier fields
// already replaced.
std::int32_t CFileNode::Load(IByteStream* stream) {
  if (!stream) return 0;
  std::int64_t id = 0, parentId = 0;
  std::uint8_t flag1 = 0, flag2 = 0, flag3 = 0;
  std::uint32_t hostValue = 0;
  if (!sf::Read(*stream, id)) return 0;
  Id = id;
  if (!sf::Read(*stream, parentId)) return 0;
  ParentId = parentId;
  if (!sf::Read(*stream, flag1)) return 0;
  FlagByte2 = static_cast<std::uint8_t>((FlagByte2 & ~kHostFlag1) | (flag1 & kHostFlag1));
  if (!sf::Read(*stream, flag2)) return 0;
  // Only the bit concerned changes: FlagByte 0xF1 with a saved 1 becomes 0xF3, and with a saved 0
  // stays 0xF1.
  FlagByte = static_cast<std::uint8_t>((FlagByte & ~kHostFlag2) | (flag2 ? kHostFlag2 : 0));
  if (!sf::Read(*stream, flag3)) return 0;
  FlagByte = static_cast<std::uint8_t>((FlagByte & ~kHostFlag3) | (flag3 ? kHostFlag3 : 0));
  if (!sf::Read(*stream, hostValue)) return 0;
  HostValue = hostValue;
  return 1;
}

CFileSystemNode::~CFileSystemNode() {
  delete[] VolumeLabel;
  VolumeLabel = nullptr;
  VolumeLabelLength = 0;
  PartitionFirstSector = 0;
  SectorsPerCluster = 0;
  Statistics = SelectionStatistics{};
  std::memset(HostBlock, 0, sizeof HostBlock);
}

CFileNode* CFileSystemNode::Clone() {
  auto* clone = new (std::nothrow) CFileSystemNode;
  if (!clone) return nullptr;
  clone->HostWord2 = HostWord2;
  clone->Id = Id;
  clone->ParentId = ParentId;
  clone->Statistics = Statistics;
  std::memcpy(clone->HostBlock, HostBlock, sizeof HostBlock);
  clone->PartitionFirstSector = PartitionFirstSector;
  clone->SectorsPerCluster = SectorsPerCluster;
  clone->FileSystemType = FileSystemType;
  // The length is set only once the copy exists, so a clone that got no memory for the label
  // simply has none.
  if (VolumeLabelLength != 0 && VolumeLabel) {
    clone->VolumeLabel = new (std::nothrow) char[VolumeLabelLength + 1];
    if (clone->VolumeLabel) {
      std::memcpy(clone->VolumeLabel, VolumeLabel, VolumeLabelLength);
      clone->VolumeLabel[VolumeLabelLength] = '\0';
      clone->VolumeLabelLength = VolumeLabelLength;
    }
  }
  // A clone stands for the partition, not for its root directory: it gets
  // fresh properties named after the file system.
  clone->Properties = CreatePropertiesForFileSystem(FileSystemType).release();
  // Properties may be none here, for a type without a properties class; the destructor allows for
  // that.
  return clone;
}

std::int32_t CFileSystemNode::IsFileSystemNode() { return 1; }

std::int32_t CFileSystemNode::GetPartitionGeometry(std::uint64_t* firstSector,
                                                   std::uint32_t* sectorsPerCluster) {
  if (firstSector) *firstSector = PartitionFirstSector;
  if (sectorsPerCluster) *sectorsPerCluster = SectorsPerCluster;
  return 1;
}

std::int32_t CFileSystemNode::GetFileSystemType() {
  return static_cast<std::int32_t>(FileSystemType);
}

void CFileSystemNode::SetPartitionGeometry(std::uint64_t firstSector,
                                           std::uint32_t sectorsPerCluster) {
  PartitionFirstSector = firstSector;
  SectorsPerCluster = sectorsPerCluster;
}

// Returns the type just set, not the previous one.
std::uint32_t CFileSystemNode::SetFileSystemType(std::uint32_t type) {
  FileSystemType = type;
  return type;
}

// The destination must have room for all of HostBlock. A null pointer copies nothing and still
// returns 1, as in SetHostBlock and GetStatistics.
std::int32_t CFileSystemNode::GetHostBlock(void* destination) {
  if (destination) std::memcpy(destination, HostBlock, sizeof HostBlock);
  return 1;
}

std::int32_t CFileSystemNode::SetHostBlock(const void* source) {
  if (source) std::memcpy(HostBlock, source, sizeof HostBlock);
  return 1;
}

std::int32_t CFileSystemNode::GetStatistics(SelectionStatistics* destination) {
  if (destination) *destination = Statistics;
  return 1;
}

// Replaces the label, cutting it to kMaxLabelLength bytes; null text removes it. The old label is
// freed before `text` is read, so `text` must not point into it. If memory runs out the node is
// left with no label and length 0.
void CFileSystemNode::SetVolumeLabel(const char* text) {
  delete[] VolumeLabel;
  VolumeLabel = nullptr;
  VolumeLabelLength = 0;
  if (!text) return;
  const std::size_t length = strnlen(text, kMaxLabelLength);
  VolumeLabel = new (std::nothrow) char[length + 1];
  if (!VolumeLabel) return;
  std::memcpy(VolumeLabel, text, length);
  VolumeLabel[length] = '\0';
  VolumeLabelLength = static_cast<std::uint32_t>(length);
}

std::int32_t CFileSystemNode::Save(IByteStream* stream) {
  if (!stream) return 0;
  // The checked counters describe the host's marks, which are not saved.
  SelectionStatistics totals = Statistics;
  totals.CheckedFileCount = 0;
  totals.CheckedTotalSize = 0;
  totals.CheckedCompressedCount = 0;
  totals.CheckedBit40Count = 0;
  sf::Write(*stream, std::int64_t{Id});
  sf::Write(*stream, totals);
  sf::Write(*stream, std::uint64_t{PartitionFirstSector});
  sf::Write(*stream, std::uint32_t{SectorsPerCluster});
  sf::Write(*stream, std::uint32_t{FileSystemType});
  // The length is written here but the label's bytes come last, after four more fields; Load has
  // to hold on to the length until then.
  sf::Write(*stream, std::uint32_t{VolumeLabelLength});
  sf::Write(*stream, std::uint32_t{HostValueA});
  sf::Write(*stream, std::uint32_t{AdoptedMark});
  sf::Write(*stream, std::uint32_t{SearchOrigin});
  sf::Write(*stream, std::uint32_t{FormatValue});
  if (VolumeLabel) sf::WriteBytes(*stream, VolumeLabel, VolumeLabelLength);
  return 1;
}

std::int32_t CFileSystemNode::Load(IByteStream* stream) {
  if (!stream) return 0;
  SelectionStatistics totals{};
  std::int64_t id = 0;
  std::uint64_t firstSector = 0;
  std::uint32_t sectorsPerCluster = 0, type = 0, labelLength = 0, hostValueA = 0, adopted = 0,
                origin = 0, format = 0;
  if (!sf::Read(*stream, id)) return 0;
  Id = id;
  if (!sf::Read(*stream, totals)) return 0;
  // The checked counters describe marks, which are not saved.
  totals.CheckedFileCount = 0;
  totals.CheckedTotalSize = 0;
  totals.CheckedCompressedCount = 0;
  totals.CheckedBit40Count = 0;
  Statistics = totals;
  if (!sf::Read(*stream, firstSector)) return 0;
  PartitionFirstSector = firstSector;
  if (!sf::Read(*stream, sectorsPerCluster)) return 0;
  SectorsPerCluster = sectorsPerCluster;
  if (!sf::Read(*stream, type)) return 0;
  FileSystemType = type;
  if (!sf::Read(*stream, labelLength)) return 0;
  if (!sf::Read(*stream, hostValueA)) return 0;
  HostValueA = hostValueA;
  if (!sf::Read(*stream, adopted)) return 0;
  AdoptedMark = adopted;
  if (!sf::Read(*stream, origin)) return 0;
  SearchOrigin = origin;
  if (!sf::Read(*stream, format)) return 0;
  FormatValue = format;

  // The old label goes only now, after all fixed fields were read; an earlier short read leaves it
  // in place.
  delete[] VolumeLabel;
  VolumeLabel = nullptr;
  VolumeLabelLength = 0;
  if (labelLength == 0) return 1;
  // The length comes from the host's file: keep what a label may hold and
  // step over the rest in bounded pieces instead of trusting it for an
  // allocation.
  const std::uint32_t kept = std::min(labelLength, kMaxLabelLength);
  // Zero-filled and one byte larger than the longest label, so copying kept + 1 bytes below always
  // brings a NUL along.
  char label[kMaxLabelLength + 1] = {};
  if (!sf::ReadBytes(*stream, label, kept)) return 0;
  // Failing to get memory does not fail the load: the bytes are already read, so the stream stays
  // in step and only the label is lost.
  VolumeLabel = new (std::nothrow) char[kept + 1];
  if (VolumeLabel) {
    std::memcpy(VolumeLabel, label, kept + 1);
    VolumeLabelLength = kept;
  }
  char rest[256];
  // Reading past the surplus leaves the stream right after this node's saved form. A surplus of
  // 600 bytes goes in pieces of 256, 256 and 88.
  for (std::uint32_t left = labelLength - kept; left != 0;) {
    const std::uint32_t piece = std::min<std::uint32_t>(left, sizeof rest);
    if (!sf::ReadBytes(*stream, rest, piece)) return 0;
    left -= piece;
  }
  return 1;
}

std::unique_ptr<CFileNode> CreateFileNode() {
  return std::unique_ptr<CFileNode>(new (std::nothrow) CFileNode);
}

std::unique_ptr<CFileSystemNode> CreateFileSystemNode() {
  return std::unique_ptr<CFileSystemNode>(new (std::nothrow) CFileSystemNode);
}

std::unique_ptr<CFileNode> MakeFileNode(std::int64_t id, std::int64_t parentId,
                                        PropertiesRef properties) {
  if (!properties) return nullptr;
  std::unique_ptr<CFileNode> node = CreateFileNode();
  if (!node) return nullptr;  // the reference is released with `properties`
  // release() hands the reference over without dropping it; the node's destructor does that later.
  node->Properties = properties.release();
  node->Id = id;
  node->ParentId = parentId;
  return node;
}

}  // namespace refsdig
