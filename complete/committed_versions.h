// The versions of the items a complete search committed: each distinct
// sighting of an item, exact copies folded into one version seen in several
// places, in the order the item went through them. Kept as plain data once
// the sightings are settled, so that the nodes not chosen can go.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "refsdig/file_node.h"
#include "refsdig/item_versions.h"

namespace refsdig {

// Where an item was seen: the places of one sighting, the first
// kPlacesKeptPerVersion of them, and how many more there were.
struct SightingPlaces {
  std::vector<VersionPlace> kept;
  std::uint32_t notKept = 0;

  // Adds `place`, unless the same block at the same sector is there
  // already (read twice: a range fed again, a carried tail) or the list is
  // full, when it is only counted.
  void Add(const VersionPlace& place);
  void Add(const SightingPlaces& other);
};

struct KeptVersion {
  std::int64_t parentId = 0;
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t creationTime = 0;
  std::uint64_t modificationTime = 0;
  std::uint64_t changeTime = 0;
  std::uint64_t accessTime = 0;
  std::uint32_t attributes = 0;
  std::uint32_t deleted = 0;
  bool chosen = false;
  std::vector<DataRun> runs;
  SightingPlaces places;
};

struct KeptItem {
  std::vector<KeptVersion> versions;
  std::uint64_t sightingsNotKept = 0;
};

// True when the two nodes record the same item alike: parent, name, size,
// times, attributes, deleted flag and runs. Nodes without ReFS properties
// are never alike.
[[nodiscard]] bool SameRecord(const CFileNode& a, const CFileNode& b);

// What `node` records, as a version; none without ReFS properties.
[[nodiscard]] std::optional<KeptVersion> DescribeVersion(const CFileNode& node);

// Folds exact copies into one version, whatever their deleted flags (a
// chosen copy makes the fold chosen, a live one live) and orders the rest: modification time, then
// the latest sequence value a version was seen with, then its lowest block number and sector.
void FoldAndOrder(std::vector<KeptVersion>& versions);

class VersionArchive final : public IVersionReport {
 public:
  void SetKeepVersions(std::int32_t keep) override { requested_ = keep != 0; }
  std::uint64_t ListVersions(CSearchedPartitionInfo* partition,
                             IVersionReceiver* receiver) override;
  std::uint64_t ListItemVersions(CSearchedPartitionInfo* partition, std::int64_t id,
                                 IVersionReceiver* receiver) override;

  // A new search: forgets every version, and keeps them from now on when
  // the host asked for it.
  void Begin();
  [[nodiscard]] bool Keeping() const { return keeping_; }
  // The versions of item `id` of `partition`, replacing what an earlier
  // assembly kept of it.
  void Keep(const CSearchedPartitionInfo* partition, std::int64_t id, KeptItem item);
  void Clear() { items_.clear(); }

 private:
  using Items = std::map<std::int64_t, KeptItem>;

  // False when the receiver asked to stop.
  static bool Give(CSearchedPartitionInfo* partition, std::int64_t id, const KeptItem& item,
                   IVersionReceiver& receiver, std::uint64_t& given);

  bool requested_ = false;
  bool keeping_ = false;
  std::map<const CSearchedPartitionInfo*, Items> items_;
};

}  // namespace refsdig
