/*
 * Passes nodes to the receiver so that a parent goes before its children while the search is
 * running. Live nodes whose parent has not been taken wait in `pending_`, and deleted ones are
 * parked by id until it is clear that no live copy turns up. At the end FlushParked must run
 * before FlushPending, because it can move nodes into the waiting lists that FlushPending empties.
 */
#include "quick/hand_over.h"

#include <vector>

#include "refsdig/file_properties.h"
#include "registry/id_registry.h"

namespace refsdig {

std::int32_t HandOverState::HandOverRoot(std::unique_ptr<CFileSystemNode> root) {
  if (!receiver_ || !root) return 0;
  knownIds_.Insert(IdRegistry::kRootNodeId);
  const std::int64_t id = root->GetId();
  const std::int32_t taken = receiver_->AddRootNode(root.get(), 0, 0);
  if (taken == 0) return 0;  // still ours: destroyed on return
  root.release();            // the host's now
  handedOver_.Insert(id);
  ReleaseChildren(id);
  return taken;
}

std::int32_t HandOverState::AddResultNode(std::unique_ptr<CFileNode> node) {
  if (!node) return 0;
  // Recorded before admission, so an id counts as known even if its node is parked or refused.
  knownIds_.Insert(node->GetId());
  if (!AdmitNode(node)) return 0;
  const std::int64_t parent = node->GetParentId();
  if (handedOver_.Contains(parent)) return HandOver(std::move(node));
  pending_[parent].push_back(std::move(node));
  return 1;
}

bool HandOverState::AdmitNode(std::unique_ptr<CFileNode>& node) {
  IFileProperties* properties = node->GetProperties();
  if (!properties) {
    node.reset();
    return false;
  }
  // After the flush deleted nodes are no longer held back.
  if (parkedFlushed_) return true;
  const std::int64_t id = node->GetId();
  if (properties->IsDeleted() & 1) {
    parked_[id] = std::move(node);  // replaces (destroys) an earlier one
    return false;
  }
  parked_.erase(id);  // a live sighting wins over a parked deleted one
  return true;
}

// Returns an id only for a directory that was taken, telling the caller to release its children. A
// refused node is destroyed on return, and its children go on waiting.
std::optional<std::int64_t> HandOverState::HandOverOne(std::unique_ptr<CFileNode> node,
                                                       std::int32_t& result) {
  result = 0;
  if (!receiver_) return std::nullopt;
  // Once taken, the node is the host's and may already be gone: read what
  // we need first.
  const std::int64_t id = node->GetId();
  IFileProperties* properties = node->GetProperties();
  const bool directory = properties && (properties->GetAttributes() & kAttributeDirectory);
  std::uint64_t hostValue = 0;
  result = receiver_->AddNode(node.get(), kReFSKind, &hostValue);
  if (result == 0) return std::nullopt;
  node.release();
  handedOver_.Insert(id);
  if (!directory) return std::nullopt;
  return id;
}

std::int32_t HandOverState::HandOver(std::unique_ptr<CFileNode> node) {
  std::int32_t result = 0;
  if (const auto directory = HandOverOne(std::move(node), result)) ReleaseChildren(*directory);
  return result;
}

void HandOverState::ReleaseChildren(std::int64_t parent) {
  // An explicit stack, so deep trees cost no recursion. A taken directory goes on top and its
  // children precede its siblings: with A and B waiting under the parent and C under directory A,
  // the order is A, C, B.
  std::vector<std::int64_t> path{parent};
  while (!path.empty()) {
    const auto waiting = pending_.find(path.back());
    if (waiting == pending_.end() || waiting->second.empty()) {
      path.pop_back();
      continue;
    }
    std::unique_ptr<CFileNode> child = std::move(waiting->second.front());
    // Taken off the list before the receiver is called, so each child is offered once.
    waiting->second.pop_front();
    std::int32_t result = 0;
    if (const auto directory = HandOverOne(std::move(child), result)) path.push_back(*directory);
  }
}

void HandOverState::FlushParked() {
  // HandOver does not touch `parked_`, so the loop stays valid.
  for (auto& [id, node] : parked_) {
    const std::int64_t parent = node->GetParentId();
    if (handedOver_.Contains(parent))
      HandOver(std::move(node));
    else
      pending_[parent].push_back(std::move(node));
  }
  parkedFlushed_ = true;
  parked_.clear();
}

// Offers what still waits even though its parent was never taken. HandOver may empty other lists
// on the way but adds or erases no map entry, which keeps this loop valid.
void HandOverState::FlushPending() {
  for (auto& [parent, waiting] : pending_) {
    while (!waiting.empty()) {
      std::unique_ptr<CFileNode> node = std::move(waiting.front());
      waiting.pop_front();
      HandOver(std::move(node));
    }
  }
  pending_.clear();
}

void HandOverState::ClearHandOver() {
  pending_.clear();
  parked_.clear();
  handedOver_.Clear();
  knownIds_.Clear();
  recycleBinIds_.clear();
  parkedFlushed_ = false;
  recycleBinId_ = 0;
}

// Remembers each id, but only the first becomes the bin that files are gathered under.
bool HandOverState::AddRecycleBin(std::int64_t id) {
  const bool first = recycleBinIds_.empty();
  if (first) recycleBinId_ = id;
  recycleBinIds_.insert(id);
  return first;
}

}  // namespace refsdig
