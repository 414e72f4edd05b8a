#include "tools/volume_allocation.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

namespace refsdig::mkimage {

using namespace layout;

namespace {

// Bands of a scattered layout: small enough that a volume has many, large
// enough that a table's blocks lie close together, as an allocator that
// hands out metadata in bands keeps them.
constexpr std::uint64_t kBandBlocks = 32;

// Past the last block a metadata block may start in: none may start where a
// reader that slides a window over the disk cannot see it.
std::uint64_t MetadataEnd(const VolumePlan& plan) {
  const VolumeGeometry& g = plan.geometry;
  if (plan.place.allow_metadata_in_tail) return g.usable_end;
  if (g.tail_byte <= g.start_byte) return 0;
  return std::min(g.usable_end, (g.tail_byte - g.start_byte + kBlockSize - 1) / kBlockSize);
}

class Allocator {
 public:
  explicit Allocator(VolumePlan& plan)
      : plan_(plan),
        usable_end_(plan.geometry.usable_end),
        scattered_(plan.description.metadata_layout == MetadataLayout::kScattered),
        scatter_(
            Mix64(plan.place.seed ^ Mix64(plan.place.volume_index + 1) ^ 0x7363617474657265ull)) {}

  VolumeAllocation Allocate() {
    ReserveGivenPlaces();
    PlaceMetadata();
    PlaceData();
    CheckTail();
    return std::move(out_);
  }

 private:
  // Runs and stale-copy blocks the description gives go first, so that
  // nothing else takes them.
  void ReserveGivenPlaces() {
    for (const FileItem& file : plan_.files)
      for (const Run& r : file.description->runs) {
        if (r.first_block < kFirstFreeBlock || r.first_block > usable_end_ ||
            r.block_count > usable_end_ - r.first_block)
          throw DescriptionError("a run of " + file.path +
                                 " lies outside the volume's free blocks");
        if (out_.used.Overlaps(r.first_block, r.first_block + r.block_count))
          throw DescriptionError("runs given for " + file.path + " overlap other given runs");
        out_.used.Insert(r.first_block, r.first_block + r.block_count);
      }
    for (StalePlan& stale : plan_.stales)
      if (stale.description && stale.description->at_block) {
        const std::uint64_t b = *stale.description->at_block;
        if (b < kFirstFreeBlock || b >= plan_.geometry.block_count || out_.used.Overlaps(b, b + 1))
          throw DescriptionError("a stale copy's block " + std::to_string(b) + " is not free");
        stale.block = b;
        out_.used.Insert(b, b + 1);
      }
  }

  std::uint64_t NextMetadataBlock() {
    if (scattered_) return NextScatteredBlock();
    const auto b = out_.used.FirstFit(meta_cursor_, 1, usable_end_);
    if (!b) throw DescriptionError("volume too small for its metadata");
    out_.used.Insert(*b, *b + 1);
    meta_cursor_ = *b + 1;
    return *b;
  }

  // A block of the open band, in its shuffled order; a new band, at a free
  // place drawn at random, when it is used up.
  std::uint64_t NextScatteredBlock() {
    if (band_.empty()) OpenBand();
    const std::uint64_t b = band_.back();
    band_.pop_back();
    out_.used.Insert(b, b + 1);
    return b;
  }

  void OpenBand() {
    const std::uint64_t end = MetadataEnd(plan_);
    if (end <= kFirstFreeBlock) throw DescriptionError("volume too small for its metadata");
    const std::uint64_t from = kFirstFreeBlock + scatter_.Below(end - kFirstFreeBlock);
    std::uint64_t width = kBandBlocks;
    auto at = out_.used.FirstFit(from, width, end);
    if (!at) at = out_.used.FirstFit(kFirstFreeBlock, width, end);
    // A volume too full for another band takes single blocks wherever they are free.
    if (!at) {
      width = 1;
      at = out_.used.FirstFit(from, 1, end);
      if (!at) at = out_.used.FirstFit(kFirstFreeBlock, 1, end);
    }
    if (!at) throw DescriptionError("volume too small for its metadata");
    for (std::uint64_t i = 0; i < width; ++i) band_.push_back(*at + i);
    for (std::size_t i = band_.size(); i > 1; --i)
      std::swap(band_[i - 1], band_[scatter_.Below(i)]);
  }

  // Each table starts a band of its own; what the last one left free is data's.
  void BeginGroup() { band_.clear(); }

  void AddExtentJobs(std::uint32_t f) {
    if (!plan_.files[f].tree || plan_.files[f].tree->assigned) return;
    ExtentPlan& tree = *plan_.files[f].tree;
    tree.assigned = true;
    for (std::uint32_t i = 0; i < tree.leaves.size(); ++i) {
      const std::uint64_t block = NextMetadataBlock();
      out_.jobs.push_back(ExtentLeafJob{.file = f, .leaf = i, .block = block});
      tree.leaf_blocks.push_back(block);
    }
    tree.leaf_checksums.resize(tree.leaves.size());
    for (std::uint32_t i = 0; i < tree.indexes.size(); ++i) {
      const std::uint64_t block = NextMetadataBlock();
      out_.jobs.push_back(ExtentIndexJob{.file = f, .index = i, .block = block});
      tree.index_blocks.push_back(block);
    }
    tree.index_checksums.resize(tree.indexes.size());
  }

  void NoteEntryBlock(const EntryRef& e, std::uint64_t block) {
    if (e.kind == EntryKind::kFile) plan_.files[e.index].entry_blocks.push_back(block);
    if (e.kind == EntryKind::kDirMetadata) plan_.dirs[e.index].entry_blocks.push_back(block);
  }

  void AddStaleCopyJob(std::uint32_t s) {
    StalePlan& stale = plan_.stales[s];
    for (const EntryRef& e : stale.entries)
      if (e.kind == EntryKind::kFile) AddExtentJobs(e.index);
    if (!stale.description || !stale.description->at_block) stale.block = NextMetadataBlock();
    out_.jobs.push_back(StaleCopyJob{.stale = s, .block = stale.block});
    for (const EntryRef& e : stale.entries) NoteEntryBlock(e, stale.block);
  }

  // A table's nodes level by level from the leaves, each leaf after the
  // extent blocks of the files it holds. The older copies its histories left
  // lie before it, as a volume that fills forward leaves them.
  void AddTableJobs(std::uint32_t t) {
    BeginGroup();
    if (auto it = history_copies_.find(t); it != history_copies_.end())
      for (std::uint32_t s : it->second) AddStaleCopyJob(s);
    TablePlan& table = plan_.tables[t];
    for (std::uint32_t level = 0; level < table.levels.size(); ++level)
      for (std::uint32_t n = 0; n < table.levels[level].size(); ++n) {
        NodePlan& node = table.levels[level][n];
        if (level == 0)
          for (std::uint32_t i = node.begin; i < node.end; ++i)
            if (table.entries[i].kind == EntryKind::kFile) AddExtentJobs(table.entries[i].index);
        node.block = NextMetadataBlock();
        out_.jobs.push_back(
            TableNodeJob{.table = t, .level = level, .node = n, .block = node.block});
        if (level == 0)
          for (std::uint32_t i = node.begin; i < node.end; ++i)
            NoteEntryBlock(table.entries[i], node.block);
      }
  }

  void PlaceMetadata() {
    meta_cursor_ = kFirstFreeBlock;
    for (std::uint32_t s = 0; s < plan_.stales.size(); ++s)
      if (plan_.stales[s].history_table >= 0)
        history_copies_[static_cast<std::uint32_t>(plan_.stales[s].history_table)].push_back(s);
    for (const DirItem& dir : plan_.dirs) AddTableJobs(dir.table);
    BeginGroup();
    for (std::uint32_t s = 0; s < plan_.stales.size(); ++s)
      if (plan_.stales[s].history_table < 0) AddStaleCopyJob(s);
    AddTableJobs(plan_.volume_table);
    for (std::uint32_t t : plan_.other_tables) AddTableJobs(t);
    AddTableJobs(plan_.object_table);
    for (std::uint32_t t : plan_.system_tables) AddTableJobs(t);
    BeginGroup();
    for (std::uint32_t i = 0; i < kCheckpointCount; ++i) {
      out_.checkpoints[i] = NextMetadataBlock();
      out_.jobs.push_back(CheckpointJob{.which = i, .block = out_.checkpoints[i]});
    }
    // Data follows the metadata, or fills the volume around scattered bands.
    data_cursor_ = scattered_ ? kFirstFreeBlock : meta_cursor_;
  }

  std::uint64_t PlaceRun(const FileItem& file, std::uint64_t blocks) {
    const auto at = out_.used.FirstFit(data_cursor_, blocks, usable_end_);
    if (!at) throw DescriptionError("volume too small for the data of " + file.path);
    out_.used.Insert(*at, *at + blocks);
    return *at;
  }

  // The runs of `file` over those of `old`, as far as their lengths agree,
  // then new ones for the rest.
  void FollowRuns(FileItem& file, const FileItem& old) {
    std::size_t i = 0;
    for (; i < file.shape.size() && i < old.runs.size(); ++i) {
      if (file.shape[i] > old.runs[i].block_count) break;
      file.runs.push_back({old.runs[i].first_block, file.shape[i]});
    }
    for (; i < file.shape.size(); ++i) {
      const std::uint64_t at = PlaceRun(file, file.shape[i]);
      file.runs.push_back({at, file.shape[i]});
      data_cursor_ = at + file.shape[i];
    }
  }

  // Files that take over a deleted file's blocks come after the others, once
  // the blocks they take have their places, and older versions that lie
  // where a newer one is last, newest first.
  void PlaceData() {
    for (FileItem& file : plan_.files) {
      if (file.reuses >= 0 || file.FollowsNewerRuns()) continue;
      if (!file.description->runs.empty()) {  // reserved before the metadata was placed
        file.runs = file.description->runs;
        continue;
      }
      for (std::size_t i = 0; i < file.shape.size(); ++i) {
        const std::uint64_t at = PlaceRun(file, file.shape[i]);
        file.runs.push_back({at, file.shape[i]});
        // One free block between the fragments of a file keeps them apart.
        data_cursor_ = at + file.shape[i] + (i + 1 < file.shape.size() ? 1 : 0);
      }
    }
    for (FileItem& file : plan_.files)
      if (file.reuses >= 0) FollowRuns(file, plan_.files[file.reuses]);
    for (const FileItem& live : plan_.files)
      for (auto it = live.versions.rbegin(); it != live.versions.rend(); ++it) {
        FileItem& version = plan_.files[*it];
        if (!version.FollowsNewerRuns()) continue;
        const FileItem& newer = plan_.files[version.newer];
        if (version.rewrite == VersionRewrite::kNone) {
          version.runs = newer.runs;
        } else {
          FollowRuns(version, newer);
        }
      }
  }

  void CheckTail() const {
    if (plan_.place.allow_metadata_in_tail) return;
    const auto check = [&](std::uint64_t b) {
      if (plan_.geometry.BlockByte(b) >= plan_.geometry.tail_byte)
        throw DescriptionError("metadata block " + std::to_string(b) +
                               " would start in the disk's last 31 sectors");
    };
    check(kSuperblockBlock);
    for (const MetadataJob& job : out_.jobs)
      std::visit([&](const auto& j) { check(j.block); }, job);
  }

  VolumePlan& plan_;
  const std::uint64_t usable_end_;
  VolumeAllocation out_;
  std::uint64_t meta_cursor_ = kFirstFreeBlock, data_cursor_ = kFirstFreeBlock;
  std::map<std::uint32_t, std::vector<std::uint32_t>>
      history_copies_;  // table -> its older leaf copies
  const bool scattered_;
  SeededRandom scatter_;
  std::vector<std::uint64_t> band_;  // free blocks of the open band, handed out from the back
};

}  // namespace

VolumeAllocation AllocateVolume(VolumePlan& plan) { return Allocator(plan).Allocate(); }

}  // namespace refsdig::mkimage
