// The host's node receiver. It owns every node a search hands it (once, also
// when a node comes through AddNode and again through CommitNode). For the
// complete search it keeps them alive until it is destroyed, which must come
// after the search's Reset: that search still reads nodes the host took, and
// the listing is what it commits. The quick search reads no node it handed
// over, so a quick listing copies each node into an item as it comes and
// destroys it at once: a million nodes are never held beside their copies.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/items/item_list.h"
#include "host/session/item_pipeline.h"
#include "refsdig/file_node.h"
#include "refsdig/node_receiver.h"
#include "refsdig/partition_info.h"

namespace refsdig::host {

class NodeStore final : public INodeReceiver {
 public:
  enum class Mode {
    kQuickListing,     // AddRootNode and AddNode make the listing, AddNode's as items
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

  // Quick listing only: how many items the search's nodes made so far.
  [[nodiscard]] std::size_t ItemCount() const { return items_.Count(); }
  // Roots only: how many other nodes were offered and refused.
  [[nodiscard]] std::uint64_t RefusedCount() const { return refused_; }
  // Quick listing only, once the search is over: the items of every node
  // handed over, in the order they came; none when memory ran out while
  // they were made. The store keeps none; the roots stay nodes.
  std::optional<ItemList> TakeItems();

 private:
  bool Own(CFileNode* node);

  Mode mode_;
  // Every node taken, in the order it came; a node the complete search both
  // hands over and commits may be here twice and is destroyed once. A list,
  // not a set: a million nodes cost one pointer each and no allocation apiece.
  std::vector<CFileNode*> owned_;
  std::vector<CFileSystemNode*> roots_;
  std::map<CSearchedPartitionInfo*, std::vector<CFileNode*>> listed_;
  ItemPipeline items_;  // a quick listing's
  std::uint64_t refused_ = 0;
};

// The label of a root node, when it has one.
std::optional<std::string> RootLabel(const CFileSystemNode& root);

}  // namespace refsdig::host
