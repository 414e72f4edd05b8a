#include "host/items/found_versions.h"

#include <fmt/format.h>

#include <unordered_map>

#include "host/items/reallocated_runs.h"

namespace refsdig::host {

const char* VersionStateName(const Item& item, const FoundVersion& version) {
  if (item.state == ItemState::kLive) return version.chosen ? "live" : "old";
  return StateName(item.state);
}

namespace {

bool HoldsValuesOf(const Item& version, const Item& item) {
  return version.name == item.name && version.size == item.size &&
         version.attributes == item.attributes && version.created == item.created &&
         version.modified == item.modified && version.changed == item.changed &&
         version.accessed == item.accessed && version.runs == item.runs;
}

}  // namespace

void ChooseLiveVersions(VersionMap& versions, const ItemList& items) {
  for (const Item& item : items) {
    if (item.state != ItemState::kLive) continue;
    const auto found = versions.find(item.id);
    if (found == versions.end()) continue;
    // Exact copies are one version, so at most one holds every value.
    bool taken = false;
    for (FoundVersion& version : found->second.versions) {
      version.chosen = !taken && HoldsValuesOf(version.item, item);
      taken = taken || version.chosen;
    }
  }
}

void MarkIntactVersions(VersionMap& versions, const ItemList& items, std::uint64_t clusterBytes) {
  std::unordered_map<std::int64_t, ItemState> states;
  states.reserve(items.size());
  for (const Item& item : items) states.emplace(item.id, item.state);
  std::vector<const Item*> measured;
  std::vector<FoundVersion*> owners;
  for (auto& [id, found] : versions) {
    const auto state = states.find(id);
    const ItemState itemState = state != states.end() ? state->second : ItemState::kUnknown;
    for (FoundVersion& version : found.versions) {
      version.item.reallocatedClusters = 0;
      // The live version is the live file itself. Every other version is
      // measured against the live files, its own item's current copy
      // included: a rewrite in place leaves the old version no data. It is
      // deleted as far as recovery goes, so that what it lost is marked.
      if (itemState == ItemState::kLive && version.chosen) {
        version.item.state = ItemState::kLive;
        version.intact = true;
        continue;
      }
      version.item.state = itemState == ItemState::kLive ? ItemState::kDeleted : itemState;
      measured.push_back(&version.item);
      owners.push_back(&version);
    }
  }
  const std::vector<std::uint64_t> overlaps = LiveOverlaps(items, measured, clusterBytes);
  for (std::size_t i = 0; i < owners.size(); ++i) {
    Item& item = owners[i]->item;
    item.reallocatedClusters = overlaps[i];
    // A file version whose runs give none of its bytes has no data to be
    // intact.
    const bool hasData =
        item.IsDirectory() || item.size == 0 || DataClusterCount(item, clusterBytes) != 0;
    owners[i]->intact = hasData && item.reallocatedClusters == 0;
  }
}

std::string VersionedName(const std::string& name, std::uint32_t number) {
  const std::size_t dot = name.rfind('.');
  // A name that only begins with a dot has no extension.
  if (dot == std::string::npos || dot == 0) return fmt::format("{};v{}", name, number);
  return fmt::format("{};v{}{}", name.substr(0, dot), number, name.substr(dot));
}

}  // namespace refsdig::host
