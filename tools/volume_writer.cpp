#include "tools/volume_writer.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <thread>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <numeric>
#include <unordered_map>

#include "tools/content_stream.h"
#include "tools/ondisk_layout.h"
#include "tools/sha256.h"
#include "tools/table_node.h"
#include "tools/utf16.h"

namespace refsdig::mkimage {

using namespace layout;

namespace {

// ---- Fixed choices of the writer -------------------------------------------
// Checkpoint generations: the first checkpoint is the newer one; live tables
// were written by the older one, deleted tables and stale copies before that.
constexpr std::uint64_t kNewestGeneration = 10;
constexpr std::uint64_t kTableGeneration = kNewestGeneration - 1;
constexpr std::uint64_t kDeletedGeneration = kNewestGeneration - 2;
constexpr std::uint64_t kStaleGeneration = kNewestGeneration - 3;
// 2021-01-01 00:00 UTC as a FILETIME; default times grow from here.
constexpr std::uint64_t kBaseFileTime = 132539328000000000ull;
constexpr std::uint64_t kFileTimeSecond = 10000000ull;
constexpr std::uint8_t kDefaultFileAttributes = 0x20;
constexpr std::uint8_t kDefaultDirectoryAttributes = 0x10;
constexpr std::uint64_t kFirstRecordValue = 1;
constexpr std::uint32_t kStandardRecordHeaderLength = kFileRecordHeaderLength;
constexpr std::size_t kMaxLabelUtf8Bytes = 64;  // longer labels are left unset by readers
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kContentChunk = 1u << 20;
constexpr unsigned kMaxDataThreads = 8;
// The record must keep room for its data attribute with an empty extent node.
constexpr std::uint32_t kMaxRecordHeaderLength =
    kFileRecordSize - static_cast<std::uint32_t>(NodeBytes(EntrySize(kDataAttributeKeyLength, 0), 1)) -
    kDataAttributeHeaderLength - kNodeHeaderSize;

// ---- Free and used blocks -------------------------------------------------------
class IntervalSet {
 public:
  [[nodiscard]] bool Overlaps(std::uint64_t start, std::uint64_t end) const {
    auto it = spans_.upper_bound(start);
    if (it != spans_.begin() && std::prev(it)->second > start) return true;
    return it != spans_.end() && it->first < end;
  }
  void Insert(std::uint64_t start, std::uint64_t end) {
    if (start >= end) return;
    auto it = spans_.upper_bound(start);
    if (it != spans_.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
      end = std::max(end, it->second);
      it = spans_.erase(it);
    }
    while (it != spans_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = spans_.erase(it);
    }
    spans_.emplace(start, end);
  }
  // The first start at or after `from` of `count` free blocks ending by `limit`.
  [[nodiscard]] std::optional<std::uint64_t> FirstFit(std::uint64_t from, std::uint64_t count,
                                                      std::uint64_t limit) const {
    std::uint64_t pos = from;
    auto it = spans_.upper_bound(pos);
    if (it != spans_.begin() && std::prev(it)->second > pos) pos = std::prev(it)->second;
    while (it != spans_.end() && count <= kNoLimit - pos && it->first < pos + count) {
      pos = std::max(pos, it->second);
      ++it;
    }
    if (pos > limit || count > limit - pos) return std::nullopt;
    return pos;
  }

 private:
  std::map<std::uint64_t, std::uint64_t> spans_;
};

// ---- The plan ----------------------------------------------------------------------
enum class EntryKind : std::uint8_t { kDirMetadata, kFile, kLink, kObject, kLabel, kVolumeInfo, kVolumeState };

struct EntryRef {
  EntryKind kind;
  bool live;
  std::uint32_t index;
  std::uint32_t size;
};

struct NodePlan {
  std::uint32_t begin = 0;  // entries (leaves) or nodes of the level below
  std::uint32_t end = 0;
  std::uint64_t block = 0;
  std::uint64_t checksum = 0;
  std::int64_t largest = -1;  // index of the largest live entry below, if any
};

struct TablePlan {
  std::uint64_t object_id = 0;
  std::uint64_t sequence = kTableGeneration;
  BranchForm branch_form = BranchForm::kBlockReferenceKey;
  bool referenced = true;
  std::vector<EntryRef> entries;
  std::vector<std::vector<NodePlan>> levels;  // [0] leaves ... back() the root alone
  const NodePlan& Root() const { return levels.back().front(); }
};

// The child blocks of an extent tree that does not fit the record.
struct ExtentPlan {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;   // runs [first, last)
  std::vector<std::pair<std::uint32_t, std::uint32_t>> indexes;  // leaves [first, last)
  std::vector<std::uint64_t> leaf_blocks, leaf_checksums;
  std::vector<std::uint64_t> index_blocks, index_checksums;
  bool assigned = false;
};

struct DirItem {
  const DirectorySpec* spec = nullptr;
  std::int32_t parent = -1;
  std::u16string name16;
  std::string name, path;
  std::uint64_t object_id = 0;
  ItemState deletion = ItemState::kLive;  // its own state or its nearest deleted ancestor's
  Existence existence = Existence::kLive;
  FileTimes times;
  std::uint8_t attributes = kDefaultDirectoryAttributes;
  BranchForm branch_form = BranchForm::kBlockReferenceKey;
  std::vector<std::uint32_t> files;  // entries of its table, live and left in slack
  std::vector<std::uint32_t> links;  // sub-directory links, live and left in slack
  std::vector<std::uint32_t> children;
  std::uint32_t table = 0;
  std::vector<std::uint64_t> entry_blocks;
};

struct FileItem {
  const FileSpec* spec = nullptr;
  std::uint32_t dir = 0;
  std::int32_t stale_copy = -1;
  std::u16string name16;
  std::string name, path;
  Existence existence = Existence::kLive;
  bool indexed = true;  // listed in its node's key index
  std::uint64_t size = 0;
  std::uint64_t record_value = 0;
  FileTimes times;
  std::uint8_t attributes = kDefaultFileAttributes;
  std::uint64_t seed = 0;
  std::vector<std::uint64_t> shape;  // block counts of its runs
  std::vector<Run> runs;
  std::int32_t reuses = -1;
  std::int32_t reused_by = -1;
  ExtentForm extent_form = ExtentForm::kIndexedLeaf;
  std::unique_ptr<ExtentPlan> tree;  // child blocks, for the forms that have them
  std::array<std::uint8_t, 32> sha256{};
  std::vector<std::uint64_t> entry_blocks;
};

struct StalePlan {
  std::uint32_t dir = 0;
  const StaleCopySpec* spec = nullptr;
  std::vector<EntryRef> entries;
  std::uint64_t block = 0;
};

struct ObjectRef {
  std::uint64_t object_id = 0;
  std::uint32_t table = 0;
};

enum class JobKind : std::uint8_t { kExtentLeaf, kExtentIndex, kTableNode, kStaleCopy, kCheckpoint };
struct Job {
  JobKind kind;
  std::uint32_t a = 0, b = 0, c = 0;
  std::uint64_t block = 0;
};

std::string Hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return text;
}

std::uint64_t BlocksFor(std::uint64_t bytes) { return bytes / kBlockSize + (bytes % kBlockSize != 0); }

std::uint64_t PathSeed(const std::string& path) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : path) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

std::vector<std::uint8_t> U64Key(std::uint64_t value, std::size_t length) {
  std::vector<std::uint8_t> key(length);
  Put<std::uint64_t>(key, 0, value);
  return key;
}

// (u64 tag, u32 attribute type, empty UTF-16 name): the keys of attribute entries.
std::vector<std::uint8_t> AttributeKey(std::uint64_t tag, std::uint32_t type, std::size_t length) {
  std::vector<std::uint8_t> key(length);
  Put<std::uint64_t>(key, 0, tag);
  Put<std::uint32_t>(key, 8, type);
  return key;
}

std::vector<std::uint8_t> NameKey(std::uint16_t kind, const std::u16string& name) {
  std::vector<std::uint8_t> key(kNameKeyPrefix);
  Put<std::uint16_t>(key, 0, kNameKeyType);
  Put<std::uint16_t>(key, 2, kind);
  const auto bytes = Utf16Bytes(name);
  key.insert(key.end(), bytes.begin(), bytes.end());
  return key;
}

std::vector<std::uint8_t> Reference(std::uint64_t block, std::uint64_t checksum) {
  std::vector<std::uint8_t> value(kReferenceSize);
  PutReference(value, 0, block, checksum);
  return value;
}

void PutTimes(std::span<std::uint8_t> out, std::size_t at, const FileTimes& t) {
  Put<std::uint64_t>(out, at, t.creation);
  Put<std::uint64_t>(out, at + 8, t.modification);
  Put<std::uint64_t>(out, at + 16, t.change);
  Put<std::uint64_t>(out, at + 24, t.access);
}

constexpr std::uint32_t NameInfoSize(std::size_t units) {
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(kNameInfoMinSize, kNameInfoNameAt + 2 * units));
}
constexpr std::uint32_t DirMetadataValueSize(std::size_t units) {
  return static_cast<std::uint32_t>(
      kDirectoryHeaderLength +
      NodeBytes(EntrySize(kNameInfoKeyLength, NameInfoSize(units)) +
                    EntrySize(kNameInfoKeyLength, kDirectoryInfoValueSize),
                2));
}
constexpr std::uint32_t kExtentIndexEntrySize =
    static_cast<std::uint32_t>(EntrySize(kExtentIndexKeyLength, kReferenceSize));

// Greatest n with NodeBytes(n * per_entry, indexed ? n : 0) <= space.
std::uint32_t FitCount(std::uint64_t space, std::uint64_t per_entry, bool indexed) {
  std::uint32_t n = 0;
  while (NodeBytes((n + 1) * per_entry, indexed ? n + 1 : 0) <= space) ++n;
  return n;
}

// Splits `count` items into `groups` consecutive groups as evenly as possible.
std::vector<std::pair<std::uint32_t, std::uint32_t>> SplitEvenly(std::uint32_t count, std::uint32_t groups) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  std::uint32_t at = 0;
  for (std::uint32_t g = 0; g < groups; ++g) {
    const std::uint32_t take = count / groups + (g < count % groups ? 1 : 0);
    out.emplace_back(at, at + take);
    at += take;
  }
  return out;
}

std::uint32_t CeilDiv(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

// ---- The writer of one volume ------------------------------------------------------------
class VolumeWriter {
 public:
  VolumeWriter(const VolumeSpec& spec, const DiskPlace& place, ImageFile& image)
      : spec_(spec), place_(place), image_(image), random_(Mix64(place.seed ^ Mix64(place.volume_index + 1))) {}

  ManifestVolume Write() {
    Geometry();
    BuildTree();
    ResolveReuse();
    PlanExtents();
    PlanTables();
    ReserveFixedPlaces();
    AssignMetadata();
    AllocateData();
    CheckTail();
    WriteData();
    WriteMetadata();
    WriteNoise();
    image_.Flush();
    return BuildManifest();
  }

 private:
  // ---- Geometry -------------------------------------------------------------------
  void Geometry() {
    bps_ = VolumeBytesPerSector(spec_, place_);
    if (bps_ < kMinSectorBytes || bps_ % kMinSectorBytes != 0 || bps_ > kBlockSize || kBlockSize % bps_ != 0)
      throw SpecError("bytes per sector must be a multiple of 512 that divides 16384, not " +
                      std::to_string(bps_));
    spc_ = kClusterBytes / bps_;
    spb_ = kBlockSize / bps_;
    start_byte_ = VolumeStartByte(spec_, place_);
    block_count_ = spec_.sector_count / spb_;
    usable_end_ = block_count_;
    if (spec_.backup_boot_sector && spec_.sector_count > 0) {
      const std::uint64_t last_block = (spec_.sector_count - 1) / spb_;
      if (last_block < usable_end_) usable_end_ = last_block;
    }
    if (usable_end_ <= kFirstFreeBlock + 16)
      throw SpecError("volume of " + std::to_string(spec_.sector_count) + " sectors is too small");
    const std::uint64_t tail_sectors = std::min(place_.sector_count, kScanTailSectors);
    tail_byte_ = (place_.sector_count - tail_sectors) * place_.sector_size;
    if (spec_.file_record_header_length < kFileRecordFieldsEnd || spec_.file_record_header_length % 8 != 0 ||
        spec_.file_record_header_length > kMaxRecordHeaderLength)
      throw SpecError("file record header length must be a multiple of 8 from 112 to " +
                      std::to_string(kMaxRecordHeaderLength));
    record_header_ = spec_.file_record_header_length;
  }

  std::uint64_t BlockByte(std::uint64_t block) const { return start_byte_ + block * kBlockSize; }

  // ---- The tree of directories and files ------------------------------------------------
  std::uint64_t NextObjectId() {
    while (used_object_ids_.count(next_object_id_)) ++next_object_id_;
    return next_object_id_++;
  }

  FileTimes DefaultTimes() {
    const std::uint64_t creation = kBaseFileTime + item_counter_++ * 600 * kFileTimeSecond +
                                   random_.Below(3600) * kFileTimeSecond;
    const std::uint64_t modification = creation + random_.Below(86400 * 30) * kFileTimeSecond;
    const std::uint64_t change = modification + random_.Below(3600) * kFileTimeSecond;
    const std::uint64_t access = change + random_.Below(86400) * kFileTimeSecond;
    return {creation, modification, change, access};
  }

  std::u16string Name16(const std::string& name, const std::string& where) {
    auto units = Utf8ToUtf16(name);
    if (!units) throw SpecError("name is not UTF-8: " + where);
    if (units->empty()) throw SpecError("empty name in " + where);
    if (units->size() > 255) throw SpecError("name longer than 255 code units: " + where);
    if (name.find('/') != std::string::npos) throw SpecError("name with '/': " + where);
    return *units;
  }

  void CollectObjectIds(const DirectorySpec& d) {
    for (const DirectorySpec& sub : d.directories) {
      if (sub.object_id) {
        if (*sub.object_id < kFirstDirectoryObjectId)
          throw SpecError("directory object ids start at 0x701: " + sub.name);
        if (!used_object_ids_.insert(*sub.object_id).second)
          throw SpecError("object id used twice: " + std::to_string(*sub.object_id));
      }
      CollectObjectIds(sub);
    }
  }

  void BuildTree() {
    CollectObjectIds(spec_.root);
    if (spec_.root.state != ItemState::kLive) throw SpecError("a volume's root directory is live");
    AddDirectory(spec_.root, -1, ItemState::kLive);
  }

  std::uint32_t AddDirectory(const DirectorySpec& d, std::int32_t parent, ItemState inherited) {
    const auto index = static_cast<std::uint32_t>(dirs_.size());
    dirs_.emplace_back();
    DirItem& dir = dirs_.back();
    dir.spec = &d;
    dir.parent = parent;
    if (parent < 0) {
      dir.object_id = kObjectIdRootDirectory;
      dir.path = "/";
    } else {
      dir.name = d.name;
      dir.path = (parent == 0 ? "" : dirs_[parent].path) + "/" + d.name;
      dir.name16 = Name16(d.name, dir.path);
      dir.object_id = d.object_id ? *d.object_id : NextObjectId();
    }
    if (d.state != ItemState::kLive && parent < 0) throw SpecError("the root directory cannot be deleted");
    dir.deletion = d.state != ItemState::kLive ? d.state : inherited;
    dir.existence = d.state == ItemState::kDeletedInSlack   ? Existence::kDeletedInSlack
                    : d.state == ItemState::kStaleCopyOnly ? Existence::kStaleCopyOnly
                    : inherited != ItemState::kLive        ? Existence::kInDeletedDirectory
                                                           : Existence::kLive;
    dir.times = d.times ? *d.times : DefaultTimes();
    dir.attributes = d.attributes ? *d.attributes : kDefaultDirectoryAttributes;
    dir.branch_form = d.branch_form ? *d.branch_form : spec_.branch_form;
    const ItemState below = dir.deletion;

    for (const FileSpec& f : d.files) {
      if (f.state == ItemState::kStaleCopyOnly)
        throw SpecError("stale-copy-only files belong in a stale copy: " + f.name);
      const std::uint32_t fi = AddFile(f, index, -1);
      dirs_[index].files.push_back(fi);
    }
    for (std::size_t s = 0; s < d.stale_copies.size(); ++s) {
      stales_.push_back({.dir = index, .spec = &d.stale_copies[s], .entries = {}, .block = 0});
      const auto stale_index = static_cast<std::int32_t>(stales_.size() - 1);
      for (const FileSpec& f : d.stale_copies[s].files) AddFile(f, index, stale_index);
    }
    for (const DirectorySpec& sub : d.directories) {
      const std::uint32_t child = AddDirectory(sub, static_cast<std::int32_t>(index), below);
      dirs_[index].children.push_back(child);
      // A directory that is only a stale copy left no link behind.
      if (sub.state != ItemState::kStaleCopyOnly) dirs_[index].links.push_back(child);
    }
    return index;
  }

  std::uint32_t AddFile(const FileSpec& f, std::uint32_t dir_index, std::int32_t stale_copy) {
    const auto index = static_cast<std::uint32_t>(files_.size());
    files_.emplace_back();
    FileItem& file = files_.back();
    const DirItem& dir = dirs_[dir_index];
    file.spec = &f;
    file.dir = dir_index;
    file.stale_copy = stale_copy;
    file.name = f.name;
    file.path = (dir_index == 0 ? "" : dir.path) + "/" + f.name;
    file.name16 = Name16(f.name, file.path);
    if (stale_copy >= 0) {
      file.existence = Existence::kStaleCopyOnly;
    } else if (f.state == ItemState::kDeletedInSlack) {
      file.existence = Existence::kDeletedInSlack;
      file.indexed = false;
    } else {
      file.existence = dir.deletion != ItemState::kLive ? Existence::kInDeletedDirectory : Existence::kLive;
    }
    file.size = f.content ? f.content->size() : f.size;
    file.record_value = f.record_value ? *f.record_value : next_record_value_++;
    file.times = f.times ? *f.times : DefaultTimes();
    file.attributes = f.attributes ? *f.attributes : kDefaultFileAttributes;
    file.seed = f.seed ? f.seed : Mix64(place_.seed ^ PathSeed(file.path) ^ Mix64(index + 1));
    return index;
  }

  // ---- Data reuse and run shapes --------------------------------------------------------
  void ResolveReuse() {
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_path;
    const bool any = std::any_of(files_.begin(), files_.end(),
                                 [](const FileItem& f) { return !f.spec->reuses_blocks_of.empty(); });
    if (any)
      for (std::uint32_t i = 0; i < files_.size(); ++i) by_path[files_[i].path].push_back(i);
    for (std::uint32_t i = 0; i < files_.size(); ++i) {
      const std::string& target = files_[i].spec->reuses_blocks_of;
      if (target.empty()) continue;
      auto it = by_path.find(target);
      std::int32_t found = -1;
      if (it != by_path.end())
        for (std::uint32_t candidate : it->second)
          if (files_[candidate].existence != Existence::kLive && candidate != i) found = static_cast<std::int32_t>(candidate);
      if (found < 0) throw SpecError(files_[i].path + " reuses the blocks of no deleted file " + target);
      if (!files_[i].spec->runs.empty()) throw SpecError(files_[i].path + " both reuses blocks and gives runs");
      FileItem& old = files_[found];
      if (old.reused_by >= 0 || !old.spec->reuses_blocks_of.empty())
        throw SpecError("the blocks of " + target + " are reused twice");
      old.reused_by = static_cast<std::int32_t>(i);
      files_[i].reuses = found;
    }
    for (std::uint32_t i = 0; i < files_.size(); ++i)
      if (files_[i].reuses < 0) PlanShape(files_[i]);
    for (FileItem& file : files_)
      if (file.reuses >= 0) PlanReuseShape(file, files_[file.reuses]);
  }

  void PlanShape(FileItem& file) {
    const std::uint64_t need = BlocksFor(file.size);
    if (!file.spec->runs.empty()) {
      std::uint64_t total = 0;
      for (const Run& r : file.spec->runs) {
        if (r.block_count == 0) throw SpecError("empty run in " + file.path);
        file.shape.push_back(r.block_count);
        total += r.block_count;
      }
      if (total < need) throw SpecError("the runs of " + file.path + " do not hold its size");
      return;
    }
    if (need == 0) return;
    const std::uint64_t fragments = std::clamp<std::uint64_t>(file.spec->fragments, 1, need);
    for (std::uint64_t i = 0; i < fragments; ++i) file.shape.push_back(need / fragments + (i < need % fragments));
  }

  void PlanReuseShape(FileItem& file, const FileItem& old) {
    std::uint64_t need = BlocksFor(file.size);
    for (std::uint64_t count : old.shape) {
      if (need == 0) break;
      file.shape.push_back(std::min(count, need));
      need -= file.shape.back();
    }
    if (need > 0) file.shape.push_back(need);
  }

  // ---- Extent trees ----------------------------------------------------------------------
  // Room for the extent node inside the 1040-byte record: the record header,
  // the embedded table's node with its one data attribute entry, and that
  // entry's own table header come off.
  std::uint64_t ExtentNodeBudget() const {
    return kFileRecordSize - record_header_ -
           NodeBytes(EntrySize(kDataAttributeKeyLength, 0), 1) - kDataAttributeHeaderLength;
  }

  void PlanExtents() {
    const std::uint64_t budget = ExtentNodeBudget();
    const std::uint32_t indexed_max = FitCount(budget, kExtentRecordSize, true);
    const std::uint32_t packed_max = FitCount(budget, kExtentRecordSize, false);
    const std::uint32_t inline_refs = FitCount(budget, kExtentIndexEntrySize, true);
    const std::uint32_t leaf_max = FitCount(kInnerNodeSpace, kExtentRecordSize, true);
    const std::uint32_t index_max = FitCount(kInnerNodeSpace, kExtentIndexEntrySize, true);
    for (FileItem& file : files_) {
      const auto runs = static_cast<std::uint32_t>(file.shape.size());
      ExtentForm form = file.spec->extent_form;
      if (form == ExtentForm::kAuto) {
        form = runs <= indexed_max ? ExtentForm::kIndexedLeaf
               : CeilDiv(runs, leaf_max) <= inline_refs ? ExtentForm::kChildBlocks
                                                        : ExtentForm::kTwoLevelChildBlocks;
      }
      file.extent_form = form;
      if (form == ExtentForm::kChildBlocks || form == ExtentForm::kTwoLevelChildBlocks)
        file.tree = std::make_unique<ExtentPlan>();
      const auto too_many = [&](std::uint32_t limit) {
        if (runs > limit)
          throw SpecError(file.path + ": " + std::to_string(runs) + " runs do not fit this extent form");
      };
      switch (form) {
        case ExtentForm::kIndexedLeaf: too_many(indexed_max); break;
        case ExtentForm::kBackToBackLeaf: too_many(packed_max); break;
        case ExtentForm::kChildBlocks: {
          // At least two children when there are two runs, so that the index
          // node shows more than one reference.
          const std::uint32_t leaves = std::max(CeilDiv(runs, leaf_max), std::min(runs, 2u));
          if (leaves > inline_refs) too_many(inline_refs * leaf_max);
          file.tree->leaves = SplitEvenly(runs, std::max(leaves, 1u));
          break;
        }
        case ExtentForm::kTwoLevelChildBlocks: {
          const std::uint32_t leaves = std::max(CeilDiv(runs, leaf_max), std::min(runs, 4u));
          const std::uint32_t indexes = std::max(CeilDiv(leaves, index_max), std::min(leaves, 2u));
          if (indexes > inline_refs) too_many(inline_refs * index_max * leaf_max);
          file.tree->leaves = SplitEvenly(runs, std::max(leaves, 1u));
          file.tree->indexes =
              SplitEvenly(static_cast<std::uint32_t>(file.tree->leaves.size()), std::max(indexes, 1u));
          break;
        }
        case ExtentForm::kAuto: break;
      }
    }
  }

  std::uint64_t ExtentNodeBytes(const FileItem& file) const {
    switch (file.extent_form) {
      case ExtentForm::kBackToBackLeaf: return ExtentLeafBytes(file.shape.size(), false);
      case ExtentForm::kChildBlocks:
        return NodeBytes(file.tree->leaves.size() * kExtentIndexEntrySize, file.tree->leaves.size());
      case ExtentForm::kTwoLevelChildBlocks:
        return NodeBytes(file.tree->indexes.size() * kExtentIndexEntrySize, file.tree->indexes.size());
      default: return ExtentLeafBytes(file.shape.size(), true);
    }
  }

  // ---- Entries -------------------------------------------------------------------------
  std::uint32_t EntryBytes(EntryKind kind, std::uint32_t index) const {
    switch (kind) {
      case EntryKind::kDirMetadata:
        return static_cast<std::uint32_t>(EntrySize(kSmallKeyLength, DirMetadataValueSize(dirs_[index].name16.size())));
      case EntryKind::kFile:
        return static_cast<std::uint32_t>(EntrySize(kNameKeyPrefix + 2 * files_[index].name16.size(), kFileRecordSize));
      case EntryKind::kLink:
        return static_cast<std::uint32_t>(EntrySize(kNameKeyPrefix + 2 * dirs_[index].name16.size(), kLinkValueSize));
      case EntryKind::kObject: return static_cast<std::uint32_t>(EntrySize(kObjectKeyLength, kReferenceSize));
      case EntryKind::kLabel: return static_cast<std::uint32_t>(EntrySize(kSmallKeyLength, LabelBytes().size()));
      case EntryKind::kVolumeInfo: return static_cast<std::uint32_t>(EntrySize(kSmallKeyLength, 16));
      case EntryKind::kVolumeState: return static_cast<std::uint32_t>(EntrySize(kSmallKeyLength, 8));
    }
    return 0;
  }

  EntryRef Ref(EntryKind kind, bool live, std::uint32_t index) const {
    return {kind, live, index, EntryBytes(kind, index)};
  }

  std::vector<std::uint8_t> LabelBytes() const {
    auto units = Utf8ToUtf16(spec_.label);
    if (!units) throw SpecError("volume label is not UTF-8");
    if (spec_.label_nul) *units += u'\0';
    return Utf16Bytes(*units);
  }

  // Directory tables: metadata entry, files, then links; folded name order.
  bool DirEntryBefore(const EntryRef& x, const EntryRef& y) const {
    const auto rank = [](EntryKind k) { return k == EntryKind::kDirMetadata ? 0 : k == EntryKind::kFile ? 1 : 2; };
    if (rank(x.kind) != rank(y.kind)) return rank(x.kind) < rank(y.kind);
    // The table's own metadata entry first, then copies of children's left in slack.
    if (x.kind == EntryKind::kDirMetadata) return x.live != y.live ? x.live : x.index < y.index;
    const std::u16string& a = x.kind == EntryKind::kFile ? files_[x.index].name16 : dirs_[x.index].name16;
    const std::u16string& b = y.kind == EntryKind::kFile ? files_[y.index].name16 : dirs_[y.index].name16;
    if (const int c = CompareFolded(a, b); c != 0) return c < 0;
    if (x.live != y.live) return x.live;
    return x.index < y.index;
  }

  void SortDirEntries(std::vector<EntryRef>& entries) const {
    std::sort(entries.begin(), entries.end(),
              [this](const EntryRef& x, const EntryRef& y) { return DirEntryBefore(x, y); });
  }

  // ---- Tables ----------------------------------------------------------------------------
  std::uint32_t NewTable(std::uint64_t object_id) {
    tables_.emplace_back();
    tables_.back().object_id = object_id;
    return static_cast<std::uint32_t>(tables_.size() - 1);
  }

  void PlanTables() {
    for (std::uint32_t d = 0; d < dirs_.size(); ++d) {
      DirItem& dir = dirs_[d];
      dir.table = NewTable(dir.object_id);
      TablePlan& table = tables_[dir.table];
      table.branch_form = dir.branch_form;
      table.referenced = dir.deletion == ItemState::kLive;
      table.sequence = table.referenced ? kTableGeneration : kDeletedGeneration;
      table.entries.push_back(Ref(EntryKind::kDirMetadata, true, d));
      for (std::uint32_t f : dir.files) table.entries.push_back(Ref(EntryKind::kFile, files_[f].indexed, f));
      for (std::uint32_t c : dir.links)
        table.entries.push_back(Ref(EntryKind::kLink, dirs_[c].spec->state == ItemState::kLive, c));
      for (std::uint32_t c : dir.children)
        if (dirs_[c].spec->metadata_in_parent_slack) table.entries.push_back(Ref(EntryKind::kDirMetadata, false, c));
      SortDirEntries(table.entries);
      for (std::size_t i = 1; i < table.entries.size(); ++i) {
        const EntryRef& p = table.entries[i - 1];
        const EntryRef& q = table.entries[i];
        if (p.live && q.live && p.kind == q.kind && p.kind != EntryKind::kDirMetadata) {
          const auto& a = p.kind == EntryKind::kFile ? files_[p.index].name16 : dirs_[p.index].name16;
          const auto& b = q.kind == EntryKind::kFile ? files_[q.index].name16 : dirs_[q.index].name16;
          if (CompareFolded(a, b) == 0) throw SpecError("two live entries named alike in " + dir.path);
        }
      }
      Pack(table, dir.path);
    }
    for (std::size_t s = 0; s < stales_.size(); ++s) PlanStale(s);

    volume_table_ = NewTable(kObjectIdVolume);
    {
      TablePlan& t = tables_[volume_table_];
      t.entries = {Ref(EntryKind::kLabel, true, 0), Ref(EntryKind::kVolumeInfo, true, 0),
                   Ref(EntryKind::kVolumeState, true, 0)};
      if (NodeBytes(t.entries[0].size + t.entries[1].size + t.entries[2].size, 3) > kRootNodeSpace)
        throw SpecError("volume label does not fit a block");
      Pack(t, "the volume table");
    }
    for (std::uint64_t id : kOtherVolumeTableIds) {
      other_tables_.push_back(NewTable(id));
      Pack(tables_[other_tables_.back()], "a volume table");
    }

    object_table_ = NewTable(kObjectIdObjectTable);
    const auto add_object = [&](std::uint64_t id, std::uint32_t table, bool live) {
      objects_.push_back({id, table});
      tables_[object_table_].entries.push_back(
          Ref(EntryKind::kObject, live, static_cast<std::uint32_t>(objects_.size() - 1)));
    };
    add_object(kObjectIdVolume, volume_table_, true);
    for (std::uint32_t t : other_tables_) add_object(tables_[t].object_id, t, true);
    for (const DirItem& dir : dirs_) {
      // A deleted directory's object-table entry stays in the free space;
      // one that is only a stale copy left nothing here.
      if (dir.deletion == ItemState::kLive) add_object(dir.object_id, dir.table, true);
      else if (dir.deletion == ItemState::kDeletedInSlack) add_object(dir.object_id, dir.table, false);
    }
    {
      TablePlan& ot = tables_[object_table_];
      ot.branch_form = BranchForm::kLargestChildKey;
      std::sort(ot.entries.begin(), ot.entries.end(), [this](const EntryRef& x, const EntryRef& y) {
        const std::uint64_t a = objects_[x.index].object_id, b = objects_[y.index].object_id;
        return a != b ? a < b : x.live > y.live;
      });
      Pack(ot, "the object table");
    }
    for (std::uint64_t id : kSystemTableIds) {
      system_tables_.push_back(NewTable(id));
      Pack(tables_[system_tables_.back()], "a system table");
    }
  }

  // Packs the entries into nodes, leaves first; a table whose entries fit
  // one root block stays a single leaf.
  void Pack(TablePlan& table, const std::string& what) {
    const auto& entries = table.entries;
    std::uint64_t total = 0, live = 0;
    for (const EntryRef& e : entries) {
      total += e.size;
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
      for (std::uint32_t i = 0; i < entries.size(); ++i) {
        if (NodeBytes(bytes + entries[i].size, indexed + entries[i].live) > kInnerNodeSpace) {
          if (i == begin) throw SpecError("an entry does not fit a block in " + what);
          leaves.push_back({begin, i, 0, 0, LargestLive(entries, begin, i)});
          begin = i;
          bytes = indexed = 0;
        }
        bytes += entries[i].size;
        indexed += entries[i].live;
      }
      leaves.push_back({begin, static_cast<std::uint32_t>(entries.size()), 0, 0,
                        LargestLive(entries, begin, entries.size())});
    }
    table.levels.push_back(std::move(leaves));
    while (true) {
      const std::vector<NodePlan>& below = table.levels.back();
      std::uint64_t bytes = 0;
      for (const NodePlan& n : below) bytes += BranchEntryBytes(table, n);
      if (NodeBytes(bytes, below.size()) <= kRootNodeSpace) {
        NodePlan root{0, static_cast<std::uint32_t>(below.size())};
        root.largest = below.back().largest >= 0 ? below.back().largest : LargestOf(below, 0, below.size());
        table.levels.push_back({root});
        break;
      }
      if (table.levels.size() >= kMaxTreeLevel)
        throw SpecError(what + " has too many entries for a tree of three levels");
      std::vector<NodePlan> branches;
      std::uint64_t run_bytes = 0;
      std::uint32_t begin = 0;
      for (std::uint32_t i = 0; i < below.size(); ++i) {
        const std::uint64_t size = BranchEntryBytes(table, below[i]);
        if (NodeBytes(run_bytes + size, i - begin + 1) > kInnerNodeSpace) {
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

  static std::int64_t LargestLive(const std::vector<EntryRef>& entries, std::size_t begin, std::size_t end) {
    for (std::size_t i = end; i > begin; --i)
      if (entries[i - 1].live) return static_cast<std::int64_t>(i - 1);
    return -1;
  }
  static std::int64_t LargestOf(const std::vector<NodePlan>& nodes, std::size_t begin, std::size_t end) {
    for (std::size_t i = end; i > begin; --i)
      if (nodes[i - 1].largest >= 0) return nodes[i - 1].largest;
    return -1;
  }

  // A branch entry keyed by the child's largest key, when the form asks for
  // it and that key is a name or object key; else by the 0x80000020 key.
  std::optional<std::vector<std::uint8_t>> LargestKey(const TablePlan& table, const NodePlan& child) const {
    if (table.branch_form != BranchForm::kLargestChildKey || child.largest < 0) return std::nullopt;
    const EntryRef& e = table.entries[static_cast<std::size_t>(child.largest)];
    switch (e.kind) {
      case EntryKind::kFile: return NameKey(kNameKindFile, files_[e.index].name16);
      case EntryKind::kLink: return NameKey(kNameKindDirectory, dirs_[e.index].name16);
      case EntryKind::kObject: return ObjectKey(objects_[e.index].object_id);
      default: return std::nullopt;
    }
  }
  std::vector<std::uint8_t> ObjectKey(std::uint64_t object_id) const {
    std::vector<std::uint8_t> key(kObjectKeyLength);
    Put<std::uint64_t>(key, spec_.object_key_form == ObjectKeyForm::kIdInLowHalf ? kObjectKeyLowIdAt : kObjectKeyIdAt,
                       object_id);
    return key;
  }
  std::uint64_t BranchEntryBytes(const TablePlan& table, const NodePlan& child) const {
    const auto key = LargestKey(table, child);
    return EntrySize(key ? key->size() : kBlockReferenceKeyLength, kReferenceSize);
  }

  void PlanStale(std::size_t s) {
    StalePlan& stale = stales_[s];
    const DirItem& dir = dirs_[stale.dir];
    std::vector<EntryRef> must{Ref(EntryKind::kDirMetadata, true, stale.dir)};
    for (std::uint32_t f = 0; f < files_.size(); ++f)
      if (files_[f].stale_copy == static_cast<std::int32_t>(s)) must.push_back(Ref(EntryKind::kFile, true, f));
    std::uint64_t bytes = 0;
    for (const EntryRef& e : must) bytes += e.size;
    if (NodeBytes(bytes, must.size()) > kRootNodeSpace)
      throw SpecError("a stale copy of " + dir.path + " does not fit a block");
    if (stale.spec->with_live_entries) {
      std::vector<EntryRef> optional;
      for (const EntryRef& e : tables_[dir.table].entries)
        if (e.live && e.kind != EntryKind::kDirMetadata) optional.push_back(e);
      for (const EntryRef& e : optional) {
        if (NodeBytes(bytes + e.size, must.size() + 1) > kRootNodeSpace) break;
        bytes += e.size;
        must.push_back(e);
      }
    }
    SortDirEntries(must);
    stale.entries = std::move(must);
  }

  // ---- Metadata blocks ----------------------------------------------------------------------
  void ReserveFixedPlaces() {
    for (const FileItem& file : files_)
      for (const Run& r : file.spec->runs) {
        if (r.first_block < kFirstFreeBlock || r.first_block > usable_end_ ||
            r.block_count > usable_end_ - r.first_block)
          throw SpecError("a run of " + file.path + " lies outside the volume's free blocks");
        if (used_.Overlaps(r.first_block, r.first_block + r.block_count))
          throw SpecError("runs given for " + file.path + " overlap other given runs");
        used_.Insert(r.first_block, r.first_block + r.block_count);
      }
    for (StalePlan& stale : stales_)
      if (stale.spec->at_block) {
        const std::uint64_t b = *stale.spec->at_block;
        if (b < kFirstFreeBlock || b >= block_count_ || used_.Overlaps(b, b + 1))
          throw SpecError("a stale copy's block " + std::to_string(b) + " is not free");
        stale.block = b;
        used_.Insert(b, b + 1);
        fixed_metadata_.push_back(b);
      }
  }

  std::uint64_t NextMetadataBlock() {
    const auto b = used_.FirstFit(meta_cursor_, 1, usable_end_);
    if (!b) throw SpecError("volume too small for its metadata");
    used_.Insert(*b, *b + 1);
    meta_cursor_ = *b + 1;
    return *b;
  }

  void AddJob(JobKind kind, std::uint32_t a, std::uint32_t b = 0, std::uint32_t c = 0,
              std::optional<std::uint64_t> fixed = std::nullopt) {
    jobs_.push_back({kind, a, b, c, fixed ? *fixed : NextMetadataBlock()});
  }

  void AddExtentJobs(std::uint32_t f) {
    if (!files_[f].tree || files_[f].tree->assigned) return;
    ExtentPlan& plan = *files_[f].tree;
    plan.assigned = true;
    for (std::uint32_t i = 0; i < plan.leaves.size(); ++i) {
      AddJob(JobKind::kExtentLeaf, f, i);
      plan.leaf_blocks.push_back(jobs_.back().block);
    }
    plan.leaf_checksums.resize(plan.leaves.size());
    for (std::uint32_t i = 0; i < plan.indexes.size(); ++i) {
      AddJob(JobKind::kExtentIndex, f, i);
      plan.index_blocks.push_back(jobs_.back().block);
    }
    plan.index_checksums.resize(plan.indexes.size());
  }

  void NoteEntryBlock(const EntryRef& e, std::uint64_t block) {
    if (e.kind == EntryKind::kFile) files_[e.index].entry_blocks.push_back(block);
    if (e.kind == EntryKind::kDirMetadata) dirs_[e.index].entry_blocks.push_back(block);
  }

  void AddTableJobs(std::uint32_t t) {
    TablePlan& table = tables_[t];
    for (std::uint32_t level = 0; level < table.levels.size(); ++level)
      for (std::uint32_t n = 0; n < table.levels[level].size(); ++n) {
        NodePlan& node = table.levels[level][n];
        if (level == 0)
          for (std::uint32_t i = node.begin; i < node.end; ++i)
            if (table.entries[i].kind == EntryKind::kFile) AddExtentJobs(table.entries[i].index);
        AddJob(JobKind::kTableNode, t, level, n);
        node.block = jobs_.back().block;
        if (level == 0)
          for (std::uint32_t i = node.begin; i < node.end; ++i) NoteEntryBlock(table.entries[i], node.block);
      }
  }

  void AssignMetadata() {
    meta_cursor_ = kFirstFreeBlock;
    for (const DirItem& dir : dirs_) AddTableJobs(dir.table);
    for (std::uint32_t s = 0; s < stales_.size(); ++s) {
      StalePlan& stale = stales_[s];
      for (const EntryRef& e : stale.entries)
        if (e.kind == EntryKind::kFile) AddExtentJobs(e.index);
      std::optional<std::uint64_t> fixed;
      if (stale.spec->at_block) fixed = stale.block;
      AddJob(JobKind::kStaleCopy, s, 0, 0, fixed);
      stale.block = jobs_.back().block;
      for (const EntryRef& e : stale.entries) NoteEntryBlock(e, stale.block);
    }
    AddTableJobs(volume_table_);
    for (std::uint32_t t : other_tables_) AddTableJobs(t);
    AddTableJobs(object_table_);
    for (std::uint32_t t : system_tables_) AddTableJobs(t);
    for (std::uint32_t i = 0; i < kCheckpointCount; ++i) {
      AddJob(JobKind::kCheckpoint, i);
      checkpoints_[i] = jobs_.back().block;
    }
    data_cursor_ = meta_cursor_;
  }

  // ---- Data ---------------------------------------------------------------------------
  void AllocateData() {
    for (FileItem& file : files_) {
      if (file.reuses >= 0) continue;
      if (!file.spec->runs.empty()) {  // reserved before the metadata was placed
        file.runs = file.spec->runs;
        continue;
      }
      for (std::size_t i = 0; i < file.shape.size(); ++i) {
        const auto at = used_.FirstFit(data_cursor_, file.shape[i], usable_end_);
        if (!at) throw SpecError("volume too small for the data of " + file.path);
        file.runs.push_back({*at, file.shape[i]});
        used_.Insert(*at, *at + file.shape[i]);
        // One free block between the fragments of a file keeps them apart.
        data_cursor_ = *at + file.shape[i] + (i + 1 < file.shape.size() ? 1 : 0);
      }
    }
    for (FileItem& file : files_) {
      if (file.reuses < 0) continue;
      const FileItem& old = files_[file.reuses];
      std::size_t i = 0;
      for (; i < file.shape.size() && i < old.runs.size(); ++i) {
        if (file.shape[i] > old.runs[i].block_count) break;
        file.runs.push_back({old.runs[i].first_block, file.shape[i]});
      }
      for (; i < file.shape.size(); ++i) {
        const auto at = used_.FirstFit(data_cursor_, file.shape[i], usable_end_);
        if (!at) throw SpecError("volume too small for the data of " + file.path);
        file.runs.push_back({*at, file.shape[i]});
        used_.Insert(*at, *at + file.shape[i]);
        data_cursor_ = *at + file.shape[i];
      }
    }
  }

  bool InTail(std::uint64_t block) const { return BlockByte(block) >= tail_byte_; }

  void CheckTail() {
    if (place_.allow_metadata_in_tail) return;
    const auto check = [&](std::uint64_t b) {
      if (InTail(b))
        throw SpecError("metadata block " + std::to_string(b) + " would start in the disk's last 31 sectors");
    };
    check(kSuperblockBlock);
    for (const Job& job : jobs_) check(job.block);
  }

  // Data goes out from this thread in block order (the host file system
  // serialises writes to one file anyway), the files that take over deleted
  // files' blocks last so that their bytes are the ones left; meanwhile
  // other threads make the same content again to hash it.
  void WriteData() {
    std::vector<std::uint32_t> order;
    for (int pass = 0; pass < 2; ++pass)
      for (std::uint32_t f = 0; f < files_.size(); ++f)
        if ((files_[f].reuses >= 0) == (pass == 1)) order.push_back(f);
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, kMaxDataThreads + 1) - 1;
    std::atomic<std::size_t> next{0};
    const auto hash_files = [&] {
      std::vector<std::uint8_t> chunk;
      for (std::size_t i; (i = next.fetch_add(1)) < order.size();) HashFile(files_[order[i]], chunk);
    };
    std::vector<std::thread> pool;
    try {
      for (unsigned t = 0; t < threads && order.size() > 1; ++t) pool.emplace_back(hash_files);
      std::vector<std::uint8_t> chunk;
      for (std::uint32_t f : order) WriteFileData(files_[f], chunk);
    } catch (...) {
      next = order.size();
      for (std::thread& t : pool) t.join();
      throw;
    }
    hash_files();
    for (std::thread& t : pool) t.join();
  }

  // Calls `each` with the file's content, piece by piece, and where each
  // piece lies in the volume.
  template <class Each>
  void ForEachPiece(const FileItem& file, std::vector<std::uint8_t>& chunk, Each each) const {
    const ContentStream stream(file.seed);
    std::uint64_t offset = 0;
    for (const Run& run : file.runs) {
      const std::uint64_t run_bytes = run.block_count * kBlockSize;
      for (std::uint64_t within = 0; within < run_bytes && offset < file.size;) {
        const std::size_t take = static_cast<std::size_t>(
            std::min<std::uint64_t>({kContentChunk, run_bytes - within, file.size - offset}));
        std::span<const std::uint8_t> bytes;
        if (file.spec->content) {
          bytes = {reinterpret_cast<const std::uint8_t*>(file.spec->content->data()) + offset, take};
        } else {
          chunk.resize(take);
          stream.Fill(offset, chunk);
          bytes = chunk;
        }
        each(BlockByte(run.first_block) + within, bytes);
        within += take;
        offset += take;
      }
    }
  }

  void WriteFileData(const FileItem& file, std::vector<std::uint8_t>& chunk) {
    ForEachPiece(file, chunk, [&](std::uint64_t at, std::span<const std::uint8_t> bytes) { image_.Write(at, bytes); });
  }

  void HashFile(FileItem& file, std::vector<std::uint8_t>& chunk) const {
    Sha256 hash;
    ForEachPiece(file, chunk, [&](std::uint64_t, std::span<const std::uint8_t> bytes) { hash.Update(bytes); });
    file.sha256 = hash.Finish();
  }

  // ---- Encoding of values ------------------------------------------------------------------
  std::vector<std::uint8_t> DirMetadataValue(const DirItem& dir) const {
    std::vector<std::uint8_t> v(DirMetadataValueSize(dir.name16.size()));
    PutTableHeader(v, 0, kDirectoryHeaderLength);
    PutTimes(v, kTableHeaderSize + kDirTimesAt, dir.times);
    Put<std::uint32_t>(v, kTableHeaderSize + kDirAttributesAt, dir.attributes);
    Put<std::uint64_t>(v, kTableHeaderSize + kDirObjectIdAt, dir.object_id);

    std::vector<std::uint8_t> info(NameInfoSize(dir.name16.size()));
    const std::uint64_t parent = dir.parent < 0 ? dir.object_id : dirs_[dir.parent].object_id;
    Put<std::uint64_t>(info, kNameInfoParentAt, parent);
    PutTimes(info, kNameInfoTimesAt, dir.times);
    Put<std::uint32_t>(info, kNameInfoAttributesAt, dir.attributes);
    Put<std::uint16_t>(info, kNameInfoNameLengthAt, static_cast<std::uint16_t>(dir.name16.size()));
    PutBytes(info, kNameInfoNameAt, Utf16Bytes(dir.name16));

    std::vector<NodeEntry> entries;
    entries.push_back({AttributeKey(0, kNameInfoAttributeType, kNameInfoKeyLength), std::move(info)});
    entries.push_back({AttributeKey(0, kDirectoryInfoAttributeType, kNameInfoKeyLength),
                       std::vector<std::uint8_t>(kDirectoryInfoValueSize)});
    EncodeNode(std::span(v).subspan(kDirectoryHeaderLength), NodeKind(0, true), entries, IndexPlace::kAfterEntries);
    return v;
  }

  std::vector<std::uint8_t> LinkValue(const DirItem& dir) const {
    std::vector<std::uint8_t> v(kLinkValueSize);
    Put<std::uint64_t>(v, kLinkObjectIdAt, dir.object_id);
    PutTimes(v, kLinkTimesAt, dir.times);
    Put<std::uint32_t>(v, kLinkAttributesAt, dir.attributes);
    return v;
  }

  std::vector<std::uint8_t> ExtentIndexKey(std::uint64_t file_block) const {
    return U64Key(file_block, kExtentIndexKeyLength);
  }

  // File blocks before run `run` of the file.
  static std::uint64_t FileBlockAt(const FileItem& file, std::uint32_t run) {
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < run; ++i) at += file.runs[i].block_count;
    return at;
  }

  std::vector<std::uint8_t> FileRecord(const FileItem& file) const {
    std::vector<std::uint8_t> v(kFileRecordSize);
    PutTableHeader(v, 0, record_header_);
    PutTimes(v, kFileTimesAt, file.times);
    Put<std::uint32_t>(v, kFileAttributesAt, file.attributes);
    Put<std::uint64_t>(v, kFileDirectoryAt, dirs_[file.dir].object_id);
    Put<std::uint64_t>(v, kFileRecordValueAt, file.record_value);
    std::uint64_t allocated = 0;
    for (const Run& r : file.runs) allocated += r.block_count * kBlockSize;
    Put<std::uint64_t>(v, kFileAllocatedAt, allocated);
    Put<std::uint64_t>(v, kFileSizeAt, file.size);

    std::vector<std::uint8_t> data(kDataAttributeHeaderLength + ExtentNodeBytes(file));
    PutTableHeader(data, 0, kDataAttributeHeaderLength);
    Put<std::uint64_t>(data, kDataAllocatedAt, allocated);
    Put<std::uint64_t>(data, kDataSizeAt, file.size);
    Put<std::uint64_t>(data, kDataValidAt, file.size);
    const auto node = std::span(data).subspan(kDataAttributeHeaderLength);
    switch (file.extent_form) {
      case ExtentForm::kBackToBackLeaf:
      case ExtentForm::kIndexedLeaf:
      case ExtentForm::kAuto:
        EncodeExtentLeaf(node, NodeKind(0, true), file.runs, 0, file.extent_form != ExtentForm::kBackToBackLeaf,
                         IndexPlace::kAfterEntries);
        break;
      case ExtentForm::kChildBlocks: {
        const ExtentPlan& plan = *file.tree;
        std::vector<NodeEntry> refs;
        for (std::size_t i = 0; i < plan.leaves.size(); ++i)
          refs.push_back({ExtentIndexKey(FileBlockAt(file, plan.leaves[i].first)),
                          Reference(plan.leaf_blocks[i], plan.leaf_checksums[i])});
        EncodeNode(node, NodeKind(1, true), refs, IndexPlace::kAfterEntries);
        break;
      }
      case ExtentForm::kTwoLevelChildBlocks: {
        const ExtentPlan& plan = *file.tree;
        std::vector<NodeEntry> refs;
        for (std::size_t i = 0; i < plan.indexes.size(); ++i)
          refs.push_back({ExtentIndexKey(FileBlockAt(file, plan.leaves[plan.indexes[i].first].first)),
                          Reference(plan.index_blocks[i], plan.index_checksums[i])});
        EncodeNode(node, NodeKind(2, true), refs, IndexPlace::kAfterEntries);
        break;
      }
    }
    std::vector<NodeEntry> table;
    table.push_back({AttributeKey(kDataAttributeKeyTag, kDataAttributeType, kDataAttributeKeyLength),
                     std::move(data), kDataAttributeEntryFlags});
    EncodeNode(std::span(v).subspan(record_header_), NodeKind(0, true), table, IndexPlace::kAfterEntries);
    return v;
  }

  NodeEntry BuildEntry(const EntryRef& e) const {
    NodeEntry out;
    out.indexed = e.live;
    switch (e.kind) {
      case EntryKind::kDirMetadata:
        out.key = U64Key(kKeyDirectoryMetadata, kSmallKeyLength);
        out.value = DirMetadataValue(dirs_[e.index]);
        break;
      case EntryKind::kFile:
        out.key = NameKey(kNameKindFile, files_[e.index].name16);
        out.value = FileRecord(files_[e.index]);
        break;
      case EntryKind::kLink:
        out.key = NameKey(kNameKindDirectory, dirs_[e.index].name16);
        out.value = LinkValue(dirs_[e.index]);
        break;
      case EntryKind::kObject: {
        const TablePlan& t = tables_[objects_[e.index].table];
        out.key = ObjectKey(objects_[e.index].object_id);
        out.value = Reference(t.Root().block, t.Root().checksum);
        break;
      }
      case EntryKind::kLabel:
        out.key = U64Key(kKeyVolumeLabel, kSmallKeyLength);
        out.value = LabelBytes();
        break;
      case EntryKind::kVolumeInfo:
        out.key = U64Key(kKeyVolumeInfo, kSmallKeyLength);
        out.value = {spec_.major_version, spec_.minor_version, 0, 0, 0, 0, 0, 0};
        out.value.resize(16);
        Put<std::uint64_t>(out.value, 8, serial_);
        break;
      case EntryKind::kVolumeState:
        out.key = U64Key(kKeyVolumeState, kSmallKeyLength);
        out.value.resize(8);
        break;
    }
    if (out.Size() != e.size) throw std::logic_error("an entry's planned size differs from its encoding");
    return out;
  }

  // ---- Writing metadata -----------------------------------------------------------------------
  void WriteBlock(std::uint64_t number, std::span<const std::uint8_t> block) {
    image_.Write(BlockByte(number), block);
  }

  std::uint64_t EncodeJob(const Job& job, std::span<std::uint8_t> block) {
    std::fill(block.begin(), block.end(), 0);
    switch (job.kind) {
      case JobKind::kExtentLeaf: {
        FileItem& file = files_[job.a];
        const auto [first, last] = file.tree->leaves[job.b];
        EncodeExtentLeafBlock(block,
                              {job.block, kTableGeneration, dirs_[file.dir].object_id, false, NodeKind(0, false)},
                              std::span(file.runs).subspan(first, last - first), FileBlockAt(file, first));
        return file.tree->leaf_checksums[job.b] = BlockChecksum(block);
      }
      case JobKind::kExtentIndex: {
        FileItem& file = files_[job.a];
        const ExtentPlan& plan = *file.tree;
        std::vector<NodeEntry> refs;
        for (std::uint32_t i = plan.indexes[job.b].first; i < plan.indexes[job.b].second; ++i)
          refs.push_back({ExtentIndexKey(FileBlockAt(file, plan.leaves[i].first)),
                          Reference(plan.leaf_blocks[i], plan.leaf_checksums[i])});
        EncodeTableBlock(block, {job.block, kTableGeneration, dirs_[file.dir].object_id, false, NodeKind(1, false)},
                         refs);
        return file.tree->index_checksums[job.b] = BlockChecksum(block);
      }
      case JobKind::kTableNode: {
        TablePlan& table = tables_[job.a];
        NodePlan& node = table.levels[job.b][job.c];
        const bool root = job.b + 1 == table.levels.size();
        std::vector<NodeEntry> entries;
        if (job.b == 0) {
          for (std::uint32_t i = node.begin; i < node.end; ++i) entries.push_back(BuildEntry(table.entries[i]));
        } else {
          for (std::uint32_t i = node.begin; i < node.end; ++i) {
            const NodePlan& child = table.levels[job.b - 1][i];
            auto key = LargestKey(table, child);
            if (!key) key = U64Key(kKeyBlockReference, kBlockReferenceKeyLength);
            entries.push_back({std::move(*key), Reference(child.block, child.checksum)});
          }
        }
        EncodeTableBlock(block, {job.block, table.sequence, table.object_id, root,
                                 NodeKind(static_cast<std::uint8_t>(job.b), root)},
                         entries);
        return node.checksum = BlockChecksum(block);
      }
      case JobKind::kStaleCopy: {
        const StalePlan& stale = stales_[job.a];
        std::vector<NodeEntry> entries;
        for (const EntryRef& e : stale.entries) entries.push_back(BuildEntry(e));
        EncodeTableBlock(block, {job.block, kStaleGeneration, dirs_[stale.dir].object_id, true, NodeKind(0, true)},
                         entries);
        return BlockChecksum(block);
      }
      case JobKind::kCheckpoint:
        EncodeCheckpoint(block, job);
        return BlockChecksum(block);
    }
    return 0;
  }

  void EncodeCheckpoint(std::span<std::uint8_t> block, const Job& job) {
    const std::uint64_t sequence = kNewestGeneration - job.a;
    PutBlockHeader(block, job.block, sequence, kObjectIdCheckpoint);
    Put<std::uint16_t>(block, kCheckpointMajorAt, spec_.major_version);
    Put<std::uint16_t>(block, kCheckpointMinorAt, spec_.minor_version);
    Put<std::uint32_t>(block, kCheckpointSelfOffsetAt, kCheckpointSelfAt);
    Put<std::uint32_t>(block, kCheckpointReferenceSizeAt, kReferenceSize);
    Put<std::uint64_t>(block, kCheckpointSequenceAt, sequence);
    Put<std::uint32_t>(block, kCheckpointAreaEndAt, kCheckpointTablesAt + kCheckpointTableCount * kReferenceSize);
    Put<std::uint32_t>(block, kCheckpointTrailerAt, kCheckpointTrailer);
    Put<std::uint32_t>(block, kCheckpointTableCountAt, kCheckpointTableCount);
    std::vector<std::uint32_t> tables{object_table_};
    tables.insert(tables.end(), system_tables_.begin(), system_tables_.end());
    for (std::uint32_t i = 0; i < kCheckpointTableCount; ++i) {
      const std::uint32_t at = kCheckpointTablesAt + i * kReferenceSize;
      Put<std::uint32_t>(block, kCheckpointTableOffsetsAt + 4 * i, at);
      const NodePlan& root = tables_[tables[i]].Root();
      PutReference(block, at, root.block, root.checksum);
    }
    // Damage comes before the self-reference so that even a damaged block
    // names itself with the checksum of what it holds.
    switch (spec_.checkpoint_damage[job.a]) {
      case CheckpointDamage::kNone: break;
      case CheckpointDamage::kHeader: Put<std::uint64_t>(block, kBlockObjectIdAt, kObjectIdObjectTable); break;
      case CheckpointDamage::kBody: Put<std::uint64_t>(block, kCheckpointSequenceAt, sequence + 1); break;
      case CheckpointDamage::kReferenceCount:
        Put<std::uint32_t>(block, kCheckpointTableCountAt, kCheckpointTableCount - 1);
        break;
      case CheckpointDamage::kRandom: FillRandom(block); return;
    }
    PutReference(block, kCheckpointSelfAt, job.block, 0);
    Put<std::uint64_t>(block, kCheckpointSelfAt + kReferenceChecksumAt, BlockChecksum(block));
  }

  void FillRandom(std::span<std::uint8_t> block) {
    for (std::size_t i = 0; i < block.size(); i += 8) Put<std::uint64_t>(block, i, random_.Next());
  }

  void WriteMetadata() {
    serial_ = random_.Next();
    std::vector<std::uint8_t> block(kBlockSize);
    for (const Job& job : jobs_) {
      EncodeJob(job, block);
      WriteBlock(job.block, block);
    }
    WriteSuperblock(block);
    WriteBootSectors();
  }

  void WriteSuperblock(std::span<std::uint8_t> block) {
    std::fill(block.begin(), block.end(), 0);
    PutBlockHeader(block, kSuperblockBlock, 0, kObjectIdCheckpoint);
    for (std::size_t i = 0; i < 16; i += 8) Put<std::uint64_t>(block, kSuperblockGuidAt + i, random_.Next());
    Put<std::uint64_t>(block, kSuperblockVersionAt, kSuperblockVersion);
    Put<std::uint32_t>(block, kSuperblockCheckpointOffsetAt, kSuperblockCheckpointsAt);
    Put<std::uint32_t>(block, kSuperblockCheckpointCountAt, kCheckpointCount);
    Put<std::uint32_t>(block, kSuperblockSelfOffsetAt, kSuperblockSelfAt);
    Put<std::uint32_t>(block, kSuperblockReferenceLengthAt, kReferenceSize);
    for (std::uint32_t i = 0; i < kCheckpointCount; ++i)
      Put<std::uint64_t>(block, kSuperblockCheckpointsAt + 8 * i, checkpoints_[i]);
    switch (spec_.superblock_damage) {
      case SuperblockDamage::kNone: break;
      case SuperblockDamage::kHeader: Put<std::uint64_t>(block, kBlockObjectIdAt, 1); break;
      case SuperblockDamage::kBody: Put<std::uint32_t>(block, kSuperblockReferenceLengthAt, 0); break;
      case SuperblockDamage::kCheckpointPointers:
        for (std::uint32_t i = 0; i < kCheckpointCount; ++i)
          Put<std::uint64_t>(block, kSuperblockCheckpointsAt + 8 * i, block_count_ + 1 + i);
        break;
      case SuperblockDamage::kRandom: FillRandom(block); break;
    }
    if (spec_.superblock_damage != SuperblockDamage::kRandom) {
      PutReference(block, kSuperblockSelfAt, kSuperblockBlock, 0);
      Put<std::uint64_t>(block, kSuperblockSelfAt + kReferenceChecksumAt, BlockChecksum(block));
    }
    WriteBlock(kSuperblockBlock, block);
  }

  void WriteBootSectors() {
    BootSectorFields f;
    f.name = spec_.boot_name;
    f.signature = spec_.boot_signature;
    if (f.name.size() > kBootNameWidth || f.signature.size() != 4)
      throw SpecError("boot name is up to 8 bytes, signature 4");
    f.sectors = spec_.sector_count;
    f.bytes_per_sector = bps_;
    f.sectors_per_cluster = spc_;
    f.major = spec_.major_version;
    f.minor = spec_.minor_version;
    f.serial = serial_;
    const auto sector = EncodeBootSector(f);
    image_.Write(start_byte_, sector);
    if (spec_.backup_boot_sector) image_.Write(start_byte_ + (spec_.sector_count - 1) * bps_, sector);
  }

  // ---- Noise in free blocks ---------------------------------------------------------------------
  void WriteNoise() {
    if (spec_.noise_blocks == 0) return;
    std::vector<std::uint8_t> block(kBlockSize);
    const std::uint64_t span = usable_end_ - kFirstFreeBlock;
    std::uint64_t placed = 0;
    for (std::uint64_t attempt = 0; placed < spec_.noise_blocks && attempt < 64ull * spec_.noise_blocks + 4096; ++attempt) {
      const std::uint64_t b = kFirstFreeBlock + random_.Below(span);
      if (used_.Overlaps(b, b + 1)) continue;
      const bool plausible = spec_.noise_kind == NoiseKind::kPlausibleBlocks;
      if (plausible && InTail(b) && !place_.allow_metadata_in_tail) continue;
      used_.Insert(b, b + 1);
      FillRandom(block);
      if (plausible) {
        static constexpr std::array<std::uint64_t, 6> kIds = {kObjectIdRootDirectory, kFirstDirectoryObjectId,
                                                               0x520, 0x530, kObjectIdObjectTable, kObjectIdCheckpoint};
        const std::uint64_t id = kIds[random_.Below(kIds.size())];
        PutBlockHeader(block, b, random_.Below(kNewestGeneration), id);
      }
      WriteBlock(b, block);
      noise_blocks_.push_back(b);
      ++placed;
    }
    if (placed < spec_.noise_blocks) throw SpecError("no room for the noise blocks asked for");
    std::sort(noise_blocks_.begin(), noise_blocks_.end());
  }

  // ---- Manifest ------------------------------------------------------------------------------------
  ManifestTable TableManifest(const TablePlan& t) const {
    ManifestTable m;
    m.object_id = t.object_id;
    m.root_block = t.Root().block;
    m.referenced = t.referenced;
    m.blocks.push_back(m.root_block);
    for (std::size_t level = 0; level + 1 < t.levels.size(); ++level)
      for (const NodePlan& n : t.levels[level]) m.blocks.push_back(n.block);
    return m;
  }

  ManifestVolume BuildManifest() const {
    ManifestVolume v;
    v.first_sector = spec_.first_sector;
    v.bytes_per_sector = bps_;
    v.sectors_per_cluster = spc_;
    v.sectors_per_block = spb_;
    v.sector_count = spec_.sector_count;
    v.block_count = block_count_;
    v.label = spec_.label;
    v.major_version = spec_.major_version;
    v.minor_version = spec_.minor_version;
    v.backup_boot_sector = spec_.backup_boot_sector;
    v.superblock_block = kSuperblockBlock;
    v.checkpoint_blocks = {checkpoints_[0], checkpoints_[1]};
    v.object_table_block = tables_[object_table_].Root().block;
    for (const TablePlan& t : tables_) v.tables.push_back(TableManifest(t));
    for (const StalePlan& s : stales_) v.stale_blocks.push_back(s.block);
    v.noise_blocks = noise_blocks_;

    static constexpr const char* kSuperblockDamage[] = {"", "header", "body", "checkpoint_pointers", "random"};
    static constexpr const char* kCheckpointDamage[] = {"", "header", "body", "reference_count", "random"};
    if (spec_.superblock_damage != SuperblockDamage::kNone)
      v.damage.push_back(std::string("superblock:") + kSuperblockDamage[static_cast<int>(spec_.superblock_damage)]);
    for (std::size_t i = 0; i < 2; ++i)
      if (spec_.checkpoint_damage[i] != CheckpointDamage::kNone)
        v.damage.push_back("checkpoint" + std::to_string(i) + ":" +
                           kCheckpointDamage[static_cast<int>(spec_.checkpoint_damage[i])]);

    if (record_header_ != kStandardRecordHeaderLength)
      v.deviations.push_back("file_record_header_length=" + std::to_string(record_header_));
    if (spec_.boot_name != kBootName) v.deviations.push_back("boot_name=" + spec_.boot_name);
    if (spec_.boot_signature != kBootSignature) v.deviations.push_back("boot_signature=" + spec_.boot_signature);
    if (!spec_.backup_boot_sector) v.deviations.push_back("no_backup_boot_sector");
    if (spec_.major_version != kMajorVersion || spec_.minor_version != kMinorVersion)
      v.deviations.push_back("version=" + std::to_string(spec_.major_version) + "." +
                             std::to_string(spec_.minor_version));
    if (spec_.label.empty() || spec_.label.size() > kMaxLabelUtf8Bytes)
      v.deviations.push_back("label_length=" + std::to_string(spec_.label.size()));
    if (spec_.label_nul) v.deviations.push_back("label_nul");
    if (spec_.object_key_form == ObjectKeyForm::kIdInLowHalf) v.deviations.push_back("object_key_form=id_in_low_half");

    // Items in tree order: each directory, then its files, then its sub-directories.
    std::vector<std::vector<std::uint32_t>> files_of(dirs_.size());
    for (std::uint32_t f = 0; f < files_.size(); ++f) files_of[files_[f].dir].push_back(f);
    std::vector<std::vector<std::uint32_t>> subdirs_of(dirs_.size());
    for (std::uint32_t d = 1; d < dirs_.size(); ++d) subdirs_of[dirs_[d].parent].push_back(d);
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
      const std::uint32_t d = stack.back();
      stack.pop_back();
      v.items.push_back(DirManifest(dirs_[d]));
      for (std::uint32_t f : files_of[d]) v.items.push_back(FileManifest(files_[f]));
      for (auto it = subdirs_of[d].rbegin(); it != subdirs_of[d].rend(); ++it) stack.push_back(*it);
    }
    return v;
  }

  ManifestItem DirManifest(const DirItem& d) const {
    ManifestItem m;
    m.type = ItemType::kDirectory;
    m.path = d.path;
    m.name = d.name;
    m.object_id = d.object_id;
    m.parent_object_id = d.parent < 0 ? d.object_id : dirs_[d.parent].object_id;
    m.times = d.times;
    m.attributes = d.attributes;
    m.existence = d.existence;
    m.entry_blocks = d.entry_blocks;
    return m;
  }

  ManifestItem FileManifest(const FileItem& f) const {
    ManifestItem m;
    m.type = ItemType::kFile;
    m.path = f.path;
    m.name = f.name;
    m.object_id = m.parent_object_id = dirs_[f.dir].object_id;
    m.record_value = f.record_value;
    m.size = f.size;
    m.times = f.times;
    m.attributes = f.attributes;
    m.existence = f.existence;
    m.data_reused = f.reused_by >= 0;
    if (m.data_reused) m.reused_by = files_[f.reused_by].path;
    m.runs = f.runs;
    m.sha256 = Hex(f.sha256);
    m.entry_blocks = f.entry_blocks;
    // In the order a walk from the record meets them: each index block, then its leaves.
    if (!f.tree) return m;
    const ExtentPlan& p = *f.tree;
    if (p.indexes.empty()) {
      m.extent_blocks = p.leaf_blocks;
    } else {
      for (std::size_t i = 0; i < p.indexes.size(); ++i) {
        m.extent_blocks.push_back(p.index_blocks[i]);
        for (std::uint32_t leaf = p.indexes[i].first; leaf < p.indexes[i].second; ++leaf)
          m.extent_blocks.push_back(p.leaf_blocks[leaf]);
      }
    }
    return m;
  }

  const VolumeSpec& spec_;
  const DiskPlace& place_;
  ImageFile& image_;
  SeededRandom random_;

  std::uint32_t bps_ = 0, spc_ = 0, spb_ = 0;
  std::uint64_t start_byte_ = 0, block_count_ = 0, usable_end_ = 0, tail_byte_ = 0;
  std::uint32_t record_header_ = kFileRecordHeaderLength;
  std::uint64_t serial_ = 0;

  std::deque<DirItem> dirs_;
  std::deque<FileItem> files_;
  std::deque<TablePlan> tables_;
  std::vector<StalePlan> stales_;
  std::vector<ObjectRef> objects_;
  std::uint32_t volume_table_ = 0, object_table_ = 0;
  std::vector<std::uint32_t> other_tables_, system_tables_;
  std::array<std::uint64_t, kCheckpointCount> checkpoints_{};

  std::set<std::uint64_t> used_object_ids_;
  std::uint64_t next_object_id_ = kFirstDirectoryObjectId;
  std::uint64_t next_record_value_ = kFirstRecordValue;
  std::uint64_t item_counter_ = 0;

  IntervalSet used_;
  std::vector<Job> jobs_;
  std::vector<std::uint64_t> fixed_metadata_, noise_blocks_;
  std::uint64_t meta_cursor_ = kFirstFreeBlock, data_cursor_ = kFirstFreeBlock;
};

}  // namespace

std::uint32_t VolumeBytesPerSector(const VolumeSpec& spec, const DiskPlace& place) {
  return spec.bytes_per_sector != 0 ? spec.bytes_per_sector : place.sector_size;
}
std::uint64_t VolumeStartByte(const VolumeSpec& spec, const DiskPlace& place) {
  return spec.first_sector * place.sector_size;
}
std::uint64_t VolumeEndByte(const VolumeSpec& spec, const DiskPlace& place) {
  return VolumeStartByte(spec, place) + spec.sector_count * VolumeBytesPerSector(spec, place);
}

ManifestVolume WriteVolume(const VolumeSpec& spec, const DiskPlace& place, ImageFile& image) {
  return VolumeWriter(spec, place, image).Write();
}

}  // namespace refsdig::mkimage
