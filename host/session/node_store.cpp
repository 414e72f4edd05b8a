#include "host/session/node_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>
#include <utility>

#include "host/session/node_reading.h"

namespace refsdig::host {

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
  if (!node) return 0;
  if (mode_ == Mode::kRootOnly) {
    ++refused_;
    return 0;
  }
  if (mode_ == Mode::kQuickListing) {
    // Taken only once its copy is kept: a failed copy leaves the node with
    // the library.
    if (!items_.Add(*node)) return 0;
    delete node;
    return 1;
  }
  return Own(node) ? 1 : 0;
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

std::optional<ItemList> NodeStore::TakeItems() { return items_.Finish(); }

void NodeStore::DestroyAll() {
  items_.Finish();
  listed_.clear();
  roots_.clear();
  std::sort(owned_.begin(), owned_.end());
  owned_.erase(std::unique(owned_.begin(), owned_.end()), owned_.end());
  for (CFileNode* node : owned_) delete node;
  owned_.clear();
  owned_.shrink_to_fit();
}

std::optional<std::string> RootLabel(const CFileSystemNode& root) {
  const char* label = root.GetVolumeLabel();
  if (!label) return std::nullopt;
  return std::string(label, strnlen(label, root.VolumeLabelLength));
}

}  // namespace refsdig::host
