#include "complete/scan_record_decoder.h"

#include "complete/file_extents.h"
#include "format/block_header.h"
#include "format/directory_metadata.h"
#include "format/file_record.h"
#include "format/name_key.h"
#include "model/data_run_lists.h"
#include "model/node_makers.h"
#include "model/record_info.h"
#include "model/refs_file_properties.h"
#include "model/run_blob.h"
#include "registry/node_ids.h"
#include "table/table_keys.h"

namespace refsdig {
namespace {

// Without a quick search result nothing counts as live.
std::uint8_t DeletedFlag(const QuickResultCache& cache, std::uint32_t deleted,
                         std::uint64_t nodeId) {
  return deleted != 0 || !cache.IsLiveId(nodeId) ? 1 : 0;
}

}  // namespace

bool IsSupersededCopy(const QuickResultCache& cache, std::uint32_t deleted, std::uint64_t nodeId) {
  return deleted != 0 && cache.IsLiveId(nodeId);
}

EntryVerdict ScanRecordDecoder::DecodeDirectoryRecord(std::uint64_t value,
                                                      std::uint64_t tableObject) {
  constexpr EntryVerdict kDone = EntryVerdict::Recognised;
  const std::uint32_t deleted = deleted_;
  const std::optional<DirectoryMetadata> metadata =
      DecodeDirectoryMetadataOf(block_, value, tableObject, refusals_);
  if (!metadata) return kDone;
  const CDirMTHeaderData& directory = metadata->directory;
  const CReFSDirNameInfoValue& nameInfo = metadata->nameInfo;
  const std::string& name = nameInfo.GetName();
  // A deleted recycle bin abandons the rest of its block; a live one is a
  // directory like any other.
  if (deleted != 0 && name == kRecycleBinName) return EntryVerdict::StopBlock;

  const auto id = GetNodeId(directory, context_.ids);
  // A stale copy of something current is no item of its own, only one of
  // its versions: kept when the host asked for versions, never counted.
  const bool superseded = id && IsSupersededCopy(context_.cache, deleted, *id);
  if (!id || (superseded && !context_.store.Versions().Keeping())) return kDone;
  ReFSFileInfo info = DirectoryFieldsOf(directory);
  info.Deleted = DeletedFlag(context_.cache, deleted, *id);
  const auto parent = context_.ids.NodeIdForObject(nameInfo.ParentObjectId());
  if (!parent) return kDone;
  // The live system directory at the root is not reported.
  if (name == kSystemVolumeInformationName && deleted == 0 && *parent == IdRegistry::kRootNodeId)
    return kDone;
  const auto parentId = static_cast<std::int64_t>(*parent);

  // The name goes into the properties' own allocation: a host keeps every
  // node, and a block of the heap per name would cost it one more each.
  ReFSPropertiesRef properties = CreateReFSFileProperties(std::move(info), name);
  if (!properties) return kDone;
  std::unique_ptr<CFileNode> made =
      MakeFileNode(static_cast<std::int64_t>(*id), parentId, PropertiesRef(properties.release()));
  if (!made) return kDone;
  if (!superseded) AccountNode(context_, true, place_.blockSectorOffset);
  (void)PublishNode(context_, std::move(made),
                    place_.block);  // a refused node is destroyed; nothing to undo
  return kDone;
}

bool ScanRecordDecoder::DecodeNameEntry(const TableEntry& entry, std::uint64_t directoryObject) {
  CSubEntryIdentifier identifier;
  identifier.SetLength(entry.header.KeyLength());
  if (!DecodeAt(block_, identifier, entry.KeyAt())) return false;
  // A sub-directory link names nothing: the sub-directory reports itself
  // through its own metadata.
  if (identifier.EntryKind() != CSubEntryIdentifier::kEntryFile ||
      entry.header.ValueLength() != kFileRecordLength)
    return false;
  return DecodeFileRecord(identifier.GetName(), entry.ValueAt(), directoryObject);
}

bool ScanRecordDecoder::DecodeFileRecord(const std::string& name, std::uint64_t at,
                                         std::uint64_t directoryObject) {
  const std::uint32_t deleted = deleted_;
  const std::optional<CFileEntryHeaderData> decoded =
      DecodeFileRecordOf(block_, at, directoryObject, refusals_);
  if (!decoded) return false;
  const CFileEntryHeaderData& record = *decoded;
  const auto id = GetNodeId(record, name, context_.ids);
  if (id)
    context_.store.NoteListedFile(place_.block, record.DirectoryObjectId(), record.RecordValue(),
                                  static_cast<std::int64_t>(*id));
  // As for directories: a stale copy of a current file is one of its
  // versions only. Its entry counts as none of a file's either way.
  const bool superseded = id && IsSupersededCopy(context_.cache, deleted, *id);
  if (!id || (superseded && !context_.store.Versions().Keeping())) return false;
  const bool file = !superseded;

  ReFSFileInfo info = FileFieldsOf(record);
  info.Deleted = DeletedFlag(context_.cache, deleted, *id);

  ChildBlocks children;
  BlockRuns& runs = runs_;
  GatherFileExtents(block_, at + record.Length(), runs, children, budget_);
  CReFSSearchedPartitionInfo* partition = context_.current.Get();
  const std::uint64_t bytesPerBlock =
      partition ? std::uint64_t{partition->BytesPerSector} * partition->SectorsPerCluster : 0;
  std::uint64_t blocks = 0;
  for (const BlockRun& run : runs) blocks = AddBlockCounts(blocks, run.blockCount);
  // Runs that do not hold the file are not its runs; its child blocks may
  // still give them.
  if (!RunsCoverSize(blocks, bytesPerBlock, record.FileSize())) runs.clear();
  info.Runs = EncodeBlockRuns(runs);

  const auto parent = context_.ids.NodeIdForObject(directoryObject);
  if (!parent) return file;
  // A file record may carry the directory attribute; it is then counted
  // as the directory it claims to be, and its runs do not size the
  // partition.
  const bool listedAsDirectory = (info.Attributes & kAttributeDirectory) != 0;
  ReFSPropertiesRef properties = CreateReFSFileProperties(std::move(info), name);
  if (!properties) return file;
  std::unique_ptr<CFileNode> made =
      MakeFileNode(static_cast<std::int64_t>(*id), static_cast<std::int64_t>(*parent),
                   PropertiesRef(properties.release()));
  if (!made) return file;
  if (!superseded) AccountNode(context_, listedAsDirectory, place_.blockSectorOffset, runs);
  // The child blocks go with the node: the store keeps both or neither.
  (void)PublishNode(context_, std::move(made), place_.block, std::move(children),
                    record.RecordValue());
  return file;
}

}  // namespace refsdig
