// Every version of every item the complete search saw, not only the copy
// it committed. Copy-on-write leaves the old blocks of a directory on the
// disk until they are reused, so an item may be sighted many times: under
// other names, sizes, times and runs. Each distinct sighting is a version;
// exact copies of one (the same properties and runs in several blocks) are
// one version seen in several places.
//
// The report belongs to its controller (GetVersionReport, the slot after
// GetDamageReport) and lives as long as the controller. The versions it
// lists are those of the items AssembleTrees committed; they stay until
// the next Start. Everything here is plain data, laid out alike by every
// compiler the DLL serves.
#pragma once

#include <cstddef>
#include <cstdint>

#include "refsdig/data_run_list.h"

namespace refsdig {

class CSearchedPartitionInfo;

// At most this many distinct sightings of one item are kept; the rest are
// counted (ItemVersion::SightingsNotKept), so that a disk holding thousands
// of copies of one block stays bounded in time and memory.
constexpr std::uint32_t kVersionsKeptPerItem = 64;
// At most this many places are kept per version; the rest are counted.
constexpr std::uint32_t kPlacesKeptPerVersion = 16;

// One block a version was seen in.
struct VersionPlace {
  std::uint64_t DeviceSector = 0;  // where the block begins, in the device's sectors
  std::uint64_t BlockNumber = 0;   // the number the block's header gives itself
  // The block header's sequence value: it grows with each checkpoint that
  // writes the block, so a larger one is a later write.
  std::uint64_t Sequence = 0;
  std::uint32_t InFreeSpace = 0;  // 1: a remnant in the block's free space, not a listed entry
  std::uint32_t Reserved = 0;
};
static_assert(sizeof(VersionPlace) == 32);

struct ItemVersion {
  std::int64_t Id = 0;
  std::int64_t ParentId = 0;
  const char* Name = nullptr;  // UTF-8, NUL-terminated; valid during the call only
  std::uint64_t Size = 0;
  std::uint64_t CreationTime = 0;  // FILETIMEs, as on disk
  std::uint64_t ModificationTime = 0;
  std::uint64_t ChangeTime = 0;
  std::uint64_t AccessTime = 0;
  std::uint32_t Attributes = 0;
  std::uint32_t Deleted = 0;  // as the committed node's flag: 1 unless the live metadata lists it
  // 1 for the oldest: versions are ordered by modification time, then by
  // the latest sequence value they were seen with, then by block.
  std::uint32_t Number = 0;
  std::uint32_t VersionCount = 0;  // of the item
  std::uint32_t Chosen = 0;        // 1: the copy AssembleTrees committed
  std::uint32_t RunCount = 0;
  const DataRun* Runs = nullptr;  // clusters from the partition start; valid during the call only
  const VersionPlace* Places = nullptr;  // valid during the call only
  std::uint32_t PlaceCount = 0;
  std::uint32_t PlacesNotKept = 0;  // further places past kPlacesKeptPerVersion
  // Of the item: distinct sightings past kVersionsKeptPerItem, which no
  // version describes.
  std::uint64_t SightingsNotKept = 0;
};
static_assert(offsetof(ItemVersion, Name) == 16);
static_assert(offsetof(ItemVersion, Attributes) == 64);
static_assert(offsetof(ItemVersion, Runs) == 88);
static_assert(offsetof(ItemVersion, SightingsNotKept) == 112);
static_assert(sizeof(ItemVersion) == 120);

// The host's object that takes the versions, one call each.
class IVersionReceiver {
 public:
  // Non-zero to go on, 0 to stop the listing.
  virtual std::int32_t AddVersion(CSearchedPartitionInfo* partition,
                                  const ItemVersion* version) = 0;

 protected:
  ~IVersionReceiver() = default;
};

class IVersionReport {
 public:
  // Whether the searches from the next Start on keep every version (1) or
  // only what they commit (0, the default: versions cost memory for every
  // sighting of every item).
  virtual void SetKeepVersions(std::int32_t keep) = 0;
  // Gives `receiver` every version of every item of `partition`, items in
  // identifier order and each item's versions in order, until it returns
  // 0. `partition` is a record this search handed over; any other lists
  // nothing. Returns how many versions were given.
  virtual std::uint64_t ListVersions(CSearchedPartitionInfo* partition,
                                     IVersionReceiver* receiver) = 0;
  // The same for the one item `id` of `partition`.
  virtual std::uint64_t ListItemVersions(CSearchedPartitionInfo* partition, std::int64_t id,
                                         IVersionReceiver* receiver) = 0;

 protected:
  // Never destroyed by a host: its controller owns it.
  ~IVersionReport() = default;
};

}  // namespace refsdig
