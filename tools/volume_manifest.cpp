/*
 * Turns a laid-out volume plan into the manifest record that tells what the volume holds and
 * where. VolumeManifest is the entry point: it copies geometry and block numbers, lists damage and
 * deviations as short strings, then walks the directory tree to add the items. The helpers read
 * the plan and change nothing in it, so it has to be complete first: AllocateVolume must have set
 * node blocks, runs and entry blocks, and the digests must be filled in. Older versions of a file
 * do not become items of their own but are nested in the item of the live file.
 */
#include "tools/volume_manifest.h"

#include <string>

namespace refsdig::mkimage {

using namespace layout;

namespace {

constexpr std::size_t kMaxLabelUtf8Bytes = 64;  // longer labels are left unset by readers

// Two lowercase digits per byte, high half first: a byte 0xa7 at index 1 puts 'a' at position 2
// and '7' at position 3.
std::string Hex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return text;
}

// The root's block comes first, then the lower levels from the leaves upward. The loop stops short
// of the last level because the root is already in the list; a table with a single level therefore
// lists one block.
ManifestTable TableManifest(const TablePlan& t) {
  ManifestTable m;
  m.object_id = t.object_id;
  m.root_block = t.Root().block;
  m.referenced = t.referenced;
  m.blocks.push_back(m.root_block);
  for (std::size_t level = 0; level + 1 < t.levels.size(); ++level)
    for (const NodePlan& n : t.levels[level]) m.blocks.push_back(n.block);
  return m;
}

ManifestItem DirManifest(const VolumePlan& plan, const DirItem& d) {
  ManifestItem m;
  m.type = ItemType::kDirectory;
  m.path = d.path;
  m.name = d.name;
  m.object_id = d.object_id;
  // The root directory has a negative parent, which must not be used as an index; it is given as
  // its own parent.
  m.parent_object_id = d.parent < 0 ? d.object_id : plan.dirs[d.parent].object_id;
  m.times = d.times;
  m.attributes = d.attributes;
  m.existence = d.existence;
  m.entry_blocks = d.entry_blocks;
  return m;
}

// In the order a walk from the record meets them: each index block, then its leaves.
std::vector<std::uint64_t> ExtentBlocks(const FileItem& f) {
  if (!f.tree) return {};
  const ExtentPlan& p = *f.tree;
  if (p.indexes.empty()) return p.leaf_blocks;
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < p.indexes.size(); ++i) {
    out.push_back(p.index_blocks[i]);
    // The pair is a half-open range of leaf numbers. With ranges 0 to 3 and 3 to 5 the result is
    // index 0, leaves 0, 1, 2, index 1, leaves 3, 4.
    for (std::uint32_t leaf = p.indexes[i].first; leaf < p.indexes[i].second; ++leaf)
      out.push_back(p.leaf_blocks[leaf]);
  }
  return out;
}

const char* RewriteName(VersionRewrite rewrite) {
  switch (rewrite) {
    case VersionRewrite::kNone: return "none";
    case VersionRewrite::kNewBlocks: return "new_blocks";
    case VersionRewrite::kInPlace: return "in_place";
  }
  return "";
}

// Whether a version's runs still hold its data: an older version's are gone
// once a newer one was written over them or a live file took them, and one
// that shares its data keeps it as long as the version it shares with does.
bool DataIntact(const VolumePlan& plan, const FileItem& version) {
  // Follows the links to newer versions until one settles the answer. If a version shares its data
  // (kNone) with a newer one that was rewritten in place, the first step decides nothing and the
  // second returns false. The test for a live file must come before the step, since `newer` is
  // followed for older versions alone.
  for (const FileItem* v = &version;; v = &plan.files[v->newer]) {
    if (v->reused_by >= 0) return false;
    if (!v->IsOlderVersion()) return true;
    if (v->rewrite == VersionRewrite::kInPlace) return false;
    if (v->rewrite == VersionRewrite::kNewBlocks) return true;
  }
}

ManifestVersion VersionManifest(const VolumePlan& plan, const FileItem& v, std::uint32_t number) {
  ManifestVersion m;
  m.version = number;
  m.current = !v.IsOlderVersion();
  m.path = v.path;
  m.name = v.name;
  m.size = v.size;
  m.times = v.times;
  m.attributes = v.attributes;
  m.runs = v.runs;
  m.sha256 = Hex(v.sha256);
  m.entry_blocks = v.entry_blocks;
  m.extent_blocks = ExtentBlocks(v);
  // A generation of zero means none was set for this version; the sequence of its directory's
  // table stands in.
  m.generation = v.generation != 0 ? v.generation : plan.tables[plan.dirs[v.dir].table].sequence;
  if (v.IsOlderVersion()) m.rewrite = RewriteName(v.rewrite);
  m.intact = DataIntact(plan, v);
  if (v.reused_by >= 0) m.reused_by = plan.files[v.reused_by].path;
  return m;
}

ManifestItem FileManifest(const VolumePlan& plan, const FileItem& f) {
  ManifestItem m;
  m.type = ItemType::kFile;
  m.path = f.path;
  m.name = f.name;
  // A file is identified through its directory, so both fields carry the directory's object id.
  m.object_id = m.parent_object_id = plan.dirs[f.dir].object_id;
  m.record_value = f.record_value;
  m.size = f.size;
  m.times = f.times;
  m.attributes = f.attributes;
  m.existence = f.existence;
  m.data_reused = f.reused_by >= 0;
  if (m.data_reused) m.reused_by = plan.files[f.reused_by].path;
  m.runs = f.runs;
  m.sha256 = Hex(f.sha256);
  m.entry_blocks = f.entry_blocks;
  m.extent_blocks = ExtentBlocks(f);
  // A file without older versions gets no version list at all, not a list with itself as the one
  // entry.
  if (f.versions.empty()) return m;
  for (std::uint32_t v : f.versions)
    m.versions.push_back(
        VersionManifest(plan, plan.files[v], static_cast<std::uint32_t>(m.versions.size() + 1)));
  // The live file closes the list, after its older versions. Numbers start at 1 and are taken from
  // the list's size before the entry is added: with two older versions the live file is number 3.
  m.versions.push_back(VersionManifest(plan, f, static_cast<std::uint32_t>(m.versions.size() + 1)));
  return m;
}

// The names are picked by the enumerators' numeric values, so both arrays must keep the order of
// their enums and grow with them.
std::vector<std::string> Damage(const VolumeDescription& volume) {
  static constexpr const char* kSuperblockDamage[] = {"", "header", "body", "checkpoint_pointers",
                                                      "random"};
  static constexpr const char* kCheckpointDamage[] = {"", "header", "body", "reference_count",
                                                      "random"};
  std::vector<std::string> out;
  if (volume.superblock_damage != SuperblockDamage::kNone)
    out.push_back(std::string("superblock:") +
                  kSuperblockDamage[static_cast<int>(volume.superblock_damage)]);
  for (std::size_t i = 0; i < 2; ++i)
    if (volume.checkpoint_damage[i] != CheckpointDamage::kNone)
      out.push_back("checkpoint" + std::to_string(i) + ":" +
                    kCheckpointDamage[static_cast<int>(volume.checkpoint_damage[i])]);
  return out;
}

// One string for each setting that departs from the usual constants; a volume with none gives an
// empty list. The record header length comes from the geometry, the rest from the description.
std::vector<std::string> Deviations(const VolumeDescription& volume, std::uint32_t record_header) {
  std::vector<std::string> out;
  if (record_header != kFileRecordHeaderLength)
    out.push_back("file_record_header_length=" + std::to_string(record_header));
  if (volume.boot_name != kBootName) out.push_back("boot_name=" + volume.boot_name);
  if (volume.boot_signature != kBootSignature)
    out.push_back("boot_signature=" + volume.boot_signature);
  if (!volume.backup_boot_sector) out.push_back("no_backup_boot_sector");
  if (volume.major_version != kMajorVersion || volume.minor_version != kMinorVersion)
    out.push_back("version=" + std::to_string(volume.major_version) + "." +
                  std::to_string(volume.minor_version));
  // Length is counted in bytes, not characters: a label of 64 bytes adds nothing, one of 65 adds
  // "label_length=65", and an empty one "label_length=0".
  if (volume.label.empty() || volume.label.size() > kMaxLabelUtf8Bytes)
    out.push_back("label_length=" + std::to_string(volume.label.size()));
  if (volume.label_nul) out.push_back("label_nul");
  if (volume.object_key_form == ObjectKeyForm::kIdInLowHalf)
    out.push_back("object_key_form=id_in_low_half");
  if (volume.index_end == IndexEndForm::kLastElement) out.push_back("index_end=last_element");
  return out;
}

}  // namespace

ManifestVolume VolumeManifest(const VolumePlan& plan, const VolumeAllocation& allocation,
                              const std::vector<std::uint64_t>& noise_blocks) {
  const VolumeDescription& volume = plan.description;
  const VolumeGeometry& g = plan.geometry;
  ManifestVolume v;
  v.first_sector = volume.first_sector;
  v.bytes_per_sector = g.bytes_per_sector;
  v.sectors_per_cluster = g.sectors_per_cluster;
  v.sectors_per_block = g.sectors_per_block;
  v.sector_count = volume.sector_count;
  v.block_count = g.block_count;
  v.label = volume.label;
  v.major_version = volume.major_version;
  v.minor_version = volume.minor_version;
  v.backup_boot_sector = volume.backup_boot_sector;
  v.superblock_block = kSuperblockBlock;
  // Entry 0 is the newer checkpoint, as in CheckpointJob.
  v.checkpoint_blocks = {allocation.checkpoints[0], allocation.checkpoints[1]};
  v.object_table_block = plan.tables[plan.object_table].Root().block;
  for (const TablePlan& t : plan.tables) v.tables.push_back(TableManifest(t));
  for (const StalePlan& s : plan.stales) v.stale_blocks.push_back(s.block);
  v.noise_blocks = noise_blocks;
  v.damage = Damage(volume);
  v.deviations = Deviations(volume, g.record_header);

  // Items in tree order: each directory, then its files, then its sub-directories.
  std::vector<std::vector<std::uint32_t>> files_of(plan.dirs.size());
  // Older versions are left out here because FileManifest reaches them through the live file's
  // version list; adding them would report them twice.
  for (std::uint32_t f = 0; f < plan.files.size(); ++f)
    if (!plan.files[f].IsOlderVersion()) files_of[plan.files[f].dir].push_back(f);
  std::vector<std::vector<std::uint32_t>> subdirs_of(plan.dirs.size());
  // Starts at 1 because directory 0 is the root, whose negative parent cannot index the list.
  for (std::uint32_t d = 1; d < plan.dirs.size(); ++d) subdirs_of[plan.dirs[d].parent].push_back(d);
  std::vector<std::uint32_t> stack{0};
  while (!stack.empty()) {
    const std::uint32_t d = stack.back();
    stack.pop_back();
    v.items.push_back(DirManifest(plan, plan.dirs[d]));
    for (std::uint32_t f : files_of[d]) v.items.push_back(FileManifest(plan, plan.files[f]));
    // Pushed in reverse so that the first sub-directory is popped first. For sub-directories 1 and
    // 4, 4 goes on the stack before 1, and the whole subtree of 1 is listed before 4.
    for (auto it = subdirs_of[d].rbegin(); it != subdirs_of[d].rend(); ++it) stack.push_back(*it);
  }
  return v;
}

}  // namespace refsdig::mkimage
