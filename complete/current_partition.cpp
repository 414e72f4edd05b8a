#include "complete/current_partition.h"

#include "model/root_node.h"

namespace refsdig {

bool CurrentPartition::Register(ScanResultStore& store) {
  if (!record_) return false;
  if (!owned_) return true;
  RootNode root = CreateRootNode(*owned_);
  // Refused (no receiver, no root): the candidate stays the controller's.
  return store.AddPartition(root, owned_);
}

}  // namespace refsdig
