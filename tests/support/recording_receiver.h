// A node receiver that takes every node (unless told to refuse some),
// owns it, and records what it was given, in order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "refsdig/data_run_list.h"
#include "refsdig/file_node.h"
#include "refsdig/file_properties.h"
#include "refsdig/node_receiver.h"

namespace refsdig::test {

// What a node said of itself at the moment it was handed over, copied so that checks need not go
// back to the node. The defaults stay where the node has no properties or no name.
struct ReceivedNode {
  enum How { kRoot, kAdded, kCommitted };
  How how = kAdded;
  std::int64_t id = -1;
  std::int64_t parent = -1;
  std::string name;
  std::uint64_t size = 0;
  std::uint16_t attributes = 0;
  bool deleted = false;
  std::uint64_t created = 0, modified = 0, accessed = 0;
  std::vector<DataRun> runs;
  std::string label;  // roots only
  bool IsDirectory() const { return attributes & 0x10; }
};

// Each handover first describes the node, then logs the description, then takes ownership. Nodes
// taken live as long as the receiver, so pointers to them must not be used after it is gone.
class RecordingReceiver final : public INodeReceiver {
 public:
  // Return false to refuse a node handed through AddNode.
  std::function<bool(const ReceivedNode&)> accept = [](const ReceivedNode&) { return true; };

  std::int32_t AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) override {
    ReceivedNode seen = Describe(root, ReceivedNode::kRoot);
    if (root->GetVolumeLabel()) seen.label = root->GetVolumeLabel();
    log.push_back(seen);
    Own(root);
    return 1;
  }
  std::int64_t CommitNode(CFileNode* node, CSearchedPartitionInfo* partition) override {
    ReceivedNode seen = Describe(node, ReceivedNode::kCommitted);
    log.push_back(seen);
    // Pushed together with the log entry, so the partition at index i belongs to the i-th node of
    // Of(kCommitted).
    committedPartitions.push_back(partition);
    Own(node);
    return 1;
  }
  std::int32_t AddNode(CFileNode* node, std::int32_t kind, std::uint64_t* out) override {
    kinds.insert(kind);
    // A caller must pass a place for the out value, and it must hold 0. A breach is remembered in
    // the flag, which stays set, and the node is still handled as usual.
    if (!out || *out != 0) badOutValue = true;
    ReceivedNode seen = Describe(node, ReceivedNode::kAdded);
    // A refused node is neither logged nor owned, so it remains the caller's; its kind has been
    // noted all the same.
    if (!accept(seen)) return 0;
    log.push_back(seen);
    Own(node);
    return 1;
  }

  std::vector<ReceivedNode> Of(ReceivedNode::How how) const {
    std::vector<ReceivedNode> picked;
    for (const auto& n : log)
      if (n.how == how) picked.push_back(n);
    return picked;
  }

  std::vector<ReceivedNode> log;
  std::vector<CSearchedPartitionInfo*> committedPartitions;
  std::set<std::int32_t> kinds;
  bool badOutValue = false;

 private:
  static ReceivedNode Describe(CFileNode* node, ReceivedNode::How how) {
    ReceivedNode seen;
    seen.how = how;
    seen.id = node->GetId();
    seen.parent = node->GetParentId();
    if (IFileProperties* p = node->GetProperties()) {
      if (p->GetName()) seen.name = p->GetName();
      seen.size = p->GetSize();
      seen.attributes = p->GetAttributes();
      seen.deleted = p->IsDeleted() != 0;
      p->GetCreationTime(&seen.created);
      p->GetModificationTime(&seen.modified);
      p->GetAccessTime(&seen.accessed);
      if (IDataRunList* runs = p->CreateDataRunList()) {
        // The end is tested before a run is copied, so a pointer returned once the list is at its
        // end is not recorded.
        for (const DataRun* r = runs->FirstRun(); r && !runs->AtEnd(); r = runs->NextRun())
          seen.runs.push_back(*r);
        // The list was created for this call, and the runs have been copied out of it by now.
        delete runs;
      }
    }
    return seen;
  }
  void Own(CFileNode* node) {
    // A node may be handed over more than once. The set lets the first time alone make a
    // unique_ptr, since a second one would delete the node twice.
    if (ownedSet_.insert(node).second) owned_.emplace_back(node);
  }

  std::set<CFileNode*> ownedSet_;
  std::vector<std::unique_ptr<CFileNode>> owned_;
};

}  // namespace refsdig::test
