// Result nodes and partition records as the complete search makes them,
// for tests of what happens to them afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/data_run_lists.h"
#include "model/node_makers.h"
#include "model/refs_file_properties.h"
#include "model/run_blob.h"
#include "registry/partition_record.h"

namespace refsdig::test {

struct NodeFields {
  std::int64_t id;
  std::int64_t parent;
  bool directory = false;
  bool deleted = true;
  std::uint64_t size = 0;
  std::vector<DataRun> runs = {};
  std::uint64_t modificationTime = 0;
  std::string name = "item";
};

inline std::unique_ptr<CFileNode> MakeNode(const NodeFields& fields) {
  ReFSPropertiesRef properties = CreateReFSFileProperties();
  ReFSFileInfo& info = properties->Info();
  info.AssignName(fields.name);
  info.Attributes = fields.directory ? kAttributeDirectory : 0x20;
  info.Deleted = fields.deleted ? 1 : 0;
  info.Size = fields.size;
  info.ModificationTime = fields.modificationTime;
  CReFSDataRunList list;
  for (const DataRun& run : fields.runs) list.AppendRun(run);
  info.Runs = EncodeRunBlob(&list);
  return MakeFileNode(fields.id, fields.parent, PropertiesRef(properties.release()));
}

// The runs a node's properties give, in order.
inline std::vector<std::pair<std::int64_t, std::uint64_t>> RunsOf(CFileNode* node) {
  std::vector<std::pair<std::int64_t, std::uint64_t>> runs;
  std::unique_ptr<IDataRunList> list(node->GetProperties()->CreateDataRunList());
  if (!list) return runs;
  for (const DataRun* run = list->FirstRun(); run && !list->AtEnd(); run = list->NextRun())
    runs.emplace_back(run->Start, run->Length);
  return runs;
}

// A record as the scan makes it for a partition beginning at `start`, with
// 512-byte sectors.
inline PartitionRecord MakePartition(std::uint64_t start, std::uint32_t sourceFlags = 2) {
  PartitionRecord record(new CReFSSearchedPartitionInfo(512, 1));
  record->FileSystemType = 10;
  record->SectorsPerCluster = 32;
  record->FirstSector = record->StartSector = start;
  record->SourceFlags = sourceFlags;
  return record;
}

}  // namespace refsdig::test
