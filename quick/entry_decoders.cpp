// Directory metadata, file records and the volume label: the entries that
// become result nodes.
#include <cstring>

#include "format/directory_metadata.h"
#include "format/file_record.h"
#include "format/name_key.h"
#include "format/utf16_name.h"
#include "model/data_run_lists.h"
#include "model/file_node.h"
#include "model/refs_file_properties.h"
#include "model/root_node.h"
#include "model/run_blob.h"
#include "quick/file_runs.h"
#include "quick/table_decoder.h"
#include "registry/node_ids.h"
#include "registry/shared_registries.h"

namespace refsdig {
namespace {

constexpr char kDefaultLabel[] = "REFS";
constexpr std::size_t kMaxLabelBytes = 64;
// Contains the 0x10 bit below. A directory with attributes 0x2020 keeps 0x20 and ends up as 0x30.
constexpr std::uint8_t kKeptAttributes = 0x37;
constexpr std::uint16_t kDirectoryAttribute = 0x10;

void FillCommon(ReFSFileInfo& info, std::uint64_t creation, std::uint64_t modification,
                std::uint64_t change, std::uint64_t access, std::uint32_t deleted) {
  info.CreationTime = creation;
  info.ModificationTime = modification;
  info.ChangeTime = change;
  info.AccessTime = access;
  // Any nonzero flag is stored as 1, which MakeResultNode compares with 0.
  info.Deleted = deleted ? 1 : 0;
}

// Makes the node of a directory or file from its record and hands it over;
// what was seen live is recorded for the complete search either way.
void MakeResultNode(const QuickContext& context, std::int64_t id, std::int64_t parent,
                    ReFSFileInfo info, const std::string& name) {
  ReFSPropertiesRef properties = CreateReFSFileProperties();
  if (!properties) return;
  // Read before `info` is moved away below.
  const bool live = info.Deleted == 0;
  properties->Info() = std::move(info);
  // release() gives up the reference so that the node's PropertiesRef takes it over. If no node
  // comes back, the cache is still updated below.
  if (auto node = MakeFileNode(id, parent, PropertiesRef(properties.release())))
    context.handOver.AddResultNode(std::move(node));
  QuickResultCache& cache = GetQuickResultCache();
  if (live) cache.AddLiveId(static_cast<std::uint64_t>(id));
  // The name is stored for deleted nodes too; the live id above is not.
  cache.SetNodeName(static_cast<std::uint64_t>(id), name);
}

}  // namespace

std::int32_t TableBlockDecoder::DecodeVolumeLabel(ByteView block, const CMTVEntryAdapter& entry,
                                                  std::uint64_t at) {
  // Stays in place when the entry's value lies outside the block, so such a volume is labelled
  // REFS.
  std::string text = kDefaultLabel;
  const std::uint64_t valueAt = at + entry.ValueOffset();
  const auto value = block.Sub(valueAt, entry.ValueLength());
  if (valueAt < block.size() && value) {
    // Whole UTF-16 code units only; a failed conversion leaves no label.
    const ByteView units(value->data(), value->size() & ~std::size_t{1});
    // value_or makes a failed conversion an empty string, which the length check below then skips.
    text = ConvertNameToUtf8(units).value_or(std::string());
  }
  std::unique_ptr<CFileSystemNode> root = CreateRootNode(context_.record);
  if (!root) return 1;
  // Counts up to the first NUL, as text padded with zeros would otherwise look longer than the
  // label it holds.
  const std::size_t length = strnlen(text.c_str(), text.size());
  // The limit is in UTF-8 bytes, not characters. An empty or longer text sets no label, but the
  // root is handed over all the same.
  if (length >= 1 && length <= kMaxLabelBytes) root->SetVolumeLabel(text.c_str());
  context_.handOver.HandOverRoot(std::move(root));
  return 1;
}

// Makes a result node from a directory's own metadata. `stop` is set only for a deleted recycle
// bin and otherwise left as the caller had it; the other early returns just drop this entry.
void TableBlockDecoder::DecodeDirectoryEntry(ByteView block, std::uint64_t value,
                                             std::uint32_t deleted, bool& stop) {
  const std::optional<DirectoryMetadata> metadata = DecodeDirectoryMetadata(block, value);
  if (!metadata) return;
  const CDirMTHeaderData& directory = metadata->directory;
  const CReFSDirNameInfoValue& nameInfo = metadata->nameInfo;
  const auto dirId = GetNodeId(directory);
  if (!dirId) return;
  const auto id = static_cast<std::int64_t>(*dirId);
  // A deleted copy of a directory already made in this search adds nothing.
  if (context_.handOver.IsKnown(id) && deleted) return;

  const std::string& name = nameInfo.GetName();
  if (name == kRecycleBinName) {
    // A deleted recycle bin abandons the rest of its block.
    if (deleted) {
      stop = true;
      return;
    }
    // Only the first live one becomes a node; the files of every other
    // land in it.
    if (!context_.handOver.AddRecycleBin(id)) return;
  }

  ReFSFileInfo info;
  // A name that cannot be stored drops the directory before any node exists.
  if (!info.AssignName(name)) return;
  info.Size = 0;
  // The directory bit is forced on, whatever the record says, because HandOverState uses the
  // attributes to decide whether a node can have children to release.
  info.Attributes = (directory.Attributes() & kKeptAttributes) | kDirectoryAttribute;
  FillCommon(info, directory.CreationTime(), directory.ModificationTime(),
             directory.ChangeTime(), directory.AccessTime(), deleted);
  // The metadata names its parent by object id, while nodes are linked by node id, so it is
  // translated first. Without a translation the directory is dropped.
  const auto parent = GetIdRegistry().NodeIdForObject(nameInfo.ParentObjectId());
  if (!parent) return;
  MakeResultNode(context_, id, static_cast<std::int64_t>(*parent), std::move(info), name);
}

// Sorts an entry by the kind in its key. It returns 0 when the key does not decode or the entry is
// neither a subdirectory nor a file record of the expected length.
std::int32_t TableBlockDecoder::DecodeNamedEntry(const CMTVEntryAdapter& entry, ByteView block,
                                                 std::uint64_t key, std::uint64_t directoryObject,
                                                 std::uint32_t deleted) {
  CSubEntryIdentifier identifier;
  // The key does not give its own length here, so the entry's is set before decoding.
  identifier.SetLength(entry.KeyLength());
  if (!DecodeAt(block, identifier, key)) return 0;
  // Counts as handled without making a node; directories get theirs in DecodeDirectoryEntry.
  if (identifier.EntryKind() == CSubEntryIdentifier::kEntrySubDirectory) return 1;
  if (identifier.EntryKind() == CSubEntryIdentifier::kEntryFile &&
      entry.ValueLength() == kFileRecordLength) {
    // `key` is a position in the block, so going back by the key offset finds the entry's start.
    // With key 0x150, key offset 0x10 and value offset 0x40, the entry starts at 0x140 and the
    // record at 0x180.
    const std::uint64_t record = key - entry.KeyOffset() + entry.ValueOffset();
    return DecodeFileRecord(identifier.GetName(), block, entry, record, directoryObject, deleted);
  }
  return 0;
}

// Returns 0 only when the record does not decode. A file that decodes but is then dropped, for
// want of an id, a name, runs or a parent, still returns 1.
std::int32_t TableBlockDecoder::DecodeFileRecord(const std::string& name, ByteView block,
                                                 const CMTVEntryAdapter&, std::uint64_t at,
                                                 std::uint64_t directoryObject,
                                                 std::uint32_t deleted) {
  CFileEntryHeaderData record;
  // Set before decoding, so that the record has the directory it was found under at hand.
  record.SetExpectedDirectory(directoryObject);
  if (!DecodeAt(block, record, at)) return 0;
  // The id depends on the name as well as on the record.
  const auto fileId = GetNodeId(record, name);
  if (!fileId) return 1;
  const auto id = static_cast<std::int64_t>(*fileId);
  // As with directories, a deleted copy of a known file is dropped, here before its extents are
  // gathered.
  if (context_.handOver.IsKnown(id) && deleted) return 1;

  ReFSFileInfo info;
  if (!info.AssignName(name)) return 1;
  info.Size = record.FileSize();
  info.Attributes = record.Attributes() & kKeptAttributes;
  FillCommon(info, record.CreationTime(), record.ModificationTime(), record.ChangeTime(),
             record.AccessTime(), deleted);

  FileRunCollector collector(context_);
  CReFSDataRunList list;
  for (const BlockRun& run : collector.CollectFileRuns(block, at + record.Length()))
    list.AppendRun(DataRun{static_cast<std::int64_t>(run.firstBlock), run.blockCount});
  info.Runs = EncodeRunBlob(&list);
  // A file whose extents cannot be read is not reported; a live empty file
  // needs none, and leaving it out would lose it from every listing.
  const bool emptyLiveFile = record.FileSize() == 0 && deleted == 0;
  // A deleted file of size 0 gets no such exception: without runs it is dropped.
  if (!info.Runs && !emptyLiveFile) return 1;

  auto parent = GetIdRegistry().NodeIdForObject(directoryObject);
  if (!parent) return 1;
  std::int64_t parentId = static_cast<std::int64_t>(*parent);
  // Files from every recycle bin go under the first one. If bins 70 and 90 were added in that
  // order, a file in 90 gets parent 70.
  if (context_.handOver.IsRecycleBin(parentId)) parentId = context_.handOver.RecycleBinId();
  MakeResultNode(context_, id, parentId, std::move(info), name);
  return 1;
}

}  // namespace refsdig
