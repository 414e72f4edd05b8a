// Orders the flow of result nodes to the host: a directory before anything
// inside it, deleted sightings held back until the walk is over so that a
// live sighting of the same item wins, and at the end whatever still waits.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "model/node_makers.h"
#include "refsdig/node_receiver.h"
#include "registry/id_set.h"

namespace refsdig {

class HandOverState {
 public:
  HandOverState() = default;
  HandOverState(const HandOverState&) = delete;
  HandOverState& operator=(const HandOverState&) = delete;

  void SetReceiver(INodeReceiver* receiver) { receiver_ = receiver; }

  // The partition's root; non-zero when the host took it.
  std::int32_t HandOverRoot(std::unique_ptr<CFileSystemNode> root);
  // A directory or file node; it goes over now, waits for its parent, is
  // parked (deleted) or is dropped.
  std::int32_t AddResultNode(std::unique_ptr<CFileNode> node);

  // The end of the walk: parked deleted nodes move on, then every node
  // still waiting goes over, parent or not.
  void FlushParked();
  void FlushPending();

  // Destroys every node still held and forgets the search; keeps the receiver.
  void ClearHandOver();

  [[nodiscard]] bool IsKnown(std::int64_t id) const { return knownIds_.Contains(id); }

  // The first live "$RECYCLE.BIN" directory collects the files of all of them.
  [[nodiscard]] std::int64_t RecycleBinId() const { return recycleBinId_; }
  [[nodiscard]] bool IsRecycleBin(std::int64_t id) const { return recycleBinIds_.count(id) != 0; }
  // Records a live recycle bin; true when it is the first of the search.
  bool AddRecycleBin(std::int64_t id);

 private:
  bool AdmitNode(std::unique_ptr<CFileNode>& node);
  std::int32_t HandOver(std::unique_ptr<CFileNode> node);
  // Hands over the nodes waiting for `parent`, each directory's own waiting
  // children right after it: depth-first, children in arrival order. An
  // explicit stack, since on-disk nesting has no depth limit.
  void ReleaseChildren(std::int64_t parent);
  // Hands one node over; the identifier of a directory the host took (whose
  // children may follow), or none.
  std::optional<std::int64_t> HandOverOne(std::unique_ptr<CFileNode> node, std::int32_t& result);

  INodeReceiver* receiver_ = nullptr;  // the host's; never destroyed here
  IdSet handedOver_;
  IdSet knownIds_;
  std::map<std::int64_t, std::deque<std::unique_ptr<CFileNode>>> pending_;
  std::map<std::int64_t, std::unique_ptr<CFileNode>> parked_;
  bool parkedFlushed_ = false;
  std::int64_t recycleBinId_ = 0;
  std::set<std::int64_t> recycleBinIds_;
};

}  // namespace refsdig
