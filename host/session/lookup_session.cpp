#include "host/session/lookup_session.h"

#include <fmt/format.h>

#include "host/image/boot_sector_probe.h"
#include "host/items/partition_listing.h"
#include "host/session/image_device.h"
#include "host/session/node_store.h"
#include "host/session/record_listing.h"
#include "refsdig/point_lookup.h"

namespace refsdig::host {
namespace {

constexpr char kRecycleBinName[] = "$RECYCLE.BIN";

// The first refusal in words: the structure, its field and value, and the
// block.
std::string DescribeRefusal(const ReFSLookupAnswer& answer) {
  if (answer.refusalsKept == 0) return "a read of the image failed";
  const DamageRefusal& first = answer.refusals[0];
  return fmt::format("{} {} {:#x} in block {} (expected {})", first.Structure, first.Field,
                     first.Found, first.Block, first.Expected);
}

}  // namespace

std::optional<std::vector<std::string>> LookupComponents(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  std::vector<std::string> names;
  std::size_t start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) names.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (names.empty()) return std::nullopt;
  if (names.front() == kOrphanDirectoryName) return std::nullopt;
  for (const std::string& name : names)
    if (name == kRecycleBinName) return std::nullopt;
  return names;
}

QuickLookup LookUpQuickItem(ImageSource& image, const Placement& placement,
                            const std::vector<std::string>& path) {
  QuickLookup result;
  const BootSectorCheck boot = ProbeBootSector(image, placement.byteOffset);
  const std::uint32_t sectorSize = ChooseSectorSize(boot, image, placement.sectorSize);
  DeviceWindow window;
  window.byteOffset = placement.byteOffset;
  window.sectorSize = sectorSize;
  window.fileSystemType = kFileSystemTypeReFS;
  ImageDevice device(image, window);

  std::vector<const char*> names;
  names.reserve(path.size());
  for (const std::string& name : path) names.push_back(name.c_str());
  ReFSLookupQuestion question;
  question.components = names.data();
  question.componentCount = names.size();
  NodeStore store(NodeStore::Mode::kQuickListing);
  const ReFSLookupAnswer answer = LookUpReFSItem(&device, question, &store);

  // Where there is no volume to walk, the walk says why in its own words.
  if (answer.outcome == ReFSLookupOutcome::NoVolume) return result;
  // Whatever the image did not give, or the volume refused, on the way: the
  // walk answers, and says what it met as it always does.
  if (device.FailedReads() != 0 || device.ReadsPastEnd() != 0 || answer.refusalCount != 0 ||
      answer.outcome == ReFSLookupOutcome::Damaged) {
    result.damage = DescribeRefusal(answer);
    return result;
  }
  if (answer.outcome != ReFSLookupOutcome::Found || !answer.record || store.Roots().empty())
    return result;

  SearchOutcome outcome;
  PartitionListing partition;
  TakeRecord(*answer.record, placement.byteOffset, sectorSize, partition);
  const CFileSystemNode& root = *store.Roots().front();
  const std::optional<std::uint64_t> start =
      ImageByteOf(placement.byteOffset, root.PartitionFirstSector, sectorSize);
  partition.geometry.imageOffset = start.value_or(0);
  partition.geometry.clusterBytes = start ? std::uint64_t{root.SectorsPerCluster} * sectorSize : 0;
  partition.label = FirstLabel(store.Roots());
  std::optional<ItemList> items = store.TakeItems();
  if (!items) return result;
  PlantTree(partition, std::move(*items));
  const std::size_t directories = partition.tree.DirectoryCount();
  partition.directories = static_cast<std::int64_t>(directories);
  partition.files = static_cast<std::int64_t>(partition.tree.Items().size() - directories);
  outcome.partitions.push_back(std::move(partition));
  result.outcome = std::move(outcome);
  return result;
}

}  // namespace refsdig::host
