/*
 * Finds the MBR or GPT of a disk image by letting libblkid read it through a file descriptor, then
 * looks for a ReFS boot sector where the entries start. ReadPartitionTable takes the image's own
 * descriptor or, when it has none, lets WindowOf build a memory file with the tables at their true
 * offsets. For each sector size ForgedGptHeader must run before ProbeTable, since it keeps the
 * library away from an oversized entry array. ProbeTable copies what it needs out of the library's
 * objects, so the result outlives both the probe and the descriptor.
 */
#include "host/image/partition_table.h"

#include <blkid/blkid.h>
#include <sys/mman.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "host/base/le_bytes.h"

namespace refsdig::host {
namespace {

// libblkid counts starts and sizes in these, whatever the table's sectors.
constexpr std::uint64_t kBlkidSectorBytes = 512;
// 512 is tried first, so it wins when both sizes yield a table and neither table holds ReFS.
constexpr std::array<std::uint32_t, 2> kCandidateSectorSizes = {512, 4096};

// The GPT header fields checked before the library reads an entry array.
constexpr std::uint64_t kGptSignature = 0x5452415020494645;  // "EFI PART"
constexpr std::size_t kGptSignatureAt = 0;
constexpr std::size_t kGptEntriesLbaAt = 72;  // u64
constexpr std::size_t kGptEntryCountAt = 80;  // u32
constexpr std::size_t kGptEntrySizeAt = 84;   // u32
constexpr std::size_t kGptHeaderBytes = 92;
constexpr std::uint64_t kGptPrimaryLba = 1;
// Tools write 128 entries; a header claiming more than this many is forged
// or broken, and reading its array could cost gigabytes.
constexpr std::uint64_t kMaxGptEntries = 16384;
// Together the two limits cap an accepted entry array at 16384 * 4096 bytes, which is 64 MiB.
constexpr std::uint64_t kMaxGptEntrySize = 4096;

// A container is read through a sparse copy of where tables lie: its first
// and last mebibyte (an MBR, a GPT and its backup) and the entry arrays the
// GPT headers name.
constexpr std::uint64_t kWindowBytes = 1 << 20;

struct FreeProbe {
  void operator()(blkid_probe probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<std::remove_pointer_t<blkid_probe>, FreeProbe>;

// Owns one descriptor, with -1 for none. Move assignment swaps, so the descriptor held before is
// closed when the moved-from object is destroyed.
class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int fd) : fd_(fd) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedDescriptor& operator=(OwnedDescriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~OwnedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int Get() const { return fd_; }

 private:
  int fd_;
};

struct GptHeader {
  std::uint64_t entriesLba = 0;
  std::uint64_t entryCount = 0;
  std::uint64_t entrySize = 0;
};

std::optional<GptHeader> PeekGptHeader(ImageSource& image, std::uint64_t byte) {
  std::array<std::uint8_t, kGptHeaderBytes> bytes{};
  if (!ReadExactly(image, byte, bytes)) return std::nullopt;
  if (LoadLE<std::uint64_t>(bytes, kGptSignatureAt) != kGptSignature) return std::nullopt;
  // The loads are dereferenced without a test because the last field ends at byte 88, inside the
  // 92 bytes read.
  return GptHeader{*LoadLE<std::uint64_t>(bytes, kGptEntriesLbaAt),
                   *LoadLE<std::uint32_t>(bytes, kGptEntryCountAt),
                   *LoadLE<std::uint32_t>(bytes, kGptEntrySizeAt)};
}

// The two places a GPT header lies at in `sectorSize` sectors.
std::vector<std::uint64_t> GptHeaderBytes(std::uint64_t imageSize, std::uint32_t sectorSize) {
  std::vector<std::uint64_t> places;
  // With fewer than two sectors there is no LBA 1 to hold a header.
  if (imageSize / sectorSize < 2) return places;
  places.push_back(kGptPrimaryLba * sectorSize);
  // The backup header lies in the last whole sector; a partial sector at the end is not counted.
  // An image of 1 MiB in 512-byte sectors gives 2047 * 512 = 1048064.
  places.push_back((imageSize / sectorSize - 1) * sectorSize);
  return places;
}

// A note when a GPT header in these sectors claims an entry array larger
// than any real one.
std::optional<std::string> ForgedGptHeader(ImageSource& image, std::uint32_t sectorSize) {
  // Both places are checked because the library can turn to the backup header when the primary one
  // is unusable.
  for (const std::uint64_t at : GptHeaderBytes(image.Size(), sectorSize)) {
    const std::optional<GptHeader> header = PeekGptHeader(image, at);
    if (header && (header->entryCount > kMaxGptEntries || header->entrySize > kMaxGptEntrySize))
      return fmt::format(
          "the GPT header at byte {} claims {} entries of {} bytes, more than any disk tool "
          "writes; "
          "the table was not read",
          at, header->entryCount, header->entrySize);
  }
  return std::nullopt;
}

// Copies through a buffer of at most 1 MiB to the same offsets in `fd`. False means that a read or
// a write failed.
bool CopyRange(ImageSource& image, int fd, std::uint64_t from, std::uint64_t length) {
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kWindowBytes)));
  while (length > 0) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
    const std::optional<std::size_t> got = image.ReadAt(from, std::span(buffer.data(), want));
    if (!got) return false;
    // The image ended early. That counts as success: the rest stays a hole in the window, which
    // reads as zeros.
    if (*got == 0) return true;
    std::size_t done = 0;
    // pwrite may take fewer bytes than it is offered, so the remainder is offered again.
    while (done < *got) {
      const ssize_t wrote =
          ::pwrite(fd, buffer.data() + done, *got - done, static_cast<off_t>(from + done));
      if (wrote <= 0) return false;
      done += static_cast<std::size_t>(wrote);
    }
    from += *got;
    length -= *got;
  }
  return true;
}

// Where a container's tables lie, copied into a sparse file in memory of
// the image's size.
std::optional<OwnedDescriptor> WindowOf(ImageSource& image) {
  const std::uint64_t size = image.Size();
  if (size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return std::nullopt;
  OwnedDescriptor window(::memfd_create("refsdig-partition-table", MFD_CLOEXEC));
  // The file gets the image's full size without storing its pages, so a backup header near the end
  // is found at the offset where the library looks for it.
  if (window.Get() < 0 || ::ftruncate(window.Get(), static_cast<off_t>(size)) != 0)
    return std::nullopt;
  // For an image of 1 MiB or less, `edge` is the whole size and both copies cover the same bytes,
  // which does no harm.
  const std::uint64_t edge = std::min(size, kWindowBytes);
  if (!CopyRange(image, window.Get(), 0, edge) ||
      !CopyRange(image, window.Get(), size - edge, edge))
    return std::nullopt;
  for (const std::uint32_t sectorSize : kCandidateSectorSizes) {
    for (const std::uint64_t at : GptHeaderBytes(size, sectorSize)) {
      const std::optional<GptHeader> header = PeekGptHeader(image, at);
      // An array over the limits is not copied: for a sector size it tries, ReadPartitionTable
      // refuses such a header before the library is asked.
      if (!header || header->entryCount > kMaxGptEntries || header->entrySize > kMaxGptEntrySize)
        continue;
      // This bound keeps the multiplication below from overflowing and `size - from` from wrapping
      // below zero.
      if (header->entriesLba > size / sectorSize) continue;
      const std::uint64_t from = header->entriesLba * sectorSize;
      // 128 entries of 128 bytes at LBA 2 in 512-byte sectors give 16384 bytes from byte 1024. An
      // array that runs past the image is cut at its end.
      const std::uint64_t length = std::min(header->entryCount * header->entrySize, size - from);
      if (!CopyRange(image, window.Get(), from, length)) return std::nullopt;
    }
  }
  return window;
}

struct KnownType {
  const char* type;
  const char* name;
};
constexpr std::array<KnownType, 7> kGptTypes = {{
    {"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "basic data"},
    {"e3c9e316-0b5c-4db8-817d-f92df00215ae", "reserved"},
    {"de94bba4-06d1-4d40-a16a-bfd50179d6ac", "recovery"},
    {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "EFI system"},
    {"0fc63daf-8483-4772-8e79-3d69d8477de4", "Linux filesystem"},
    {"0657fd6d-a4ab-43c4-84e5-0933c84b4f4f", "Linux swap"},
    {"00000000-0000-0000-0000-000000000000", "unused"},
}};
constexpr std::array<KnownType, 12> kMbrTypes = {{
    {"0x05", "extended"},
    {"0x0f", "extended (LBA)"},
    {"0x85", "Linux extended"},
    {"0x07", "NTFS, exFAT, ReFS"},
    {"0x06", "FAT16"},
    {"0x0e", "FAT16 (LBA)"},
    {"0x0b", "FAT32"},
    {"0x0c", "FAT32 (LBA)"},
    {"0x83", "Linux"},
    {"0x82", "Linux swap"},
    {"0xee", "GPT protective"},
    {"0xef", "EFI system"},
}};

// Case is ignored because Guid has put GPT types in capitals while the list spells them in small
// letters. A type not listed gives an empty name.
std::string TypeName(const std::string& type, bool gpt) {
  for (const KnownType& known :
       gpt ? std::span<const KnownType>(kGptTypes) : std::span<const KnownType>(kMbrTypes))
    if (::strcasecmp(known.type, type.c_str()) == 0) return known.name;
  return {};
}

// The library returns null for a value that is not set, and a std::string must not be built from
// null.
std::string Text(const char* text) { return text ? std::string(text) : std::string(); }

// GUIDs as disk tools print them.
std::string Guid(const char* text) {
  std::string guid = Text(text);
  std::transform(guid.begin(), guid.end(), guid.begin(),
                 [](char c) { return c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c; });
  return guid;
}

// Uses a new probe for each sector size, so nothing found under one size carries over to the next.
// None means there is no MBR or GPT, or the library could not probe.
std::optional<PartitionTable> ProbeTable(ImageSource& image, int fd, std::uint32_t sectorSize) {
  const std::uint64_t size = image.Size();
  if (size > static_cast<std::uint64_t>(std::numeric_limits<blkid_loff_t>::max()))
    return std::nullopt;
  const Probe probe(blkid_new_probe());
  if (!probe || blkid_probe_set_device(probe.get(), fd, 0, static_cast<blkid_loff_t>(size)) != 0)
    return std::nullopt;
  // This must come before the partitions are read: it decides whether LBA 1, where a GPT header
  // lies, is byte 512 or byte 4096.
  blkid_probe_set_sectorsize(probe.get(), sectorSize);
  // A new probe looks for superblocks by default; only the partitions are wanted here.
  blkid_probe_enable_superblocks(probe.get(), 0);
  blkid_probe_enable_partitions(probe.get(), 1);
  blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
  // Only the two tables disks holding ReFS use; the labels nested inside
  // other systems' partitions are not ours to read.
  char dos[] = "dos";
  char gpt[] = "gpt";
  char* only[] = {dos, gpt, nullptr};
  blkid_probe_filter_partitions_type(probe.get(), BLKID_FLTR_ONLYIN, only);
  blkid_partlist list = blkid_probe_get_partitions(probe.get());
  // The list and what is taken from it belong to the probe, so the strings are copied into the
  // table while the probe is alive.
  if (!list) return std::nullopt;
  blkid_parttable root = blkid_partlist_get_table(list);
  if (!root) return std::nullopt;
  PartitionTable table;
  const std::string kind = Text(blkid_parttable_get_type(root));
  if (kind != "dos" && kind != "gpt") return std::nullopt;
  const bool isGpt = kind == "gpt";
  table.kind = isGpt ? "GPT" : "MBR";
  table.diskId = isGpt ? Guid(blkid_parttable_get_id(root)) : Text(blkid_parttable_get_id(root));
  table.sectorSize = sectorSize;
  // A negative count is the library's error value; it is treated as a table without entries.
  const int count = std::max(blkid_partlist_numof_partitions(list), 0);
  if (static_cast<std::size_t>(count) > kMaxTableEntries)
    table.notes.push_back(fmt::format("the table lists {} entries; only the first {} are shown",
                                      count, kMaxTableEntries));
  // The largest count of 512-byte sectors whose size in bytes still fits in 64 bits.
  constexpr std::uint64_t kMaxStart = std::numeric_limits<std::uint64_t>::max() / kBlkidSectorBytes;
  for (int i = 0; i < count && static_cast<std::size_t>(i) < kMaxTableEntries; ++i) {
    blkid_partition part = blkid_partlist_get_partition(list, i);
    if (!part) continue;
    const blkid_loff_t start = blkid_partition_get_start(part);
    const blkid_loff_t length = blkid_partition_get_size(part);
    if (start < 0 || length <= 0 || static_cast<std::uint64_t>(start) > kMaxStart ||
        static_cast<std::uint64_t>(length) > kMaxStart) {
      table.notes.push_back(
          fmt::format("entry {} has no usable place; left out", blkid_partition_get_partno(part)));
      continue;
    }
    // The library's 512-byte units become bytes first and then the table's sectors: a start of
    // 2048 is byte 1048576, which is sector 256 when sectors are 4096 bytes.
    const std::uint64_t startByte = static_cast<std::uint64_t>(start) * kBlkidSectorBytes;
    const std::uint64_t lengthBytes = static_cast<std::uint64_t>(length) * kBlkidSectorBytes;
    TableEntry entry;
    entry.number = blkid_partition_get_partno(part);
    entry.firstSector = startByte / sectorSize;
    entry.sectorCount = lengthBytes / sectorSize;
    // The width of 4 includes the "0x", so type 7 becomes "0x07", the spelling kMbrTypes is
    // searched for.
    entry.type =
        isGpt ? Guid(blkid_partition_get_type_string(part))
              : fmt::format("{:#04x}", static_cast<unsigned>(blkid_partition_get_type(part)));
    entry.typeName = TypeName(entry.type, isGpt);
    entry.name = Text(blkid_partition_get_name(part));
    entry.extended = blkid_partition_is_extended(part) != 0;
    // The subtraction is reached only when the start lies inside the image, so it cannot wrap. In
    // an image of 1048576 bytes, an entry at 1048064 has 512 bytes left, and one of 1024 bytes is
    // flagged.
    entry.pastImageEnd = startByte >= size || lengthBytes > size - startByte;
    // The boot sector is read from the image and not from `fd`, because a window holds the tables
    // but not the insides of partitions. An extended entry is a container of partitions, so it is
    // not probed.
    if (!entry.extended) entry.refs = ProbeBootSector(image, startByte).info;
    table.entries.push_back(std::move(entry));
  }
  return table;
}

}  // namespace

// Searches by the table's own number, which is not an index: unused slots leave gaps. The pointer,
// null when nothing matches, is valid only while `entries` is left unchanged.
const TableEntry* PartitionTable::Entry(int number) const {
  for (const TableEntry& entry : entries)
    if (entry.number == number) return &entry;
  return nullptr;
}

// The pointers lead into `entries`, so they must not outlive this table or a change to that
// vector.
std::vector<const TableEntry*> PartitionTable::ReFSEntries() const {
  std::vector<const TableEntry*> found;
  for (const TableEntry& entry : entries)
    if (entry.refs) found.push_back(&entry);
  return found;
}

std::optional<PartitionTable> ReadPartitionTable(ImageSource& image, std::uint32_t sectorSize) {
  if (image.Size() < kBootSectorSize) return std::nullopt;
  // Declared out here so that the window's descriptor stays open through every probe below. A
  // descriptor that comes from the image is only borrowed and is not closed here.
  std::optional<OwnedDescriptor> window;
  int fd = -1;
  if (const std::optional<int> own = image.Descriptor()) {
    fd = *own;
  } else {
    window = WindowOf(image);
    if (!window) return std::nullopt;
    fd = window->Get();
  }
  std::vector<std::uint32_t> sizes;
  // 0 asks for both candidates, so it never reaches the divisions by sector size.
  if (sectorSize != 0)
    sizes.push_back(sectorSize);
  else
    sizes.assign(kCandidateSectorSizes.begin(), kCandidateSectorSizes.end());
  std::optional<PartitionTable> chosen;
  for (const std::uint32_t size : sizes) {
    std::optional<PartitionTable> table;
    // A refused header gives a table with a note and no entries. It can still be the result, but a
    // table with ReFS under another size is preferred.
    if (std::optional<std::string> forged = ForgedGptHeader(image, size)) {
      table.emplace();
      table->kind = "GPT";
      table->sectorSize = size;
      table->notes.push_back(std::move(*forged));
    } else {
      table = ProbeTable(image, fd, size);
    }
    if (!table) continue;
    // A table that holds ReFS settles the sector size at once, even when an earlier size gave a
    // table without it.
    if (!table->ReFSEntries().empty()) return table;
    if (!chosen) chosen = std::move(table);
  }
  return chosen;
}

}  // namespace refsdig::host
