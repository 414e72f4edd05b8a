// `refsdig info IMAGE [-o SECTORS | --partition-table-entry N]`: the image's
// partition table, when it has one, and the boot sector and geometry of the
// volume chosen, or why there is none.
#include <algorithm>

#include <fmt/format.h>

#include "host/base/text_escape.h"
#include "host/cli/command_line.h"
#include "host/cli/exit_code.h"
#include "host/image/boot_sector_probe.h"
#include "host/session/search_failures.h"

namespace refsdig::host {
namespace {

struct InfoOptions {
  ImageOptions image;
};

void PrintRow(const std::string& entry, std::uint64_t first, std::uint64_t count,
              std::uint32_t sectorSize, const std::string& type, const std::string& contents) {
  fmt::print("  {:>5}  {:>14}  {:>14}  {:>14}  {:>10}  {:<26}  {}\n", entry, first,
             count ? first + count - 1 : first, count, FormatBytes(count * sectorSize), type,
             contents);
}

std::string Contents(const TableEntry& entry) {
  std::string text;
  if (entry.refs)
    text = fmt::format("ReFS {}.{}", entry.refs->majorVersion, entry.refs->minorVersion);
  if (!entry.name.empty())
    text += (text.empty() ? "" : " ") + ("\"" + EscapeForText(entry.name, "\"") + "\"");
  if (entry.pastImageEnd)
    text += text.empty() ? "reaches past the image's end" : ", reaches past the image's end";
  return text;
}

// In the style of volume-system listers: every entry in table order, with
// the unallocated stretches between them.
void PrintTable(const PartitionTable& table, std::uint64_t imageBytes) {
  fmt::print("Partition table {}{}, {}-byte sectors{}\n", table.kind,
             table.kind == "GPT" ? " (behind a protective MBR)" : "", table.sectorSize,
             table.diskId.empty() ? "" : ", disk id " + EscapeForText(table.diskId));
  for (const std::string& note : table.notes) fmt::print("Note            {}\n", note);
  if (table.entries.empty()) return;
  fmt::print("  {:>5}  {:>14}  {:>14}  {:>14}  {:>10}  {:<26}  {}\n", "entry", "first sector",
             "last sector", "sectors", "size", "type", "contents");
  std::vector<const TableEntry*> sorted;
  for (const TableEntry& entry : table.entries) sorted.push_back(&entry);
  std::stable_sort(sorted.begin(), sorted.end(), [](const TableEntry* a, const TableEntry* b) {
    return a->firstSector < b->firstSector;
  });
  std::uint64_t cursor = 0;
  const std::uint64_t imageSectors = imageBytes / table.sectorSize;
  const auto gapTo = [&](std::uint64_t end, const char* what) {
    if (end > cursor) PrintRow("-", cursor, end - cursor, table.sectorSize, what, "");
  };
  for (const TableEntry* entry : sorted) {
    gapTo(entry->firstSector, cursor == 0 ? "table, unallocated" : "unallocated");
    const std::string type = entry->typeName.empty() ? entry->type
                             : table.kind == "MBR"   ? entry->type + " " + entry->typeName
                                                     : entry->typeName;
    PrintRow(std::to_string(entry->number), entry->firstSector, entry->sectorCount,
             table.sectorSize, type, Contents(*entry));
    // An extended partition only wraps its logical ones, which follow.
    cursor = entry->extended ? std::max(cursor, entry->firstSector)
                             : std::max(cursor, entry->firstSector + entry->sectorCount);
  }
  gapTo(imageSectors, table.kind == "GPT" ? "unallocated, backup table" : "unallocated");
}

// A 3.x volume counts in clusters and maps its metadata through bands of
// them, its containers; its metadata pages are 16 KiB on 4 KiB clusters and
// one cluster on 64 KiB ones, and its superblock lies at cluster 30 (the
// public descriptions of the format and the real 3.14 volume agree).
void PrintLaterGeometry(const BootSectorInfo& boot) {
  constexpr std::uint64_t kPageBytes = 16 * 1024;
  constexpr std::uint64_t kSuperblockCluster = 30;
  const std::uint64_t cluster = boot.ClusterBytes();
  const std::optional<std::uint64_t> volumeBytes = boot.VolumeBytes();
  if (volumeBytes) fmt::print("Clusters        {}\n", *volumeBytes / cluster);
  // Both from the disk: a container that is not whole clusters is said so,
  // not divided.
  if (boot.containerBytes != 0 && boot.containerBytes % cluster == 0)
    fmt::print("Containers      {} each ({} clusters){}\n", FormatBytes(boot.containerBytes),
               boot.containerBytes / cluster,
               volumeBytes ? fmt::format(", {} on the volume",
                                         *volumeBytes / boot.containerBytes +
                                             (*volumeBytes % boot.containerBytes != 0))
                           : "");
  else
    fmt::print("Containers      {} bytes each (at byte 64): no positive whole number of clusters\n",
               boot.containerBytes);
  const std::uint64_t page = std::max(kPageBytes, cluster);
  fmt::print("Metadata pages  {}, {} cluster{} each\n", FormatBytes(page), page / cluster,
             page == cluster ? "" : "s");
  fmt::print("Superblock      cluster {}, volume sector {}\n", kSuperblockCluster,
             kSuperblockCluster * boot.sectorsPerCluster);
}

int PrintVolume(ImageSource& image, std::uint64_t offset, std::optional<int> number) {
  const BootSectorCheck check = ProbeBootSector(image, offset);
  if (!check.info) {
    // Said as every other command says it.
    fmt::print(stderr, "refsdig: {}\n", DescribeNoVolume(image, offset, check).error);
    return kExitFailure;
  }
  const BootSectorInfo& boot = *check.info;
  const std::uint32_t perBlock = boot.SectorsPerBlock();
  fmt::print("Volume at byte  {}\n", offset);
  if (number) fmt::print("Partition       {}\n", *number);
  fmt::print("File system     {} {}.{}{}\n", boot.fileSystemName, boot.majorVersion,
             boot.minorVersion,
             boot.LaterVersion()
                 ? " (not read by this version of refsdig: it lists the files of ReFS 1.x only)"
                 : "");
  fmt::print("Bytes/sector    {}\n", boot.bytesPerSector);
  fmt::print("Sectors/cluster {} ({} KiB clusters)\n", boot.sectorsPerCluster,
             boot.ClusterBytes() / 1024);
  // Both factors come from the disk: a product that does not fit is said so.
  const std::optional<std::uint64_t> volumeBytes = boot.VolumeBytes();
  fmt::print("Volume sectors  {} ({})\n", boot.volumeSectors,
             volumeBytes ? FormatBytes(*volumeBytes) : "more bytes than 64 bits count");
  if (boot.LaterVersion()) {
    PrintLaterGeometry(boot);
  } else if (perBlock == 0) {
    fmt::print(
        "Metadata        sectors larger than 16 KiB hold no whole metadata block: nothing to "
        "read\n");
    return kExitFailure;
  } else {
    fmt::print("Metadata blocks {} of 16 KiB, {} sectors each\n", boot.BlockCount(), perBlock);
    fmt::print("Superblock      block {}, volume sector {}\n", kSuperblockBlock,
               kSuperblockBlock * perBlock);
  }
  if (!volumeBytes)
    fmt::print("Note            the image ends long before the volume does\n");
  else if (image.Size() - offset < *volumeBytes)
    fmt::print("Note            the image ends {} before the volume does\n",
               FormatBytes(*volumeBytes - (image.Size() - offset)));
  return kExitSuccess;
}

int RunInfo(const InfoOptions& options) {
  std::unique_ptr<ImageSource> image = OpenOrComplain(options.image.image);
  if (!image) return kExitFailure;
  fmt::print("Image           {} ({}, {})\n", options.image.image, image->Kind(),
             FormatBytes(image->Size()));
  if (const std::optional<std::uint32_t> native = image->NativeSectorSize())
    fmt::print("Image sectors   {} bytes\n", *native);
  const VolumeRequest request = RequestOf(options.image);
  const std::optional<PartitionTable> table = ReadImageTable(request, *image);
  // The numbers every command shows and takes (--partition, the folders of
  // a recovery).
  fmt::print("Partitions      numbered {}\n", PartitionNumbering(table));
  if (table) PrintTable(*table, image->Size());
  const VolumeChoice choice = ChooseVolume(request, *image, table);
  if (!choice.byte) {
    std::fflush(stdout);
    fmt::print(stderr, "refsdig: {}\n", choice.problem);
    // Several ReFS volumes in the table: the listing above is the answer.
    return table && table->ReFSEntries().size() > 1 && !request.tableEntry ? kExitSuccess
                                                                           : kExitFailure;
  }
  if (!choice.note.empty()) fmt::print("Chosen          {}\n", choice.note);
  // Without a table only the complete search numbers a disk's volumes.
  return PrintVolume(
      *image, *choice.byte,
      table ? PartitionNumbers(table, {*choice.byte}).front() : std::optional<int>());
}

}  // namespace

Runner SetUpInfo(CLI::App& app) {
  auto options = std::make_shared<InfoOptions>();
  CLI::App* command = app.add_subcommand(
      "info", "the partition table, and the boot sector and geometry of the volume at an offset");
  AddImageOptionsTo(*command, options->image,
                    {.offset = true, .complete = false, .partition = false});
  return [options, command]() -> int { return command->parsed() ? RunInfo(*options) : -1; };
}

}  // namespace refsdig::host
