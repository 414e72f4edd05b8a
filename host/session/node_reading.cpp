#include "host/session/node_reading.h"

#include <cstring>
#include <memory>
#include <string_view>

#include "refsdig/data_run_list.h"
#include "refsdig/file_properties.h"

namespace refsdig::host {
namespace {

// A name as an item keeps it: names set by SetName count their NUL, those
// from disk do not.
void TakeName(std::string_view name, std::string& into) {
  if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  into.assign(name);
}

ItemState StateOf(std::uint8_t deleted) {
  return (deleted & 1) != 0 ? ItemState::kDeleted : ItemState::kLive;
}

struct DeleteRunList {
  void operator()(IDataRunList* list) const { delete list; }
};

}  // namespace

void TakeSavedFacts(const SavedReFSFacts& facts, Item& item) {
  TakeName(facts.name, item.name);
  item.size = facts.size;
  item.attributes = facts.attributes;
  item.state = StateOf(facts.deleted);
  item.created = facts.created;
  item.modified = facts.modified;
  item.accessed = facts.accessed;
  item.changed = facts.changed;
  item.runs.assign(facts.runs.begin(), facts.runs.end());
}

bool ReadItem(CFileNode& node, Item& item) {
  item.id = node.GetId();
  item.parentId = node.GetParentId();
  IFileProperties* properties = node.GetProperties();
  if (!properties) return false;
  // One capture and one run array for every node, so that reading a million
  // items does not allocate and free buffers for each.
  thread_local SavedBytes saved;
  thread_local SavedReFSFacts facts;
  item.changed = 0;
  if (properties->GetFileSystemKind() == kPropertiesKindReFS) {
    saved.Clear();
    SaveCapture capture(saved);
    properties->Save(&capture);
    const bool whole = ReadSavedReFSFacts(saved.View(), facts);
    // A form that reached the change time gives it even when its runs' part
    // is cut; the getters give the rest then.
    item.changed = facts.changed;
    if (whole) {
      TakeSavedFacts(facts, item);
      return true;
    }
  }
  const char* name = properties->GetName();
  TakeName(name ? std::string_view(name, properties->GetNameLength()) : std::string_view(),
           item.name);
  item.size = properties->GetSize();
  item.attributes = properties->GetAttributes();
  item.state = StateOf(properties->IsDeleted());
  properties->GetCreationTime(&item.created);
  properties->GetModificationTime(&item.modified);
  properties->GetAccessTime(&item.accessed);
  item.runs.clear();
  std::unique_ptr<IDataRunList, DeleteRunList> runs(properties->CreateDataRunList());
  if (runs) {
    item.runs.reserve(runs->GetRunCount());
    for (const DataRun* run = runs->FirstRun(); run && !runs->AtEnd(); run = runs->NextRun())
      item.runs.push_back({run->Start, run->Length});
  }
  return true;
}

}  // namespace refsdig::host
