// The mount's file-system operations, called as the kernel would call them,
// over trees made here: hostile names, where live, deleted, orphaned items
// and versions are shown, reads through runs over a failing image, and a
// folder of a million entries listed in pieces.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "host/mount/mounted_tree.h"
#include "host/mount/shown_names.h"
#include "tests/host/memory_image.h"

namespace refsdig::host {
namespace {

using test::MemoryImage;
using test::Pattern;

// Each test makes an item list, has OnePartition wrap it as a partition's file tree, and gives a
// MountedTree that listing with a memory image. Paths or names are then resolved to node numbers,
// and attribute, directory and open calls go by those numbers; reads go by the handle that Open
// gave. Operations return 0 or an errno value, which the tests compare directly. An item's id,
// read back as an extended attribute, tells which item a shown name really led to. The partition
// begins at image byte 0, so cluster n begins at n * 4096.
constexpr std::uint64_t kCluster = 4096;

// Size, times and runs keep their defaults; a test that needs them sets them on the list before
// handing it over.
Item FileItem(std::int64_t id, std::int64_t parent, std::string name,
              ItemState state = ItemState::kLive) {
  Item item;
  item.id = id;
  item.parentId = parent;
  item.name = std::move(name);
  item.attributes = 0x20;
  item.state = state;
  return item;
}

Item DirectoryItem(std::int64_t id, std::int64_t parent, std::string name,
                   ItemState state = ItemState::kLive) {
  // Only the attributes tell a directory from a file here, so the rest is shared and the file's
  // attributes are replaced.
  Item item = FileItem(id, parent, std::move(name), state);
  item.attributes = kDirectoryAttribute;
  return item;
}

std::vector<PartitionListing> OnePartition(ItemList items, VersionMap versions = {}) {
  std::vector<PartitionListing> partitions(1);
  partitions[0].geometry = {0, kCluster};
  partitions[0].tree = FileTree(std::move(items));
  // Asked before the move on the next line: a map that has been moved from need not still tell
  // whether it held anything.
  partitions[0].versionsKept = !versions.empty();
  partitions[0].versions = std::move(versions);
  return partitions;
}

// A folder's entries, "." and ".." left out, read in pieces of `piece`.
std::vector<MountedTree::DirectoryEntry> Entries(MountedTree& tree, NodeNumber folder,
                                                 std::vector<std::string>& names,
                                                 std::size_t piece = 1000) {
  // The listing stops when the callback refuses an entry. A refused entry leaves `offset` alone,
  // so the next call begins with that same entry and none is lost or doubled. A listing that ends
  // exactly on a full piece refuses nothing and ends the loop. A `piece` of 0 would refuse the
  // first entry for ever.
  std::vector<MountedTree::DirectoryEntry> entries;
  names.clear();
  std::uint64_t offset = 0;
  for (bool more = true; more;) {
    more = false;
    std::size_t taken = 0;
    EXPECT_EQ(tree.ReadDirectory(folder, offset,
                                 [&](const MountedTree::DirectoryEntry& entry) {
                                   if (taken == piece) {
                                     more = true;
                                     return false;
                                   }
                                   // Counted before the dot entries are left out, so "." and ".."
                                   // use up room in a piece too.
                                   ++taken;
                                   offset = entry.nextOffset;
                                   if (entry.name != "." && entry.name != "..") {
                                     names.emplace_back(entry.name);
                                     entries.push_back(entry);
                                   }
                                   return true;
                                 }),
              0);
  }
  return entries;
}

std::string IdOf(MountedTree& tree, NodeNumber number) {
  std::string id;
  // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value. The id
  // comes back as decimal text, so callers compare it with std::to_string.
  EXPECT_EQ(tree.GetExtendedAttribute(number, kIdAttribute, id), 0);
  return id;
}

TEST(MountedTree, NamesFromDiskAreShownEscapedUniqueAndNeverAsPaths) {
  std::string accents;
  // Two bytes a character matter for the cut in case 112: 250 bytes hold 125 whole characters, and
  // with "~112" make 254. A cut at 251 would split a character.
  for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";  // é, 600 bytes
  struct Case {
    std::int64_t id;
    std::string name;
    std::string shown;
  };
  // A suffix made of the id goes before the extension, and both namesakes get one, so neither
  // depends on which is listed first. Bytes that cannot be shown become \xNN, and a backslash is
  // doubled so that a real one cannot pass for an escape. The name with a NUL is given its length,
  // 8, because a plain literal would end at "nul". In case 113 the three escaped bytes are one
  // character that reverses text direction.
  const Case cases[] = {
      {101, "plain.txt", "plain.txt"},
      {102, "/", "\\x2f"},
      {103, "a/b", "a\\x2fb"},
      {104, std::string("nul\0byte", 8), "nul\\x00byte"},
      {105, ".", "\\x2e"},
      {106, "..", "\\x2e\\x2e"},
      {107, "", "~107"},
      // A real file named like the virtual folder beside it.
      {108, "$Deleted", "$Deleted~108"},
      {109, "twice.txt", "twice~109.txt"},
      {110, "twice.txt", "twice~110.txt"},
      // Already the name a clash would give: it keeps it, the clash goes on.
      {111, "twice~109.txt", "twice~109.txt"},
      {112, accents, accents.substr(0, 250) + "~112"},
      {113, "bidi\xe2\x80\xaegpj.exe", "bidi\\xe2\\x80\\xaegpj.exe"},
      {114, "back\\slash", "back\\\\slash"},
  };
  ItemList items;
  for (const Case& c : cases) items.push_back(FileItem(c.id, kRootId, c.name));
  // This deleted item is what gives the root its $Deleted folder, the one that case 108 clashes
  // with and the count below includes.
  items.push_back(FileItem(200, kRootId, "gone.txt", ItemState::kDeleted));
  MemoryImage image({});
  const std::vector<PartitionListing> partitions = OnePartition(std::move(items));
  MountedTree tree(image, partitions, {});

  std::vector<std::string> names;
  // Pieces of three make the listing stop and resume several times, so the uniqueness check below
  // also covers entries repeated at a resume.
  const std::vector<MountedTree::DirectoryEntry> entries =
      Entries(tree, kMountRootNumber, names, 3);
  EXPECT_EQ(names.size(), std::size(cases) + 1);  // and $Deleted
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_EQ(name.find('\0'), std::string::npos);
    EXPECT_TRUE(name != "." && name != "..");
    EXPECT_LE(name.size(), kLongestShownName);
  }
  for (const Case& c : cases) {
    // 109's first suffixed name is 111's own: it takes the next.
    const std::string shown = c.id == 109 ? "twice~109~2.txt" : c.shown;
    SCOPED_TRACE(shown);
    EXPECT_NE(std::find(names.begin(), names.end(), shown), names.end());
    // Listing a name is not enough: looking it up must lead back to the same item. The id tells
    // 109 from 110, whose names on disk are equal.
    NodeNumber found = 0;
    ASSERT_EQ(tree.Lookup(kMountRootNumber, shown, found), 0);
    EXPECT_EQ(IdOf(tree, found), std::to_string(c.id));
  }
  NodeNumber deleted = 0;
  ASSERT_EQ(tree.Resolve("/$Deleted/gone.txt", deleted), 0);
  EXPECT_EQ(IdOf(tree, deleted), "200");
}

TEST(MountedTree, LiveDeletedOrphanedItemsAndVersionsHaveTheirPlaces) {
  // Parent 999 is not in the list, which makes 607 an orphan. 604 is live but lies in the deleted
  // folder D, so it is reached through D's place; 605, deleted inside D, stands directly in D
  // without a second $Deleted.
  ItemList items{DirectoryItem(600, kRootId, "A"),
                 FileItem(601, 600, "f1"),
                 FileItem(602, 600, "f2", ItemState::kDeleted),
                 DirectoryItem(603, 600, "D", ItemState::kDeleted),
                 FileItem(604, 603, "f3"),
                 FileItem(605, 603, "f4", ItemState::kDeleted),
                 FileItem(606, kRootId, "g", ItemState::kDeleted),
                 FileItem(607, 999, "o", ItemState::kDeleted),
                 FileItem(608, 600, "v.txt")};
  // Set before the versions copy this item: `current` keeps 300, while `older` is given 100, so a
  // size read below shows which of the two was reached.
  items[8].size = 300;
  VersionMap versions;
  FoundVersion older{1, items[8], false, {}, 0, true};
  older.item.size = 100;
  // The older version had another name, yet the path expected below is "v;v1.txt": versions are
  // shown under the file's present name.
  older.item.name = "old name.txt";
  FoundVersion current{2, items[8], true, {}, 0, true};
  versions[608].versions = {older, current};
  // A file's one version that is the file itself is not shown again.
  versions[601].versions = {{1, items[1], true, {}, 0, true}};
  MemoryImage image({});
  // The items are moved away here, so the versions had to take their copies of them above.
  const std::vector<PartitionListing> partitions = OnePartition(std::move(items), versions);
  MountedTree tree(image, partitions, {});

  struct Case {
    const char* path;
    int error;
    const char* id;
  };
  // Both versions of v.txt answer with the file's own id, 608, so the id alone cannot tell them
  // apart; the size and version attribute checked further down do.
  const Case cases[] = {
      {"/A/f1", 0, "601"},
      {"/A/f2", ENOENT, ""},
      {"/A/$Deleted/f2", 0, "602"},
      {"/A/$Deleted/D/f3", 0, "604"},
      {"/A/$Deleted/D/f4", 0, "605"},
      {"/A/$Deleted/D/$Deleted", ENOENT, ""},
      {"/$Deleted/g", 0, "606"},
      {"/g", ENOENT, ""},
      {"/$OrphanFiles/o", 0, "607"},
      {"/A/$Versions/v;v1.txt", 0, "608"},
      {"/A/$Versions/v;v2.txt", 0, "608"},
      {"/A/$Versions/f1;v1", ENOENT, ""},
      {"/$Versions", ENOENT, ""},
      {"/A/f1/x", ENOTDIR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    NodeNumber found = 0;
    ASSERT_EQ(tree.Resolve(c.path, found), c.error);
    if (c.error == 0) {
      EXPECT_EQ(IdOf(tree, found), c.id);
    }
  }

  NodeNumber version = 0;
  ASSERT_EQ(tree.Resolve("/A/$Versions/v;v1.txt", version), 0);
  struct stat attributes {};
  ASSERT_EQ(tree.GetAttributes(version, attributes), 0);
  EXPECT_EQ(attributes.st_size, 100);
  EXPECT_TRUE(S_ISREG(attributes.st_mode));
  std::string value;
  ASSERT_EQ(tree.GetExtendedAttribute(version, kVersionAttribute, value), 0);
  EXPECT_EQ(value, "1 of 2");
  ASSERT_EQ(tree.GetExtendedAttribute(version, kStateAttribute, value), 0);
  EXPECT_EQ(value, "old");

  // ".." of a folder is the folder it is shown in.
  NodeNumber inner = 0;
  NodeNumber outer = 0;
  NodeNumber up = 0;
  // D's parent id is 600, the folder A. Following that id from ".." would give /A, not the
  // $Deleted folder that D was entered through.
  ASSERT_EQ(tree.Resolve("/A/$Deleted/D", inner), 0);
  ASSERT_EQ(tree.Resolve("/A/$Deleted", outer), 0);
  ASSERT_EQ(tree.Lookup(inner, "..", up), 0);
  EXPECT_EQ(up, outer);
  ASSERT_EQ(tree.GetAttributes(outer, attributes), 0);
  EXPECT_TRUE(S_ISDIR(attributes.st_mode));
  // No write bit for owner, group or others.
  EXPECT_EQ(attributes.st_mode & 0222, 0u);
}

TEST(MountedTree, ReadsFollowTheRunsAndFailOnlyForBytesTheImageCannotGive) {
  // Clusters 2 and 4-5 hold data; sector 1 of cluster 5 cannot be read.
  const std::vector<std::uint8_t> bytes = Pattern(8 * kCluster);
  MemoryImage image(bytes);
  constexpr std::uint64_t kBadByte = 5 * kCluster + 512;
  // Only ten bytes fail, at 21092 to 21101 of the image, but they fail every time, so trying again
  // does not help. Any read touching them gets nothing, and the sector from 20992 to 21503 counts
  // as lost.
  image.FailRange(kBadByte + 100, 10);
  ItemList items{FileItem(11, kRootId, "data.bin"), FileItem(12, kRootId, "cut.bin"),
                 FileItem(13, kRootId, "outside.bin"), DirectoryItem(14, kRootId, "dir")};
  items[0].size = 4 * kCluster - 100;
  // Runs are a first cluster and a count, in file order: file cluster 0 is image cluster 2,
  // cluster 1 is a hole, and clusters 2 and 3 are image clusters 4 and 5.
  items[0].runs = {{2, 1}, {kSparseRun, 1}, {4, 2}};
  items[1].size = 2 * kCluster;  // its runs hold only the first cluster
  items[1].runs = {{2, 1}};
  items[2].size = 10;
  // Byte 409600 of an image of 32768. MemoryImage answers such a read with 0 bytes and no error,
  // which must still come out as EIO below.
  items[2].runs = {{100, 1}};  // past the image's end
  const std::vector<PartitionListing> partitions = OnePartition(std::move(items));
  MountedTree tree(image, partitions, {});

  // The file's bytes as a recovery would write them, the bad sector aside.
  std::vector<std::uint8_t> content(bytes.begin() + 2 * kCluster, bytes.begin() + 3 * kCluster);
  // Growing the vector to two clusters writes the zeros that the sparse run must read as.
  content.resize(2 * kCluster, 0);
  content.insert(content.end(), bytes.begin() + 4 * kCluster, bytes.begin() + 6 * kCluster);
  content.resize(4 * kCluster - 100);
  constexpr std::uint64_t kBadOffset = 3 * kCluster + 512;  // in the file

  struct Case {
    const char* name;
    const char* path;
    std::uint64_t offset;
    std::size_t size;
    int error;
    std::size_t got;
  };
  // A read that gets at least one byte succeeds with a short count; EIO comes when the very first
  // byte cannot be had. From 8192, a read of 8192 bytes stops at the bad sector, 12800, and gives
  // 4608. At the file's end, 0 bytes is no error, but in cut.bin offset 4096 is below the size
  // with no run behind it, so it is EIO rather than zeros. The read at 4000 takes 96 stored bytes
  // and 104 zeros.
  const Case cases[] = {
      {"a stored run", "/data.bin", 0, kCluster, 0, kCluster},
      {"into the sparse run", "/data.bin", 4000, 200, 0, 200},
      {"up to the bad sector", "/data.bin", 2 * kCluster, kCluster + 512, 0, kCluster + 512},
      {"across the bad sector: short", "/data.bin", 2 * kCluster, 2 * kCluster, 0, kCluster + 512},
      {"on the bad sector", "/data.bin", kBadOffset + 10, 100, EIO, 0},
      {"the sector after it", "/data.bin", kBadOffset + 512, 100, 0, 100},
      {"over the end of the file", "/data.bin", 4 * kCluster - 110, 100, 0, 10},
      {"at the end of the file", "/data.bin", 4 * kCluster - 100, 10, 0, 0},
      {"runs end before the size", "/cut.bin", kCluster - 10, 100, 0, 10},
      {"past where the runs end", "/cut.bin", kCluster, 100, EIO, 0},
      {"a run past the image", "/outside.bin", 0, 10, EIO, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeNumber file = 0;
    ASSERT_EQ(tree.Resolve(c.path, file), 0);
    std::uint64_t handle = 0;
    ASSERT_EQ(tree.Open(file, O_RDONLY, handle), 0);
    std::vector<std::uint8_t> out(c.size);
    std::size_t got = 0;
    EXPECT_EQ(tree.Read(handle, c.offset, out, got), c.error);
    EXPECT_EQ(got, c.got);
    // Only data.bin has expected content. The comparison stops at `got`, so the pattern bytes that
    // `content` holds for the bad sector are not compared with a short read.
    if (c.error == 0 && std::string(c.path) == "/data.bin") {
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(got),
                             content.begin() + static_cast<std::ptrdiff_t>(c.offset)));
    }
    tree.Release(handle);
    // A released handle is refused, even for a range that was readable a moment before.
    EXPECT_EQ(tree.Read(handle, c.offset, out, got), EBADF);
  }

  NodeNumber file = 0;
  NodeNumber folder = 0;
  ASSERT_EQ(tree.Resolve("/data.bin", file), 0);
  ASSERT_EQ(tree.Resolve("/dir", folder), 0);
  std::uint64_t handle = 0;
  // Any mode that could write is refused at opening, before a handle exists to release.
  EXPECT_EQ(tree.Open(file, O_WRONLY, handle), EROFS);
  EXPECT_EQ(tree.Open(file, O_RDWR, handle), EROFS);
  EXPECT_EQ(tree.Open(folder, O_RDONLY, handle), EISDIR);
  struct stat attributes {};
  ASSERT_EQ(tree.GetAttributes(file, attributes), 0);
  EXPECT_EQ(attributes.st_size, static_cast<off_t>(4 * kCluster - 100));
  // Three stored clusters; the sparse one takes no room.
  EXPECT_EQ(attributes.st_blocks, static_cast<blkcnt_t>(3 * kCluster / 512));
}

TEST(MountedTree, NumbersTheKernelNeverGotNameNothing) {
  MemoryImage image({});
  const std::vector<PartitionListing> partitions =
      OnePartition({FileItem(11, kRootId, "a"), DirectoryItem(12, kRootId, "b")});
  MountedTree tree(image, partitions, {});
  NodeNumber a = 0;
  ASSERT_EQ(tree.Resolve("/a", a), 0);
  struct stat attributes {};
  // The number with bit 50 set keeps all the low bits of a good one, so a check that looked at
  // those alone would take it for "a".
  for (const NodeNumber number :
       {NodeNumber{0}, NodeNumber{2}, a + 5, a | (NodeNumber{1} << 50), ~NodeNumber{0}}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(tree.GetAttributes(number, attributes), ENOENT);
    std::vector<std::string> names;
    EXPECT_EQ(tree.ListExtendedAttributes(number, names), ENOENT);
  }
  NodeNumber found = 0;
  // Here the number is good but names a file, so the answer is ENOTDIR rather than ENOENT.
  EXPECT_EQ(tree.Lookup(a, "x", found), ENOTDIR);
}

TEST(MountedTree, AMillionEntriesListInPiecesEachOnce) {
  constexpr std::size_t kEntries = 1'000'000;
  ItemList items;
  items.push_back(DirectoryItem(2, kRootId, "big"));
  // Ids begin at 100, clear of the folder's own id, 2.
  for (std::size_t i = 0; i < kEntries; ++i)
    items.push_back(FileItem(static_cast<std::int64_t>(100 + i), 2, "f" + std::to_string(i)));
  MemoryImage image({});
  const std::vector<PartitionListing> partitions = OnePartition(std::move(items));
  MountedTree tree(image, partitions, {});
  NodeNumber big = 0;
  ASSERT_EQ(tree.Resolve("/big", big), 0);
  std::vector<std::string> names;
  // Pieces of 500 take about two thousand calls, each resuming from the offset of the last entry
  // taken.
  Entries(tree, big, names, 500);
  ASSERT_EQ(names.size(), kEntries);
  std::sort(names.begin(), names.end());
  // Sorting brings equal names together. With the count already right, no equal neighbours means
  // that no entry was repeated in place of another.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
  // The first, middle and last entries stand for the rest: "f500000", for one, must lead to id
  // 500100.
  for (const std::size_t i : {std::size_t{0}, kEntries / 2, kEntries - 1}) {
    NodeNumber found = 0;
    ASSERT_EQ(tree.Lookup(big, "f" + std::to_string(i), found), 0);
    EXPECT_EQ(IdOf(tree, found), std::to_string(100 + i));
  }
}

}  // namespace
}  // namespace refsdig::host
