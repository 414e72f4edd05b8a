// A host's node receiver that records every call, can refuse, and owns
// what it takes, as a host does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "refsdig/file_node.h"
#include "refsdig/node_receiver.h"
#include "refsdig/partition_info.h"

namespace refsdig::test {

// The nodes it takes sit in a set, so a pointer that arrives through more than one call is still
// deleted just once. A node offered while the matching refuse flag is set is counted but stays the
// caller's.
class TakingReceiver final : public INodeReceiver {
 public:
  struct Commit {
    CFileNode* node;
    CSearchedPartitionInfo* partition;
  };

  TakingReceiver() = default;
  // A copy would hold the same pointers in its own set, and both destructors would delete them.
  TakingReceiver(const TakingReceiver&) = delete;
  TakingReceiver& operator=(const TakingReceiver&) = delete;
  ~TakingReceiver() {
    for (CFileNode* node : owned_) delete node;
  }

  std::int32_t AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) override {
    ++rootCalls;
    // The count goes up before the refusal, so a test can tell a refused root from one that was
    // never offered.
    if (refuseRoots) return 0;
    roots.push_back(root);
    owned_.insert(root);
    return 1;
  }
  // There is no switch to refuse a commit. The node becomes owned, while the partition record is
  // only noted and must be freed elsewhere, for instance through Own.
  std::int64_t CommitNode(CFileNode* node, CSearchedPartitionInfo* partition) override {
    commits.push_back({node, partition});
    owned_.insert(node);
    return 1;
  }
  std::int32_t AddNode(CFileNode* node, std::int32_t kind, std::uint64_t* out) override {
    ++nodeCalls;
    lastKind = kind;
    // Looks at the caller's value without writing to it. A null pointer gives false, the same as a
    // non-zero value.
    outWasZero = out && *out == 0;
    if (refuseNodes) return 0;
    added.push_back(node);
    owned_.insert(node);
    return 1;
  }

  // The identifiers of the nodes handed over, in order.
  [[nodiscard]] std::vector<std::int64_t> AddedIds() const {
    std::vector<std::int64_t> ids;
    for (const CFileNode* node : added) ids.push_back(node->GetId());
    return ids;
  }

  bool refuseRoots = false;
  bool refuseNodes = false;
  int rootCalls = 0;
  int nodeCalls = 0;
  std::int32_t lastKind = -1;
  bool outWasZero = false;
  std::vector<CFileSystemNode*> roots;
  std::vector<CFileNode*> added;
  std::vector<Commit> commits;

 private:
  std::set<CFileNode*> owned_;
};

// Records handed to the host are the host's to destroy.
using HostRecords = std::vector<std::unique_ptr<CSearchedPartitionInfo>>;
// A braced list cannot be deduced as a template argument, so the default lets Own({a, b}) compile.
// A pointer listed twice would be deleted twice.
template <class List = std::initializer_list<CSearchedPartitionInfo*>>
HostRecords Own(const List& list) {
  HostRecords records;
  for (CSearchedPartitionInfo* record : list) records.emplace_back(record);
  return records;
}

}  // namespace refsdig::test
