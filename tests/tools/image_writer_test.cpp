// What the writer promises, checked without the library: an independent walk
// of each image finds exactly what the manifest says, where it says, and the
// data at the runs hashes to the manifest's digests.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "tests/tools/image_walk.h"
#include "tests/tools/temp_folder.h"
#include "tools/image_writer.h"
#include "tools/sha256.h"

namespace refsdig::mkimage {
namespace {

using test::FoundDirectory;
using test::FoundFile;
using test::FoundVolume;
using test::ImageReader;
using test::Reach;

constexpr std::uint64_t kBlock = 16384;
constexpr std::uint64_t kKiB = 1024, kMiB = 1024 * kKiB;

// Unlike the walker's Load this checks no bounds, so the offset plus the size of T must lie inside
// the bytes passed in.
template <class T>
T At(const std::vector<std::uint8_t>& b, std::size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

FileDescription Sized(std::string name, std::uint64_t size, std::uint32_t fragments = 1) {
  FileDescription f;
  f.name = std::move(name);
  f.size = size;
  f.fragments = fragments;
  return f;
}

// Takes the file by value, so it can wrap a call to Sized and mark the copy.
FileDescription Deleted(FileDescription f) {
  f.state = ItemState::kDeletedInSlack;
  return f;
}

DirectoryDescription Dir(std::string name, ItemState state = ItemState::kLive) {
  DirectoryDescription d;
  d.name = std::move(name);
  d.state = state;
  return d;
}

// A volume with one of everything the writer can express.
VolumeDescription RichVolume(std::uint64_t first_sector, std::uint64_t bytes,
                             std::uint32_t sector_size) {
  VolumeDescription v;
  v.first_sector = first_sector;
  // The size is given in bytes and divided here, so the volume is equally large at each sector
  // size: 48 MiB is 98304 sectors of 512 bytes or 12288 of 4096.
  v.sector_count = bytes / sector_size;
  v.label = "Rich";
  DirectoryDescription& root = v.root;
  root.files = {Sized("top.bin", 5000), Deleted(Sized("gone.bin", 40000, 2)), Sized("empty", 0)};

  DirectoryDescription forms = Dir("Forms");
  // Twelve blocks in twelve fragments make twelve one-block runs, the most an indexed leaf inside
  // the record takes. The files below go past that limit or force another form.
  forms.files = {Sized("contiguous", 100 * kKiB), Sized("indexed", 12 * kBlock, 12)};
  FileDescription packed = Sized("back to back", 13 * kBlock, 13);
  packed.extent_form = ExtentForm::kBackToBackLeaf;
  // The child forms are asked for by name, while "auto children" leaves the choice to the writer:
  // at 13 runs it no longer fits an indexed leaf and moves to child blocks.
  FileDescription children = Sized("children", 30 * kBlock, 30);
  children.extent_form = ExtentForm::kChildBlocks;
  FileDescription two = Sized("two levels", 9 * kBlock, 9);
  two.extent_form = ExtentForm::kTwoLevelChildBlocks;
  FileDescription autochild = Sized("auto children", 13 * kBlock, 13);
  FileDescription given = Sized("given", 2 * kBlock);
  // The second run lies before the first on disk, so a reader that sorted runs by place would get
  // the content in the wrong order.
  given.runs = {{2000, 1}, {1990, 1}};
  FileDescription text;
  // The name needs two-byte and four-byte UTF-8, and the last character before the dot takes a
  // surrogate pair in UTF-16, so Utf8 in the walker goes through its pair branch.
  text.name = "R\xC3\xA9sum\xC3\xA9 \xF0\x9F\x8E\xB5.txt";
  text.content = "given content\n";
  forms.files.insert(forms.files.end(), {packed, children, two, autochild, given, text});
  root.directories.push_back(std::move(forms));

  // Several leaves under index roots, one of each branch form.
  for (BranchForm form : {BranchForm::kBlockReferenceKey, BranchForm::kLargestChildKey}) {
    DirectoryDescription big = Dir(form == BranchForm::kBlockReferenceKey ? "Big A" : "Big B");
    big.branch_form = form;
    // Each size differs by one byte, from 1000 to 1059, so that entries mixed up between files
    // would show.
    for (int i = 0; i < 60; ++i) big.files.push_back(Sized("file " + std::to_string(i), 1000 + i));
    // The live "file 7" has 1007 bytes and this one 900, which lets CheckVolume tell the two apart
    // even though their names match.
    big.files.push_back(Deleted(Sized("file 7", 900)));  // a deleted namesake of a live file
    // Older copies of a leaf below the root, one with a longer name.
    big.files[30].history = {
        {.name = "file 30 with a much longer name than before", .size = 500},
        {.size = 20 * kBlock, .fragments = 14, .reused_by = "/" + big.name + "/file 31"}};
    root.directories.push_back(std::move(big));
  }

  DirectoryDescription deep = Dir("d0");
  DirectoryDescription* at = &deep;
  // Builds a chain from d0 to d11. Each vector gets a single element, so no reallocation pulls the
  // directory `at` points to from under it.
  for (int i = 1; i < 12; ++i) at = &at->directories.emplace_back(Dir("d" + std::to_string(i)));
  // The innermost directory is filled through `at` before the chain is moved into the root.
  at->files = {Sized("bottom", 10)};
  root.directories.push_back(std::move(deep));

  // Covers items inside a deleted directory: a file, a file that was already deleted there, and a
  // sub-directory that is itself in the live state but has lost its parent.
  DirectoryDescription old = Dir("Old", ItemState::kDeletedInSlack);
  old.metadata_in_parent_slack = true;
  old.files = {Sized("old file", 20000), Deleted(Sized("older file", 3000))};
  DirectoryDescription old_sub = Dir("Sub");
  old_sub.files = {Sized("inner", 70000, 3)};
  old.directories.push_back(std::move(old_sub));
  root.directories.push_back(std::move(old));

  // The walk can find this directory and its file just through the extra roots, since no table
  // leads to it.
  DirectoryDescription stale_dir = Dir("Stale", ItemState::kStaleCopyOnly);
  stale_dir.files = {Sized("in stale dir", 1234)};
  root.directories.push_back(std::move(stale_dir));

  DirectoryDescription recycle = Dir("$RECYCLE.BIN", ItemState::kDeletedInSlack);
  recycle.files = {Sized("$R1.txt", 10)};
  root.directories.push_back(std::move(recycle));

  DirectoryDescription docs = Dir("Docs");
  docs.metadata_in_parent_slack = true;
  docs.files = {Sized("now.txt", 100), Deleted(Sized("was.txt", 2 * kBlock))};
  // One block and 10 bytes need two blocks, the number was.txt had. The deleted file's content is
  // therefore overwritten, and its digest must no longer match.
  FileDescription taker = Sized("taker.txt", kBlock + 10);
  taker.reuses_blocks_of = "/Docs/was.txt";
  docs.files.push_back(taker);
  StaleCopyDescription before;
  before.files = {Sized("then.txt", 300), Sized("now.txt", 50)};  // an older version of now.txt
  docs.stale_copies.push_back(before);
  // Every kind of change a history can make, the file's own data written over in place.
  FileDescription story = Sized("story.txt", 5000);
  // From oldest to newest: a rename with another size, a version of two blocks whose place was
  // written over, and a change of attributes.
  story.history = {{.name = "story draft.txt", .size = 3000},
                   {.size = 2 * kBlock, .rewrite = VersionRewrite::kInPlace},
                   {.attributes = 0x21}};
  docs.files.push_back(story);
  StaleCopyDescription alone;
  alone.files = {Sized("lonely.txt", 7)};
  // This copy holds lonely.txt without the directory's live entries, while the copy before it
  // keeps the default.
  alone.with_live_entries = false;
  docs.stale_copies.push_back(alone);
  root.directories.push_back(std::move(docs));

  DirectoryDescription svi = Dir("System Volume Information");
  // 0x16 is hidden, system and directory together: 0x2 + 0x4 + 0x10.
  svi.attributes = 0x16;
  root.directories.push_back(std::move(svi));
  return v;
}

std::vector<std::uint64_t> UnreferencedRoots(const ManifestVolume& v) {
  // These are the blocks WalkVolume cannot reach by itself: stale leaf copies, and the roots of
  // tables without a reference to them.
  std::vector<std::uint64_t> roots = v.stale_blocks;
  for (const ManifestTable& t : v.tables)
    if (!t.referenced) roots.push_back(t.root_block);
  return roots;
}

// The reaches at which an item must be found, by how it exists.
bool ReachFits(Existence existence, Reach reach, bool stale_only_directory) {
  switch (existence) {
    // A live item may turn up again in an unreferenced block because stale copies can repeat the
    // live entries of their directory.
    case Existence::kLive: return reach == Reach::kLive || reach == Reach::kUnreferenced;
    case Existence::kDeletedInSlack:
      return reach == Reach::kSlack || reach == Reach::kDeleted || reach == Reach::kUnreferenced;
    case Existence::kStaleCopyOnly: return reach == Reach::kUnreferenced;
    case Existence::kInDeletedDirectory:
      // A file below a deleted directory is in a table reached through deleted data, but if an
      // ancestor exists just as a stale copy, its table has to be given as an extra root.
      return reach == (stale_only_directory ? Reach::kUnreferenced : Reach::kDeleted) ||
             reach == Reach::kSlack;
  }
  // Reached for a value outside the enumeration; no reach fits it, so the check fails.
  return false;
}
// ReachFits lists where an item may turn up; this gives the one place where it has to be seen at
// least once.
Reach PrimaryReach(Existence existence, bool stale_only_directory) {
  switch (existence) {
    case Existence::kLive: return Reach::kLive;
    case Existence::kDeletedInSlack: return Reach::kSlack;
    case Existence::kStaleCopyOnly: return Reach::kUnreferenced;
    case Existence::kInDeletedDirectory:
      return stale_only_directory ? Reach::kUnreferenced : Reach::kDeleted;
  }
  return Reach::kLive;
}

bool Overlap(const Run& a, const Run& b) {
  // Ranges are half open: {500, 2} and {501, 1} overlap, since 500 < 502 and 501 < 502, while
  // {500, 2} and {502, 1} just touch, since 502 < 502 is false.
  return a.first_block < b.first_block + b.block_count &&
         b.first_block < a.first_block + a.block_count;
}

// Holds the walk of one volume against its manifest.
void CheckVolume(const ImageReader& image, const Manifest& m, const ManifestVolume& v) {
  const std::uint64_t start = v.first_sector * m.sector_size;
  const FoundVolume found = test::WalkVolume(image, start, UnreferencedRoots(v));
  // A healthy image gives no problems, so each one fails the test under its own text.
  for (const std::string& p : found.problems) ADD_FAILURE() << "layout: " << p;
  EXPECT_EQ(found.label, v.label);
  EXPECT_EQ(found.sectors, v.sector_count);
  EXPECT_EQ(found.bytes_per_sector, v.bytes_per_sector);
  EXPECT_EQ(found.checkpoints[0], v.checkpoint_blocks[0]);
  EXPECT_EQ(found.checkpoints[1], v.checkpoint_blocks[1]);
  EXPECT_EQ(found.object_table, v.object_table_block);
  const bool low_keys =
      std::count(v.deviations.begin(), v.deviations.end(), "object_key_form=id_in_low_half") > 0;
  // The expected form must occur at least once and the other not at all. Without the first half, a
  // walk that met no object keys would pass.
  EXPECT_GT(low_keys ? found.object_keys_id_low : found.object_keys_id_high, 0u);
  EXPECT_EQ(low_keys ? found.object_keys_id_high : found.object_keys_id_low, 0u)
      << "one form per volume";
  // Every node's key index end in the volume's one form.
  const bool last_element =
      std::count(v.deviations.begin(), v.deviations.end(), "index_end=last_element") > 0;
  EXPECT_GT(last_element ? found.index_end_last_element : found.index_end_exclusive, 0u);
  EXPECT_EQ(last_element ? found.index_end_exclusive : found.index_end_last_element, 0u)
      << "one index end form per volume";

  // Directories whose tables nothing refers to, and the directory of each object id.
  std::set<std::uint64_t> stale_only;
  std::map<std::uint64_t, const ManifestItem*> directory_of;
  // The map points into the manifest's items, which stay unchanged for the whole check.
  for (const ManifestItem& item : v.items)
    if (item.type == ItemType::kDirectory) directory_of[item.object_id] = &item;
  for (const ManifestItem& item : v.items) {
    if (item.type != ItemType::kDirectory) continue;
    for (const ManifestItem* d = &item;;) {
      // Climbs from each directory to the root, which is its own parent, and marks the directory
      // if it or an ancestor exists as a stale copy alone. A parent id the manifest does not list
      // makes at() throw.
      if (d->existence == Existence::kStaleCopyOnly) stale_only.insert(item.object_id);
      if (d->object_id == d->parent_object_id) break;
      d = directory_of.at(d->parent_object_id);
    }
  }

  // One flag for each entry the walk found. The items below claim theirs, and whatever stays
  // unclaimed at the end is on disk but not in the manifest.
  std::vector<bool> file_matched(found.files.size()), dir_matched(found.directories.size());
  std::set<std::uint64_t> data_blocks_of_metadata = found.metadata_blocks;
  for (const ManifestItem& item : v.items) {
    // For a file, object_id is that of the directory holding it, so the same lookup serves both
    // kinds of item.
    const bool in_stale_dir = stale_only.count(item.object_id) > 0;
    bool primary = false;
    if (item.type == ItemType::kDirectory) {
      for (std::size_t i = 0; i < found.directories.size(); ++i) {
        const FoundDirectory& d = found.directories[i];
        // The object id alone ties an entry to a directory, so every copy found, deleted or live,
        // must agree with the manifest on name, parent, times and attributes.
        if (d.object_id != item.object_id) continue;
        dir_matched[i] = true;
        // A copy of any directory's metadata may lie in its parent's free space.
        EXPECT_TRUE(d.reach == Reach::kSlack || ReachFits(item.existence, d.reach, in_stale_dir))
            << item.path;
        // Gathered over all copies, as one in the right place is enough and the others have been
        // held to ReachFits.
        primary |= d.reach == PrimaryReach(item.existence, in_stale_dir);
        EXPECT_EQ(d.name, item.name) << item.path;
        EXPECT_EQ(d.parent, item.parent_object_id) << item.path;
        EXPECT_EQ(d.times, item.times) << item.path;
        EXPECT_EQ(d.attributes, item.attributes) << item.path;
        EXPECT_NE(std::find(item.entry_blocks.begin(), item.entry_blocks.end(), d.block),
                  item.entry_blocks.end())
            << item.path;
      }
      // A deleted directory's own metadata entry stays in its table's key index.
      const Reach expected = item.existence == Existence::kDeletedInSlack
                                 ? Reach::kDeleted
                                 : PrimaryReach(item.existence, in_stale_dir);
      bool seen = primary;
      for (const FoundDirectory& d : found.directories)
        seen |= d.object_id == item.object_id && d.reach == expected;
      EXPECT_TRUE(seen) << item.path << " not found where it should be";
      // The rest of the loop body deals with files.
      continue;
    }
    const auto listed_in = [](const std::vector<std::uint64_t>& blocks, std::uint64_t b) {
      return std::find(blocks.begin(), blocks.end(), b) != blocks.end();
    };
    for (std::size_t i = 0; i < found.files.size(); ++i) {
      const FoundFile& f = found.files[i];
      // The record value separates files of one directory that share a name; size and block,
      // tested next, separate the item from its older versions.
      if (f.directory != item.object_id || f.name != item.name ||
          f.record_value != item.record_value)
        continue;
      // Older versions of the file lie elsewhere, with their own sizes.
      if (f.size != item.size || !listed_in(item.entry_blocks, f.block)) continue;
      file_matched[i] = true;
      EXPECT_TRUE(ReachFits(item.existence, f.reach, in_stale_dir)) << item.path;
      primary |= f.reach == PrimaryReach(item.existence, in_stale_dir);
      EXPECT_EQ(f.times, item.times) << item.path;
      EXPECT_EQ(f.attributes, item.attributes) << item.path;
      // Compared as ordered lists, so runs in another order fail even if they cover the same
      // blocks.
      EXPECT_EQ(f.runs, item.runs) << item.path;
      EXPECT_EQ(f.extent_blocks, item.extent_blocks) << item.path;
    }
    EXPECT_TRUE(primary) << item.path << " (" << ExistenceName(item.existence)
                         << ") not found where it should be";

    // Each older version in exactly the blocks the manifest names, as it was.
    for (const ManifestVersion& version : item.versions) {
      // The current version is the item itself and was checked above.
      if (version.current) continue;
      const std::string what = item.path + " version " + std::to_string(version.version);
      std::set<std::uint64_t> seen_in;
      for (std::size_t i = 0; i < found.files.size(); ++i) {
        const FoundFile& f = found.files[i];
        if (f.directory != item.object_id || f.record_value != item.record_value ||
            f.name != version.name || !listed_in(version.entry_blocks, f.block))
          continue;
        file_matched[i] = true;
        // Collects the blocks where this version was seen. Since entries outside the listed blocks
        // are skipped, the comparison below fails when a copy is missing; a surplus copy stays
        // unclaimed and fails at the end.
        seen_in.insert(f.block);
        // Older versions belong to leaf copies that no structure refers to, so another reach would
        // mean an old entry is still in use.
        EXPECT_EQ(f.reach, Reach::kUnreferenced) << what;
        EXPECT_EQ(f.size, version.size) << what;
        EXPECT_EQ(f.times, version.times) << what;
        EXPECT_EQ(f.attributes, version.attributes) << what;
        EXPECT_EQ(f.runs, version.runs) << what;
        EXPECT_EQ(f.extent_blocks, version.extent_blocks) << what;
      }
      EXPECT_EQ(seen_in,
                std::set<std::uint64_t>(version.entry_blocks.begin(), version.entry_blocks.end()))
          << what;
      const auto bytes = test::ReadRuns(image, start, version.runs, version.size);
      if (version.intact) {
        EXPECT_EQ(Sha256Hex(bytes), version.sha256) << what;
      } else {
        // The negative check matters too: a manifest that calls data lost while it can still be
        // read back would mislead the tests built on it.
        EXPECT_NE(Sha256Hex(bytes), version.sha256) << what << " should have been overwritten";
      }
      for (const Run& r : version.runs)
        for (std::uint64_t b = r.first_block; b < r.first_block + r.block_count; ++b)
          EXPECT_EQ(found.metadata_blocks.count(b), 0u)
              << what << " has data on metadata block " << b;
    }

    // Data: inside the volume, never on metadata, and hashing as promised.
    std::uint64_t blocks = 0;
    for (const Run& r : item.runs) {
      blocks += r.block_count;
      // The superblock is block 30, so 31 is the first block that file data may take.
      EXPECT_GE(r.first_block, 31u) << item.path;
      EXPECT_LE(r.first_block + r.block_count, v.block_count) << item.path;
      for (std::uint64_t b = r.first_block; b < r.first_block + r.block_count; ++b)
        EXPECT_EQ(found.metadata_blocks.count(b), 0u)
            << item.path << " has data on metadata block " << b;
      // Noise is put into free blocks, so a noise block inside a run would have damaged the file.
      for (std::uint64_t b : v.noise_blocks)
        EXPECT_FALSE(b >= r.first_block && b < r.first_block + r.block_count)
            << item.path << " under noise";
    }
    // Makes sure ReadRuns can return all of the file: a file of 5000 bytes needs one block, an
    // empty one none.
    EXPECT_GE(blocks * kBlock, item.size) << item.path;
    const auto bytes = test::ReadRuns(image, start, item.runs, item.size);
    if (item.data_reused) {
      EXPECT_NE(Sha256Hex(bytes), item.sha256) << item.path << " should have been overwritten";
    } else {
      EXPECT_EQ(Sha256Hex(bytes), item.sha256) << item.path;
    }
  }
  // The other direction of the comparison: each file entry on disk must have been claimed by an
  // item or one of its older versions.
  for (std::size_t i = 0; i < found.files.size(); ++i)
    EXPECT_TRUE(file_matched[i]) << "unlisted file " << found.files[i].name << " in "
                                 << found.files[i].directory;
  for (std::size_t i = 0; i < found.directories.size(); ++i)
    EXPECT_TRUE(dir_matched[i]) << "unlisted directory " << found.directories[i].object_id;

  // No two files share a block, except a deleted file and the one that took its blocks.
  std::vector<const ManifestItem*> files;
  for (const ManifestItem& item : v.items)
    if (item.type == ItemType::kFile) files.push_back(&item);
  for (std::size_t i = 0; i < files.size(); ++i)
    for (std::size_t j = i + 1; j < files.size(); ++j) {
      // The pair is let through when either file names the other as the one that took its blocks.
      // Older versions are not part of this comparison, which looks at the items' own runs.
      if (files[i]->reused_by == files[j]->path || files[j]->reused_by == files[i]->path) continue;
      for (const Run& a : files[i]->runs)
        for (const Run& b : files[j]->runs)
          EXPECT_FALSE(Overlap(a, b)) << files[i]->path << " and " << files[j]->path;
    }

  // Every metadata block is one the manifest lists, and none starts where a
  // 32-sector scanning window cannot reach.
  std::set<std::uint64_t> listed{v.superblock_block, v.checkpoint_blocks[0],
                                 v.checkpoint_blocks[1]};
  for (const ManifestTable& t : v.tables) listed.insert(t.blocks.begin(), t.blocks.end());
  listed.insert(v.stale_blocks.begin(), v.stale_blocks.end());
  for (const ManifestItem& item : v.items) {
    listed.insert(item.extent_blocks.begin(), item.extent_blocks.end());
    for (const ManifestVersion& version : item.versions)
      listed.insert(version.extent_blocks.begin(), version.extent_blocks.end());
  }
  // Equality works both ways: a listed block the walk did not reach fails, and so does one it read
  // that the manifest leaves out.
  EXPECT_EQ(found.metadata_blocks, listed);
  // The first byte of the disk's last 31 sectors. On a 16 MiB disk with 512-byte sectors that is
  // (32768 - 31) * 512 = 16761344, and a window of 32 sectors starting there would run past the
  // end.
  const std::uint64_t tail = (m.disk_bytes / m.sector_size - 31) * m.sector_size;
  for (std::uint64_t b : found.metadata_blocks)
    EXPECT_LT(start + b * kBlock, tail) << "block " << b;
}

void CheckImage(const std::filesystem::path& path, const Manifest& m) {
  const ImageReader image(path);
  for (std::size_t i = 0; i < m.volumes.size(); ++i) {
    // Puts the volume's number into each failure message below, as both volumes go through the
    // same checks.
    SCOPED_TRACE("volume " + std::to_string(i));
    CheckVolume(image, m, m.volumes[i]);
  }
}

class ImageWriter : public ::testing::Test {
 protected:
  Manifest MustWrite(const DiskDescription& disk, const std::string& name = "t.img") {
    const auto out = WriteImage(disk, folder_ / name);
    // ADD_FAILURE is used because the ASSERT macros need a function that returns void. After a
    // failed write the caller gets an empty manifest.
    if (!out) ADD_FAILURE() << out.error;
    return out ? *out.manifest : Manifest{};
  }
  // The test framework builds a new fixture for each test, so images written by one are not seen
  // by another.
  test::TempFolder folder_;
};

TEST_F(ImageWriter, EveryFeatureSurvivesAnIndependentWalkAtEverySectorSize) {
  for (std::uint32_t sector : {512u, 1024u, 2048u, 4096u}) {
    SCOPED_TRACE("sector size " + std::to_string(sector));
    DiskDescription disk;
    disk.sector_size = sector;
    // The volumes lie at 1..49 MiB and 50..90 MiB, with a gap between them. Offsets are divided by
    // the sector size to stay the same in bytes.
    disk.volumes.push_back(RichVolume(kMiB / sector, 48 * kMiB, sector));
    disk.volumes.push_back(RichVolume(50 * kMiB / sector, 40 * kMiB, sector));
    disk.volumes.back().label = "Second";
    // The second volume takes the other choice for branch keys, object keys, placement and index
    // end, so each image holds both forms while CheckVolume still requires one form per volume.
    disk.volumes.back().branch_form = BranchForm::kLargestChildKey;
    disk.volumes.back().object_key_form = ObjectKeyForm::kIdInLowHalf;
    disk.volumes.back().metadata_layout = MetadataLayout::kScattered;
    disk.volumes.back().index_end = layout::IndexEndForm::kLastElement;
    const Manifest m = MustWrite(disk);
    ASSERT_EQ(m.volumes.size(), 2u);
    // A block is 32 sectors at 512 bytes and 4 at 4096; a cluster is 128 and 16.
    EXPECT_EQ(m.volumes[0].sectors_per_block, 16384 / sector);
    EXPECT_EQ(m.volumes[0].sectors_per_cluster, 65536 / sector);
    CheckImage(folder_ / "t.img", m);
  }
}

// Node kinds by level and role, read straight from the blocks.
TEST_F(ImageWriter, NodesCarryTheirLevelAndRootFlags) {
  DiskDescription disk;
  VolumeDescription& v = disk.volumes.emplace_back();
  v.sector_count = 256 * kMiB / 512;
  DirectoryDescription many = Dir("Many");
  // A file record has 1040 bytes, so a 16384-byte block holds at most 15. 4000 files then need at
  // least 267 leaves, enough for the test to demand a second index level.
  for (int i = 0; i < 4000; ++i) many.files.push_back(Sized("f" + std::to_string(i), 0));
  v.root.directories.push_back(std::move(many));
  v.root.directories.push_back(Dir("Small"));
  const Manifest m = MustWrite(disk);
  const ImageReader image(folder_ / "t.img");
  const auto kind_of = [&](std::uint64_t block) {
    // Reads from the image's first byte, which fits because this volume starts at sector 0.
    const auto b = image.Read(block * kBlock, kBlock);
    // Block header of 48, then the table header whose length is stored at 48, then the node, with
    // its kind at 12.
    return At<std::uint32_t>(b, 48 + At<std::uint32_t>(b, 48) + 12);
  };
  std::map<std::uint32_t, int> kinds;
  for (const ManifestTable& t : m.volumes[0].tables)
    for (std::uint64_t b : t.blocks) ++kinds[kind_of(b)];
  EXPECT_GT(kinds[0x200], 0) << "leaf roots";
  EXPECT_GT(kinds[0x302], 0) << "level-2 roots";
  EXPECT_GT(kinds[0x101], 0) << "non-root branches";
  EXPECT_GT(kinds[0], 0) << "non-root leaves";
  // 0x301, a level-1 root, is allowed but not demanded. A level-2 node without the root flag, or a
  // branch without its flag, would fail.
  for (const auto& [kind, count] : kinds)
    EXPECT_TRUE(kind == 0 || kind == 0x101 || kind == 0x200 || kind == 0x301 || kind == 0x302)
        << std::hex << kind;
  CheckImage(folder_ / "t.img", m);
}

TEST_F(ImageWriter, ExtentFormsHoldTheirRunCountsAndRefuseMore) {
  struct Case {
    ExtentForm form;
    std::uint32_t runs;
    bool fits;
    std::size_t child_blocks;  // when it fits
  };
  // Indexed and packed records meet the same limit: 12 records with their index elements take 12 *
  // (48 + 4) = 624 bytes, and 13 packed ones take 13 * 48 = 624. Each form is tried at its limit
  // and one run above it.
  const Case cases[] = {
      {ExtentForm::kIndexedLeaf, 12, true, 0},    {ExtentForm::kIndexedLeaf, 13, false, 0},
      {ExtentForm::kBackToBackLeaf, 13, true, 0}, {ExtentForm::kBackToBackLeaf, 14, false, 0},
      {ExtentForm::kAuto, 12, true, 0},           {ExtentForm::kAuto, 13, true, 2},
      {ExtentForm::kChildBlocks, 1, true, 1},     {ExtentForm::kChildBlocks, 2, true, 2},
      {ExtentForm::kAuto, 3200, true, 0},  // two levels: 11 leaves under 2 index blocks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.form)) + " with " + std::to_string(c.runs));
    DiskDescription disk;
    VolumeDescription& v = disk.volumes.emplace_back();
    v.sector_count = 256 * kMiB / 512;
    // One block for each run, so the number of fragments asked for is exactly the number of
    // blocks.
    FileDescription f = Sized("f", c.runs * kBlock, c.runs);
    f.extent_form = c.form;
    v.root.files.push_back(f);
    const auto out = WriteImage(disk, folder_ / "e.img");
    // Asserts instead of expecting, because the checks below need the manifest of a successful
    // write.
    ASSERT_EQ(static_cast<bool>(out), c.fits) << out.error;
    // A refusal that was expected has no image to look at.
    if (!out) continue;
    const ManifestItem* item = FindItem(out.manifest->volumes[0], "/f");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->runs.size(), c.runs);
    // The case with 3200 runs leaves its own field at 0 and is counted here. A child block has
    // room for (16384 - 56 - 32) / 52 = 313 indexed records, so 3200 runs take 11 leaves, and 2
    // index blocks make it 13.
    EXPECT_EQ(item->extent_blocks.size(), c.runs == 3200 ? 13u : c.child_blocks);
    CheckImage(folder_ / "e.img", *out.manifest);
  }
}

// Its branch keys take the form of its entries' keys, either way round.
TEST_F(ImageWriter, ManyDirectoriesMakeAMultiLevelObjectTable) {
  for (const ObjectKeyForm form : {ObjectKeyForm::kIdInHighHalf, ObjectKeyForm::kIdInLowHalf}) {
    SCOPED_TRACE(form == ObjectKeyForm::kIdInHighHalf ? "id in the high half"
                                                      : "id in the low half");
    DiskDescription disk;
    VolumeDescription& v = disk.volumes.emplace_back();
    v.sector_count = 64 * kMiB / 512;
    v.object_key_form = form;
    // Every fiftieth directory from number 7 on is deleted, 8 of the 400, so the object table has
    // leftovers beside its live entries.
    for (int i = 0; i < 400; ++i) {
      DirectoryDescription d = Dir("dir " + std::to_string(i),
                                   i % 50 == 7 ? ItemState::kDeletedInSlack : ItemState::kLive);
      d.files.push_back(Sized("x", 10));
      v.root.directories.push_back(std::move(d));
    }
    const Manifest m = MustWrite(disk);
    const auto& tables = m.volumes[0].tables;
    const auto ot = std::find_if(tables.begin(), tables.end(),
                                 [](const ManifestTable& t) { return t.object_id == 2; });
    ASSERT_NE(ot, tables.end());
    // More than one block is needed for the table to have branch keys at all, which is the case
    // this test is about.
    EXPECT_GT(ot->blocks.size(), 1u);
    CheckImage(folder_ / "t.img", m);
  }
}

TEST_F(ImageWriter, DirectoryMetadataCopyLiesInTheParentsFreeSpace) {
  DiskDescription disk;
  VolumeDescription& v = disk.volumes.emplace_back();
  v.sector_count = 16 * kMiB / 512;
  for (ItemState state : {ItemState::kLive, ItemState::kDeletedInSlack}) {
    DirectoryDescription d = Dir(state == ItemState::kLive ? "kept" : "gone", state);
    d.metadata_in_parent_slack = true;
    v.root.directories.push_back(std::move(d));
  }
  const Manifest m = MustWrite(disk);
  const ManifestVolume& mv = m.volumes[0];
  const std::uint64_t root_block = mv.tables.front().root_block;  // the root directory's table
  // The checks below compare blocks with this root, so the test stops here if the first table is
  // another one.
  ASSERT_EQ(mv.tables.front().object_id, 0x600u);
  // No extra roots are passed, so what the walk reports comes from the tables and their free
  // space, not from stale copies.
  const FoundVolume found = test::WalkVolume(ImageReader(folder_ / "t.img"), 0);
  for (const char* path : {"/kept", "/gone"}) {
    const ManifestItem* item = FindItem(mv, path);
    ASSERT_TRUE(item);
    // First the manifest must name the parent's block, then the walk must really find a copy in
    // that block's free space. Both are asked for a live and a deleted directory.
    EXPECT_NE(std::find(item->entry_blocks.begin(), item->entry_blocks.end(), root_block),
              item->entry_blocks.end());
    EXPECT_TRUE(std::any_of(found.directories.begin(), found.directories.end(),
                            [&](const FoundDirectory& d) {
                              return d.object_id == item->object_id && d.reach == Reach::kSlack &&
                                     d.block == root_block;
                            }))
        << path;
  }
  CheckImage(folder_ / "t.img", m);
}

TEST_F(ImageWriter, FileRecordHeaderLengthCanDepartFromTheUsualOne) {
  DiskDescription disk;
  VolumeDescription& v = disk.volumes.emplace_back();
  v.sector_count = 32 * kMiB / 512;
  // 200 lies above the 112 the walker needs, and the walker finds the extent table by the stated
  // length, so the image must still read without a problem.
  v.file_record_header_length = 200;
  // Three runs stay in the record and 40 need child blocks, so both ways of storing extents are
  // tried with the longer header.
  v.root.files = {Sized("a", 3 * kBlock, 3), Sized("b", 40 * kBlock, 40)};
  const Manifest m = MustWrite(disk);
  EXPECT_NE(std::find(m.volumes[0].deviations.begin(), m.volumes[0].deviations.end(),
                      "file_record_header_length=200"),
            m.volumes[0].deviations.end());
  const ImageReader image(folder_ / "t.img");
  const FoundVolume found = test::WalkVolume(image, 0);
  EXPECT_TRUE(found.problems.empty());
  ASSERT_EQ(found.files.size(), 2u);
  CheckImage(folder_ / "t.img", m);
}

TEST_F(ImageWriter, LabelsAndBootFieldsAreWrittenAsAsked) {
  DiskDescription disk;
  VolumeDescription& v = disk.volumes.emplace_back();
  v.sector_count = 16 * kMiB / 512;
  // 70 code units and a NUL make 71 units, the 142 bytes expected as the value length at the end.
  v.label = std::string(70, 'L');
  v.label_nul = true;
  // These names differ from the ones the walker's BootSector accepts, so this test reads the bytes
  // directly and does not call CheckImage.
  v.boot_name = "REFS";
  v.boot_signature = "fsrs";
  v.major_version = 3;
  v.minor_version = 7;
  v.v1_layout = true;
  v.backup_boot_sector = false;
  const Manifest m = MustWrite(disk);
  const auto& dev = m.volumes[0].deviations;
  // Each unusual choice must be listed as a deviation, since that list is how a reader of the
  // manifest learns of it.
  for (const char* d : {"label_length=70", "label_nul", "boot_name=REFS", "boot_signature=fsrs",
                        "version=3.7", "no_backup_boot_sector"})
    EXPECT_NE(std::find(dev.begin(), dev.end(), d), dev.end()) << d;
  const ImageReader image(folder_ / "t.img");
  const auto boot = image.Read(0, 512);
  EXPECT_EQ(std::memcmp(boot.data() + 3, "REFS", 4), 0);
  EXPECT_EQ(std::memcmp(boot.data() + 16, "fsrs", 4), 0);
  EXPECT_EQ(boot[40], 3);
  EXPECT_EQ(boot[41], 7);
  // Without a backup copy the volume's last sector must read as zeros.
  EXPECT_EQ(image.Read(v.sector_count * 512 - 512, 512), std::vector<std::uint8_t>(512))
      << "no backup copy";
  // The label's 70 code units and a NUL, in the volume table.
  const auto& tables = m.volumes[0].tables;
  const auto vt = std::find_if(tables.begin(), tables.end(),
                               [](const ManifestTable& t) { return t.object_id == 0x500; });
  ASSERT_NE(vt, tables.end());
  const auto block = image.Read(vt->root_block * kBlock, kBlock);
  // Finds the first entry by hand: past the block and table headers to the node, then through the
  // first element of its key index.
  const std::size_t node = 48 + At<std::uint32_t>(block, 48);
  const std::size_t entry =
      node + At<std::uint32_t>(block, node + At<std::uint32_t>(block, node + 16));
  // The entry stores where its key lies at 4 and the length of its value at 12.
  EXPECT_EQ(At<std::uint64_t>(block, entry + At<std::uint16_t>(block, entry + 4)), 0x510u);
  EXPECT_EQ(At<std::uint32_t>(block, entry + 12), 71u * 2);
}

TEST_F(ImageWriter, BackupBootSectorIsInTheVolumesLastSector) {
  DiskDescription disk;
  // 32775 sectors are 1024 blocks and 7 sectors. The backup must be in the last of those 7, which
  // belongs to no block, and not at the end of the last whole block.
  disk.volumes.emplace_back().sector_count = 16 * kMiB / 512 + 7;  // not a whole number of blocks
  disk.volumes.back().first_sector = 100;
  const Manifest m = MustWrite(disk);
  const ImageReader image(folder_ / "t.img");
  const std::uint64_t first = 100 * 512;
  // The start of 100 sectors would also show a backup placed relative to the disk instead of the
  // volume.
  EXPECT_EQ(image.Read(first, 512), image.Read(first + (m.volumes[0].sector_count - 1) * 512, 512));
  EXPECT_EQ(m.volumes[0].block_count, (16 * kMiB / 512 + 7) / 32);
}

TEST_F(ImageWriter, DamageIsWhereItWasAskedFor) {
  // Each case says how to ask for the damage, the name the manifest gives it, and what must be
  // visible in the superblock and both checkpoints. Captureless lambdas turn into these plain
  // function pointers.
  struct Case {
    const char* name;
    void (*damage)(VolumeDescription&);
    const char* listed;
    bool (*shows)(const std::vector<std::uint8_t>& superblock,
                  const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second);
  };
  using B = const std::vector<std::uint8_t>&;
  const Case cases[] = {
      {"superblock header",
       [](VolumeDescription& v) { v.superblock_damage = SuperblockDamage::kHeader; },
       "superblock:header", [](B s, B, B) { return At<std::uint64_t>(s, 24) == 1; }},
      {"superblock body",
       [](VolumeDescription& v) { v.superblock_damage = SuperblockDamage::kBody; },
       "superblock:body", [](B s, B, B) { return At<std::uint32_t>(s, 92) != 24; }},
      {"checkpoint pointers",
       [](VolumeDescription& v) { v.superblock_damage = SuperblockDamage::kCheckpointPointers; },
       "superblock:checkpoint_pointers",
       [](B s, B, B) { return At<std::uint64_t>(s, At<std::uint32_t>(s, 80)) > 1024; }},
      {"first checkpoint header",
       [](VolumeDescription& v) { v.checkpoint_damage[0] = CheckpointDamage::kHeader; },
       "checkpoint0:header",
       [](B, B a, B b) { return At<std::uint64_t>(a, 24) != 0 && At<std::uint64_t>(b, 24) == 0; }},
      {"second checkpoint body",
       [](VolumeDescription& v) { v.checkpoint_damage[1] = CheckpointDamage::kBody; },
       "checkpoint1:body",
       [](B, B a, B b) {
         // In a whole checkpoint the number at 64 repeats the one at 8. The second must break this
         // while the first still keeps it, which shows that the damage hit the right block.
         return At<std::uint64_t>(b, 64) != At<std::uint64_t>(b, 8) &&
                At<std::uint64_t>(a, 64) == At<std::uint64_t>(a, 8);
       }},
      {"reference count",
       [](VolumeDescription& v) { v.checkpoint_damage[0] = CheckpointDamage::kReferenceCount; },
       "checkpoint0:reference_count", [](B, B a, B) { return At<std::uint32_t>(a, 88) == 5; }},
      {"both random",
       [](VolumeDescription& v) {
         v.checkpoint_damage = {CheckpointDamage::kRandom, CheckpointDamage::kRandom};
       },
       "checkpoint1:random",
       [](B, B a, B b) {
         // The two blocks must also differ from each other, so random content written twice from
         // the same state would be noticed.
         return At<std::uint64_t>(a, 0) != 0 && a != b && At<std::uint32_t>(b, 88) != 6;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskDescription disk;
    VolumeDescription& v = disk.volumes.emplace_back();
    v.sector_count = 16 * kMiB / 512;
    v.root.files = {Sized("a", 100)};
    c.damage(v);
    const Manifest m = MustWrite(disk);
    const auto& damage = m.volumes[0].damage;
    EXPECT_NE(std::find(damage.begin(), damage.end(), c.listed), damage.end());
    const ImageReader image(folder_ / "t.img");
    // The blocks are found through the manifest and the fixed superblock position, as a walk of
    // the damaged image would report problems or stop.
    EXPECT_TRUE(c.shows(image.Read(30 * kBlock, kBlock),
                        image.Read(m.volumes[0].checkpoint_blocks[0] * kBlock, kBlock),
                        image.Read(m.volumes[0].checkpoint_blocks[1] * kBlock, kBlock)));
    // The damage stays where it was put: the tables are whole.
    EXPECT_EQ(Sha256Hex(test::ReadRuns(image, 0, FindItem(m.volumes[0], "/a")->runs, 100)),
              FindItem(m.volumes[0], "/a")->sha256);
  }
}

TEST_F(ImageWriter, TruncationCutsTheFileAndSaysSo) {
  DiskDescription disk;
  disk.volumes.emplace_back().sector_count = 16 * kMiB / 512;
  // The extra 3 bytes put the cut in the middle of a sector, so a length rounded to whole sectors
  // would not match.
  disk.truncate_to_bytes = 5 * kMiB + 3;
  const Manifest m = MustWrite(disk);
  EXPECT_TRUE(m.truncated);
  EXPECT_EQ(m.image_bytes, 5 * kMiB + 3);
  // The disk keeps its full described size, while image_bytes above gives the length of the cut
  // file.
  EXPECT_EQ(m.disk_bytes, 16 * kMiB);
  EXPECT_EQ(std::filesystem::file_size(folder_ / "t.img"), 5 * kMiB + 3);
}

TEST_F(ImageWriter, NoiseFillsOnlyFreeSpace) {
  for (NoiseKind kind : {NoiseKind::kRandomBytes, NoiseKind::kPlausibleBlocks}) {
    DiskDescription disk;
    VolumeDescription& v = disk.volumes.emplace_back(RichVolume(2048, 40 * kMiB, 512));
    v.noise_blocks = 50;
    v.noise_kind = kind;
    // Sectors 100 to 1099 end before the volume starts at 2048. The second range starts right
    // where the volume ends, at 2048 + 81920 = 83968.
    disk.noise.push_back({100, 1000, kind});                    // before the volume
    disk.noise.push_back({2048 + v.sector_count, 2000, kind});  // after it
    const Manifest m = MustWrite(disk);
    ASSERT_EQ(m.volumes[0].noise_blocks.size(), 50u);
    ASSERT_EQ(m.noise.size(), 2u);
    const ImageReader image(folder_ / "t.img");
    for (std::uint64_t b : m.volumes[0].noise_blocks) {
      const auto bytes = image.Read(2048 * 512 + b * kBlock, kBlock);
      // A block of zeros would mean that the manifest lists noise that was not written.
      EXPECT_NE(bytes, std::vector<std::uint8_t>(kBlock));
      if (kind == NoiseKind::kPlausibleBlocks) {
        // A number a reader takes, and not the block's own: no volume puts
        // the block where its header says.
        EXPECT_GE(At<std::uint64_t>(bytes, 0), 31u) << b;
        // The number is lower than the block's own position, so CheckHeader could not accept the
        // block where it lies.
        EXPECT_LT(At<std::uint64_t>(bytes, 0), b);
      }
    }
    EXPECT_NE(image.Read(100 * 512, 512), std::vector<std::uint8_t>(512));
    // Noise must leave the walk's result unchanged: nothing refers to these blocks, so even
    // plausible ones must not turn up as metadata or under a file.
    CheckImage(folder_ / "t.img", m);
  }
}

TEST_F(ImageWriter, MetadataStaysOutOfTheDisksLastSectorsUnlessAllowed) {
  // With 4096-byte sectors a block is 4 sectors, so the last blocks of a
  // volume that ends the disk start within its last 31 sectors.
  for (bool allowed : {false, true}) {
    DiskDescription disk;
    disk.sector_size = 4096;
    disk.allow_metadata_in_tail = allowed;
    VolumeDescription& v = disk.volumes.emplace_back();
    v.sector_count = 8 * kMiB / 4096;
    StaleCopyDescription at_end;
    // 2048 sectors are 512 blocks, so the copy goes to block 510, which starts at sector 2040. The
    // last 31 sectors begin at 2017.
    at_end.at_block = v.sector_count / 4 - 2;
    at_end.files = {Sized("old", 10)};
    v.root.stale_copies.push_back(at_end);
    const auto out = WriteImage(disk, folder_ / "tail.img");
    // The same description must be refused or written depending on the permission alone.
    EXPECT_EQ(static_cast<bool>(out), allowed) << out.error;
    if (!allowed) {
      EXPECT_NE(out.error.find("last 31 sectors"), std::string::npos) << out.error;
    }
  }
}

TEST_F(ImageWriter, TheSameDescriptionGivesTheSameImage) {
  DiskDescription disk;
  disk.volumes.push_back(RichVolume(2048, 40 * kMiB, 512));
  disk.volumes[0].noise_blocks = 5;
  const Manifest a = MustWrite(disk, "a.img");
  const Manifest b = MustWrite(disk, "b.img");
  EXPECT_EQ(ManifestToJson(a), ManifestToJson(b));
  const auto whole = [&](const char* name) {
    std::ifstream in(folder_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Compared inside EXPECT_TRUE so that a difference does not print two images of 40 MiB and more.
  EXPECT_TRUE(whole("a.img") == whole("b.img"));
  // A new seed must change something the manifest records; otherwise the equality above would say
  // nothing about the seed.
  disk.seed = 2;
  const Manifest c = MustWrite(disk, "c.img");
  EXPECT_NE(ManifestToJson(a), ManifestToJson(c));
}

TEST_F(ImageWriter, RefusesWhatItCannotWrite) {
  // Each case spoils one thing in a valid 16 MiB volume at sector 0 and names a piece of the error
  // text, so that a refusal for another reason does not count.
  struct Case {
    const char* name;
    void (*breakIt)(DiskDescription&);
    const char* message;
  };
  const Case cases[] = {
      {"sector size", [](DiskDescription& d) { d.sector_size = 768; }, "sector size"},
      {"volume too small", [](DiskDescription& d) { d.volumes[0].sector_count = 1000; },
       "too small"},
      {"no room for data",
       [](DiskDescription& d) { d.volumes[0].root.files.push_back(Sized("huge", 64 * kMiB)); },
       "too small"},
      {"volumes overlap", [](DiskDescription& d) { d.volumes.push_back(d.volumes[0]); }, "overlap"},
      {"noise over a volume",
       [](DiskDescription& d) {
         // Sectors 10 to 19 lie inside the volume, which starts at sector 0.
         d.noise.push_back({10, 10, NoiseKind::kRandomBytes});
       },
       "noise"},
      {"names alike",
       [](DiskDescription& d) {
         // The names differ in case alone, so the comparison has to ignore it.
         d.volumes[0].root.files = {Sized("A.txt", 1), Sized("a.TXT", 1)};
       },
       "alike"},
      {"name with a slash", [](DiskDescription& d) { d.volumes[0].root.files = {Sized("a/b", 1)}; },
       "'/'"},
      {"name not UTF-8", [](DiskDescription& d) { d.volumes[0].root.files = {Sized("\xFF", 1)}; },
       "UTF-8"},
      {"reuse of a live file",
       [](DiskDescription& d) {
         FileDescription f = Sized("b", 1);
         // Blocks may be taken over from deleted files, and "a" is live.
         f.reuses_blocks_of = "/a";
         d.volumes[0].root.files = {Sized("a", 1), f};
       },
       "no deleted file"},
      {"runs overlap",
       [](DiskDescription& d) {
         FileDescription a = Sized("a", 1), b = Sized("b", 1);
         // The first file holds blocks 500 and 501, the second asks for 501.
         a.runs = {{500, 2}};
         b.runs = {{501, 1}};
         d.volumes[0].root.files = {a, b};
       },
       "overlap"},
      {"runs too short",
       [](DiskDescription& d) {
         FileDescription a = Sized("a", 3 * kBlock);
         // Three blocks of content cannot go into runs that hold two.
         a.runs = {{500, 2}};
         d.volumes[0].root.files = {a};
       },
       "do not hold"},
      {"record header", [](DiskDescription& d) { d.volumes[0].file_record_header_length = 100; },
       "header length"},
      {"object id below 0x701",
       [](DiskDescription& d) {
         DirectoryDescription sub = Dir("s");
         // 0x600 is the root directory's own id, and ids of other directories start at 0x701.
         sub.object_id = 0x600;
         d.volumes[0].root.directories = {sub};
       },
       "0x701"},
      {"deleted root",
       [](DiskDescription& d) { d.volumes[0].root.state = ItemState::kDeletedInSlack; }, "root"},
      {"sizes that would wrap",
       [](DiskDescription& d) { d.volumes[0].first_sector = ~std::uint64_t{0} / 256; }, "beyond"},
      {"history of a deleted file",
       [](DiskDescription& d) {
         FileDescription f = Deleted(Sized("a", 1));
         f.history = {{.size = 2}};
         d.volumes[0].root.files = {f};
       },
       "only a live file"},
      {"version that shares data but gives its own",
       [](DiskDescription& d) {
         FileDescription f = Sized("a", 1);
         // kNone means the version shares its data with the next one, so a size of its own
         // contradicts it.
         f.history = {{.size = 2, .rewrite = VersionRewrite::kNone}};
         d.volumes[0].root.files = {f};
       },
       "kept its data"},
      {"reuse of data written over in place",
       [](DiskDescription& d) {
         FileDescription f = Sized("a", 1);
         // Data written over in place has given its blocks to the file's own next version, so no
         // other file can take them.
         f.history = {{.size = 2, .rewrite = VersionRewrite::kInPlace, .reused_by = "/b"}};
         d.volumes[0].root.files = {f, Sized("b", 1)};
       },
       "rewrite to new blocks"},
      {"reuse by no live file",
       [](DiskDescription& d) {
         FileDescription f = Sized("a", 1);
         f.history = {{.size = 2, .reused_by = "/nobody"}};
         d.volumes[0].root.files = {f};
       },
       "reused by no live file"},
      {"version named like another file",
       [](DiskDescription& d) {
         FileDescription f = Sized("a", 1);
         // An older name counts against the other files of the directory, again without regard to
         // case: "B" clashes with "b".
         f.history = {{.name = "B"}};
         d.volumes[0].root.files = {f, Sized("b", 1)};
       },
       "named like another entry"},
      {"two reuse one",
       [](DiskDescription& d) {
         FileDescription b = Sized("b", 1), c = Sized("c", 1);
         // Both live files ask for the blocks of the same deleted one.
         b.reuses_blocks_of = c.reuses_blocks_of = "/a";
         d.volumes[0].root.files = {Deleted(Sized("a", 1)), b, c};
       },
       "reused twice"},
  };
  for (const Case& c : cases) {
    DiskDescription disk;
    disk.volumes.emplace_back().sector_count = 16 * kMiB / 512;
    c.breakIt(disk);
    const auto out = WriteImage(disk, folder_ / "bad.img");
    EXPECT_FALSE(out) << c.name;
    EXPECT_NE(out.error.find(c.message), std::string::npos) << c.name << ": " << out.error;
    // All cases write to the same path, so an image left behind by one would also fail the cases
    // after it.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "bad.img"))
        << c.name << ": a failed write leaves no image";
  }
}

TEST_F(ImageWriter, ManifestReadsBackAsWritten) {
  DiskDescription disk;
  disk.volumes.push_back(RichVolume(2048, 40 * kMiB, 512));
  disk.volumes[0].noise_blocks = 3;
  // Damage and noise are added so that these parts of the manifest are not empty when it is
  // written and read back.
  disk.volumes[0].checkpoint_damage[1] = CheckpointDamage::kBody;
  disk.noise.push_back({0, 16, NoiseKind::kPlausibleBlocks});
  const Manifest m = MustWrite(disk);
  std::string error;
  const auto back = ReadManifestJson(ManifestPathFor(folder_ / "t.img"), &error);
  ASSERT_TRUE(back) << error;
  // Compared as JSON text, which covers whatever the writer puts out; the item count below is
  // checked on the structure itself.
  EXPECT_EQ(ManifestToJson(*back), ManifestToJson(m));
  EXPECT_EQ(back->volumes[0].items.size(), m.volumes[0].items.size());
  // Well-formed JSON that lacks the rest of a manifest must be refused, with an error that says
  // what was expected.
  EXPECT_FALSE(ManifestFromJson("{\"sector_size\": 512}", &error));
  EXPECT_NE(error.find("manifest"), std::string::npos);
}

TEST_F(ImageWriter, ManifestPathSitsBesideTheImage) {
  // An .img ending is replaced, while another ending stays and the suffix is added after it.
  EXPECT_EQ(ManifestPathFor("/x/OUT.img"), std::filesystem::path("/x/OUT.manifest.json"));
  EXPECT_EQ(ManifestPathFor("disk.raw"), std::filesystem::path("disk.raw.manifest.json"));
}

TEST_F(ImageWriter, DemoPresetHasEveryKindOfItem) {
  const Manifest m = MustWrite(DemoPreset());
  ASSERT_EQ(m.volumes.size(), 2u);
  std::set<Existence> kinds;
  bool reused = false, deleted_recycle_bin = false, multi_leaf = false, history = false;
  for (const ManifestVolume& v : m.volumes) {
    for (const ManifestItem& item : v.items) {
      kinds.insert(item.existence);
      reused |= item.data_reused;
      history |= item.versions.size() > 1;
      deleted_recycle_bin |=
          item.name == "$RECYCLE.BIN" && item.existence == Existence::kDeletedInSlack;
    }
    for (const ManifestTable& t : v.tables) multi_leaf |= t.blocks.size() > 1;
  }
  // Four is the number of existence kinds that ReachFits knows, so the preset must have an item of
  // each.
  EXPECT_EQ(kinds.size(), 4u);
  EXPECT_TRUE(reused);
  EXPECT_TRUE(deleted_recycle_bin);
  EXPECT_TRUE(multi_leaf);
  EXPECT_TRUE(history);
  EXPECT_FALSE(m.noise.empty());
  CheckImage(folder_ / "t.img", m);
}

// What the manifest says of each version, read from the blocks themselves:
// versions in order and whole, each older one in copies of its directory's
// leaf written before the live table with older generations, its data
// there or not as the history made it.
TEST_F(ImageWriter, HistoriesLeaveTheirVersionsOnDisk) {
  const Manifest m = MustWrite(HistoryPreset());
  const ManifestVolume& v = m.volumes[0];
  const ImageReader image(folder_ / "t.img");
  const auto generation_of = [&](std::uint64_t block) {
    // The volume starts at sector 2048, and the 48-byte block header carries the generation at 8.
    return At<std::uint64_t>(image.Read(2048 * 512 + block * kBlock, 48), 8);
  };
  std::map<std::uint64_t, std::uint64_t>
      live_root;  // directory object id -> its table's root block
  for (const ManifestTable& t : v.tables) live_root[t.object_id] = t.root_block;

  // Here `rewrites` is one shorter than `intact`, because a rewrite says how a version gave way to
  // the next and the current one has none after it.
  struct Expected {
    const char* path;
    std::vector<std::string> rewrites;  // of the older versions, oldest first
    std::vector<bool> intact;           // of every version, the current last
  };
  // In report.docx the third version was written over in place by the fourth. The second shares
  // the third's data ("none"), so both are lost, while the first had blocks of its own and stays
  // whole.
  const Expected expected[] = {
      {"/Documents/report.docx", {"new_blocks", "none", "in_place"}, {true, false, false, true}},
      {"/Documents/notes.txt", {"in_place"}, {false, true}},
      {"/Documents/ledger.xlsx", {"none"}, {true, true}},
      {"/Photos/holiday.jpg", {"new_blocks", "new_blocks"}, {false, true, true}},
      {"/Logs/service.log", std::vector<std::string>(6, "new_blocks"), std::vector<bool>(7, true)},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.path);
    const ManifestItem* item = FindItem(v, e.path);
    ASSERT_NE(item, nullptr);
    // The lists in the table are indexed by version below, so a wrong number of versions has to
    // stop the test here.
    ASSERT_EQ(item->versions.size(), e.intact.size());
    const ManifestVersion& current = item->versions.back();
    EXPECT_TRUE(current.current);
    EXPECT_EQ(current.path, item->path);
    EXPECT_EQ(current.size, item->size);
    EXPECT_EQ(current.times, item->times);
    EXPECT_EQ(current.runs, item->runs);
    EXPECT_EQ(current.sha256, item->sha256);
    EXPECT_EQ(current.entry_blocks, item->entry_blocks);
    EXPECT_TRUE(current.rewrite.empty());
    // The generation of the table in use now; every older copy has to be below it.
    const std::uint64_t live_generation = generation_of(live_root.at(item->object_id));
    for (std::size_t i = 0; i < item->versions.size(); ++i) {
      const ManifestVersion& version = item->versions[i];
      EXPECT_EQ(version.version, i + 1);
      EXPECT_EQ(version.intact, e.intact[i]) << "version " << version.version;
      // The current version has no next one to compare with.
      if (i + 1 == item->versions.size()) break;
      EXPECT_FALSE(version.current);
      EXPECT_EQ(version.rewrite, e.rewrites[i]);
      const ManifestVersion& next = item->versions[i + 1];
      EXPECT_LT(version.generation, next.generation);
      EXPECT_LT(version.times.change, next.times.change);
      if (version.rewrite == "none") {
        EXPECT_EQ(version.runs, next.runs);
        EXPECT_EQ(version.sha256, next.sha256);
      } else {
        EXPECT_NE(version.sha256, next.sha256);
      }
      if (version.rewrite == "in_place") {
        // Just the first block is compared, because the two versions may differ in size and so in
        // the rest of their runs.
        EXPECT_EQ(version.runs.front().first_block, next.runs.front().first_block);
      }
      ASSERT_FALSE(version.entry_blocks.empty());
      // The first block listed is the leaf copy made at this version's own generation; the entry
      // may be repeated in others.
      EXPECT_EQ(generation_of(version.entry_blocks.front()), version.generation);
      for (std::uint64_t b : version.entry_blocks) {
        EXPECT_LT(generation_of(b), live_generation) << "block " << b;
        EXPECT_LT(b, live_root.at(item->object_id))
            << "an older copy lies before the table that replaced it";
      }
    }
  }
  const ManifestItem* photo = FindItem(v, "/Photos/holiday.jpg");
  EXPECT_FALSE(photo->versions[0].extent_blocks.empty())
      << "the oldest photo needs child extent blocks";
  // This is why the first photo version is expected not to be intact above.
  EXPECT_EQ(photo->versions[0].reused_by, "/Photos/later.jpg");
  EXPECT_EQ(FindItem(v, "/Documents/report.docx")->versions[0].name, "draft.docx");
  EXPECT_TRUE(FindItem(v, "/Documents/unchanged.pdf")->versions.empty());
  // The checkpoints went on once for every older version.
  EXPECT_EQ(generation_of(v.checkpoint_blocks[0]), 10u + 3 + 1 + 1 + 2 + 6);
  CheckImage(folder_ / "t.img", m);

  std::string error;
  const auto back = ReadManifestJson(ManifestPathFor(folder_ / "t.img"), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(ManifestToJson(*back), ManifestToJson(m));
}

// A scattered volume has its tables all over it, each in a few bands of
// adjacent blocks and shuffled within them; the same volume in walk order
// has each table's nodes one after another.
TEST_F(ImageWriter, ScatteredMetadataLiesInBandsAllOverTheVolume) {
  for (const MetadataLayout layout : {MetadataLayout::kWalkOrder, MetadataLayout::kScattered}) {
    const bool scattered = layout == MetadataLayout::kScattered;
    SCOPED_TRACE(scattered ? "scattered" : "walk order");
    const Manifest m = MustWrite(BenchPreset(3000, 0, 1, 512, PartitionTable::kNone, layout));
    const ManifestVolume& v = m.volumes[0];
    // The starting values are the wrong way round so that the first block seen replaces both.
    std::uint64_t lowest = v.block_count, highest = 0;
    std::size_t big_tables = 0;
    for (const ManifestTable& t : v.tables) {
      for (std::uint64_t b : t.blocks) {
        lowest = std::min(lowest, b);
        highest = std::max(highest, b);
      }
      // Small tables have too few blocks to show either order, so they are left out.
      if (t.blocks.size() < 40) continue;
      ++big_tables;
      // The leaves in key order (the root is listed first, then level by level).
      const std::vector<std::uint64_t> leaves(t.blocks.begin() + 1, t.blocks.end());
      EXPECT_EQ(std::is_sorted(leaves.begin(), leaves.end()), !scattered)
          << "table " << t.object_id;
      std::vector<std::uint64_t> sorted = t.blocks;
      std::sort(sorted.begin(), sorted.end());
      std::size_t jumps = 0;
      // A jump is a step of more than 32 blocks between neighbours in position; smaller gaps count
      // as the same band.
      for (std::size_t i = 1; i < sorted.size(); ++i) jumps += sorted[i] - sorted[i - 1] > 32;
      // A scattered table may have one jump for each 32 blocks, rounded up: 100 blocks allow (100
      // + 31) / 32 = 3. In walk order none is allowed.
      EXPECT_LE(jumps, scattered ? (t.blocks.size() + 31) / 32 : 0u) << "table " << t.object_id;
    }
    // Without this count the loop above could pass by skipping every table.
    EXPECT_EQ(big_tables, 3u);
    if (scattered) {
      // Scattered metadata must reach into both the first and the last quarter of the volume.
      EXPECT_LT(lowest, v.block_count / 4);
      EXPECT_GT(highest, v.block_count * 3 / 4);
    } else {
      EXPECT_LT(highest, v.block_count / 4)
          << "walk order keeps metadata together after the superblock";
    }
    CheckImage(folder_ / "t.img", m);
  }
}

TEST_F(ImageWriter, BenchPresetScalesAndStaysSparse) {
  {
    const Manifest m = MustWrite(BenchPreset(2500, 0), "small.img");
    std::size_t files = 0;
    // Adds the comparison as 0 or 1, since directories are in the same list.
    for (const ManifestItem& item : m.volumes[0].items) files += item.type == ItemType::kFile;
    EXPECT_EQ(files, 2500u);
    CheckImage(folder_ / "small.img", m);
  }
  const Manifest m = MustWrite(BenchPreset(100, 8ull << 30, 1, 4096), "big.img");
  EXPECT_EQ(m.disk_bytes, 8ull << 30);
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "big.img").c_str(), &st), 0);
  // st_blocks counts 512-byte units really allocated, not the file's length. An 8 GiB image has to
  // stay below 64 MiB on disk, which needs a file system that supports holes.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 64 * kMiB)
      << "the image should be mostly holes";
  CheckImage(folder_ / "big.img", m);
}

}  // namespace
}  // namespace refsdig::mkimage
