// Check marks over a host-linked tree and the counters of its file-system
// nodes.
#include <deque>
#include <unordered_set>

#include "model/node_makers.h"
#include "refsdig/file_properties.h"

namespace refsdig {
namespace {

constexpr std::uint16_t kCompressed = 0x800;
constexpr std::uint16_t kBit40 = 0x40;

// Counts the files at and below `start`, optionally setting every node's
// mark to `state`. The links are the host's: each node is visited once
// even if they form a cycle.
SelectionStatistics CountSubtree(CFileNode* start, bool apply, std::uint8_t state) {
  SelectionStatistics counts{};
  std::deque<CFileNode*> work;
  std::unordered_set<CFileNode*> queued;
  if (start) {
    work.push_back(start);
    queued.insert(start);
  }
  while (!work.empty()) {
    CFileNode* node = work.front();
    work.pop_front();
    // Meeting a child that was queued before ends this sibling chain, which is what stops a chain
    // that loops back on itself.
    for (CFileNode* child = node->GetFirstChild(); child && queued.insert(child).second;
         child = child->GetNextSibling())
      work.push_back(child);
    IFileProperties* properties = node->GetProperties();
    // A node without properties is neither counted nor marked, but its children are already queued
    // and still get their turn.
    if (!properties) continue;
    // Read before the mark is set below, so the checked counters describe the tree as it was
    // before a toggle.
    const bool checked = node->GetCheckState() == kChecked;
    const std::uint16_t attributes = properties->GetAttributes();
    if (!(attributes & kAttributeDirectory)) {
      const std::uint64_t size = properties->GetSize();
      const bool fileSystemNode = node->IsFileSystemNode() != 0;
      if (!fileSystemNode) counts.FileCount += 1;
      counts.TotalSize += size;
      if (checked) {
        if (!fileSystemNode) counts.CheckedFileCount += 1;
        counts.CheckedTotalSize += size;
      }
      if (attributes & kCompressed) {
        counts.CompressedCount += 1;
        if (checked) counts.CheckedCompressedCount += 1;
      }
      if (attributes & kBit40) {
        counts.Bit40Count += 1;
        if (checked) counts.CheckedBit40Count += 1;
      }
    }
    if (apply) node->SetCheckState(state);
  }
  return counts;
}

// Checking adds only what was not yet checked, unchecking takes away only what was. For a subtree
// of 5 files with 2 checked, CheckedFileCount rises by 3 or falls by 2.
void AdjustCheckedStatistics(CFileSystemNode& node, const SelectionStatistics& r, bool adding) {
  SelectionStatistics& s = node.Statistics;
  if (adding) {
    s.CheckedFileCount += r.FileCount - r.CheckedFileCount;
    s.CheckedTotalSize += r.TotalSize - r.CheckedTotalSize;
    s.CheckedCompressedCount += r.CompressedCount - r.CheckedCompressedCount;
    s.CheckedBit40Count += r.Bit40Count - r.CheckedBit40Count;
  } else {
    s.CheckedFileCount -= r.CheckedFileCount;
    s.CheckedTotalSize -= r.CheckedTotalSize;
    s.CheckedCompressedCount -= r.CheckedCompressedCount;
    s.CheckedBit40Count -= r.CheckedBit40Count;
  }
}

// The mark follows from the direct children alone. Of 3 children, 3 checked give kChecked, 2
// checked or a single partly checked one give kPartlyChecked, and none of either gives kUnchecked,
// as does having no children.
void RecomputeCheckState(CFileNode& node, const SelectionStatistics& r, bool adding) {
  std::uint32_t total = 0, full = 0, part = 0;
  std::unordered_set<CFileNode*> seen;
  for (CFileNode* child = node.GetFirstChild(); child && seen.insert(child).second;
       child = child->GetNextSibling()) {
    ++total;
    if (child->GetCheckState() == kChecked) ++full;
    if (child->GetCheckState() == kPartlyChecked) ++part;
  }
  node.SetCheckState(full == 0 && part == 0 ? kUnchecked
                     : full < total         ? kPartlyChecked
                                            : kChecked);
  if (node.IsFileSystemNode())
    AdjustCheckedStatistics(static_cast<CFileSystemNode&>(node), r, adding);
}

}  // namespace

std::int32_t CFileSystemNode::ToggleCheck(CFileNode* node, std::int32_t nodeAlone) {
  if (!node) return 0;
  // A partly checked node becomes checked, just as an unchecked one does.
  const std::uint8_t state = node->GetCheckState() == kChecked ? kUnchecked : kChecked;
  const bool adding = state == kChecked;
  // Only this node's mark changes here; the counters and the marks above and below it stay as they
  // are.
  if (nodeAlone) {
    node->SetCheckState(state);
    return 1;
  }
  const SelectionStatistics r = CountSubtree(node, true, state);
  if (node->IsFileSystemNode())
    AdjustCheckedStatistics(static_cast<CFileSystemNode&>(*node), r, adding);
  // The walk goes upwards because each parent's mark is derived from its children's, which must be
  // settled first. Starting the set with the node itself ends a parent chain that leads back to
  // it.
  std::unordered_set<CFileNode*> seen{node};
  for (CFileNode* up = node->GetParent(); up && seen.insert(up).second; up = up->GetParent())
    RecomputeCheckState(*up, r, adding);
  return 1;
}

std::uint8_t CFileSystemNode::ExchangeFileMark(CFileNode* node, std::uint8_t value) {
  if (!node || !node->GetProperties()) return 0;
  return node->GetProperties()->ExchangeMark(value);
}

// Rebuilds the counters from the marks as they stand; with apply false the state argument is
// unused and no mark changes.
std::int32_t CFileSystemNode::RecountStatistics() {
  Statistics = CountSubtree(this, false, 0);
  return 1;
}

}  // namespace refsdig
