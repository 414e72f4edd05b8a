/*
 * Turns the sightings of an item into plain records and hands them to a receiver. DescribeVersion
 * copies what a node records, FoldAndOrder merges equal copies along with their places and sorts
 * the rest, and VersionArchive holds the result by partition and item identifier. Begin empties
 * the archive and settles whether versions are kept; Keep then fills it, and both listing methods
 * read it through Give. Listed versions point into the archive's own storage, so they last no
 * longer than the item they came from.
 */
#include "complete/committed_versions.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <tuple>

#include "model/refs_file_properties.h"
#include "model/run_blob.h"

namespace refsdig {
namespace {

const ReFSFileInfo* InfoOf(const CFileNode& node) {
  const CReFSFileProperties* properties = AsReFSFileProperties(node.GetProperties());
  return properties ? &properties->Info() : nullptr;
}

// Two missing blobs are equal, a missing and a present one are not. The lengths must match before
// the bytes are compared, which keeps memcmp inside both blobs.
bool SameRuns(const RunBlob* a, const RunBlob* b) {
  if (!a || !b) return a == b;
  const std::uint32_t length = RunBlobLength(a);
  if (a->ResidentValue != b->ResidentValue || length != RunBlobLength(b)) return false;
  return length == 0 || std::memcmp(a->Pairs(), b->Pairs(), length) == 0;
}

// Gives 0 when there are no places, so such a version sorts first among those with the same
// modification time.
std::uint64_t LatestSequence(const KeptVersion& version) {
  std::uint64_t latest = 0;
  for (const VersionPlace& place : version.places.kept) latest = std::max(latest, place.Sequence);
  return latest;
}

// The first place in block order, for a stable order of versions equal in
// everything else.
std::pair<std::uint64_t, std::uint64_t> FirstPlace(const KeptVersion& version) {
  // Starts from the largest pair so that any real place lowers it; a version without places keeps
  // it and sorts last among equals.
  std::pair<std::uint64_t, std::uint64_t> first{UINT64_MAX, UINT64_MAX};
  for (const VersionPlace& place : version.places.kept)
    first = std::min(first, std::pair{place.BlockNumber, place.DeviceSector});
  return first;
}

// The deleted flag is left out: it tells where a copy lies (a block the live
// metadata no longer lists), not what the item was, so the current record
// and its copy in an old block are one version.
bool SameVersion(const KeptVersion& a, const KeptVersion& b) {
  return std::tie(a.parentId, a.name, a.size, a.creationTime, a.modificationTime, a.changeTime,
                  a.accessTime, a.attributes) ==
             std::tie(b.parentId, b.name, b.size, b.creationTime, b.modificationTime, b.changeTime,
                      b.accessTime, b.attributes) &&
         std::equal(a.runs.begin(), a.runs.end(), b.runs.begin(), b.runs.end(),
                    [](const DataRun& x, const DataRun& y) {
                      // The four-iterator form of std::equal also compares the number of runs, so
                      // a list that is only a prefix of the other doesn't match.
                      return x.Start == y.Start && x.Length == y.Length;
                    });
}

}  // namespace

void SightingPlaces::Add(const VersionPlace& place) {
  for (const VersionPlace& known : kept)
    if (known.DeviceSector == place.DeviceSector && known.BlockNumber == place.BlockNumber) return;
  // The duplicate check comes first, so a place already held is not counted again even when the
  // list is full.
  if (kept.size() >= kPlacesKeptPerVersion) {
    // Stops at the maximum instead of wrapping to 0.
    if (notKept < UINT32_MAX) ++notKept;
    return;
  }
  kept.push_back(place);
}

void SightingPlaces::Add(const SightingPlaces& other) {
  for (const VersionPlace& place : other.kept) Add(place);
  // Runs after the loop, which may itself have raised notKept for places that found no room. The
  // subtraction tests for overflow without causing it: with 10 below the maximum here and 11
  // there, the sum is held at the maximum.
  notKept = other.notKept > UINT32_MAX - notKept ? UINT32_MAX : notKept + other.notKept;
}

bool SameRecord(const CFileNode& a, const CFileNode& b) {
  const ReFSFileInfo* x = InfoOf(a);
  const ReFSFileInfo* y = InfoOf(b);
  if (!x || !y || a.GetParentId() != b.GetParentId()) return false;
  if (std::tie(x->NameLength, x->Size, x->Attributes, x->CreationTime, x->ModificationTime,
               x->AccessTime, x->ChangeTime, x->Deleted) !=
      std::tie(y->NameLength, y->Size, y->Attributes, y->CreationTime, y->ModificationTime,
               y->AccessTime, y->ChangeTime, y->Deleted))
    return false;
  // The lengths were found equal above, so one length serves both names. A non-zero length without
  // name bytes never matches, even when both nodes lack them.
  if (x->NameLength != 0 &&
      (!x->Name || !y->Name || std::memcmp(x->Name.get(), y->Name.get(), x->NameLength) != 0))
    return false;
  return SameRuns(x->Runs.get(), y->Runs.get());
}

// Copies the name and runs, so the version doesn't depend on the node afterwards. The places and
// the chosen flag keep their defaults, for the caller to fill in.
std::optional<KeptVersion> DescribeVersion(const CFileNode& node) {
  const ReFSFileInfo* info = InfoOf(node);
  if (!info) return std::nullopt;
  KeptVersion version;
  version.parentId = node.GetParentId();
  if (info->Name) version.name.assign(info->Name.get(), info->NameLength);
  version.size = info->Size;
  version.creationTime = info->CreationTime;
  version.modificationTime = info->ModificationTime;
  version.changeTime = info->ChangeTime;
  version.accessTime = info->AccessTime;
  version.attributes = info->Attributes;
  version.deleted = info->Deleted;
  if (std::unique_ptr<IDataRunList> runs = DecodeRunBlob(info->Runs.get())) {
    // The decoded list holds only what the blob's bytes encode, so its
    // length is bounded by them.
    for (const DataRun* run = runs->FirstRun(); run && !runs->AtEnd(); run = runs->NextRun())
      version.runs.push_back(*run);
  }
  return version;
}

void FoldAndOrder(std::vector<KeptVersion>& versions) {
  // At most kVersionsKeptPerItem sightings reach here, so the pairwise
  // fold stays small.
  std::vector<KeptVersion> folded;
  folded.reserve(versions.size());
  for (KeptVersion& version : versions) {
    // Each version is compared with the first of its kind, which supplies the fields that are
    // kept; later copies add only places and flags.
    auto same = std::find_if(folded.begin(), folded.end(),
                             [&](const KeptVersion& kept) { return SameVersion(kept, version); });
    if (same == folded.end()) {
      folded.push_back(std::move(version));
      continue;
    }
    same->places.Add(version.places);
    same->chosen = same->chosen || version.chosen;
    // Live where any of its copies is.
    same->deleted = same->deleted != 0 && version.deleted != 0 ? 1 : 0;
  }
  // With modification time and latest sequence as pairs, (5, 9), (3, 20), (5, 7) become (3, 20),
  // (5, 7), (5, 9): the sequence matters only between equal times.
  std::stable_sort(folded.begin(), folded.end(), [](const KeptVersion& a, const KeptVersion& b) {
    return std::tuple(a.modificationTime, LatestSequence(a), FirstPlace(a)) <
           std::tuple(b.modificationTime, LatestSequence(b), FirstPlace(b));
  });
  versions = std::move(folded);
}

void VersionArchive::Begin() {
  items_.clear();
  // The host's wish is taken over only here, so changing it during a search has no effect until
  // the next Begin.
  keeping_ = requested_;
}

void VersionArchive::Keep(const CSearchedPartitionInfo* partition, std::int64_t id, KeptItem item) {
  items_[partition][id] = std::move(item);
}

bool VersionArchive::Give(CSearchedPartitionInfo* partition, std::int64_t id, const KeptItem& item,
                          IVersionReceiver& receiver, std::uint64_t& given) {
  // Versions are numbered from 1 in the order they are stored, so Keep must be given a list that
  // is already ordered.
  const auto count = static_cast<std::uint32_t>(item.versions.size());
  for (std::uint32_t i = 0; i < count; ++i) {
    const KeptVersion& kept = item.versions[i];
    ItemVersion version;
    version.Id = id;
    version.ParentId = kept.parentId;
    version.Name = kept.name.c_str();
    version.Size = kept.size;
    version.CreationTime = kept.creationTime;
    version.ModificationTime = kept.modificationTime;
    version.ChangeTime = kept.changeTime;
    version.AccessTime = kept.accessTime;
    version.Attributes = kept.attributes;
    version.Deleted = kept.deleted;
    version.Number = i + 1;
    version.VersionCount = count;
    version.Chosen = kept.chosen ? 1 : 0;
    version.RunCount = static_cast<std::uint32_t>(kept.runs.size());
    version.Runs = kept.runs.empty() ? nullptr : kept.runs.data();
    version.PlaceCount = static_cast<std::uint32_t>(kept.places.kept.size());
    version.Places = kept.places.kept.empty() ? nullptr : kept.places.kept.data();
    version.PlacesNotKept = kept.places.notKept;
    version.SightingsNotKept = item.sightingsNotKept;
    // Counted before the call, so the version at which the receiver stops is included: a stop at
    // the second of three gives 2.
    ++given;
    if (receiver.AddVersion(partition, &version) == 0) return false;
  }
  return true;
}

std::uint64_t VersionArchive::ListVersions(CSearchedPartitionInfo* partition,
                                           IVersionReceiver* receiver) {
  std::uint64_t given = 0;
  // Uses find, not the subscript operator, so asking about an unknown partition adds no empty
  // entry.
  const auto items = items_.find(partition);
  if (!receiver || items == items_.end()) return 0;
  // The map yields items in ascending identifier order, and a stop within one item ends the whole
  // listing.
  for (const auto& [id, item] : items->second)
    if (!Give(partition, id, item, *receiver, given)) break;
  return given;
}

std::uint64_t VersionArchive::ListItemVersions(CSearchedPartitionInfo* partition, std::int64_t id,
                                               IVersionReceiver* receiver) {
  std::uint64_t given = 0;
  const auto items = items_.find(partition);
  if (!receiver || items == items_.end()) return 0;
  const auto item = items->second.find(id);
  // The result of Give can be ignored, since no further item follows; an unknown identifier gives
  // 0.
  if (item != items->second.end()) Give(partition, id, item->second, *receiver, given);
  return given;
}

}  // namespace refsdig
