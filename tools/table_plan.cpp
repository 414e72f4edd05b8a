/*
 * Turns a volume's directories and files into tables: lists of sized entries in key order, cut
 * into nodes that fit a block. PlanTables drives it all. Directory tables come first, since stale
 * copies borrow their live entries and the object table records their places; the volume tables
 * follow, then the object table that points to them, then the system tables. Tables refer to one
 * another by index in the plan, and nodes hold index ranges into the level below. Dead entries are
 * carried along with live ones and take up space, but do not supply a node's largest key.
 */
#include "tools/table_plan.h"

#include <algorithm>
#include <string>

#include "tools/entry_encoding.h"
#include "tools/history_plan.h"
#include "tools/node_encoding.h"
#include "tools/utf16.h"

namespace refsdig::mkimage {

using namespace layout;

namespace {

// Directory tables: metadata entry, files, then links; folded name order.
bool DirEntryBefore(const VolumePlan& plan, const EntryRef& x, const EntryRef& y) {
  // The ranks put metadata before files and files before links, whatever their names.
  const auto rank = [](EntryKind k) {
    return k == EntryKind::kDirMetadata ? 0 : k == EntryKind::kFile ? 1 : 2;
  };
  if (rank(x.kind) != rank(y.kind)) return rank(x.kind) < rank(y.kind);
  // The table's own metadata entry first, then copies of children's left in slack.
  if (x.kind == EntryKind::kDirMetadata) return x.live != y.live ? x.live : x.index < y.index;
  if (const int c = CompareFolded(EntryName(plan, x), EntryName(plan, y)); c != 0) return c < 0;
  if (x.live != y.live) return x.live;
  // The index settles what is still equal, so that std::sort, which is not stable, gives the same
  // order on each run.
  return x.index < y.index;
}

// The index of the last live entry in [begin, end), or -1 when there is none. As entries are
// sorted, it has the largest key. The index counts from the start of the table, not of the node:
// for entries 3 to 5 with 5 dead, the result is 4.
std::int64_t LargestLive(const std::vector<EntryRef>& entries, std::size_t begin, std::size_t end) {
  for (std::size_t i = end; i > begin; --i)
    if (entries[i - 1].live) return static_cast<std::int64_t>(i - 1);
  return -1;
}
// The same for a branch over nodes [begin, end): the last child that has a live entry hands up its
// index, still one into the table's entries. Children with dead entries alone hold -1 and are
// passed over.
std::int64_t LargestOf(const std::vector<NodePlan>& nodes, std::size_t begin, std::size_t end) {
  for (std::size_t i = end; i > begin; --i)
    if (nodes[i - 1].largest >= 0) return nodes[i - 1].largest;
  return -1;
}

// The size depends on the child, since a name key is as long as the name. Pack must therefore know
// each child's largest entry before it can fill the level above.
std::uint64_t BranchEntryBytes(const VolumePlan& plan, const TablePlan& table,
                               const NodePlan& child) {
  const auto key = LargestKey(plan, table, child);
  return EntrySize(key ? key->size() : kBlockReferenceKeyLength, kReferenceSize);
}

// Packs the entries into nodes, leaves first; a table whose entries fit
// one root block stays a single leaf.
void Pack(const VolumePlan& plan, TablePlan& table, const std::string& what) {
  const auto& entries = table.entries;
  std::uint64_t total = 0, live = 0;
  for (const EntryRef& e : entries) {
    total += e.size;
    // Each entry adds its bytes, but only live ones add to the second count passed to NodeBytes.
    live += e.live;
  }
  table.levels.clear();
  if (NodeBytes(total, live) <= kRootNodeSpace) {
    NodePlan root{0, static_cast<std::uint32_t>(entries.size())};
    root.largest = LargestLive(entries, 0, entries.size());
    table.levels.push_back({root});
    return;
  }
  std::vector<NodePlan> leaves;
  {
    std::uint64_t bytes = 0, indexed = 0;
    std::uint32_t begin = 0;
    // Fills leaves greedily in entry order. If entries 0 to 4 fit and 5 would overflow, the leaf
    // takes the range 0 to 5, end excluded, and the next one begins at 5.
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      if (NodeBytes(bytes + entries[i].size, indexed + entries[i].live) > kInnerNodeSpace) {
        if (i == begin) throw DescriptionError("an entry does not fit a block in " + what);
        leaves.push_back({begin, i, 0, 0, LargestLive(entries, begin, i)});
        begin = i;
        bytes = indexed = 0;
      }
      bytes += entries[i].size;
      indexed += entries[i].live;
    }
    // The last run has no overflow to close it, so it is added after the loop.
    leaves.push_back({begin, static_cast<std::uint32_t>(entries.size()), 0, 0,
                      LargestLive(entries, begin, entries.size())});
  }
  table.levels.push_back(std::move(leaves));
  // Each pass either puts one root over the level below and stops, or groups that level into
  // branches and tries again with fewer nodes.
  while (true) {
    // Taken afresh on each pass and not used after the push_back that ends it, which may move the
    // levels in memory.
    const std::vector<NodePlan>& below = table.levels.back();
    std::uint64_t bytes = 0;
    for (const NodePlan& n : below) bytes += BranchEntryBytes(plan, table, n);
    if (NodeBytes(bytes, below.size()) <= kRootNodeSpace) {
      NodePlan root{0, static_cast<std::uint32_t>(below.size())};
      root.largest =
          below.back().largest >= 0 ? below.back().largest : LargestOf(below, 0, below.size());
      table.levels.push_back({root});
      break;
    }
    // The levels counted here do not include the root still to come.
    if (table.levels.size() >= kMaxTreeLevel)
      throw DescriptionError(what + " has too many entries for a tree of three levels");
    std::vector<NodePlan> branches;
    std::uint64_t run_bytes = 0;
    std::uint32_t begin = 0;
    for (std::uint32_t i = 0; i < below.size(); ++i) {
      const std::uint64_t size = BranchEntryBytes(plan, table, below[i]);
      if (NodeBytes(run_bytes + size, i - begin + 1) > kInnerNodeSpace) {
        // The range indexes nodes of the level below, whereas the largest value remains an index
        // into the table's entries.
        branches.push_back({begin, i, 0, 0, LargestOf(below, begin, i)});
        begin = i;
        run_bytes = 0;
      }
      run_bytes += size;
    }
    branches.push_back({begin, static_cast<std::uint32_t>(below.size()), 0, 0,
                        LargestOf(below, begin, below.size())});
    table.levels.push_back(std::move(branches));
  }
}

// Returns an index, which stays good as more tables are added. The sequence set here is a default
// that PlanDirectoryTable replaces for deleted directories.
std::uint32_t NewTable(VolumePlan& plan, std::uint64_t object_id) {
  plan.tables.emplace_back();
  plan.tables.back().object_id = object_id;
  plan.tables.back().sequence = plan.TableGeneration();
  return static_cast<std::uint32_t>(plan.tables.size() - 1);
}

void PlanDirectoryTable(VolumePlan& plan, std::uint32_t d) {
  DirItem& dir = plan.dirs[d];
  dir.table = NewTable(plan, dir.object_id);
  TablePlan& table = plan.tables[dir.table];
  table.branch_form = dir.branch_form;
  // A deleted directory still gets a full table, but it is marked unreferenced and takes the older
  // generation's number from DeletedGeneration.
  table.referenced = dir.deletion == ItemState::kLive;
  table.sequence = table.referenced ? plan.TableGeneration() : plan.DeletedGeneration();
  // The directory's own metadata entry is live within its table even when the directory itself is
  // deleted.
  table.entries.push_back(MakeEntryRef(plan, EntryKind::kDirMetadata, true, d));
  for (std::uint32_t f : dir.files)
    table.entries.push_back(MakeEntryRef(plan, EntryKind::kFile, plan.files[f].indexed, f));
  for (std::uint32_t c : dir.links)
    table.entries.push_back(MakeEntryRef(plan, EntryKind::kLink,
                                         plan.dirs[c].description->state == ItemState::kLive, c));
  for (std::uint32_t c : dir.children)
    if (plan.dirs[c].description->metadata_in_parent_slack)
      table.entries.push_back(MakeEntryRef(plan, EntryKind::kDirMetadata, false, c));
  // Sorting has to come before both steps below: HasNamesAlike compares neighbours only, and Pack
  // cuts the entries in the order it finds them.
  SortDirEntries(plan, table.entries);
  if (HasNamesAlike(plan, table.entries))
    throw DescriptionError("two live entries named alike in " + dir.path);
  Pack(plan, table, dir.path);
}

// A stale copy holds the directory's metadata entry and its own files, and
// then as many of the live entries as still fit one root block.
void PlanStaleCopy(VolumePlan& plan, std::size_t s) {
  StalePlan& stale = plan.stales[s];
  stale.sequence = plan.StaleGeneration();
  const DirItem& dir = plan.dirs[stale.dir];
  std::vector<EntryRef> must{MakeEntryRef(plan, EntryKind::kDirMetadata, true, stale.dir)};
  // A file names its copy by position in plan.stales; a negative position matches none. Such files
  // count as live within the copy.
  for (std::uint32_t f = 0; f < plan.files.size(); ++f)
    if (plan.files[f].stale_copy == static_cast<std::int32_t>(s))
      must.push_back(MakeEntryRef(plan, EntryKind::kFile, true, f));
  std::uint64_t bytes = 0;
  for (const EntryRef& e : must) bytes += e.size;
  if (NodeBytes(bytes, must.size()) > kRootNodeSpace)
    throw DescriptionError("a stale copy of " + dir.path + " does not fit a block");
  if (stale.description->with_live_entries) {
    std::vector<EntryRef> optional;
    // The directory's table is already planned and sorted, so the candidates come in directory
    // order. Its metadata entry is left out because the copy already has it.
    for (const EntryRef& e : plan.tables[dir.table].entries)
      if (e.live && e.kind != EntryKind::kDirMetadata) optional.push_back(e);
    for (const EntryRef& e : optional) {
      // Stops at the first entry that does not fit, even if a shorter one further on would.
      if (NodeBytes(bytes + e.size, must.size() + 1) > kRootNodeSpace) break;
      bytes += e.size;
      must.push_back(e);
    }
  }
  SortDirEntries(plan, must);
  stale.entries = std::move(must);
}

// Needs the tables of the directories, the volume and the other volume tables to exist, since each
// object records its table's index. An entry refers to its object by place in plan.objects, so the
// object is added first.
void PlanObjectTable(VolumePlan& plan) {
  plan.object_table = NewTable(plan, kObjectIdObjectTable);
  const auto add_object = [&](std::uint64_t id, std::uint32_t table, bool live) {
    plan.objects.push_back({id, table});
    plan.tables[plan.object_table].entries.push_back(MakeEntryRef(
        plan, EntryKind::kObject, live, static_cast<std::uint32_t>(plan.objects.size() - 1)));
  };
  add_object(kObjectIdVolume, plan.volume_table, true);
  for (std::uint32_t t : plan.other_tables) add_object(plan.tables[t].object_id, t, true);
  for (const DirItem& dir : plan.dirs) {
    // A deleted directory's object-table entry stays in the free space;
    // one that is only a stale copy left nothing here.
    if (dir.deletion == ItemState::kLive)
      add_object(dir.object_id, dir.table, true);
    else if (dir.deletion == ItemState::kDeletedInSlack)
      add_object(dir.object_id, dir.table, false);
  }
  TablePlan& ot = plan.tables[plan.object_table];
  ot.branch_form = BranchForm::kLargestChildKey;
  // Ordered by object id as a number; with equal ids the live entry goes ahead of the dead one.
  std::sort(ot.entries.begin(), ot.entries.end(), [&plan](const EntryRef& x, const EntryRef& y) {
    const std::uint64_t a = plan.objects[x.index].object_id, b = plan.objects[y.index].object_id;
    return a != b ? a < b : x.live > y.live;
  });
  Pack(plan, ot, "the object table");
}

}  // namespace

// The size is worked out once here, and the packing code then sums it without encoding the entry
// again.
EntryRef MakeEntryRef(const VolumePlan& plan, EntryKind kind, bool live, std::uint32_t index) {
  return {kind, live, index, EntryBytes(plan, kind, index)};
}

// Meant for directory entries only: every kind but kFile is looked up among the directories. The
// reference points into the plan.
const std::u16string& EntryName(const VolumePlan& plan, const EntryRef& e) {
  return e.kind == EntryKind::kFile ? plan.files[e.index].name16 : plan.dirs[e.index].name16;
}

void SortDirEntries(const VolumePlan& plan, std::vector<EntryRef>& entries) {
  std::sort(entries.begin(), entries.end(),
            [&plan](const EntryRef& x, const EntryRef& y) { return DirEntryBefore(plan, x, y); });
}

// Comparing neighbours is enough because live entries sort ahead of dead ones of the same folded
// name: live "a", live "A", dead "a" puts the two live ones side by side. A file and a link of one
// name do not count as alike.
bool HasNamesAlike(const VolumePlan& plan, const std::vector<EntryRef>& sorted) {
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const EntryRef& p = sorted[i - 1];
    const EntryRef& q = sorted[i];
    if (p.live && q.live && p.kind == q.kind && p.kind != EntryKind::kDirMetadata &&
        CompareFolded(EntryName(plan, p), EntryName(plan, q)) == 0)
      return true;
  }
  return false;
}

std::optional<std::vector<std::uint8_t>> LargestKey(const VolumePlan& plan, const TablePlan& table,
                                                    const NodePlan& child) {
  // A child without live entries has no largest key, so its branch entry falls back to the
  // block-reference key.
  if (table.branch_form != BranchForm::kLargestChildKey || child.largest < 0) return std::nullopt;
  const EntryRef& e = table.entries[static_cast<std::size_t>(child.largest)];
  switch (e.kind) {
    case EntryKind::kFile: return NameKey(kNameKindFile, plan.files[e.index].name16);
    case EntryKind::kLink: return NameKey(kNameKindDirectory, plan.dirs[e.index].name16);
    case EntryKind::kObject:
      return ObjectKey(plan.description.object_key_form, plan.objects[e.index].object_id);
    // Reached for instance when the directory's metadata entry is the only live one in the node.
    default: return std::nullopt;
  }
}

void PlanTables(VolumePlan& plan) {
  for (std::uint32_t d = 0; d < plan.dirs.size(); ++d) PlanDirectoryTable(plan, d);
  // The stale copies a description asks for come first in the list, as the
  // files in them name them by their place.
  for (std::size_t s = 0; s < plan.stales.size(); ++s) PlanStaleCopy(plan, s);
  // Runs once every directory has its table, as it is given the table's index.
  for (const DirItem& dir : plan.dirs) PlanHistoryCopies(plan, dir.table);

  plan.volume_table = NewTable(plan, kObjectIdVolume);
  {
    TablePlan& t = plan.tables[plan.volume_table];
    t.entries = {MakeEntryRef(plan, EntryKind::kLabel, true, 0),
                 MakeEntryRef(plan, EntryKind::kVolumeInfo, true, 0),
                 MakeEntryRef(plan, EntryKind::kVolumeState, true, 0)};
    // The same test Pack begins with, made here first so that a long label raises an error and the
    // table stays a single leaf.
    if (NodeBytes(t.entries[0].size + t.entries[1].size + t.entries[2].size, 3) > kRootNodeSpace)
      throw DescriptionError("volume label does not fit a block");
    Pack(plan, t, "the volume table");
  }
  for (std::uint64_t id : kOtherVolumeTableIds) {
    plan.other_tables.push_back(NewTable(plan, id));
    // These tables have no entries, so Pack gives each a single root with an empty range and -1 as
    // its largest.
    Pack(plan, plan.tables[plan.other_tables.back()], "a volume table");
  }
  PlanObjectTable(plan);
  // Planned after the object table, which therefore has no entries for them.
  for (std::uint64_t id : kSystemTableIds) {
    plan.system_tables.push_back(NewTable(plan, id));
    Pack(plan, plan.tables[plan.system_tables.back()], "a system table");
  }
}

}  // namespace refsdig::mkimage
