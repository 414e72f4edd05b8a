#include "host/node_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "host/le_bytes.h"
#include "refsdig/byte_stream.h"
#include "refsdig/data_run_list.h"
#include "refsdig/file_properties.h"

namespace refsdig::host {
namespace {

// Collects what a Save writes.
class CaptureStream final : public IByteStream {
 public:
  std::int64_t ReadBytes(void*, std::uint32_t) override { return 0; }
  std::int64_t WriteBytes(const void* source, std::uint32_t count) override {
    if (!source) return 0;
    const auto* bytes = static_cast<const std::uint8_t*>(source);
    bytes_.insert(bytes_.end(), bytes, bytes + count);
    return count;
  }
  [[nodiscard]] std::span<const std::uint8_t> Bytes() const { return bytes_; }
  void Clear() { bytes_.clear(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The saved form of ReFS properties: a 16-bit name length L, the name, then
// size, attributes, three FILETIMEs and the deleted byte, and the change
// time, which no operation returns.
constexpr std::size_t kNameLengthBytes = 2;
constexpr std::size_t kChangeTimeAfterName = 8 + 2 + 8 + 8 + 8 + 1;

std::uint64_t ReadChangeTime(IFileProperties& properties) {
  if (properties.GetFileSystemKind() != kPropertiesKindReFS) return 0;
  // One stream for every node, so that reading a million items does not
  // allocate and free a buffer for each.
  thread_local CaptureStream saved;
  saved.Clear();
  properties.Save(&saved);
  const std::span<const std::uint8_t> bytes = saved.Bytes();
  const std::optional<std::uint16_t> nameLength = LoadLE<std::uint16_t>(bytes, 0);
  if (!nameLength) return 0;
  return LoadLE<std::uint64_t>(bytes, kNameLengthBytes + *nameLength + kChangeTimeAfterName).value_or(0);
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
  try {
    // push_back grows the vector geometrically; the node is owned only once
    // it is listed, so a failed step leaves it with the library.
    if (mode_ == Mode::kQuickListing) {
      std::vector<CFileNode*>& listed = listed_[nullptr];
      listed.push_back(node);
      if (!Own(node)) {
        listed.pop_back();
        return 0;
      }
    } else if (!Own(node)) {
      return 0;
    }
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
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

std::vector<Item> NodeStore::ConsumeListed() {
  std::vector<Item> items;
  const auto listed = listed_.find(nullptr);
  if (mode_ != Mode::kQuickListing || listed == listed_.end()) return items;
  std::vector<CFileNode*> nodes = std::move(listed->second);
  listed_.erase(listed);
  // In this mode the store owns the roots and the listed nodes, each once.
  // The roots are fewer than what owned_ holds room for: nothing allocates.
  owned_.assign(roots_.begin(), roots_.end());
  std::size_t next = 0;
  try {
    items.reserve(nodes.size());
    for (; next < nodes.size(); ++next) {
      Item item;
      if (ReadItem(*nodes[next], item)) items.push_back(std::move(item));
      delete nodes[next];
    }
  } catch (...) {
    for (; next < nodes.size(); ++next) delete nodes[next];
    throw;
  }
  return items;
}

void NodeStore::DestroyAll() {
  listed_.clear();
  roots_.clear();
  std::sort(owned_.begin(), owned_.end());
  owned_.erase(std::unique(owned_.begin(), owned_.end()), owned_.end());
  for (CFileNode* node : owned_) delete node;
  owned_.clear();
  owned_.shrink_to_fit();
}

bool ReadItem(CFileNode& node, Item& item) {
  item.id = node.GetId();
  item.parentId = node.GetParentId();
  IFileProperties* properties = node.GetProperties();
  if (!properties) return false;
  const char* name = properties->GetName();
  const std::uint16_t length = properties->GetNameLength();
  item.name.clear();
  if (name) {
    item.name.assign(name, length);
    // Names set by SetName count their NUL; those from disk do not.
    if (!item.name.empty() && item.name.back() == '\0') item.name.pop_back();
  }
  item.size = properties->GetSize();
  item.attributes = properties->GetAttributes();
  item.state = (properties->IsDeleted() & 1) != 0 ? ItemState::kDeleted : ItemState::kLive;
  properties->GetCreationTime(&item.created);
  properties->GetModificationTime(&item.modified);
  properties->GetAccessTime(&item.accessed);
  item.changed = ReadChangeTime(*properties);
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
