#include "host/node_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "host/saved_properties.h"
#include "refsdig/byte_stream.h"
#include "refsdig/data_run_list.h"
#include "refsdig/file_properties.h"

namespace refsdig::host {
namespace {

// Collects what a Save writes. A Save writes each field apart, a dozen
// writes a node: each is a copy into room kept from node to node.
class CaptureStream final : public IByteStream {
 public:
  std::int64_t ReadBytes(void*, std::uint32_t) override { return 0; }
  std::int64_t WriteBytes(const void* source, std::uint32_t count) override {
    if (!source) return 0;
    if (count > room_.size() - size_) [[unlikely]]
      Grow(count);
    std::memcpy(room_.data() + size_, source, count);
    size_ += count;
    return count;
  }
  [[nodiscard]] std::span<const std::uint8_t> Bytes() const { return {room_.data(), size_}; }
  void Clear() { size_ = 0; }

 private:
  // Throws bad_alloc when memory runs out, as a vector would.
  void Grow(std::size_t count) { room_.resize(std::max(2 * room_.size(), size_ + count)); }

  std::vector<std::uint8_t> room_ = std::vector<std::uint8_t>(4096);
  std::size_t size_ = 0;
};

// What one Save of ReFS properties tells, in `facts` (the change time 0
// when the form did not reach it); false for other kinds of properties and
// a form that is not whole to its runs' end.
bool ReadSavedFacts(IFileProperties& properties, const SavedReFSFacts*& facts) {
  // One stream and one run array for every node, so that reading a million
  // items does not allocate and free buffers for each.
  thread_local CaptureStream saved;
  thread_local SavedReFSFacts read;
  facts = &read;
  read.changed = 0;
  if (properties.GetFileSystemKind() != kPropertiesKindReFS) return false;
  saved.Clear();
  properties.Save(&saved);
  return ReadSavedReFSFacts(saved.Bytes(), read);
}

struct DeleteRunList {
  void operator()(IDataRunList* list) const { delete list; }
};

}  // namespace

NodeStore::~NodeStore() { DestroyAll(); }

bool NodeStore::Own(CFileNode* node) {
  try {
    owned_.push_back(node);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::size_t NodeStore::OwnedCount() const {
  std::vector<CFileNode*> distinct = owned_;
  std::sort(distinct.begin(), distinct.end());
  return static_cast<std::size_t>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
}

std::int32_t NodeStore::AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) {
  if (!root) return 0;
  if (std::find(roots_.begin(), roots_.end(), root) != roots_.end()) return 1;
  // Owned only once it is listed too: a root that could not be recorded
  // stays the library's.
  try {
    roots_.push_back(root);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  if (!Own(root)) {
    roots_.pop_back();
    return 0;
  }
  return 1;
}

std::int32_t NodeStore::AddNode(CFileNode* node, std::int32_t, std::uint64_t*) {
  if (!node || mode_ == Mode::kRootOnly) return 0;
  if (mode_ == Mode::kQuickListing) {
    // Taken only once its copy is kept: a failed copy leaves the node with
    // the library.
    if (!KeepAsItem(*node)) return 0;
    delete node;
    return 1;
  }
  return Own(node) ? 1 : 0;
}

bool NodeStore::KeepAsItem(CFileNode& node) {
  try {
    Item item;
    // A node without properties lists nothing, as before it was taken.
    if (!ReadItem(node, item)) return true;
    items_.push_back(std::move(item));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

std::int64_t NodeStore::CommitNode(CFileNode* node, CSearchedPartitionInfo* partition) {
  if (!node) return 0;
  try {
    std::vector<CFileNode*>& listed = listed_[partition];
    listed.push_back(node);
    // A committed node that was never handed over becomes the host's now; one
    // that was is owned twice over and destroyed once.
    if (!Own(node)) {
      listed.pop_back();
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

ItemList NodeStore::TakeItems() { return std::exchange(items_, ItemList()); }

void NodeStore::DestroyAll() {
  items_.clear();
  listed_.clear();
  roots_.clear();
  std::sort(owned_.begin(), owned_.end());
  owned_.erase(std::unique(owned_.begin(), owned_.end()), owned_.end());
  for (CFileNode* node : owned_) delete node;
  owned_.clear();
  owned_.shrink_to_fit();
}

// A name as an item keeps it: names set by SetName count their NUL, those
// from disk do not.
void TakeName(std::string_view name, std::string& into) {
  if (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  into.assign(name);
}

bool ReadItem(CFileNode& node, Item& item) {
  item.id = node.GetId();
  item.parentId = node.GetParentId();
  IFileProperties* properties = node.GetProperties();
  if (!properties) return false;
  const SavedReFSFacts* facts = nullptr;
  const bool saved = ReadSavedFacts(*properties, facts);
  item.changed = facts->changed;
  if (saved) {
    // Everything the getters would return, from the one Save.
    TakeName(facts->name, item.name);
    item.size = facts->size;
    item.attributes = facts->attributes;
    item.state = (facts->deleted & 1) != 0 ? ItemState::kDeleted : ItemState::kLive;
    item.created = facts->created;
    item.modified = facts->modified;
    item.accessed = facts->accessed;
    item.runs.assign(facts->runs.begin(), facts->runs.end());
    return true;
  }
  const char* name = properties->GetName();
  TakeName(name ? std::string_view(name, properties->GetNameLength()) : std::string_view(),
           item.name);
  item.size = properties->GetSize();
  item.attributes = properties->GetAttributes();
  item.state = (properties->IsDeleted() & 1) != 0 ? ItemState::kDeleted : ItemState::kLive;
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

std::optional<std::string> RootLabel(const CFileSystemNode& root) {
  const char* label = root.GetVolumeLabel();
  if (!label) return std::nullopt;
  return std::string(label, strnlen(label, root.VolumeLabelLength));
}

}  // namespace refsdig::host
