/*
 * Turns a volume description into a plan in five passes over one shared VolumePlan, each resting
 * on what the earlier ones settled. Geometry fixes the sector and block arithmetic and the record
 * header length. A depth-first walk then flattens the tree into indexed items, fills in defaults
 * and makes items of older file versions. Run shapes follow, as a file may take its run lengths
 * from one it reuses or replaces, and the run counts then decide the extent forms. Tables are
 * planned last. Input that cannot be planned raises DescriptionError on the way.
 */
#include "tools/volume_plan.h"

#include <algorithm>
#include <unordered_map>

#include "tools/node_encoding.h"
#include "tools/table_plan.h"
#include "tools/utf16.h"

namespace refsdig::mkimage {

using namespace layout;

namespace {

// 2021-01-01 00:00 UTC as a FILETIME; default times grow from here.
constexpr std::uint64_t kBaseFileTime = 132539328000000000ull;
// FILETIME counts units of 100 nanoseconds, so a second is ten million of them.
constexpr std::uint64_t kFileTimeSecond = 10000000ull;
constexpr std::uint64_t kFirstRecordValue = 1;
// The record must keep room for its data attribute with an empty extent node.
constexpr std::uint32_t kMaxRecordHeaderLength =
    kFileRecordSize -
    static_cast<std::uint32_t>(NodeBytes(EntrySize(kDataAttributeKeyLength, 0), 1)) -
    kDataAttributeHeaderLength - kNodeHeaderSize;
// An index entry holds a reference to one child block. PlanExtentTrees takes its limits from this
// size and ExtentNodeBytes its totals, so both must go on using the same value.
constexpr std::uint32_t kExtentIndexEntrySize =
    static_cast<std::uint32_t>(EntrySize(kExtentIndexKeyLength, kReferenceSize));

// Rounds up without adding to `bytes` first, so a size near the 64-bit limit cannot wrap. With
// 16384-byte blocks, 0 bytes need 0 blocks, 16384 need 1 and 16385 need 2.
std::uint64_t BlocksFor(std::uint64_t bytes) {
  return bytes / kBlockSize + (bytes % kBlockSize != 0);
}

// FNV-1a over the path's bytes. The loop variable is unsigned so that bytes above 0x7F are not
// sign-extended, which would change the hash between platforms.
std::uint64_t PathSeed(const std::string& path) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : path) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

// Greatest n with NodeBytes(n * per_entry, indexed ? n : 0) <= space.
std::uint32_t FitCount(std::uint64_t space, std::uint64_t per_entry, bool indexed) {
  // Counts up one entry at a time, leaving the node size arithmetic to NodeBytes. The result is 0
  // when not even one entry fits; `per_entry` must not be 0, or an unindexed count would never
  // stop growing.
  std::uint32_t n = 0;
  while (NodeBytes((n + 1) * per_entry, indexed ? n + 1 : 0) <= space) ++n;
  return n;
}

// Splits `count` items into `groups` consecutive groups as evenly as possible.
std::vector<std::pair<std::uint32_t, std::uint32_t>> SplitEvenly(std::uint32_t count,
                                                                 std::uint32_t groups) {
  // The ranges are half open and the larger groups come first: 10 items in 4 groups give [0,3),
  // [3,6), [6,8), [8,10). No group exceeds the rounded-up quotient, so a caller that asks for at
  // least CeilDiv(count, capacity) groups overfills none. With more groups than items the last
  // ones are empty.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::uint32_t at = 0;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const std::uint32_t take = count / groups + (g < count % groups ? 1 : 0);
    out.emplace_back(at, at + take);
    at += take;
  }
  return out;
}

// The divisor must not be 0. A zero dividend gives 0, which is why callers raise the number of
// groups to at least 1 themselves.
std::uint32_t CeilDiv(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

// ---- Geometry -------------------------------------------------------------------
void PlanGeometry(VolumePlan& plan) {
  const VolumeDescription& volume = plan.description;
  VolumeGeometry& g = plan.geometry;
  g.bytes_per_sector = VolumeBytesPerSector(volume, plan.place);
  const std::uint32_t bps = g.bytes_per_sector;
  // The lower bound is tested first because a value of 0 would otherwise reach the division by
  // bps. A size such as 1536 is a multiple of 512 but does not divide 16384, so it is refused by
  // the last test.
  if (bps < kMinSectorBytes || bps % kMinSectorBytes != 0 || bps > kBlockSize ||
      kBlockSize % bps != 0)
    throw DescriptionError("bytes per sector must be a multiple of 512 that divides 16384, not " +
                           std::to_string(bps));
  g.sectors_per_cluster = kClusterBytes / bps;
  g.sectors_per_block = kBlockSize / bps;
  g.start_byte = VolumeStartByte(volume, plan.place);
  // A partial block at the end is dropped: at 512 bytes per sector a block has 32 sectors, so 3210
  // sectors make 100 blocks and leave 10 sectors over.
  g.block_count = volume.sector_count / g.sectors_per_block;
  g.usable_end = g.block_count;
  if (volume.backup_boot_sector && volume.sector_count > 0) {
    // The block holding the volume's last sector is kept free for the backup boot sector. With 32
    // sectors per block, 3200 sectors make 100 blocks and the last sector lies in block 99, so
    // usable_end drops to 99. With 3210 sectors it lies past the whole blocks, in number 100, and
    // usable_end stays at 100.
    const std::uint64_t last_block = (volume.sector_count - 1) / g.sectors_per_block;
    if (last_block < g.usable_end) g.usable_end = last_block;
  }
  if (g.usable_end <= kFirstFreeBlock + 16)
    throw DescriptionError("volume of " + std::to_string(volume.sector_count) +
                           " sectors is too small");
  // The minimum keeps the subtraction below from wrapping on a disk shorter than the tail; the
  // tail then starts at byte 0.
  const std::uint64_t tail_sectors = std::min(plan.place.sector_count, kScanTailSectors);
  g.tail_byte = (plan.place.sector_count - tail_sectors) * plan.place.sector_size;
  // The upper bound leaves room for at least an empty node header after the data attribute, so the
  // unsigned subtraction in ExtentNodeBudget cannot wrap.
  if (volume.file_record_header_length < kFileRecordFieldsEnd ||
      volume.file_record_header_length % 8 != 0 ||
      volume.file_record_header_length > kMaxRecordHeaderLength)
    throw DescriptionError("file record header length must be a multiple of 8 from 112 to " +
                           std::to_string(kMaxRecordHeaderLength));
  g.record_header = volume.file_record_header_length;
}

// ---- The tree of directories and files ------------------------------------------------
class TreePlanner {
 public:
  TreePlanner(VolumePlan& plan, SeededRandom& random) : plan_(plan), random_(random) {}

  // The ids given in the description are gathered from the whole tree before any directory is
  // added, so that a default id cannot collide with one given further on.
  void Plan() {
    CollectObjectIds(plan_.description.root);
    if (plan_.description.root.state != ItemState::kLive)
      throw DescriptionError("a volume's root directory is live");
    AddDirectory(plan_.description.root, -1, ItemState::kLive);
  }

 private:
  // Steps over ids the description gave. If 0x701 is taken, the first default is 0x702. Ids handed
  // out here need not enter the set, as the counter moves past each one.
  std::uint64_t NextObjectId() {
    while (used_object_ids_.count(next_object_id_)) ++next_object_id_;
    return next_object_id_++;
  }

  // Each time is the one before it plus an offset, which keeps creation <= modification <= change
  // <= access. Creation starts 10 minutes later for each item that takes defaults, plus a random
  // part, so creation times need not rise strictly from item to item. The draws come from the
  // shared random source: giving one item its times in the description shifts the defaults of
  // later items.
  FileTimes DefaultTimes() {
    const std::uint64_t creation = kBaseFileTime + item_counter_++ * 600 * kFileTimeSecond +
                                   random_.Below(3600) * kFileTimeSecond;
    const std::uint64_t modification = creation + random_.Below(86400 * 30) * kFileTimeSecond;
    const std::uint64_t change = modification + random_.Below(3600) * kFileTimeSecond;
    const std::uint64_t access = change + random_.Below(86400) * kFileTimeSecond;
    return {creation, modification, change, access};
  }

  // The length limit counts UTF-16 code units, so a character outside the basic plane takes two of
  // the 255. A slash is refused because paths are joined with it and later serve as keys for
  // finding files whose blocks are reused.
  static std::u16string Name16(const std::string& name, const std::string& where) {
    auto units = Utf8ToUtf16(name);
    if (!units) throw DescriptionError("name is not UTF-8: " + where);
    if (units->empty()) throw DescriptionError("empty name in " + where);
    if (units->size() > 255) throw DescriptionError("name longer than 255 code units: " + where);
    if (name.find('/') != std::string::npos) throw DescriptionError("name with '/': " + where);
    return *units;
  }

  // Recurses through every subdirectory, whatever its state, so a deleted directory's id is
  // reserved as well. The root's own id is not looked at, since AddDirectory gives the root a
  // fixed one.
  void CollectObjectIds(const DirectoryDescription& d) {
    for (const DirectoryDescription& sub : d.directories) {
      if (sub.object_id) {
        if (*sub.object_id < kFirstDirectoryObjectId)
          throw DescriptionError("directory object ids start at 0x701: " + sub.name);
        if (!used_object_ids_.insert(*sub.object_id).second)
          throw DescriptionError("object id used twice: " + std::to_string(*sub.object_id));
      }
      CollectObjectIds(sub);
    }
  }

  // Adds the directory, then its files, its stale copies and, by recursion, its subdirectories,
  // and returns its index. A parent of -1 marks the root. `inherited` is the state of the nearest
  // deleted ancestor, or kLive when there is none.
  std::uint32_t AddDirectory(const DirectoryDescription& d, std::int32_t parent,
                             ItemState inherited) {
    auto& dirs = plan_.dirs;
    const auto index = static_cast<std::uint32_t>(dirs.size());
    dirs.emplace_back();
    // This reference outlives the recursion below only because dirs is a deque, where appending
    // leaves references to elements valid. A vector would break it.
    DirItem& dir = dirs.back();
    dir.description = &d;
    dir.parent = parent;
    if (parent < 0) {
      dir.object_id = kObjectIdRootDirectory;
      dir.path = "/";
    } else {
      dir.name = d.name;
      // The root's path is "/" itself, so its children leave it out; otherwise they would begin
      // with two slashes.
      dir.path = (parent == 0 ? "" : dirs[parent].path) + "/" + d.name;
      dir.name16 = Name16(d.name, dir.path);
      dir.object_id = d.object_id ? *d.object_id : NextObjectId();
    }
    if (d.state != ItemState::kLive && parent < 0)
      throw DescriptionError("the root directory cannot be deleted");
    // The directory's own state wins over the inherited one, and the result is handed down to its
    // subdirectories. Existence keeps the two apart: a directory with no deletion of its own below
    // a deleted one becomes kInDeletedDirectory.
    dir.deletion = d.state != ItemState::kLive ? d.state : inherited;
    dir.existence = d.state == ItemState::kDeletedInSlack  ? Existence::kDeletedInSlack
                    : d.state == ItemState::kStaleCopyOnly ? Existence::kStaleCopyOnly
                    : inherited != ItemState::kLive        ? Existence::kInDeletedDirectory
                                                           : Existence::kLive;
    dir.times = d.times ? *d.times : DefaultTimes();
    dir.attributes = d.attributes ? *d.attributes : kDefaultDirectoryAttributes;
    dir.branch_form = d.branch_form ? *d.branch_form : plan_.description.branch_form;
    const ItemState below = dir.deletion;

    for (const FileDescription& f : d.files) {
      if (f.state == ItemState::kStaleCopyOnly)
        throw DescriptionError("stale-copy-only files belong in a stale copy: " + f.name);
      // AddHistory appends the older versions to plan.files right after their live file, so a
      // directory's files need not have consecutive indexes. The list in the directory is what
      // tells them; older versions are not in it.
      const std::uint32_t fi = AddFile(f, index, -1);
      dirs[index].files.push_back(fi);
      AddHistory(fi);
    }
    for (std::size_t s = 0; s < d.stale_copies.size(); ++s) {
      plan_.stales.push_back(
          {.dir = index, .description = &d.stale_copies[s], .entries = {}, .block = 0});
      const auto stale_index = static_cast<std::int32_t>(plan_.stales.size() - 1);
      // These files are tied to their stale copy by its index and stay out of the directory's own
      // file list.
      for (const FileDescription& f : d.stale_copies[s].files) {
        if (!f.history.empty())
          throw DescriptionError("a file of a stale copy has no history: " + f.name);
        AddFile(f, index, stale_index);
      }
    }
    for (const DirectoryDescription& sub : d.directories) {
      const std::uint32_t child = AddDirectory(sub, static_cast<std::int32_t>(index), below);
      dirs[index].children.push_back(child);
      // A directory that is only a stale copy left no link behind.
      if (sub.state != ItemState::kStaleCopyOnly) dirs[index].links.push_back(child);
    }
    return index;
  }

  // Also used for older versions, whose descriptions AddHistory makes up first. A stale_copy of -1
  // means the file belongs to no stale copy.
  std::uint32_t AddFile(const FileDescription& f, std::uint32_t dir_index,
                        std::int32_t stale_copy) {
    const auto index = static_cast<std::uint32_t>(plan_.files.size());
    plan_.files.emplace_back();
    FileItem& file = plan_.files.back();
    const DirItem& dir = plan_.dirs[dir_index];
    file.description = &f;
    file.dir = dir_index;
    file.stale_copy = stale_copy;
    file.name = f.name;
    file.path = (dir_index == 0 ? "" : dir.path) + "/" + f.name;
    file.name16 = Name16(f.name, file.path);
    if (stale_copy >= 0) {
      file.existence = Existence::kStaleCopyOnly;
    } else if (f.state == ItemState::kDeletedInSlack) {
      // The file's own deletion comes before that of its directory, so a file deleted in slack
      // keeps this state inside a deleted directory too. It is the one case here that leaves the
      // file out of its node's key index.
      file.existence = Existence::kDeletedInSlack;
      file.indexed = false;
    } else {
      file.existence =
          dir.deletion != ItemState::kLive ? Existence::kInDeletedDirectory : Existence::kLive;
    }
    // Given content decides the size, even where the description states another.
    file.size = f.content ? f.content->size() : f.size;
    // The counter moves on only for files without a value of their own. Older versions bring the
    // value of the next version, so they use up none.
    file.record_value = f.record_value ? *f.record_value : next_record_value_++;
    file.times = f.times ? *f.times : DefaultTimes();
    file.attributes = f.attributes ? *f.attributes : kDefaultFileAttributes;
    // A seed of 0 counts as not given. The index goes into the mix so that two files with the same
    // path, such as a deleted one and its successor, do not start from the same input.
    file.seed = f.seed ? f.seed : Mix64(plan_.place.seed ^ PathSeed(file.path) ^ Mix64(index + 1));
    return index;
  }

  // Times a little before the next version's: a change moves the change
  // time on, and a change of data the modification time as well.
  FileTimes EarlierTimes(const FileTimes& next, bool data_changed) {
    // Stops at 0 instead of wrapping when the gap reaches back past the start of the time scale.
    const auto before = [](std::uint64_t t, std::uint64_t gap) { return t > gap ? t - gap : 0; };
    const std::uint64_t gap = (1 + random_.Below(86400 * 30)) * kFileTimeSecond;
    FileTimes t;
    t.modification = data_changed ? before(next.modification, gap) : next.modification;
    // With changed data, the change time follows the earlier modification but may not pass the
    // next version's change time. Otherwise the modification time stays and the change time moves
    // back, though not to before the modification.
    t.change = data_changed
                   ? std::min(t.modification + random_.Below(3600) * kFileTimeSecond, next.change)
                   : std::max(t.modification, before(next.change, gap));
    // A large gap can reach back past the creation time. If the next version was created on day 10
    // and modified on day 12, a gap of 5 days puts this modification on day 7, and creation is
    // pulled back to day 7 with it.
    t.creation = std::min(next.creation, t.modification);
    t.access = t.change + random_.Below(3600) * kFileTimeSecond;
    return t;
  }

  // The older versions of a live file, made whole from its history: each
  // takes from the version after it what it does not give itself.
  void AddHistory(std::uint32_t live) {
    const FileDescription& f = *plan_.files[live].description;
    if (f.history.empty()) return;
    if (f.state != ItemState::kLive)
      throw DescriptionError("only a live file has a history: " + plan_.files[live].path);
    std::uint32_t newer = live;
    std::vector<std::uint32_t> made;
    // Walks from the newest entry to the oldest, because each version is completed from the one
    // after it and the live file is the only one complete at the start. The decrement sits in the
    // condition so that the unsigned index stops cleanly at 0.
    for (std::size_t i = f.history.size(); i-- > 0;) {
      const FileVersionDescription& h = f.history[i];
      const std::string where = plan_.files[live].path + " version " + std::to_string(i + 1);
      // Without a stated rewrite, a size, content or seed of its own means that the next version
      // went to new blocks. With none of them, both versions share their data.
      const bool own_data = h.size || h.content || h.seed != 0;
      const VersionRewrite rewrite = h.rewrite  ? *h.rewrite
                                     : own_data ? VersionRewrite::kNewBlocks
                                                : VersionRewrite::kNone;
      // A version that shares data takes its content, size, seed and runs from the next one, so
      // anything stated here would be silently lost; it is refused instead.
      if (rewrite == VersionRewrite::kNone &&
          (own_data || h.fragments != 1 || h.extent_form != ExtentForm::kAuto))
        throw DescriptionError(where +
                               ": the next version kept its data, so it has none of its own");
      if (rewrite == VersionRewrite::kInPlace &&
          (h.fragments != 1 || h.extent_form != ExtentForm::kAuto))
        throw DescriptionError(where +
                               ": written over in place, its runs are those of the next version");
      if (!h.reused_by.empty() && rewrite != VersionRewrite::kNewBlocks)
        throw DescriptionError(where +
                               ": only data a rewrite to new blocks left behind can be reused");
      const FileItem& next = plan_.files[newer];
      // FileItem keeps a pointer to this description, so the container must not move its elements
      // as it grows. The deque ensures that, and the reference `next` relies on the same property
      // of plan.files when AddFile appends.
      FileDescription& d = plan_.version_descriptions.emplace_back();
      d.name = h.name ? *h.name : next.name;
      if (rewrite == VersionRewrite::kNone) {
        d.content = next.description->content;
        d.size = next.size;
        // This is the seed already settled for the next version, not the one in its description,
        // which may be 0. Passing 0 on would make AddFile derive a different seed for data that is
        // meant to be the same.
        d.seed = next.seed;
      } else {
        d.content = h.content;
        d.size = h.content ? h.content->size() : h.size ? *h.size : next.size;
        d.seed = h.seed;
        d.fragments = h.fragments;
        d.extent_form = h.extent_form;
      }
      d.attributes = h.attributes ? *h.attributes : next.attributes;
      d.times = h.times ? *h.times : EarlierTimes(next.times, rewrite != VersionRewrite::kNone);
      d.record_value = next.record_value;
      const std::uint32_t v = AddFile(d, next.dir, -1);
      FileItem& version = plan_.files[v];
      // Replaces the existence AddFile worked out from the directory. As stale_copy stays -1,
      // version_of is what tells an older version from a file of a described stale copy.
      version.existence = Existence::kStaleCopyOnly;
      version.version_of = static_cast<std::int32_t>(live);
      version.version = static_cast<std::uint32_t>(i + 1);
      version.newer = static_cast<std::int32_t>(newer);
      version.rewrite = rewrite;
      version.history = &h;
      made.push_back(v);
      newer = v;
    }
    // `made` runs from newest to oldest, so it is reversed to put the oldest first. With three
    // versions, made holds numbers 3, 2, 1 and versions becomes 1, 2, 3, while newest_generation
    // rises by 3. The rise adds up over all files with histories.
    plan_.files[live].versions.assign(made.rbegin(), made.rend());
    // Each older version went out with a checkpoint of its own.
    plan_.newest_generation += made.size();
  }

  VolumePlan& plan_;
  SeededRandom& random_;
  std::set<std::uint64_t> used_object_ids_;
  std::uint64_t next_object_id_ = kFirstDirectoryObjectId;
  std::uint64_t next_record_value_ = kFirstRecordValue;
  std::uint64_t item_counter_ = 0;
};

// ---- Data reuse and run shapes --------------------------------------------------------
void PlanShape(FileItem& file) {
  // Runs given in the description are kept as they are, even where they hold more blocks than the
  // size needs; an empty one or too small a total is refused.
  const std::uint64_t need = BlocksFor(file.size);
  if (!file.description->runs.empty()) {
    std::uint64_t total = 0;
    for (const Run& r : file.description->runs) {
      if (r.block_count == 0) throw DescriptionError("empty run in " + file.path);
      file.shape.push_back(r.block_count);
      total += r.block_count;
    }
    if (total < need) throw DescriptionError("the runs of " + file.path + " do not hold its size");
    return;
  }
  // An empty file has no runs. Leaving here also keeps the clamp below valid, as its lower bound
  // of 1 would exceed an upper bound of 0.
  if (need == 0) return;
  // There are at most as many fragments as blocks, so no run is empty. The remainder goes to the
  // first runs: 10 blocks in 3 fragments give 4, 3, 3.
  const std::uint64_t fragments = std::clamp<std::uint64_t>(file.description->fragments, 1, need);
  for (std::uint64_t i = 0; i < fragments; ++i)
    file.shape.push_back(need / fragments + (i < need % fragments));
}

// A file that takes over a deleted file's blocks starts with the same run
// lengths, as far as its size goes, and adds one run for the rest.
void PlanReuseShape(FileItem& file, const FileItem& old) {
  // With old runs of 4, 3, 3, a file of 5 blocks gets 4, 1 and a file of 12 gets 4, 3, 3, 2. The
  // old shape must be settled before this is called.
  std::uint64_t need = BlocksFor(file.size);
  for (std::uint64_t count : old.shape) {
    if (need == 0) break;
    file.shape.push_back(std::min(count, need));
    need -= file.shape.back();
  }
  if (need > 0) file.shape.push_back(need);
}

// A live file that takes over the blocks an older version left behind.
void PlanVersionReuse(VolumePlan& plan, std::uint32_t v,
                      const std::unordered_map<std::string, std::vector<std::uint32_t>>& by_path) {
  auto& files = plan.files;
  const std::string& target = files[v].history->reused_by;
  // Several files may share the path. Only a live one can take the blocks over, and the last such
  // candidate is used.
  std::int32_t taker = -1;
  if (auto it = by_path.find(target); it != by_path.end())
    for (std::uint32_t candidate : it->second)
      if (files[candidate].existence == Existence::kLive)
        taker = static_cast<std::int32_t>(candidate);
  if (taker < 0)
    throw DescriptionError(files[v].path + " version " + std::to_string(files[v].version) +
                           " is reused by no live file " + target);
  FileItem& file = files[taker];
  // A file has one source for its run lengths. A second takeover, a deleted file to reuse or runs
  // of its own would conflict with this one.
  if (file.reuses >= 0 || !file.description->reuses_blocks_of.empty() ||
      !file.description->runs.empty())
    throw DescriptionError(target + " takes over blocks twice or gives its own runs");
  file.reuses = static_cast<std::int32_t>(v);
  files[v].reused_by = taker;
}

// Links files to the ones whose blocks they take over, then settles shapes in order of dependence:
// independent files first, files that reuse blocks next, and last the older versions that follow
// their newer one.
void PlanRunShapes(VolumePlan& plan) {
  auto& files = plan.files;
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_path;
  const bool any = std::any_of(files.begin(), files.end(), [](const FileItem& f) {
    return !f.description->reuses_blocks_of.empty() || (f.history && !f.history->reused_by.empty());
  });
  // Older versions are reached through their histories, never by path.
  if (any)
    for (std::uint32_t i = 0; i < files.size(); ++i)
      if (!files[i].IsOlderVersion()) by_path[files[i].path].push_back(i);
  for (std::uint32_t i = 0; i < files.size(); ++i)
    if (files[i].history && !files[i].history->reused_by.empty())
      PlanVersionReuse(plan, i, by_path);
  for (std::uint32_t i = 0; i < files.size(); ++i) {
    const std::string& target = files[i].description->reuses_blocks_of;
    if (target.empty()) continue;
    auto it = by_path.find(target);
    std::int32_t found = -1;
    // The last matching file that is not live is used. The comparison with `i` keeps a deleted
    // file from finding itself under its own path.
    if (it != by_path.end())
      for (std::uint32_t candidate : it->second)
        if (files[candidate].existence != Existence::kLive && candidate != i)
          found = static_cast<std::int32_t>(candidate);
    if (found < 0)
      throw DescriptionError(files[i].path + " reuses the blocks of no deleted file " + target);
    if (!files[i].description->runs.empty())
      throw DescriptionError(files[i].path + " both reuses blocks and gives runs");
    FileItem& old = files[found];
    // Each file's blocks can be taken over once, and not from a file that itself reuses blocks.
    // Without such chains, every source already has its shape when the reusing files are handled
    // in a single loop.
    if (old.reused_by >= 0 || !old.description->reuses_blocks_of.empty())
      throw DescriptionError("the blocks of " + target + " are reused twice");
    old.reused_by = static_cast<std::int32_t>(i);
    files[i].reuses = found;
  }
  // Covers the files that depend on no other, among them older versions whose successor went to
  // new blocks. The two loops after it copy from these shapes.
  for (std::uint32_t i = 0; i < files.size(); ++i)
    if (files[i].reuses < 0 && !files[i].FollowsNewerRuns()) PlanShape(files[i]);
  for (FileItem& file : files)
    if (file.reuses >= 0) PlanReuseShape(file, files[file.reuses]);
  // An older version shares the runs of the one after it, or lay where that
  // one was written over it; so each follows its newer one, newest first.
  for (const FileItem& live : files)
    for (auto it = live.versions.rbegin(); it != live.versions.rend(); ++it) {
      FileItem& version = files[*it];
      if (!version.FollowsNewerRuns()) continue;
      const FileItem& newer = files[version.newer];
      // Shared data means the same runs exactly. When written over in place, the older version may
      // have had another size, so it takes as many of the newer runs as it needs and one more run
      // if it was larger.
      if (version.rewrite == VersionRewrite::kNone) {
        version.shape = newer.shape;
      } else {
        PlanReuseShape(version, newer);
      }
    }
}

// ---- Extent trees ----------------------------------------------------------------------
// Room for the extent node inside the 1040-byte record: the record header,
// the embedded table's node with its one data attribute entry, and that
// entry's own table header come off.
std::uint64_t ExtentNodeBudget(const VolumeGeometry& g) {
  return kFileRecordSize - g.record_header - NodeBytes(EntrySize(kDataAttributeKeyLength, 0), 1) -
         kDataAttributeHeaderLength;
}

// Picks the extent form of each file and divides its runs among child blocks. The limits are
// worked out once, as all records of a volume have the same header length.
void PlanExtentTrees(VolumePlan& plan) {
  const std::uint64_t budget = ExtentNodeBudget(plan.geometry);
  const std::uint32_t indexed_max = FitCount(budget, kExtentRecordSize, true);
  const std::uint32_t packed_max = FitCount(budget, kExtentRecordSize, false);
  const std::uint32_t inline_refs = FitCount(budget, kExtentIndexEntrySize, true);
  const std::uint32_t leaf_max = FitCount(kInnerNodeSpace, kExtentRecordSize, true);
  const std::uint32_t index_max = FitCount(kInnerNodeSpace, kExtentIndexEntrySize, true);
  for (FileItem& file : plan.files) {
    const auto runs = static_cast<std::uint32_t>(file.shape.size());
    ExtentForm form = file.description->extent_form;
    if (form == ExtentForm::kAuto) {
      // Takes the shallowest indexed form that holds the runs. If a leaf held 100 runs and the
      // record 5 references, 500 runs would need 5 leaves and fit kChildBlocks, while 501 would
      // need 6 and go to two levels. The back-to-back form is used only on request.
      form = runs <= indexed_max                      ? ExtentForm::kIndexedLeaf
             : CeilDiv(runs, leaf_max) <= inline_refs ? ExtentForm::kChildBlocks
                                                      : ExtentForm::kTwoLevelChildBlocks;
    }
    file.extent_form = form;
    if (form == ExtentForm::kChildBlocks || form == ExtentForm::kTwoLevelChildBlocks)
      file.tree = std::make_unique<ExtentPlan>();
    const auto too_many = [&](std::uint32_t limit) {
      if (runs > limit)
        throw DescriptionError(file.path + ": " + std::to_string(runs) +
                               " runs do not fit this extent form");
    };
    switch (form) {
      case ExtentForm::kIndexedLeaf: too_many(indexed_max); break;
      case ExtentForm::kBackToBackLeaf: too_many(packed_max); break;
      case ExtentForm::kChildBlocks: {
        // At least two children when there are two runs, so that the index
        // node shows more than one reference.
        const std::uint32_t leaves = std::max(CeilDiv(runs, leaf_max), std::min(runs, 2u));
        if (leaves > inline_refs) too_many(inline_refs * leaf_max);
        // A file without runs still gets one leaf, covering the empty range [0,0), so a requested
        // tree is not left without a child block.
        file.tree->leaves = SplitEvenly(runs, std::max(leaves, 1u));
        break;
      }
      case ExtentForm::kTwoLevelChildBlocks: {
        // The minimum of 4 leaves gives even a small file two index nodes with two leaves each: 4
        // runs make 4 leaves, and the indexes cover leaves [0,2) and [2,4). The ranges in
        // `indexes` count leaves, not runs.
        const std::uint32_t leaves = std::max(CeilDiv(runs, leaf_max), std::min(runs, 4u));
        const std::uint32_t indexes = std::max(CeilDiv(leaves, index_max), std::min(leaves, 2u));
        if (indexes > inline_refs) too_many(inline_refs * index_max * leaf_max);
        file.tree->leaves = SplitEvenly(runs, std::max(leaves, 1u));
        file.tree->indexes = SplitEvenly(static_cast<std::uint32_t>(file.tree->leaves.size()),
                                         std::max(indexes, 1u));
        break;
      }
      case ExtentForm::kAuto: break;
    }
  }
}

}  // namespace

std::uint32_t VolumeBytesPerSector(const VolumeDescription& volume, const DiskPlace& place) {
  // A sector size of 0 in the description means that the volume uses the disk's.
  return volume.bytes_per_sector != 0 ? volume.bytes_per_sector : place.sector_size;
}
std::uint64_t VolumeStartByte(const VolumeDescription& volume, const DiskPlace& place) {
  return volume.first_sector * place.sector_size;
}
std::uint64_t VolumeEndByte(const VolumeDescription& volume, const DiskPlace& place) {
  // The start is counted in disk sectors but the length in the volume's own. On a 512-byte disk, a
  // volume at sector 2048 with 1000 sectors of 4096 bytes starts at 1048576 and ends at 5144576.
  return VolumeStartByte(volume, place) + volume.sector_count * VolumeBytesPerSector(volume, place);
}

std::uint64_t ExtentNodeBytes(const FileItem& file) {
  // Needs the form and tree that PlanExtentTrees sets. With child blocks, the record holds just
  // the top references: one per leaf for a single level, one per index node for two.
  switch (file.extent_form) {
    case ExtentForm::kBackToBackLeaf: return ExtentLeafBytes(file.shape.size(), false);
    case ExtentForm::kChildBlocks:
      return NodeBytes(file.tree->leaves.size() * kExtentIndexEntrySize, file.tree->leaves.size());
    case ExtentForm::kTwoLevelChildBlocks:
      return NodeBytes(file.tree->indexes.size() * kExtentIndexEntrySize,
                       file.tree->indexes.size());
    default: return ExtentLeafBytes(file.shape.size(), true);
  }
}

void PlanVolume(VolumePlan& plan, SeededRandom& random) {
  // The plan must be fresh, since the passes append to its lists and raise newest_generation.
  // Geometry comes first because the extent budget depends on the record header length, and shapes
  // come before extent trees because the form depends on the number of runs.
  PlanGeometry(plan);
  TreePlanner(plan, random).Plan();
  PlanRunShapes(plan);
  PlanExtentTrees(plan);
  PlanTables(plan);
}

}  // namespace refsdig::mkimage
