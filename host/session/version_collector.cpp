/*
 * Turns each version handed over into an entry of the version map, grouped by item id, with its
 * runs and places copied over. Places arrive as device sectors and are stored as image bytes.
 */
#include "host/session/version_collector.h"

#include "host/session/record_listing.h"

namespace refsdig::host {

std::int32_t VersionCollector::AddVersion(CSearchedPartitionInfo*, const ItemVersion* v) {
  if (!v) return 1;
  FoundVersions& found = versions_[v->Id];
  // The count belongs to the item, not to one version, so each call replaces the value left by the
  // one before.
  found.sightingsNotKept = v->SightingsNotKept;
  FoundVersion& version = found.versions.emplace_back();
  version.number = v->Number;
  version.chosen = v->Chosen != 0;
  version.placesNotKept = v->PlacesNotKept;
  Item& item = version.item;
  item.id = v->Id;
  item.parentId = v->ParentId;
  item.name = v->Name ? v->Name : "";
  item.size = v->Size;
  item.attributes = static_cast<std::uint16_t>(v->Attributes);
  item.state = v->Deleted ? ItemState::kDeleted : ItemState::kLive;
  item.created = v->CreationTime;
  item.modified = v->ModificationTime;
  item.changed = v->ChangeTime;
  item.accessed = v->AccessTime;
  // The counts are bounded by the library's caps and by what it decoded.
  item.runs.reserve(v->RunCount);
  for (std::uint32_t i = 0; i < v->RunCount; ++i)
    item.runs.push_back({v->Runs[i].Start, v->Runs[i].Length});
  for (std::uint32_t i = 0; i < v->PlaceCount; ++i) {
    const VersionPlace& place = v->Places[i];
    // A sector for which ImageByteOf gives no value is stored as byte 0, so the place still
    // appears in the list.
    version.places.push_back(
        {ImageByteOf(windowOffset_, place.DeviceSector, sectorSize_).value_or(0), place.BlockNumber,
         place.Sequence, place.InFreeSpace != 0});
  }
  return 1;
}

}  // namespace refsdig::host
