/*
 * Turns one volume of an image into a SearchOutcome: one partition with its tree of items, or an
 * error that says why there is none. The boot sector is probed first, then the search reads
 * through an ImageDevice over the window and hands its nodes to a NodeStore, which makes items of
 * them. Damage and read counts go into the outcome before the status is judged, so a failed search
 * reports them too. A 3.x volume can be walked again on the same device with a second store. The
 * last function gives the window length for searching a partition whose first sector does not
 * check.
 */
#include "host/session/quick_listing.h"

#include <fmt/format.h>

#include "host/base/stop_request.h"
#include "host/image/boot_sector_probe.h"
#include "host/image/first_sector.h"
#include "host/session/image_device.h"
#include "host/session/library_session.h"
#include "host/session/node_store.h"
#include "host/session/record_listing.h"
#include "host/session/search_failures.h"
#include "refsdig/refs_v3_volume.h"
#include "refsdig/status.h"

namespace refsdig::host {
namespace {

// A 3.x volume's live tree, walked by the library's entry for 3.x: names,
// the four times, attributes and sizes, but no data runs yet, so the
// listing says so and the commands that read file data keep refusing it.
SearchOutcome ListLaterVersion(ImageDevice& device, const BootSectorInfo& info,
                               const Placement& placement, const NoVolume& unread) {
  SearchOutcome outcome;
  // Separate from the caller's store, so items the 1.x search made before it was refused cannot
  // mix with this listing.
  NodeStore store(NodeStore::Mode::kQuickListing);
  const ReFSV3Listing listing = ListReFSV3Volume(&device, &store);
  outcome.damage.AddUnreadable(device.UnreadableRanges(), device.UnreadableLeftOut());
  outcome.interrupted = StopRequested();
  outcome.failedReads = device.FailedReads() + device.ReadsPastEnd();
  // Refused pieces and a spent page budget make the listing incomplete just as failed reads do.
  // Table pages with bad checksums do not: they were still read, so further down they give only a
  // note.
  outcome.incomplete = device.FailedReads() != 0 || listing.refused != 0 || listing.budgetSpent;
  const ReFSV3Inspection& opened = listing.inspection;
  // No partition is made in either case, even if some items had already come: they go with the
  // store. The damage and counts set above stay in the outcome.
  if (opened.reached != ReFSV3Stage::Opened || listing.outOfMemory) {
    outcome.failureReason = unread.reason;
    outcome.error =
        listing.outOfMemory
            ? unread.error + "; memory ran out while its tree was read"
            : fmt::format("{}; its tree could not be read: {} {} found {:#x}, expected {}",
                          unread.error, opened.structure ? opened.structure : "structure",
                          opened.field ? opened.field : "field", opened.found,
                          opened.expected ? opened.expected : "another value");
    return outcome;
  }
  PartitionListing partition;
  partition.bytesPerSector = info.bytesPerSector;
  // The boot sector's own sector size is the unit here: byte offset 1048576 is sector 2048 with
  // 512-byte sectors, but sector 256 with 4096-byte ones.
  partition.firstSector = placement.byteOffset / info.bytesPerSector;
  partition.sizeSectors = info.volumeSectors;
  partition.sectorsPerBlock = info.sectorsPerCluster;
  partition.geometry.imageOffset = placement.byteOffset;
  // Must be set before PlantTree, which settles the items' states by this cluster size.
  partition.geometry.clusterBytes = info.ClusterBytes();
  std::optional<ItemList> items = store.TakeItems();
  if (!items) {
    outcome.error = "memory ran out while the items found were copied";
    return outcome;
  }
  PlantTree(partition, std::move(*items));
  const std::size_t directories = partition.tree.DirectoryCount();
  partition.directories = static_cast<std::int64_t>(directories);
  // Whatever is not a directory counts as a file: 10 items with 3 directories give 7 files.
  partition.files = static_cast<std::int64_t>(partition.tree.Items().size() - directories);
  outcome.notes.push_back(
      fmt::format("ReFS {}.{}: its live directories and files are listed with their names, times, "
                  "attributes and sizes; this version of refsdig reads none of their data yet",
                  info.majorVersion, info.minorVersion));
  if (listing.damaged != 0)
    outcome.notes.push_back(fmt::format(
        "{} table pages of it do not match their checksums; they were read all the same",
        listing.damaged));
  if (listing.refused != 0)
    outcome.warnings.push_back(fmt::format(
        "{} pages, rows or links of it were left out, the first a {} whose {} was {:#x} "
        "(expected {})",
        listing.refused, listing.refusedStructure ? listing.refusedStructure : "structure",
        listing.refusedField ? listing.refusedField : "field", listing.refusedFound,
        listing.refusedExpected ? listing.refusedExpected : "another value"));
  if (listing.budgetSpent)
    outcome.warnings.push_back(
        "its tree holds more pages than the volume can: the walk stopped there");
  outcome.partitions.push_back(std::move(partition));
  return outcome;
}

}  // namespace

// Failures are sorted from the most specific to the least: a version this search cannot read, no
// boot sector, other statuses, no record, then a walk that ended well but found nothing. The order
// matters, since a 3.x volume also ends in a nonzero status and would otherwise be reported as
// damage.
SearchOutcome RunQuickListing(ImageSource& image, const Placement& placement,
                              TerminalProgress& progress, std::optional<std::uint64_t> byteLength,
                              bool listLaterVersions) {
  SearchOutcome outcome;
  const BootSectorCheck boot = ProbeBootSector(image, placement.byteOffset);
  const std::uint32_t sectorSize = ChooseSectorSize(boot, image, placement.sectorSize);
  DeviceWindow window;
  window.byteOffset = placement.byteOffset;
  window.sectorSize = sectorSize;
  window.fileSystemType = kFileSystemTypeReFS;
  window.byteLength = byteLength;
  ImageDevice device(image, window);

  NodeStore store(NodeStore::Mode::kQuickListing);
  // The session works on the device, progress and store declared above it. Being declared last it
  // is destroyed first on every return, while they still exist.
  std::optional<QuickSession> quick = QuickSession::Open({device, progress, store});
  if (!quick) {
    outcome.error = "out of memory";
    return outcome;
  }
  const std::uint64_t status = quick->Search();
  outcome.damage.Add(quick->DamageReport());
  outcome.damage.AddUnreadable(device.UnreadableRanges(), device.UnreadableLeftOut());
  progress.Finish();
  outcome.interrupted = StopRequested();
  // A first sector that could not be read costs the walk nothing once the
  // copy of the boot sector stood in for it: what it read of the metadata
  // is whole.
  const std::vector<ImageRange> lost = device.UnreadableRanges();
  // The one lost range must begin at the volume and be no longer than a sector. At offset 1048576
  // with 512-byte sectors, a range of 512 bytes qualifies; one of 1024 does not, as it reaches
  // past the boot sector.
  const bool onlyFirstSector = status == 0 && device.UnreadableLeftOut() == 0 && lost.size() == 1 &&
                               lost.front().offset == placement.byteOffset &&
                               lost.front().length <= sectorSize;
  outcome.failedReads = (onlyFirstSector ? 0 : device.FailedReads()) + device.ReadsPastEnd();
  // The volume as its boot sector states it, against what the image holds.
  const std::optional<std::uint64_t> volumeEnd = VolumeEnd(boot, placement.byteOffset);
  const std::uint64_t imageEnd = image.Size();
  const bool startsInside = placement.byteOffset < imageEnd;
  const bool endsPastImage = volumeEnd.has_value() && *volumeEnd > imageEnd;
  // Reads past the end alone do not prove a cut image. The volume must also begin inside the image
  // and, by its boot sector, end beyond it; with no known volume end this stays false.
  const bool cut = device.ReadsPastEnd() != 0 && startsInside && endsPastImage;
  outcome.incomplete = cut || device.FailedReads() != 0;
  if (cut) outcome.warnings.push_back(CutImageWarning(imageEnd, device.ReadsPastEnd(), *volumeEnd));
  // A 3.x volume is refused by the 1.x search somewhere along its walk:
  // said as what it is, not as the damage the walk took it for.
  const std::optional<NoVolume> unread = UnreadVersion(boot, placement.byteOffset);
  if (unread && status != 0) {
    // The later walk takes its sector and cluster sizes from the boot sector, so it needs the
    // parsed info and not just the version.
    if (listLaterVersions && boot.info) {
      progress.Finish();
      return ListLaterVersion(device, *boot.info, placement, *unread);
    }
    outcome.failureReason = unread->reason;
    outcome.error = unread->error;
    return outcome;
  }
  if (status == kNoBootSector) {
    NoVolume none = DescribeNoVolume(image, placement.byteOffset, boot);
    outcome.failureReason = std::move(none.reason);
    outcome.error = std::move(none.error);
    const std::vector<ImageRange> unreadable = device.UnreadableRanges();
    // Tests whether the first lost range covers the volume's first byte. Subtracting after the
    // comparison avoids a sum that could wrap: a range at 1048064 of 1024 bytes covers 1048576,
    // since 512 < 1024.
    if (!unreadable.empty() && unreadable.front().offset <= placement.byteOffset &&
        placement.byteOffset - unreadable.front().offset < unreadable.front().length)
      outcome.error +=
          "; its first sector could not be read, and the complete search (--complete) finds "
          "such a volume from its blocks and the copy of its boot sector in its last sector";
    return outcome;
  }
  if (status != 0) {
    outcome.error = QuickSearchFailure(status, placement.byteOffset);
    if (cut) outcome.error = CutImageErrorPrefix(imageEnd) + outcome.error;
    // A status without a named reason is given as its number in hex, so 26 becomes "status 0x1a".
    outcome.failureReason =
        QuickFailureReason(status).value_or(fmt::format("status {:#x}", status));
    return outcome;
  }
  const CReFSSearchedPartitionInfo* record = quick->Record();
  if (!record) {
    outcome.error = "the quick search made no partition record";
    return outcome;
  }

  PartitionListing partition;
  // Fills the geometry from the record first; it stands when no root node came, and a root
  // replaces only the offset and cluster size below.
  TakeRecord(*record, placement.byteOffset, sectorSize, partition);
  // The root node places the runs when there is one.
  if (!store.Roots().empty()) {
    const CFileSystemNode& root = *store.Roots().front();
    const std::optional<std::uint64_t> start =
        ImageByteOf(placement.byteOffset, root.PartitionFirstSector, sectorSize);
    partition.geometry.imageOffset = start.value_or(0);
    // Widened to 64 bits before multiplying: 128 sectors of 512 bytes make 65536. Zero marks a
    // volume that could not be placed, as in TakeRecord.
    partition.geometry.clusterBytes =
        start ? std::uint64_t{root.SectorsPerCluster} * sectorSize : 0;
  } else if (store.ItemCount() == 0) {
    // Nothing at all: the walk from the checkpoints reached no table that
    // holds the volume's directories.
    outcome.error = unread ? unread->error : NoDirectoryError(placement.byteOffset, cut);
    // `unread` can still be set here although the status was 0: a 3.x volume whose search ended
    // without an error but handed over nothing.
    outcome.failureReason = unread ? unread->reason : kNoDirectoryReason;
    return outcome;
  } else {
    outcome.notes.push_back("no volume label entry was found, so the volume has no root node");
  }
  partition.label = FirstLabel(store.Roots());
  // The search's own bookkeeping goes before the tree is made. The record is
  // not read again.
  quick.reset();
  // None means memory ran out, which is kept apart from a list that is merely empty. The roots
  // stay in the store.
  std::optional<ItemList> items = store.TakeItems();
  if (!items) {
    outcome.error = "memory ran out while the items found were copied";
    return outcome;
  }
  PlantTree(partition, std::move(*items));
  // The record counts only what the complete search finds; tell what this
  // search handed over instead.
  const std::size_t directories = partition.tree.DirectoryCount();
  // Replaces the counts TakeRecord copied from the record.
  partition.directories = static_cast<std::int64_t>(directories);
  partition.files = static_cast<std::int64_t>(partition.tree.Items().size() - directories);
  if (device.FailedReads() != 0)
    outcome.notes.push_back(fmt::format("{} reads of the image failed", device.FailedReads()));
  outcome.partitions.push_back(std::move(partition));
  return outcome;
}

std::optional<std::uint64_t> WindowForBackupBootSector(ImageSource& image,
                                                       const PartitionListing& partition) {
  const std::uint64_t start = partition.geometry.imageOffset;
  const std::uint64_t size = image.Size();
  // The order guards the arithmetic: start is below size before the subtraction, and the sector
  // size is not 0 before the division. With 9437184 bytes left and 512-byte sectors, 18432 sectors
  // fit and 18433 do not. The product returned below therefore cannot overflow.
  if (partition.sizeSectors == 0 || partition.bytesPerSector == 0 || start >= size ||
      partition.sizeSectors > (size - start) / partition.bytesPerSector)
    return std::nullopt;
  if (ProbeBootSector(image, start).info) return std::nullopt;
  return partition.sizeSectors * partition.bytesPerSector;
}

}  // namespace refsdig::host
