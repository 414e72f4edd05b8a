#include "host/image/volume_choice.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "host/image/boot_sector_probe.h"
#include "host/image/first_sector.h"

namespace refsdig::host {
namespace {

std::string EntryNumbers(const std::vector<const TableEntry*>& entries) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) text += i + 1 == entries.size() ? " and " : ", ";
    text += std::to_string(entries[i]->number);
  }
  return text;
}

VolumeChoice Problem(std::string problem) {
  VolumeChoice choice;
  choice.problem = std::move(problem);
  return choice;
}

// An offset past the end that lies inside the image read as bytes was
// likely given in bytes: say what it is in sectors, and whether a ReFS
// volume begins there.
std::string AsBytesHint(std::uint64_t offset, std::uint32_t unit, ImageSource& image) {
  if (offset >= image.Size() || offset % unit != 0) return {};
  if (ProbeBootSector(image, offset).info)
    return fmt::format("; -o counts sectors, and a ReFS volume begins at byte {}: -o {}", offset,
                       offset / unit);
  return fmt::format("; -o counts sectors of {} bytes, not bytes (byte {} is sector {})", unit,
                     offset, offset / unit);
}

// The first number no entry of the table has, nor any before it.
int FirstNumberAfter(const std::optional<PartitionTable>& table) {
  int next = 1;
  if (table)
    for (const TableEntry& entry : table->entries) next = std::max(next, entry.number + 1);
  return next;
}

}  // namespace

std::optional<PartitionTable> ReadImageTable(const VolumeRequest& request, ImageSource& image) {
  std::optional<PartitionTable> table = ReadPartitionTable(image, TableSectorSize(request, image));
  // NTFS, FAT and exFAT boot sectors end with the MBR's signature and hold
  // their boot code where an MBR's entries lie: what the sector is, the
  // volume of a file system, says more than an MBR of no entries or of
  // entries read from code.
  if (table && table->kind == "MBR") {
    const SectorsHold held = IdentifySectorsAt(image, 0);
    if (held == SectorsHold::kNtfs || held == SectorsHold::kFat || held == SectorsHold::kExFat)
      return std::nullopt;
  }
  return table;
}

std::vector<int> PartitionNumbers(const std::optional<PartitionTable>& table,
                                  const std::vector<std::uint64_t>& startBytes) {
  std::vector<int> numbers(startBytes.size(), 0);
  int next = FirstNumberAfter(table);
  if (table) {
    for (std::size_t i = 0; i < startBytes.size(); ++i)
      for (const TableEntry& entry : table->entries) {
        // An extended entry holds partitions, and begins where none does.
        if (entry.extended || table->ByteOf(entry) != startBytes[i]) continue;
        const bool used = std::find(numbers.begin(), numbers.end(), entry.number) != numbers.end();
        if (!used) numbers[i] = entry.number;
        break;
      }
  }
  for (int& number : numbers)
    if (number == 0) number = next++;
  return numbers;
}

std::string NoSuchPartition(int asked, const std::vector<int>& numbers) {
  // A disk full of copies of boot sectors yields many: the first few tell
  // the user how they run.
  constexpr std::size_t kNumbersNamed = 16;
  std::string listed;
  const std::size_t named = std::min(numbers.size(), kNumbersNamed);
  for (std::size_t i = 0; i < named; ++i) {
    if (i != 0) listed += i + 1 == numbers.size() ? " and " : ", ";
    listed += std::to_string(numbers[i]);
  }
  if (named < numbers.size()) listed += fmt::format(" and {} more", numbers.size() - named);
  return fmt::format("there is no partition {}: the search found {}{}", asked, numbers.size(),
                     numbers.empty() ? "" : ", numbered " + listed);
}

std::string PartitionNumbering(const std::optional<PartitionTable>& table) {
  if (!table) return "from 1, as the complete search ranks them (the image has no partition table)";
  return fmt::format(
      "as the {} numbers its entries; a partition no entry names is numbered on from {}",
      table->kind, FirstNumberAfter(table));
}

std::uint32_t TableSectorSize(const VolumeRequest& request, const ImageSource& image) {
  if (request.sectorSize != 0) return request.sectorSize;
  return image.NativeSectorSize().value_or(0);
}

VolumeChoice ChooseVolume(const VolumeRequest& request, ImageSource& image,
                          const std::optional<PartitionTable>& table) {
  VolumeChoice choice;
  if (request.offsetSectors) {
    const std::uint32_t unit = request.sectorSize
                                   ? request.sectorSize
                                   : image.NativeSectorSize().value_or(kDefaultSectorSize);
    if (*request.offsetSectors > std::numeric_limits<std::uint64_t>::max() / unit)
      return Problem(fmt::format("sector {} of {} bytes lies past the end of any image",
                                 *request.offsetSectors, unit));
    choice.byte = *request.offsetSectors * unit;
    if (*choice.byte >= image.Size())
      return Problem(
          fmt::format("offset {} is past the end of the image ({} sectors of {} bytes){}",
                      *request.offsetSectors, image.Size() / unit + (image.Size() % unit != 0),
                      unit, AsBytesHint(*request.offsetSectors, unit, image)));
    return choice;
  }
  if (request.tableEntry) {
    if (!table) return Problem("the image begins with no partition table (MBR or GPT)");
    const TableEntry* entry = table->Entry(*request.tableEntry);
    if (!entry)
      return Problem(fmt::format("the {} has no entry {} (refsdig info lists its entries)",
                                 table->kind, *request.tableEntry));
    if (entry->extended)
      return Problem(fmt::format(
          "entry {} of the MBR is an extended partition, which holds others, not a volume",
          entry->number));
    if (entry->pastImageEnd && table->ByteOf(*entry) >= image.Size())
      return Problem(
          fmt::format("entry {} of the {} begins at sector {}, past the end of the image",
                      entry->number, table->kind, entry->firstSector));
    choice.byte = table->ByteOf(*entry);
    return choice;
  }
  // Nothing asked: a volume image, or a disk whose table names one ReFS volume.
  if (!table || ProbeBootSector(image, 0).info) {
    choice.byte = 0;
    return choice;
  }
  const std::vector<const TableEntry*> refs = table->ReFSEntries();
  if (refs.size() == 1) {
    choice.byte = table->ByteOf(*refs.front());
    choice.note = fmt::format(
        "reading the ReFS volume of {} entry {} (sector {} of {} bytes), the only one there",
        table->kind, refs.front()->number, refs.front()->firstSector, table->sectorSize);
    return choice;
  }
  if (refs.empty())
    return Problem(
        fmt::format("the image begins with a{} {} of {} entr{}, none of which holds a ReFS volume "
                    "(refsdig info lists them; --complete searches the whole disk)",
                    table->kind == "MBR" ? "n" : "", table->kind, table->entries.size(),
                    table->entries.size() == 1 ? "y" : "ies"));
  return Problem(fmt::format(
      "the {} holds {} ReFS volumes (entries {}): choose one with --partition-table-entry N",
      table->kind, refs.size(), EntryNumbers(refs)));
}

}  // namespace refsdig::host
