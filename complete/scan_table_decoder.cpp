#include "complete/scan_table_decoder.h"

#include "complete/file_extents.h"
#include "complete/scan_record_decoder.h"
#include "format/extent_record.h"
#include "table/table_node.h"
#include "table/visit_budget.h"

namespace refsdig {
namespace {

// The complete search's meaning of each entry of one block.
class EntryDispatch {
 public:
  EntryDispatch(const ScanContext& context, const CReFSBlockHeader& header, ByteView block,
                std::uint32_t deleted, std::uint64_t deviceSector)
      : context_(context),
        header_(header),
        block_(block),
        deleted_(deleted),
        deviceSector_(deviceSector) {}

  EntryVerdict Entry(const TableEntry& entry) {
    const std::uint32_t deleted = entry.inSlack ? 1 : deleted_;
    const EntryPlace place{context_.sectorsPerBlock * header_.BlockNumber(), entry.at,
                           entry.header.EntryLength(),
                           VersionPlace{deviceSector_, header_.BlockNumber(),
                                        header_.SequenceValue(), entry.inSlack ? 1u : 0u, 0}};
    // The remnants in the free space are expected to fail; what the key
    // index lists is damage when it does.
    const RefusalPlace refusals =
        entry.inSlack ? RefusalPlace{} : RefusalPlace{&context_.damage, header_.BlockNumber()};
    ScanRecordDecoder records(context_, block_, place, deleted, budget_, fileRuns_, refusals);
    switch (ClassifyKey(entry)) {
      case EntryKey::DirectoryMetadata:
        return records.DecodeDirectoryRecord(entry.ValueAt(), header_.ObjectId());
      // The complete search reports no volume label. Block references are
      // not followed either: the scan meets every block by itself.
      case EntryKey::VolumeLabel:
      case EntryKey::VolumeWide:
      case EntryKey::BlockReference: return EntryVerdict::Recognised;
      case EntryKey::Other: break;
    }
    return records.DecodeNameEntry(entry, header_.ObjectId()) ? EntryVerdict::Recognised
                                                              : EntryVerdict::Unrecognised;
  }

  // An element that is no entry may be an extent record: the block is
  // then a leaf of some file's extent tree.
  void OtherElement(std::uint64_t at, const FieldRefusal& why) {
    CFileDataRunRaw record;
    record.SetBound(0);  // no volume size is known here
    if (DecodeAt(block_, record, at))
      extentRuns_.push_back({record.FirstBlock(), record.BlockCount()});
    else
      context_.damage.Refused(DamageKind::EntryHeader, header_.BlockNumber(), why);
  }

  bool SearchSlack(std::uint64_t node) {
    CReFSSearchedPartitionInfo* partition = context_.current.Get();
    if (!extentRuns_.empty()) {
      // A child extent block: its runs wait for the file that points here,
      // and a leaf has no slack worth searching.
      if (partition)
        context_.store.SetRunsByBlock(partition->StartSector, header_.BlockNumber(),
                                      std::move(extentRuns_));
      return false;
    }
    // A deeper extent tree's index block, or a leaf written without a key
    // index: what it refers to, or holds, waits in the same way. (Index
    // nodes of directory tables are filed too; no file refers to them.)
    ChildBlocks children;
    BlockRuns packed = GatherNodeExtents(block_, node, children, budget_);
    if (partition && !packed.empty())
      context_.store.SetRunsByBlock(partition->StartSector, header_.BlockNumber(),
                                    std::move(packed));
    else if (partition && !children.empty())
      context_.store.SetChildrenByBlock(partition->StartSector, header_.BlockNumber(),
                                        std::move(children));
    return true;
  }

 private:
  const ScanContext& context_;
  const CReFSBlockHeader& header_;
  ByteView block_;
  std::uint32_t deleted_;
  std::uint64_t deviceSector_;
  BlockRuns extentRuns_;
  BlockRuns fileRuns_;  // each file's in turn
  VisitBudget budget_;  // the block's, shared by every extent walk in it
};

}  // namespace

Status ScanTableDecoder::DecodeTableBlock(const CReFSBlockHeader& header, ByteView block,
                                          std::uint32_t deleted, std::uint64_t deviceSector) {
  EntryDispatch dispatch(context_, header, block, deleted, deviceSector);
  FieldRefusal why;
  switch (WalkTableNode(block, dispatch, why)) {
    case TableNodeEnd::TableHeaderRefused:
      context_.damage.Refused(DamageKind::TableHeader, header.BlockNumber(), why);
      return kBlockTableHeaderInvalid;
    case TableNodeEnd::NodeHeaderRefused:
      context_.damage.Refused(DamageKind::NodeHeader, header.BlockNumber(), why);
      return kBlockNodeHeaderInvalid;
    case TableNodeEnd::Decoded:
    case TableNodeEnd::Stopped: return kOk;
  }
  return kOk;
}

}  // namespace refsdig
