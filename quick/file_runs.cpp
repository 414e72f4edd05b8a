#include "quick/file_runs.h"

#include "format/block_header.h"
#include "format/table_header.h"
#include "table/extent_walk.h"

namespace refsdig {

// Runs in the order the tree gives them: a child block's runs where the
// index names it, since the walk descends into it there.
struct FileRunCollector::Gather {
  FileRunCollector& collector;
  VisitBudget& budget;
  int depth;
  BlockRuns& runs;
  std::uint64_t walked;  // the block walked: the record's or a child extent block

  bool Visit() { return collector.HasRoomForRuns() && budget.Take(); }
  void Record(std::uint64_t first, std::uint64_t count) {
    if (!collector.HasRoomForRuns()) return;
    ++collector.runsTaken_;
    runs.push_back({first, count});
  }
  void RecordPastBound(const FieldRefusal& why) {
    if (collector.refusals_.sink)
      collector.refusals_.sink->Refused(DamageKind::ExtentPastVolumeEnd, walked, why);
  }
  void Child(std::uint64_t block) { collector.CollectChildRuns(block, depth, runs); }
};

bool FileRunCollector::HasRoomForRuns() const {
  // Every run covers at least one block of the volume and no two of a file
  // share one, so a file has no more runs than the volume has blocks.
  return context_.BlockCount() == 0 || runsTaken_ < context_.BlockCount();
}

void FileRunCollector::CollectFileRuns(ByteView block, std::uint64_t table, BlockRuns& runs) {
  Gather gather{*this, budget_, 0, runs, refusals_.block};
  WalkExtentTable(block, table, context_.BlockCount(), gather);
}

void FileRunCollector::CollectNodeRuns(std::uint64_t number, ByteView block, std::uint64_t at,
                                       VisitBudget& budget, int depth, BlockRuns& runs) {
  Gather gather{*this, budget, depth, runs, number};
  WalkExtentNode(block, at, context_.BlockCount(), gather);
}

void FileRunCollector::CollectChildRuns(std::uint64_t childBlock, int depth, BlockRuns& runs) {
  if (depth + 1 > kMaxDepth || !childrenRead_.insert(childBlock).second) return;
  const BlockRead read = ReadMetadataBlock(context_, childBlock);
  if (!read.buffer) return;
  const ByteView child = read.buffer->Data();
  CReFSBlockHeader header;
  header.SetBound(context_.BlockCount());
  CMetadataTableHeader table;
  if (!DecodeAt(child, header, 0) || !DecodeAt(child, table, CReFSBlockHeader::kSize)) return;
  VisitBudget childBudget;
  CollectNodeRuns(childBlock, child, CReFSBlockHeader::kSize + std::uint64_t{table.Length()},
                  childBudget, depth + 1, runs);
}

}  // namespace refsdig
