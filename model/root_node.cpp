/*
 * Makes the top node of a found partition's tree from that partition's record, stopping early only
 * when the node itself cannot be made.
 */
#include "model/root_node.h"

#include "model/node_makers.h"
#include "model/refs_file_properties.h"
#include "registry/id_registry.h"

namespace refsdig {

std::unique_ptr<CFileSystemNode> CreateRootNode(const CReFSSearchedPartitionInfo& record) {
  std::unique_ptr<CFileSystemNode> root = CreateFileSystemNode();
  if (!root) return nullptr;
  // release() drops no reference: the count of 1 the properties were made with goes along with the
  // pointer.
  root->SetProperties(CreateVolumeRootProperties(&record).release());
  root->SetPartitionGeometry(record.FirstSector, record.SectorsPerCluster);
  root->SetFileSystemType(kFileSystemTypeReFS);
  root->SearchOrigin = record.SearchOrigin;
  root->SetId(static_cast<std::int64_t>(IdRegistry::kRootNodeId));
  root->SetAdoptedMark(record.Adopted);
  return root;
}

}  // namespace refsdig
