// The tables of a volume planned as trees of nodes: each directory's table,
// the stale copies, the volume tables, the object table and the system
// tables, their entries in order and packed into leaves and branch levels.
#pragma once

#include <optional>
#include <vector>

#include "tools/volume_plan.h"

namespace refsdig::mkimage {

// Fills the plan's tables, stale copies and object entries from its
// directories and files. Raises DescriptionError for a table that cannot be built.
void PlanTables(VolumePlan& plan);

// An entry of a table with its encoded size.
EntryRef MakeEntryRef(const VolumePlan& plan, EntryKind kind, bool live, std::uint32_t index);
// The name of a file or link entry (a directory's for its metadata entry).
const std::u16string& EntryName(const VolumePlan& plan, const EntryRef& entry);
// Directory order: the metadata entry, files, then links, names folded.
void SortDirEntries(const VolumePlan& plan, std::vector<EntryRef>& entries);
// Whether two live entries of one kind of sorted directory entries share a folded name.
bool HasNamesAlike(const VolumePlan& plan, const std::vector<EntryRef>& sorted);

// The key of the branch entry that refers to `child`: the child's largest
// key, when the table's form asks for it and that key is a name or object
// key; none for the 24-byte block-reference key.
std::optional<std::vector<std::uint8_t>> LargestKey(const VolumePlan& plan, const TablePlan& table,
                                                    const NodePlan& child);

}  // namespace refsdig::mkimage
