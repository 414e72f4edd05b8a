// The first steps of reading a ReFS 3.x volume, each bounded and each
// refusal kept with its field and value: the boot sector, a superblock copy,
// the newest checkpoint that decodes, the container table (found without
// translation, then loaded once), the object table's root page and, through
// its row, the root directory's page.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "format/block_buffer.h"
#include "format/container_map.h"
#include "format/v3_boot_sector.h"
#include "format/v3_checkpoint.h"
#include "format/v3_object_row.h"
#include "format/v3_page_checksum.h"
#include "format/v3_superblock.h"
#include "quick/v3_opened_volume.h"
#include "refsdig/refs_v3_volume.h"
#include "table/container_page.h"
#include "table/v3_rows.h"

namespace refsdig {
namespace {

constexpr const char* kReader = kV3Reader;
constexpr std::uint64_t kRootDirectoryObject = 0x600;
constexpr std::uint64_t kObjectTableId = 0x2;
// Where copies of the superblock lie besides cluster 30: the volume's last
// clusters but one and but two (forefst alone says so; a copy that is not
// there is only a refused candidate).
constexpr std::uint64_t kBackupSuperblockFromEnd[] = {2, 3};

using Bytes = std::vector<std::uint8_t>;

FieldRefusal Unreadable(const char* what, std::uint64_t cluster) {
  return V3Unreadable(what, cluster);
}

class Inspection {
 public:
  Inspection(ISectorDevice& device, std::unique_ptr<V3OpenedVolume>& opened)
      : device_(device), opened_(opened) {}

  ReFSV3Inspection Run();

 private:
  ReFSV3Inspection Stop(ReFSV3Stage stage, const FieldRefusal& why) {
    result_.reached = stage;
    result_.structure = why.structure;
    result_.field = why.field;
    result_.expected = why.expected;
    result_.found = why.found;
    return result_;
  }
  void Damaged(const FieldRefusal& why) {
    ReFSV3Volume& v = result_.volume;
    if (v.damaged++ == 0) {
      v.damageStructure = why.structure;
      v.damageField = why.field;
      v.damageExpected = why.expected;
      v.damageFound = why.found;
    }
  }
  // Counts the damage a checksum found; the page is still read.
  void Count(const V3ChecksumCheck& check) {
    if (check.outcome == V3ChecksumOutcome::Differs ||
        check.outcome == V3ChecksumOutcome::Unchecked)
      Damaged(check.why);
  }
  std::optional<FieldRefusal> ReadSuperblock();
  std::optional<FieldRefusal> ReadCheckpoint();

  ISectorDevice& device_;
  std::unique_ptr<V3OpenedVolume>& opened_;
  ReFSV3Inspection result_;
  CReFSV3BootSector boot_;
  V3Geometry geometry_;
  std::unique_ptr<V3ClusterReader> reader_;
  CReFSV3Superblock superblock_;
  CReFSV3Checkpoint checkpoint_;
};

std::optional<FieldRefusal> Inspection::ReadSuperblock() {
  std::vector<std::uint64_t> candidates = {kV3SuperblockCluster};
  for (const std::uint64_t fromEnd : kBackupSuperblockFromEnd)
    if (geometry_.volumeClusters > fromEnd + kV3SuperblockCluster)
      candidates.push_back(geometry_.volumeClusters - fromEnd);
  Bytes cluster(geometry_.clusterBytes);
  std::optional<FieldRefusal> first;
  for (const std::uint64_t at : candidates) {
    CReFSV3Superblock candidate;
    candidate.Expect(at, boot_.Layout(), geometry_);
    FieldRefusal why = Unreadable("superblock cluster", at);
    if (reader_->Read(at, 1, cluster, 0)) {
      if (DecodeAt(ByteView(cluster.data(), cluster.size()), candidate, 0)) {
        const V3ChecksumCheck check =
            candidate.CheckChecksum(ByteView(cluster.data(), cluster.size()));
        // A copy whose checksum holds is taken at once; one that differs
        // only when no later copy holds.
        if (check.outcome == V3ChecksumOutcome::Matches || result_.volume.superblockCluster == 0) {
          superblock_ = candidate;
          result_.volume.superblockCluster = at;
        }
        if (check.outcome == V3ChecksumOutcome::Matches) return std::nullopt;
        Count(check);
        continue;
      }
      why = candidate.Why();
    }
    Damaged(why);
    if (!first) first = why;
  }
  if (result_.volume.superblockCluster != 0) return std::nullopt;
  return first;
}

std::optional<FieldRefusal> Inspection::ReadCheckpoint() {
  Bytes cluster(geometry_.clusterBytes);
  std::optional<FieldRefusal> first;
  bool found = false;
  bool foundMatches = false;
  for (std::uint32_t i = 0; i < CReFSV3Superblock::kCheckpointCount; ++i) {
    // The superblock names its checkpoints by physical cluster: they must
    // be found before the container table, which they name.
    const std::uint64_t at = superblock_.Checkpoint(i);
    CReFSV3Checkpoint candidate;
    candidate.Expect(at, geometry_);
    if (!reader_->Read(at, 1, cluster, 0)) {
      Damaged(Unreadable("checkpoint cluster", at));
      if (!first) first = Unreadable("checkpoint cluster", at);
      continue;
    }
    if (!DecodeAt(ByteView(cluster.data(), cluster.size()), candidate, 0)) {
      Damaged(candidate.Why());
      if (!first) first = candidate.Why();
      continue;
    }
    const V3ChecksumCheck check = candidate.CheckChecksum(ByteView(cluster.data(), cluster.size()));
    Count(check);
    const bool matches = check.outcome == V3ChecksumOutcome::Matches;
    // The newest of those whose checksum holds; a damaged one only when no
    // other decodes.
    const bool better = !found || (matches && !foundMatches) ||
                        (matches == foundMatches && candidate.Clock() > checkpoint_.Clock());
    if (better) {
      checkpoint_ = candidate;
      result_.volume.checkpointCluster = at;
      result_.volume.checkpointClock = candidate.Clock();
      found = true;
      foundMatches = matches;
    }
  }
  if (found) return std::nullopt;
  return first;
}

ReFSV3Inspection Inspection::Run() {
  const std::uint32_t sectorBytes = device_.GetSectorSize();
  // 3.x sectors are 512 to 4096 bytes: a larger one cannot hold its boot
  // sector's geometry, and is not allocated.
  if (sectorBytes < CReFSV3BootSector::kSize || sectorBytes > kV3SmallCluster ||
      device_.GetSectorCount() <= 0)
    return Stop(ReFSV3Stage::BootSector,
                {kReader, "sector size", "a device of 512 to 4096-byte sectors", sectorBytes, 0});
  Bytes sector(sectorBytes);
  if (device_.ReadSectors(sector.data(), 0, 1) == 0)
    return Stop(ReFSV3Stage::BootSector, Unreadable("boot sector", 0));
  if (!DecodeAt(ByteView(sector.data(), sector.size()), boot_, 0))
    return Stop(ReFSV3Stage::BootSector, boot_.Why());
  if (boot_.BytesPerSector() != sectorBytes)
    return Stop(ReFSV3Stage::BootSector,
                {CReFSV3BootSector::kStructure, "bytes per sector", "the device's sector size",
                 boot_.BytesPerSector(), CReFSV3BootSector::kBytesPerSectorAt});
  geometry_ = boot_.Geometry();
  // The device bounds the volume as much as the boot sector does.
  const std::uint64_t deviceClusters =
      static_cast<std::uint64_t>(device_.GetSectorCount()) / boot_.SectorsPerCluster();
  geometry_.volumeClusters = std::min(geometry_.volumeClusters, deviceClusters);
  ReFSV3Volume& volume = result_.volume;
  volume.majorVersion = boot_.Version().major;
  volume.minorVersion = boot_.Version().minor;
  volume.serialNumber = boot_.SerialNumber();
  volume.bytesPerSector = sectorBytes;
  volume.clusterBytes = geometry_.clusterBytes;
  volume.volumeClusters = geometry_.volumeClusters;
  volume.clustersPerContainer = geometry_.clustersPerContainer;
  if (boot_.ComputedChecksum() != boot_.StoredChecksum())
    Damaged({CReFSV3BootSector::kStructure, "checksum", "the sum of its bytes",
             boot_.StoredChecksum(), CReFSV3BootSector::kChecksumAt});
  reader_ = std::make_unique<V3ClusterReader>(device_, geometry_, sectorBytes);

  if (const auto why = ReadSuperblock()) return Stop(ReFSV3Stage::Superblock, *why);
  if (const auto why = ReadCheckpoint()) return Stop(ReFSV3Stage::Checkpoint, *why);
  const V3Layout& layout = *FindV3Layout(checkpoint_.Version());

  // The container table, or its copy when the table's page is refused.
  auto opened = std::make_unique<V3OpenedVolume>(geometry_);
  ContainerMap& map = opened->map;
  Bytes page;
  std::optional<FieldRefusal> containerRefusal;
  for (const V3Root root : {V3Root::ContainerTable, V3Root::ContainerTableCopy}) {
    const CReFSV3PageReference& reference = checkpoint_.Root(root);
    const auto bootstrap = [&map](std::uint64_t v) { return map.TranslateBootstrap(v); };
    std::optional<FieldRefusal> why = ReadV3Page(*reader_, geometry_, reference, bootstrap, page);
    if (!why) {
      Count(CheckPageChecksum(ByteView(page.data(), page.size()), reference));
      const ContainerPageLoad load = AddContainerPage(ByteView(page.data(), page.size()),
                                                      reference.Cluster(0), geometry_, map);
      if (!load.pageRefused) {
        if (load.rowsRefused != 0) Damaged(load.why);
        containerRefusal.reset();
        break;
      }
      why = load.why;
    }
    Damaged(*why);
    if (!containerRefusal) containerRefusal = why;
  }
  if (containerRefusal) return Stop(ReFSV3Stage::ContainerTable, *containerRefusal);
  map.Finish();
  volume.mappedContainers = static_cast<std::uint32_t>(map.Containers());
  const auto translate = [&map](std::uint64_t v) { return map.Translate(v); };

  // The object table's root page, and the root directory's row in it.
  const CReFSV3PageReference& objects = checkpoint_.Root(V3Root::ObjectTable);
  if (const auto why = ReadV3Page(*reader_, geometry_, objects, translate, page))
    return Stop(ReFSV3Stage::ObjectTable, *why);
  volume.objectTableCluster = *map.Translate(objects.Cluster(0)).physical;
  const ByteView objectPage(page.data(), page.size());
  Count(CheckPageChecksum(objectPage, objects));
  CReFSV3PageHeader header;
  header.Expect(V3PageKind::TableNode, geometry_.clustersPerPage, objects.Cluster(0), 0);
  if (!DecodeAt(objectPage, header, 0)) return Stop(ReFSV3Stage::ObjectTable, header.Why());
  if (header.TableId() != kObjectTableId)
    return Stop(ReFSV3Stage::ObjectTable,
                {CReFSV3PageHeader::kStructure, "table id", "0x2, the object table",
                 header.TableId(), CReFSV3PageHeader::kTableIdAt});
  V3RowsEnd end = V3RowsEnd::Decoded;
  FieldRefusal why;
  const auto node = DecodeV3NodeHeaders(objectPage, end, why);
  if (!node) return Stop(ReFSV3Stage::ObjectTable, why);
  // A branch's rows name pages by layouts no source at hand shows for 3.x.
  if (node->header.Level() != 0)
    return Stop(
        ReFSV3Stage::ObjectTable,
        {CReFSV3NodeHeader::kStructure, "level", "0: an object table of one page, as read so far",
         node->header.Level(), node->node + CReFSV3NodeHeader::kLevelAt});
  struct RootRow {
    const V3Layout& layout;
    std::optional<CReFSV3ObjectRow> row;
    FieldRefusal refused;
    bool Row(const V3Row& r) {
      if (V3ObjectKeyId(r.key) != kRootDirectoryObject) return true;
      CReFSV3ObjectRow decoded;
      decoded.SetLayout(layout);
      if (decoded.Parse(r.value)) {
        row = decoded;
        return false;
      }
      refused = decoded.Why();
      return true;
    }
    void OtherElement(std::uint64_t, const FieldRefusal&) {}
  } rootRow{layout, std::nullopt, {}};
  (void)WalkV3Rows(objectPage, rootRow, why);
  if (!rootRow.row)
    return Stop(ReFSV3Stage::ObjectTable,
                rootRow.refused.IsRefusal()
                    ? rootRow.refused
                    : FieldRefusal{kReader, "root directory row", "a row of object 0x600",
                                   kRootDirectoryObject, 0});

  // The root directory's page, where the container table places it.
  const CReFSV3PageReference& rootReference = rootRow.row->Reference();
  if (const auto refused = ReadV3Page(*reader_, geometry_, rootReference, translate, page))
    return Stop(ReFSV3Stage::RootDirectory, *refused);
  Count(CheckPageChecksum(ByteView(page.data(), page.size()), rootReference));
  CReFSV3PageHeader rootHeader;
  rootHeader.Expect(V3PageKind::TableNode, geometry_.clustersPerPage, rootReference.Cluster(0), 0);
  if (!DecodeAt(ByteView(page.data(), page.size()), rootHeader, 0))
    return Stop(ReFSV3Stage::RootDirectory, rootHeader.Why());
  volume.rootDirectoryCluster = *map.Translate(rootReference.Cluster(0)).physical;
  result_.reached = ReFSV3Stage::Opened;
  opened->layout = &layout;
  opened->reader = std::move(reader_);
  opened->objectTable = objects;
  opened->rootDirectory = rootReference;
  opened_ = std::move(opened);
  return result_;
}

}  // namespace

ReFSV3Inspection OpenReFSV3Volume(ISectorDevice& device, std::unique_ptr<V3OpenedVolume>& opened) {
  Inspection inspection(device, opened);
  return inspection.Run();
}

ReFSV3Inspection InspectReFSV3Volume(ISectorDevice* device) noexcept {
  if (!device) {
    ReFSV3Inspection none;
    none.structure = kReader;
    none.field = "device";
    none.expected = "a device";
    return none;
  }
  std::unique_ptr<V3OpenedVolume> opened;
  Inspection inspection(*device, opened);
  try {
    return inspection.Run();
  } catch (const std::bad_alloc&) {
    ReFSV3Inspection failed;
    failed.structure = kReader;
    failed.field = "memory";
    failed.expected = "the buffers of a page";
    return failed;
  }
}

}  // namespace refsdig
