// The host's node receiver. It owns every node a search hands it (once, also
// when a node comes through AddNode and again through CommitNode) and keeps
// them alive until it is destroyed, which must come after the search's
// Reset: the complete search still reads nodes the host took. It records
// which nodes make up the listing: everything the quick search hands over,
// and what the complete search commits.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/item.h"
#include "refsdig/file_node.h"
#include "refsdig/node_receiver.h"
#include "refsdig/partition_info.h"

namespace refsdig::host {

class NodeStore final : public INodeReceiver {
 public:
  enum class Mode {
    kQuickListing,     // AddRootNode and AddNode make the listing
    kCompleteListing,  // CommitNode makes the listing; AddNode only hands over ownership
    kRootOnly,         // take roots, refuse every other node
  };

  explicit NodeStore(Mode mode) : mode_(mode) {}
  ~NodeStore();
  NodeStore(const NodeStore&) = delete;
  NodeStore& operator=(const NodeStore&) = delete;

  std::int32_t AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) override;
  std::int64_t CommitNode(CFileNode* node, CSearchedPartitionInfo* partition) override;
  std::int32_t AddNode(CFileNode* node, std::int32_t kind, std::uint64_t* out) override;

  // Roots in the order they came.
  [[nodiscard]] const std::vector<CFileSystemNode*>& Roots() const { return roots_; }
  // The listing's nodes: in quick mode all under the null record.
  [[nodiscard]] const std::map<CSearchedPartitionInfo*, std::vector<CFileNode*>>& Listed() const {
    return listed_;
  }
  [[nodiscard]] std::size_t OwnedCount() const;

  // Destroys every node owned so far; the store then starts empty.
  void DestroyAll();

  // Quick listing only, once the search is over: the listed nodes as items,
  // each node destroyed as soon as it is read, so that the copies take the
  // nodes' place instead of adding to them. The roots stay.
  std::vector<Item> ConsumeListed();

 private:
  bool Own(CFileNode* node);

  Mode mode_;
  // Every node taken, in the order it came; a node the complete search both
  // hands over and commits may be here twice and is destroyed once. A list,
  // not a set: a million nodes cost one pointer each and no allocation apiece.
  std::vector<CFileNode*> owned_;
  std::vector<CFileSystemNode*> roots_;
  std::map<CSearchedPartitionInfo*, std::vector<CFileNode*>> listed_;
};

// The values of a node and its properties; false when it has no properties.
bool ReadItem(CFileNode& node, Item& item);

// The label of a root node, when it has one.
std::optional<std::string> RootLabel(const CFileSystemNode& root);

}  // namespace refsdig::host
