// Directory metadata and file records: the entries that become sightings.
#include "complete/block_table.h"
#include "format/directory_metadata.h"
#include "format/file_record.h"
#include "format/name_key.h"
#include "model/data_run_lists.h"
#include "model/file_node.h"
#include "model/refs_file_properties.h"
#include "model/run_blob.h"
#include "quick/table_decoder.h"
#include "registry/node_ids.h"
#include "registry/shared_registries.h"

namespace refsdig {
namespace {

// Attribute bits read from disk pass through this mask before they are reported: 0x2020 becomes
// 0x20. The directory bit is set separately, by the directory decoder.
constexpr std::uint8_t kKeptAttributes = 0x37;
constexpr std::int64_t kRootDirectoryNode = 1;

// All four times have the same type, so a swapped pair would still compile: the order is creation,
// modification, change, access.
void FillTimes(ReFSFileInfo& info, std::uint64_t creation, std::uint64_t modification,
               std::uint64_t change, std::uint64_t access) {
  info.CreationTime = creation;
  info.ModificationTime = modification;
  info.ChangeTime = change;
  info.AccessTime = access;
}

// Without a quick search result nothing counts as live.
std::uint8_t DeletedFlag(std::uint32_t deleted, std::uint64_t nodeId) {
  // Either reason is enough: an entry passed in as not deleted is still flagged when the quick
  // result does not list its identifier as live.
  return deleted != 0 || !GetQuickResultCache().IsLiveId(nodeId) ? 1 : 0;
}

}  // namespace

// Builds a directory node from its own metadata and publishes it. Leaving early skips this one
// record; `stop` is set in a single case and otherwise left as the caller had it.
void BlockTableDecoder::DecodeDirectoryRecord(ByteView block, std::uint64_t value,
                                              const EntryPlace& place, std::uint32_t deleted,
                                              bool& stop) {
  const std::optional<DirectoryMetadata> metadata = DecodeDirectoryMetadata(block, value);
  if (!metadata) return;
  const CDirMTHeaderData& directory = metadata->directory;
  const CReFSDirNameInfoValue& nameInfo = metadata->nameInfo;
  const std::string& name = nameInfo.GetName();
  // A deleted recycle bin abandons the rest of its block; a live one is a
  // directory like any other.
  if (deleted != 0 && name == kRecycleBinName) {
    stop = true;
    return;
  }

  const auto id = GetNodeId(directory);
  // Checked before the name and properties are built, so a record without an identifier or with a
  // superseded copy costs little.
  if (!id || IsSupersededCopy(deleted, *id)) return;
  ReFSFileInfo info;
  if (!info.AssignName(name)) return;
  info.Size = 0;
  info.Attributes = (directory.Attributes() & kKeptAttributes) | kAttributeDirectory;
  FillTimes(info, directory.CreationTime(), directory.ModificationTime(), directory.ChangeTime(),
            directory.AccessTime());
  info.Deleted = DeletedFlag(deleted, *id);
  // The parent is stored as an object identifier and has to be turned into a node identifier. A
  // directory whose parent cannot be resolved is dropped.
  const auto parent = GetIdRegistry().NodeIdForObject(nameInfo.ParentObjectId());
  if (!parent) return;
  const auto parentId = static_cast<std::int64_t>(*parent);
  // The live system directory at the root is not reported.
  if (name == kSystemVolumeInformationName && deleted == 0 && parentId == kRootDirectoryNode) return;

  // `info` is moved only now, after the last check that reads or rejects it. The released pointer
  // passes to the PropertiesRef given to the new node.
  ReFSPropertiesRef properties = CreateReFSFileProperties();
  if (!properties) return;
  properties->Info() = std::move(info);
  std::unique_ptr<CFileNode> made = MakeFileNode(static_cast<std::int64_t>(*id), parentId,
                                                 PropertiesRef(properties.release()));
  if (!made) return;
  // Accounting needs the node, so it comes before publishing, which takes ownership of it.
  AccountNode(context_, *made, place.blockSectorOffset);
  PublishNode(context_, std::move(made));
}

// Returns 0 when the entry is not a usable file record and otherwise passes on the result of
// DecodeFileEntry.
std::int32_t BlockTableDecoder::DecodeNameEntry(const CMTVEntryAdapter& entry, ByteView block,
                                                std::uint64_t key, std::uint64_t directoryObject,
                                                const EntryPlace& place, std::uint32_t deleted) {
  CSubEntryIdentifier identifier;
  // The key's length comes from the entry, so it has to be set before the identifier is decoded.
  identifier.SetLength(entry.KeyLength());
  if (!DecodeAt(block, identifier, key)) return 0;
  // A sub-directory link names nothing: the sub-directory reports itself
  // through its own metadata.
  if (identifier.EntryKind() != CSubEntryIdentifier::kEntryFile ||
      entry.ValueLength() != kFileRecordLength)
    return 0;
  // `key` is the key's position in the block, so taking off the key offset gives the start of the
  // entry. With key 0x150, key offset 0x10 and value offset 0x40, the record is at 0x180.
  const std::uint64_t record = key - entry.KeyOffset() + entry.ValueOffset();
  return DecodeFileEntry(identifier.GetName(), block, record, directoryObject, place, deleted);
}

// Returns 0 when the record does not decode, has no identifier or is a superseded copy. From there
// on it returns 1, even if the node cannot be made or is refused, so 1 does not mean that a node
// was published.
std::int32_t BlockTableDecoder::DecodeFileEntry(const std::string& name, ByteView block,
                                                std::uint64_t at, std::uint64_t directoryObject,
                                                const EntryPlace& place, std::uint32_t deleted) {
  CFileEntryHeaderData record;
  // Set before decoding, so that the record is read with its directory already known.
  record.SetExpectedDirectory(directoryObject);
  if (!DecodeAt(block, record, at)) return 0;
  // The name takes part in the identifier, so a renamed file comes out as a different item here.
  const auto id = GetNodeId(record, name);
  if (!id || IsSupersededCopy(deleted, *id)) return 0;

  ReFSFileInfo info;
  if (!info.AssignName(name)) return 1;
  info.Size = record.FileSize();
  info.Attributes = record.Attributes() & kKeptAttributes;
  FillTimes(info, record.CreationTime(), record.ModificationTime(), record.ChangeTime(),
            record.AccessTime());
  info.Deleted = DeletedFlag(deleted, *id);

  ChildBlocks children;
  // The extents follow the fixed record. Runs found directly come back in `runs`, while `children`
  // receives the child blocks to be resolved later.
  BlockRuns runs = GatherFileExtents(block, at + record.Length(), children, budget_);
  CReFSSearchedPartitionInfo* partition = context_.current.Get();
  // Widened before multiplying, so the product is 64-bit: 512 bytes by 128 sectors gives 65536.
  // Without a current partition it is 0.
  const std::uint64_t bytesPerBlock =
      partition ? std::uint64_t{partition->BytesPerSector} * partition->SectorsPerCluster : 0;
  std::uint64_t blocks = 0;
  for (const BlockRun& run : runs) blocks = AddBlockCounts(blocks, run.blockCount);
  // Runs that do not hold the file are not its runs; its child blocks may
  // still give them.
  if (!RunsCoverSize(blocks, bytesPerBlock, record.FileSize())) runs.clear();
  // After a failed size check this list is empty, but the file is still published with its name,
  // size and times.
  CReFSDataRunList list;
  for (const BlockRun& run : runs)
    list.AppendRun(DataRun{static_cast<std::int64_t>(run.firstBlock), run.blockCount});
  info.Runs = EncodeRunBlob(&list);

  // The parent is the directory whose entry is being decoded, not a field of the file record.
  const auto parent = GetIdRegistry().NodeIdForObject(directoryObject);
  if (!parent) return 1;
  ReFSPropertiesRef properties = CreateReFSFileProperties();
  if (!properties) return 1;
  properties->Info() = std::move(info);
  std::unique_ptr<CFileNode> made =
      MakeFileNode(static_cast<std::int64_t>(*id), static_cast<std::int64_t>(*parent),
                   PropertiesRef(properties.release()));
  if (!made) return 1;
  // Taken before the move below, which leaves `made` empty; the address is then used only to file
  // the child blocks.
  const CFileNode* kept = made.get();
  AccountNode(context_, *made, place.blockSectorOffset);
  // Child blocks are filed under the node only while the store keeps it:
  // a refused node is destroyed, and another made at its address must not
  // inherit them.
  if (PublishNode(context_, std::move(made)) && !children.empty())
    context_.store.AppendChildBlocks(kept, children);
  return 1;
}

}  // namespace refsdig
