#include "quick/quick_record_decoder.h"

#include <cstring>

#include "format/block_header.h"
#include "format/directory_metadata.h"
#include "format/file_record.h"
#include "format/name_key.h"
#include "format/utf16_name.h"
#include "model/data_run_lists.h"
#include "model/node_makers.h"
#include "model/record_info.h"
#include "model/refs_file_properties.h"
#include "model/root_node.h"
#include "model/run_blob.h"
#include "quick/file_runs.h"
#include "registry/node_ids.h"
#include "table/table_keys.h"

namespace refsdig {
namespace {

constexpr char kDefaultLabel[] = "REFS";
constexpr std::size_t kMaxLabelBytes = 64;

// Makes the node of a directory or file from its record and hands it over;
// what was seen live is recorded for the complete search either way.
void MakeResultNode(const QuickContext& context, std::int64_t id, std::int64_t parent,
                    ReFSFileInfo info, const std::string& name) {
  const bool live = info.Deleted == 0;
  // The host keeps every node: the name goes into the properties'
  // allocation rather than one of its own.
  ReFSPropertiesRef properties = CreateReFSFileProperties(std::move(info), name);
  if (!properties) return;
  if (auto node = MakeFileNode(id, parent, PropertiesRef(properties.release())))
    context.handOver.AddResultNode(std::move(node));
  QuickResultCache& cache = context.cache;
  if (live) cache.AddLiveId(static_cast<std::uint64_t>(id));
  cache.SetNodeName(static_cast<std::uint64_t>(id), name);
}

}  // namespace

void QuickRecordDecoder::DecodeVolumeLabel(const TableEntry& entry) {
  std::string text = kDefaultLabel;
  const std::uint64_t valueAt = entry.ValueAt();
  const auto value = block_.Sub(valueAt, entry.header.ValueLength());
  if (valueAt < block_.size() && value) {
    // Whole UTF-16 code units only; a failed conversion leaves no label.
    const ByteView units(value->data(), value->size() & ~std::size_t{1});
    text = ConvertNameToUtf8(units).value_or(std::string());
  }
  std::unique_ptr<CFileSystemNode> root = CreateRootNode(context_.record);
  if (!root) return;
  const std::size_t length = strnlen(text.c_str(), text.size());
  if (length >= 1 && length <= kMaxLabelBytes) root->SetVolumeLabel(text.c_str());
  context_.handOver.HandOverRoot(std::move(root));
}

EntryVerdict QuickRecordDecoder::DecodeDirectoryRecord(std::uint64_t value,
                                                       std::uint64_t tableObject) {
  constexpr EntryVerdict kDone = EntryVerdict::Recognised;
  const std::uint32_t deleted = deleted_;
  const std::optional<DirectoryMetadata> metadata =
      DecodeDirectoryMetadataOf(block_, value, tableObject, refusals_);
  if (!metadata) return kDone;
  const CDirMTHeaderData& directory = metadata->directory;
  const CReFSDirNameInfoValue& nameInfo = metadata->nameInfo;
  const auto dirId = GetNodeId(directory, context_.ids);
  if (!dirId) return kDone;
  const auto id = static_cast<std::int64_t>(*dirId);
  // A deleted copy of a directory already made in this search adds nothing.
  if (context_.handOver.IsKnown(id) && deleted) return kDone;

  const std::string& name = nameInfo.GetName();
  if (name == kRecycleBinName) {
    // A deleted recycle bin abandons the rest of its block.
    if (deleted) return EntryVerdict::StopBlock;
    // Only the first live one becomes a node; the files of every other
    // land in it.
    if (!context_.handOver.AddRecycleBin(id)) return kDone;
  }

  ReFSFileInfo info = DirectoryFieldsOf(directory);
  info.Deleted = deleted ? 1 : 0;
  const auto parent = context_.ids.NodeIdForObject(nameInfo.ParentObjectId());
  if (!parent) return kDone;
  MakeResultNode(context_, id, static_cast<std::int64_t>(*parent), std::move(info), name);
  return kDone;
}

bool QuickRecordDecoder::DecodeNameEntry(const TableEntry& entry, std::uint64_t directoryObject) {
  CSubEntryIdentifier identifier;
  identifier.SetLength(entry.header.KeyLength());
  if (!DecodeAt(block_, identifier, entry.KeyAt())) return false;
  if (identifier.EntryKind() == CSubEntryIdentifier::kEntrySubDirectory) return true;
  if (identifier.EntryKind() == CSubEntryIdentifier::kEntryFile &&
      entry.header.ValueLength() == kFileRecordLength)
    return DecodeFileRecord(identifier.GetName(), entry.ValueAt(), directoryObject);
  return false;
}

bool QuickRecordDecoder::DecodeFileRecord(const std::string& name, std::uint64_t at,
                                          std::uint64_t directoryObject) {
  const std::uint32_t deleted = deleted_;
  const std::optional<CFileEntryHeaderData> decoded =
      DecodeFileRecordOf(block_, at, directoryObject, refusals_);
  if (!decoded) return false;
  const CFileEntryHeaderData& record = *decoded;
  const auto fileId = GetNodeId(record, name, context_.ids);
  if (!fileId) return true;
  const auto id = static_cast<std::int64_t>(*fileId);
  if (context_.handOver.IsKnown(id) && deleted) return true;

  ReFSFileInfo info = FileFieldsOf(record);
  info.Deleted = deleted ? 1 : 0;

  FileRunCollector collector(context_, budget_, refusals_);
  runs_.clear();
  collector.CollectFileRuns(block_, at + record.Length(), runs_);
  info.Runs = EncodeBlockRuns(runs_);
  // A file whose extents cannot be read is not reported; a live empty file
  // needs none, and leaving it out would lose it from every listing.
  const bool emptyLiveFile = record.FileSize() == 0 && deleted == 0;
  if (!info.Runs && !emptyLiveFile) return true;

  auto parent = context_.ids.NodeIdForObject(directoryObject);
  if (!parent) return true;
  std::int64_t parentId = static_cast<std::int64_t>(*parent);
  if (context_.handOver.IsRecycleBin(parentId)) parentId = context_.handOver.RecycleBinId();
  MakeResultNode(context_, id, parentId, std::move(info), name);
  return true;
}

}  // namespace refsdig
