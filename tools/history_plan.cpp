#include "tools/history_plan.h"

#include <string>
#include <vector>

#include "tools/node_encoding.h"
#include "tools/table_plan.h"

namespace refsdig::mkimage {

namespace {

// The version of a file with a history after `steps` of its changes.
std::uint32_t VersionAfter(const VolumePlan& plan, std::uint32_t live, std::uint32_t steps) {
  const FileItem& file = plan.files[live];
  return steps < file.versions.size() ? file.versions[steps] : live;
}

// The changes of the leaf's files in the order they happened: each file's
// own in its order, the files' interleaved by the change time of the
// version each change wrote (ties by the files' order in the leaf).
std::vector<std::size_t> Timeline(const VolumePlan& plan, const std::vector<std::uint32_t>& files) {
  std::vector<std::uint32_t> done(files.size(), 0);
  std::vector<std::size_t> order;
  while (true) {
    std::size_t best = files.size();
    std::uint64_t best_time = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (done[i] >= plan.files[files[i]].versions.size()) continue;
      const std::uint64_t time = plan.files[VersionAfter(plan, files[i], done[i] + 1)].times.change;
      if (best == files.size() || time < best_time) {
        best = i;
        best_time = time;
      }
    }
    if (best == files.size()) return order;
    order.push_back(best);
    ++done[best];
  }
}

void PlanLeafHistory(VolumePlan& plan, std::uint32_t t, std::uint32_t leaf) {
  const TablePlan& table = plan.tables[t];
  const NodePlan& node = table.levels[0][leaf];
  std::vector<std::uint32_t> files;  // the leaf's live files with a history
  std::vector<std::int32_t> slot(node.end - node.begin, -1);
  for (std::uint32_t i = node.begin; i < node.end; ++i) {
    const EntryRef& e = table.entries[i];
    if (e.kind != EntryKind::kFile || !e.live || plan.files[e.index].versions.empty()) continue;
    slot[i - node.begin] = static_cast<std::int32_t>(files.size());
    files.push_back(e.index);
  }
  if (files.empty()) return;
  const std::vector<std::size_t> steps = Timeline(plan, files);
  const bool root = table.levels.size() == 1;
  const std::uint64_t space = root ? kRootNodeSpace : kInnerNodeSpace;
  const DirItem& dir = plan.dirs[plan.files[files.front()].dir];
  // The generation of the leaf as it first stood; each change wrote the next.
  const std::uint64_t first_generation = table.sequence - steps.size();
  std::vector<std::uint32_t> done(files.size(), 0);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::uint64_t generation = first_generation + k;
    const std::uint32_t changing = VersionAfter(plan, files[steps[k]], done[steps[k]]);
    // The leaf's entries as they stood: what its key index held then (what
    // lies in its free space now may not have been deleted yet, so it is
    // left out).
    std::vector<EntryRef> entries;
    for (std::uint32_t i = node.begin; i < node.end; ++i) {
      const EntryRef& e = table.entries[i];
      if (!e.live) continue;
      const std::int32_t s = slot[i - node.begin];
      if (s < 0) {
        entries.push_back(e);
      } else {
        entries.push_back(
            MakeEntryRef(plan, EntryKind::kFile, true, VersionAfter(plan, files[s], done[s])));
      }
    }
    SortDirEntries(plan, entries);
    if (HasNamesAlike(plan, entries))
      throw DescriptionError("a version of " + plan.files[changing].path +
                             " is named like another entry of " + dir.path);
    // An older name may be longer: what no longer fits gives way, from the
    // end, but never the entry that is about to change.
    std::uint64_t bytes = 0;
    for (const EntryRef& e : entries) bytes += e.size;
    while (NodeBytes(bytes, entries.size()) > space) {
      std::size_t drop = entries.size();
      while (drop > 0 &&
             (entries[drop - 1].kind == EntryKind::kDirMetadata ||
              (entries[drop - 1].kind == EntryKind::kFile && entries[drop - 1].index == changing)))
        --drop;
      if (drop == 0)
        throw DescriptionError("an older version of " + plan.files[changing].path +
                               " does not fit a block");
      bytes -= entries[drop - 1].size;
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(drop - 1));
    }
    // A version was written with the first copy that holds it.
    for (const EntryRef& e : entries) {
      if (e.kind != EntryKind::kFile) continue;
      FileItem& file = plan.files[e.index];
      if ((file.IsOlderVersion() || !file.versions.empty()) && file.generation == 0)
        file.generation = generation;
    }
    plan.stales.push_back({.dir = plan.files[files.front()].dir,
                           .description = nullptr,
                           .entries = std::move(entries),
                           .block = 0,
                           .sequence = generation,
                           .root = root,
                           .history_table = static_cast<std::int32_t>(t)});
    ++done[steps[k]];
  }
}

}  // namespace

void PlanHistoryCopies(VolumePlan& plan, std::uint32_t table) {
  if (plan.tables[table].levels.empty()) return;
  for (std::uint32_t leaf = 0; leaf < plan.tables[table].levels[0].size(); ++leaf)
    PlanLeafHistory(plan, table, leaf);
}

}  // namespace refsdig::mkimage
