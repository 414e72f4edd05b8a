#include "complete/block_table.h"

#include <set>

#include "format/extent_record.h"
#include "format/node_header.h"
#include "format/table_header.h"
#include "quick/table_decoder.h"
#include "registry/shared_registries.h"

namespace refsdig {
namespace {

constexpr std::uint64_t kTableHeaderAt = CReFSBlockHeader::kSize;
constexpr std::uint64_t kFirstEntryInNode = CMTAEntry::kSize;  // the entry area follows the header
constexpr std::uint64_t kElementSize = 4;
// Keys that name nothing the complete search reports: the volume label and
// the other volume-wide entries. Block references are not followed either:
// the scan meets every block by itself.
constexpr std::uint64_t kKeysRecognised[] = {kKeyVolumeLabel, 0x520, 0x530, 0x540};
constexpr std::uint16_t kBlockReferenceKeyLength = 24;

std::uint64_t KeyValue(ByteView block, const CMTVEntryAdapter& entry, std::uint64_t key) {
  switch (entry.KeyLength()) {
    case 4: return block.Read<std::uint32_t>(key).value_or(0);
    case 8:
    case 24: return block.Read<std::uint64_t>(key).value_or(0);
    default: return 0;
  }
}

}  // namespace

bool IsSupersededCopy(std::uint32_t deleted, std::uint64_t nodeId) {
  return deleted != 0 && GetQuickResultCache().IsLiveId(nodeId);
}

Status BlockTableDecoder::DecodeBlockTable(const CReFSBlockHeader& header, ByteView block,
                                           std::uint32_t deleted) {
  CMetadataTableHeader table;
  if (!DecodeAt(block, table, kTableHeaderAt)) return kBlockTableHeaderInvalid;
  const std::uint64_t node = kTableHeaderAt + table.Length();
  CMTAEntry nodeHeader;
  if (!DecodeAt(block, nodeHeader, node)) return kBlockNodeHeaderInvalid;

  budget_ = VisitBudget{};
  FreeRanges ranges{{kFirstEntryInNode, nodeHeader.EntryAreaEnd()}};
  BlockRuns extentRuns;
  // Two elements naming one entry would make two sightings of the same
  // bytes; each entry is decoded once.
  std::set<std::uint64_t> decoded;
  const std::uint64_t index = node + nodeHeader.KeyIndexStart();
  const std::uint64_t indexEnd = node + nodeHeader.KeyIndexEnd();
  // An element past the block cannot be read, nor can any after it.
  for (std::uint64_t i = 0, j = index;
       i < nodeHeader.KeyIndexCount() && j <= indexEnd && j < block.size();
       ++i, j += kElementSize) {
    const auto element = block.Read<std::uint32_t>(j);
    if (!element) continue;
    const std::uint64_t at = node + *element;
    if (!decoded.insert(at).second) continue;
    CMTVEntryAdapter entry;
    if (DecodeAt(block, entry, at)) {
      bool stop = false;
      const std::int32_t recognised = DispatchEntry(block, entry, at, header, deleted, stop);
      // A deleted recycle bin abandons the block, extents and slack too.
      if (stop) return kOk;
      if (recognised) CarveRange(ranges, *element, entry.EntryLength());
      continue;
    }
    CFileDataRunRaw record;
    record.SetBound(0);  // no volume size is known here
    if (DecodeAt(block, record, at)) extentRuns.push_back({record.FirstBlock(), record.BlockCount()});
  }

  CReFSSearchedPartitionInfo* partition = context_.current.Get();
  if (!extentRuns.empty()) {
    // A child extent block: its runs wait for the file that points here.
    if (partition)
      context_.store.SetRunsByBlock(partition->StartSector, header.BlockNumber(),
                                    std::move(extentRuns));
    return kOk;
  }
  // A deeper extent tree's index block, or a leaf written without a key
  // index: what it refers to, or holds, waits in the same way. (Index nodes
  // of directory tables are filed too; no file refers to them.)
  ChildBlocks children;
  BlockRuns packed = GatherNodeExtents(block, node, children, budget_);
  if (partition && !packed.empty())
    context_.store.SetRunsByBlock(partition->StartSector, header.BlockNumber(), std::move(packed));
  else if (partition && !children.empty())
    context_.store.SetChildrenByBlock(partition->StartSector, header.BlockNumber(),
                                      std::move(children));
  bool stop = false;
  ScanBlockSlack(ranges, header, block, node, stop);
  return kOk;
}

std::int32_t BlockTableDecoder::DispatchEntry(ByteView block, const CMTVEntryAdapter& entry,
                                              std::uint64_t at, const CReFSBlockHeader& header,
                                              std::uint32_t deleted, bool& stop) {
  const std::uint64_t key = at + entry.KeyOffset();
  const std::uint64_t value = at + entry.ValueOffset();
  const std::uint64_t keyValue = KeyValue(block, entry, key);
  const EntryPlace place{context_.sectorsPerBlock * header.BlockNumber(), at, entry.EntryLength()};

  if (keyValue == kKeyDirectoryMetadata) {
    DecodeDirectoryRecord(block, value, place, deleted, stop);
    return 1;
  }
  for (const std::uint64_t recognised : kKeysRecognised)
    if (keyValue == recognised) return 1;
  if (keyValue == kKeyBlockReference && entry.KeyLength() == kBlockReferenceKeyLength) return 1;
  return DecodeNameEntry(entry, block, key, header.ObjectId(), place, deleted);
}

void BlockTableDecoder::ScanBlockSlack(const FreeRanges& ranges, const CReFSBlockHeader& header,
                                       ByteView block, std::uint64_t node, bool& stop) {
  ScanFreeRanges(ranges, block, node, [&](const CMTVEntryAdapter& candidate, std::uint64_t at) {
    DispatchEntry(block, candidate, at, header, 1, stop);
    return !stop;
  });
}

}  // namespace refsdig
