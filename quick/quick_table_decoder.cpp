#include "quick/quick_table_decoder.h"

#include "format/block_reference.h"
#include "quick/quick_record_decoder.h"
#include "table/table_node.h"
#include "table/visit_budget.h"

namespace refsdig {
namespace {

// The quick search's meaning of each entry of one block.
class EntryDispatch {
 public:
  EntryDispatch(const QuickContext& context, const CReFSBlockHeader& header, ByteView block,
                std::uint32_t deleted, BlockRuns& fileRuns)
      : context_(context), header_(header), block_(block), deleted_(deleted), runs_(fileRuns) {}

  EntryVerdict Entry(const TableEntry& entry) {
    const std::uint32_t deleted = entry.inSlack ? 1 : deleted_;
    QuickRecordDecoder records(context_, block_, deleted, budget_, runs_, RefusalsOf(deleted));
    switch (ClassifyKey(entry)) {
      case EntryKey::VolumeLabel:
        // A label reached only through deleted data is no label of this
        // volume; it is read like any other entry.
        if (deleted == 0) {
          records.DecodeVolumeLabel(entry);
          return EntryVerdict::Recognised;
        }
        break;
      case EntryKey::DirectoryMetadata:
        return records.DecodeDirectoryRecord(entry.ValueAt(), header_.ObjectId());
      case EntryKey::VolumeWide: return EntryVerdict::Recognised;
      case EntryKey::BlockReference:
        ScheduleReference(entry.ValueAt(), deleted);
        return EntryVerdict::Recognised;
      case EntryKey::Other: break;
    }
    // Any other entry may name a file or a sub-directory, and its value may
    // refer to another block: this is what leads from the object table to
    // every table, and from index nodes to their children.
    const bool named = records.DecodeNameEntry(entry, header_.ObjectId());
    const bool reference = ScheduleReference(entry.ValueAt(), deleted);
    return named || reference ? EntryVerdict::Recognised : EntryVerdict::Unrecognised;
  }
  void OtherElement(std::uint64_t, const FieldRefusal& why) {
    RefusalsOf(deleted_).Refused(DamageKind::EntryHeader, why);
  }
  bool SearchSlack(std::uint64_t) { return true; }

  // Only live data counts as damage when it is refused.
  [[nodiscard]] RefusalPlace RefusalsOf(std::uint32_t deleted) const {
    if (deleted != 0) return {};
    return {&context_.damage, header_.BlockNumber()};
  }

 private:
  // Schedules the block the value at `at` refers to; true when it decoded.
  bool ScheduleReference(std::uint64_t at, std::uint32_t deleted) {
    CReFSBlockNumber reference;
    reference.SetBound(context_.BlockCount());
    if (!DecodeAt(block_, reference, at)) return false;
    context_.queue.Schedule(reference.Block(), deleted);
    return true;
  }

  const QuickContext& context_;
  const CReFSBlockHeader& header_;
  ByteView block_;
  std::uint32_t deleted_;
  VisitBudget budget_;  // the block's, shared by the extent walks of its files
  BlockRuns& runs_;     // where each of its files' runs are gathered in turn
};

}  // namespace

Status QuickTableDecoder::DecodeTableBlock(const CReFSBlockHeader& header, ByteView block,
                                           std::uint32_t deleted) {
  EntryDispatch dispatch(context_, header, block, deleted, fileRuns_);
  FieldRefusal why;
  switch (WalkTableNode(block, dispatch, why)) {
    case TableNodeEnd::TableHeaderRefused:
      dispatch.RefusalsOf(deleted).Refused(DamageKind::TableHeader, why);
      return kTableHeaderInvalid;
    case TableNodeEnd::NodeHeaderRefused:
      dispatch.RefusalsOf(deleted).Refused(DamageKind::NodeHeader, why);
      return kNodeHeaderInvalid;
    case TableNodeEnd::Decoded:
    case TableNodeEnd::Stopped: return kOk;
  }
  return kOk;
}

}  // namespace refsdig
