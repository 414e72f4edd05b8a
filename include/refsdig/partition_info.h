// The found-partition record: where a volume lies on the device, how it was
// found and how much was found in it. Hosts read its fields directly, call
// it through its virtual table and keep it in their own files through Save
// and Load, so field order, slot order and the saved form are all part of
// the interface. Everything is defined here, so a host can make a record of
// its own to load into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "refsdig/abi.h"
#include "refsdig/byte_stream.h"
#include "refsdig/node_receiver.h"
#include "refsdig/sector_device.h"

namespace refsdig {

class CSearchedPartitionInfo;

// The host's object a record may point to. The library never sets it and
// only ever calls slots 13 and 14, when the host asks a record to forward.
class IAttachedObject {
 public:
  virtual void Reserved0() {}
  virtual void Reserved1() {}
  virtual void Reserved2() {}
  virtual void Reserved3() {}
  virtual void Reserved4() {}
  virtual void Reserved5() {}
  virtual void Reserved6() {}
  virtual void Reserved7() {}
  virtual void Reserved8() {}
  virtual void Reserved9() {}
  virtual void Reserved10() {}
  virtual void Reserved11() {}
  virtual void Reserved12() {}
  virtual std::int64_t HandleForwardA(std::int64_t first, CSearchedPartitionInfo* record,
                                      std::int64_t third) = 0;
  virtual std::int64_t HandleForwardB(std::int64_t first, CSearchedPartitionInfo* record,
                                      std::int64_t third) = 0;

 protected:
  ~IAttachedObject() = default;  // the host's; records never destroy it
};

// Records of other file systems report this kind.
constexpr std::int32_t kGeneralRecordKind = 7;
// Sector sizes are multiples of it; anything else is taken to be it.
constexpr std::uint32_t kDefaultBytesPerSector = 512;

class CSearchedPartitionInfo {
 public:
  // `bytesPerSector` 0 or not a multiple of 512 is taken as 512.
  explicit CSearchedPartitionInfo(std::uint32_t bytesPerSector = kDefaultBytesPerSector)
      : BytesPerSector(bytesPerSector != 0 && bytesPerSector % kDefaultBytesPerSector == 0
                           ? bytesPerSector
                           : kDefaultBytesPerSector) {}
  CSearchedPartitionInfo(const CSearchedPartitionInfo&) = default;
  CSearchedPartitionInfo& operator=(const CSearchedPartitionInfo&) = default;

  // Slot 0. AttachedObject is the host's and is left alone.
#if REFSDIG_DESTRUCTOR_SLOT
  REFSDIG_FIRST_DELETING_DESTRUCTOR(CSearchedPartitionInfo)
  ~CSearchedPartitionInfo() = default;
#else
  virtual ~CSearchedPartitionInfo() = default;
#endif
  // Slot 1.
  virtual std::int32_t GetFileSystemKind() { return kGeneralRecordKind; }
  // Slots 2 and 3: the general record has nothing to forward to.
  virtual std::int64_t ForwardA(std::int64_t, std::int64_t, std::int64_t) { return 0; }
  virtual std::int64_t ForwardB(std::int64_t, std::int64_t, std::int64_t) { return 0; }
  // Slot 4: one WriteBytes per field, 76 bytes; the result of the last call.
  // Without a stream nothing is written and the result is 0.
  virtual std::int64_t Save(IByteStream* stream) {
    if (!stream) return 0;
    std::int64_t result = 0;
    result = stream->WriteBytes(&FileSystemType, sizeof FileSystemType);
    result = stream->WriteBytes(&SectorsPerCluster, sizeof SectorsPerCluster);
    result = stream->WriteBytes(&FirstSector, sizeof FirstSector);
    result = stream->WriteBytes(&StartSector, sizeof StartSector);
    result = stream->WriteBytes(&FoundFiles, sizeof FoundFiles);
    result = stream->WriteBytes(&FoundDirectories, sizeof FoundDirectories);
    result = stream->WriteBytes(&HostValue1, sizeof HostValue1);
    result = stream->WriteBytes(&SizeInSectors, sizeof SizeInSectors);
    result = stream->WriteBytes(&Score, sizeof Score);
    result = stream->WriteBytes(&HostValue2, sizeof HostValue2);
    result = stream->WriteBytes(&HostValue4, sizeof HostValue4);
    // Saved last, after HostValue4, although the record holds it earlier.
    result = stream->WriteBytes(&BytesPerSector, sizeof BytesPerSector);
    return result;
  }
  // Slot 5: the same fields in the same order, one ReadBytes each. Fields
  // the stream does not deliver keep what they held.
  virtual std::int64_t Load(IByteStream* stream) {
    if (!stream) return 0;
    std::int64_t result = 0;
    result = stream->ReadBytes(&FileSystemType, sizeof FileSystemType);
    result = stream->ReadBytes(&SectorsPerCluster, sizeof SectorsPerCluster);
    result = stream->ReadBytes(&FirstSector, sizeof FirstSector);
    result = stream->ReadBytes(&StartSector, sizeof StartSector);
    result = stream->ReadBytes(&FoundFiles, sizeof FoundFiles);
    result = stream->ReadBytes(&FoundDirectories, sizeof FoundDirectories);
    result = stream->ReadBytes(&HostValue1, sizeof HostValue1);
    result = stream->ReadBytes(&SizeInSectors, sizeof SizeInSectors);
    result = stream->ReadBytes(&Score, sizeof Score);
    result = stream->ReadBytes(&HostValue2, sizeof HostValue2);
    result = stream->ReadBytes(&HostValue4, sizeof HostValue4);
    result = stream->ReadBytes(&BytesPerSector, sizeof BytesPerSector);
    return result;
  }

  std::uint32_t FileSystemType = kFileSystemTypeUnknown;
  // Device sectors per allocation unit; for ReFS, per 16 KiB metadata block.
  std::uint32_t SectorsPerCluster = 1;
  std::uint64_t FirstSector = 0;
  // What the complete search files the record by; equal to FirstSector in
  // every record the library makes.
  std::uint64_t StartSector = 0;
  std::int64_t FoundFiles = 0;
  std::int64_t FoundDirectories = 0;
  std::uint32_t BytesPerSector;
  std::uint32_t HostValue1 = 0;
  std::uint64_t SizeInSectors = 0;
  std::uint64_t Score = 1;
  std::uint64_t HostValue2 = 0;
  std::uint32_t HostValue3 = 1;  // not saved
  std::uint8_t Adopted = 0;      // not saved
  std::uint32_t HostValue4 = 0;
  IAttachedObject* AttachedObject = nullptr;  // the host's; not saved, never owned
};

class CReFSSearchedPartitionInfo : public CSearchedPartitionInfo {
 public:
  // Set in SourceFlags.
  static constexpr std::uint32_t kFromBootSector = 1;
  static constexpr std::uint32_t kConfirmedByBlocks = 2;
  // SearchOrigin values.
  static constexpr std::uint32_t kOriginHostQuickSearch = 0;
  static constexpr std::uint32_t kOriginCompleteSearch = 1;

  explicit CReFSSearchedPartitionInfo(std::uint32_t bytesPerSector = kDefaultBytesPerSector,
                                      std::uint32_t searchOrigin = kOriginHostQuickSearch)
      : CSearchedPartitionInfo(bytesPerSector), SearchOrigin(searchOrigin) {}
  REFSDIG_DELETING_DESTRUCTOR(CReFSSearchedPartitionInfo)

  std::int32_t GetFileSystemKind() override { return kReFSKind; }
  std::int64_t ForwardA(std::int64_t first, std::int64_t, std::int64_t third) override {
    return AttachedObject ? AttachedObject->HandleForwardA(first, this, third) : 0;
  }
  std::int64_t ForwardB(std::int64_t first, std::int64_t, std::int64_t third) override {
    return AttachedObject ? AttachedObject->HandleForwardB(first, this, third) : 0;
  }
  // The general part, then 12 bytes of its own: 88 bytes.
  std::int64_t Save(IByteStream* stream) override {
    if (!stream) return 0;
    CSearchedPartitionInfo::Save(stream);
    stream->WriteBytes(&SourceFlags, sizeof SourceFlags);
    return stream->WriteBytes(&BlockCount, sizeof BlockCount);
  }
  std::int64_t Load(IByteStream* stream) override {
    if (!stream) return 0;
    CSearchedPartitionInfo::Load(stream);
    stream->ReadBytes(&SourceFlags, sizeof SourceFlags);
    return stream->ReadBytes(&BlockCount, sizeof BlockCount);
  }

  std::uint32_t SourceFlags = 0;
  // The volume's size in 16 KiB blocks as far as known: the bound of every
  // block number checked in it.
  std::uint64_t BlockCount = 0;
  std::uint32_t SearchOrigin;  // not saved
};

// Hosts read the fields directly: the same offsets on every compiler.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#endif
static_assert(offsetof(CSearchedPartitionInfo, FileSystemType) == 8);
static_assert(offsetof(CSearchedPartitionInfo, FirstSector) == 16);
static_assert(offsetof(CSearchedPartitionInfo, BytesPerSector) == 48);
static_assert(offsetof(CSearchedPartitionInfo, SizeInSectors) == 56);
static_assert(offsetof(CSearchedPartitionInfo, Adopted) == 84);
static_assert(offsetof(CSearchedPartitionInfo, AttachedObject) == 96);
static_assert(sizeof(CSearchedPartitionInfo) == 104);
static_assert(offsetof(CReFSSearchedPartitionInfo, SourceFlags) == 104);
static_assert(offsetof(CReFSSearchedPartitionInfo, BlockCount) == 112);
static_assert(offsetof(CReFSSearchedPartitionInfo, SearchOrigin) == 120);
static_assert(sizeof(CReFSSearchedPartitionInfo) == 128);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

}  // namespace refsdig
