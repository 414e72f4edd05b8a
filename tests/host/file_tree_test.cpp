// Linking items by identifiers from disk: loops, missing and wrong parents,
// deep chains and duplicates must all end in a tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "host/items/file_tree.h"
#include "host/items/item_reference.h"

namespace refsdig::host {
namespace {

// Builds small and large lists of items in memory, hands each list to a FileTree and checks the
// paths, order, counts and lookups that come out. Two builders make the directories and files, and
// a test that asserts many paths first turns the tree into a map from identifier to path. The
// ItemList tests check the container that carries the items, since the tree relies on its
// positions. The last test starts from text instead, parsing it to a reference and locating that
// in two partitions. Each test builds its own lists, so they can run in any order.
Item Directory(std::int64_t id, std::int64_t parent, std::string name, bool deleted = false) {
  Item item;
  item.id = id;
  item.parentId = parent;
  item.name = std::move(name);
  item.attributes = kDirectoryAttribute;
  item.state = deleted ? ItemState::kDeleted : ItemState::kLive;
  return item;
}

// Overwrites the attributes that Directory set, so kDirectoryAttribute does not survive and the
// item cannot serve as a parent.
Item File(std::int64_t id, std::int64_t parent, std::string name, bool deleted = false) {
  Item item = Directory(id, parent, std::move(name), deleted);
  item.attributes = 0x20;
  return item;
}

// Keyed by identifier because positions depend on which items the tree kept. Two entries with one
// identifier would overwrite each other here, so this relies on the tree keeping one entry for
// each.
std::map<std::int64_t, std::string> PathsById(const FileTree& tree) {
  std::map<std::int64_t, std::string> paths;
  for (std::size_t i = 0; i < tree.Items().size(); ++i) paths[tree.ItemAt(i).id] = tree.PathOf(i);
  return paths;
}

TEST(FileTree, ParentsThatCannotHoldAnItemSendItToTheOrphans) {
  const FileTree tree({
      Directory(2, kRootId, "docs"),
      File(0x60000001, 2, "a.txt"),
      File(0x60000002, 99, "lost.txt"),  // its directory never arrived
      Directory(3, 4, "loopA"),          // 3 and 4 name each other
      Directory(4, 3, "loopB"),
      File(0x60000003, 4, "inloop.txt"),
      Directory(5, 5, "self"),            // its own parent
      File(0x60000004, 0x60000001, "x"),  // a file named as parent
      Directory(6, -1, "unset"),
  });
  // The checks below read with at(), which throws for an item the tree dropped, where operator[]
  // would insert an empty path.
  const std::map<std::int64_t, std::string> paths = PathsById(tree);
  EXPECT_EQ(paths.at(2), "/docs");
  EXPECT_EQ(paths.at(0x60000001), "/docs/a.txt");
  EXPECT_EQ(paths.at(0x60000002), "/$OrphanFiles/lost.txt");
  EXPECT_EQ(paths.at(5), "/$OrphanFiles/self");
  EXPECT_EQ(paths.at(0x60000004), "/$OrphanFiles/x");
  EXPECT_EQ(paths.at(6), "/$OrphanFiles/unset");
  // The loop is cut once: one of the two hangs below the other.
  const std::set<std::string> loop = {paths.at(3), paths.at(4)};
  // Either directory may be the one moved to the orphans, so both outcomes pass. Comparing sets
  // also requires the two paths to differ.
  EXPECT_TRUE(loop == std::set<std::string>({"/$OrphanFiles/loopA", "/$OrphanFiles/loopA/loopB"}) ||
              loop == std::set<std::string>({"/$OrphanFiles/loopB", "/$OrphanFiles/loopB/loopA"}))
      << paths.at(3) << " " << paths.at(4);
  // The file's parent is loopB, so its path has this ending whichever way the loop was cut.
  EXPECT_TRUE(paths.at(0x60000003).ends_with("/loopB/inloop.txt")) << paths.at(0x60000003);
  EXPECT_TRUE(tree.HasOrphans());
}

TEST(FileTree, DeepChainsAreCutIntoTheOrphans) {
  ItemList items;
  const std::int64_t levels = 1000;
  // Each directory names the one before it: i = 0 makes identifier 2 below the root, i = 1 makes 3
  // with parent 2, and so on in one unbroken chain.
  for (std::int64_t i = 0; i < levels; ++i)
    items.push_back(Directory(2 + i, i == 0 ? kRootId : 1 + i, "d"));
  const FileTree tree(std::move(items));
  std::size_t visited = 0;
  tree.Walk([&](std::size_t index) {
    ++visited;
    // The orphan folder is visited too, but it is no item of the list, so its depth is not
    // checked.
    if (index == FileTree::kOrphans) return;
    EXPECT_LE(tree.ComponentsOf(index).size(), FileTree::kMaxDepth + 1);
  });
  EXPECT_EQ(visited,
            static_cast<std::size_t>(levels) + 1);  // every item once, and the orphan folder
  // Cutting the chain moves directories without dropping them, and the orphan folder adds nothing
  // to this count.
  EXPECT_EQ(tree.DirectoryCount(), static_cast<std::size_t>(levels));
}

TEST(FileTree, OneEntryPerIdentifierPreferringTheLiveOne) {
  const FileTree tree({
      File(0x60000001, kRootId, "old.txt", true),
      File(0x60000001, kRootId, "new.txt", false),
      File(0x60000002, kRootId, "first.txt", true),
      File(0x60000002, kRootId, "second.txt", true),
      Directory(kRootId, -1, "root itself"),
  });
  ASSERT_EQ(tree.Items().size(), 2u);
  // Five items went in and two stayed: one duplicate of each file identifier and the entry for the
  // root make three.
  EXPECT_EQ(tree.LeftOut(), 3u);
  EXPECT_EQ(tree.DirectoryCount(), 0u);  // the root itself is left out
  EXPECT_EQ(tree.ItemAt(*tree.FindId(0x60000001)).name, "new.txt");
  // Both sightings are deleted, so neither is preferred for being live and the first one stays.
  EXPECT_EQ(tree.ItemAt(*tree.FindId(0x60000002)).name, "first.txt");
}

// A quick search's items stay in the blocks it wrote them to: the list's
// positions must run on from one block into the next, both ways.
TEST(ItemList, PositionsRunAcrossBlocks) {
  // Two full blocks and five items in a third, so positions cross two block boundaries.
  constexpr std::size_t kCount = 2 * ItemList::kItemsPerBlock + 5;
  ItemList items;
  for (std::size_t i = 0; i < kCount; ++i)
    items.push_back(File(static_cast<std::int64_t>(i), kRootId, "a name past the inline size"));
  // Checks iteration and indexing separately, as each finds its way across blocks. The size is
  // compared first so that indexing stays in range, and the final comparison catches an iteration
  // that ended early.
  const auto holdsIdsInOrder = [](const ItemList& list, std::size_t count) {
    if (list.size() != count) return false;
    std::size_t expected = 0;
    for (const Item& item : list)
      if (item.id != static_cast<std::int64_t>(expected++)) return false;
    for (std::size_t i = 0; i < count; ++i)
      if (list[i].id != static_cast<std::int64_t>(i)) return false;
    return expected == count;
  };
  EXPECT_TRUE(holdsIdsInOrder(items, kCount));
  // Taken before the original shrinks and grows again; the last check of the test shows that none
  // of that reached the copy.
  const ItemList copy = items;
  EXPECT_TRUE(holdsIdsInOrder(copy, kCount));
  EXPECT_EQ(copy[kCount - 1].name, "a name past the inline size");

  // Down into the first block and up again.
  while (items.size() > ItemList::kItemsPerBlock - 1) items.pop_back();
  EXPECT_TRUE(holdsIdsInOrder(items, ItemList::kItemsPerBlock - 1));
  // Starts at the current size so that identifiers still equal positions. The first item added
  // fills the first block and the next one has to go into the second.
  for (std::size_t i = items.size(); i < kCount; ++i)
    items.push_back(File(static_cast<std::int64_t>(i), kRootId, "again"));
  EXPECT_TRUE(holdsIdsInOrder(items, kCount));
  EXPECT_EQ(items.back().name, "again");
  EXPECT_TRUE(holdsIdsInOrder(copy, kCount));
}

// Duplicates far apart make the tree move items from a later block into an
// earlier one and drop the emptied tail.
TEST(FileTree, DuplicatesInLaterBlocksSqueezeIntoEarlierOnes) {
  // The first sightings alone fill more than one block, so every second sighting lies in a later
  // block than the start of the list.
  constexpr std::size_t kFirst = ItemList::kItemsPerBlock + 10;
  ItemList items;
  for (std::size_t i = 0; i < kFirst; ++i)
    items.push_back(File(0x60000000 + static_cast<std::int64_t>(i), kRootId,
                         "f" + std::to_string(i), i % 3 == 0));
  // A second sighting of every third one, live: it wins over the deleted first.
  for (std::size_t i = 0; i < kFirst; i += 3)
    items.push_back(
        File(0x60000000 + static_cast<std::int64_t>(i), kRootId, "live " + std::to_string(i)));
  const FileTree tree(std::move(items));
  ASSERT_EQ(tree.Items().size(), kFirst);
  // Counts the multiples of three below kFirst, rounding up because 0 is one of them: for 10 it
  // would be (10 + 2) / 3 = 4, namely 0, 3, 6 and 9.
  EXPECT_EQ(tree.LeftOut(), (kFirst + 2) / 3);
  for (std::size_t i = 0; i < kFirst; ++i) {
    const Item& item = tree.ItemAt(i);
    // The winner takes the position of the first sighting, though its name and state come from the
    // second.
    ASSERT_EQ(item.id, 0x60000000 + static_cast<std::int64_t>(i));
    EXPECT_EQ(item.name, (i % 3 == 0 ? "live " : "f") + std::to_string(i));
    EXPECT_FALSE(item.IsDeleted());
  }
  EXPECT_EQ(tree.RootChildren().size(), kFirst);
}

// Tens of thousands of identifiers are sorted in pieces on several threads
// and merged: the identifiers come in no order, and a deleted first sighting
// of some is followed far later by a live one.
TEST(FileTree, LargeTreesKeepTheFirstPlaceAndTheLiveValuesOfEachIdentifier) {
  constexpr std::int64_t kFiles = 50'000;
  constexpr std::int64_t kFolders = 8;
  // 7919 shares no factor with 50,000, so the remainders hit each value below kFiles exactly once,
  // out of order: i = 1 gives 7919 and i = 7 gives 5433.
  const auto idOf = [](std::int64_t i) { return 0x60000000 + i * 7919 % kFiles; };
  // Derived from the identifier, not from i, so both sightings of a file name the same folder, one
  // of 2 to 9.
  const auto folderOf = [](std::int64_t id) { return 2 + id % kFolders; };
  ItemList items;
  // Added before the files, so the folders hold positions 0 to 7 and file i is expected at
  // kFolders + i.
  for (std::int64_t folder = 0; folder < kFolders; ++folder)
    items.push_back(Directory(2 + folder, kRootId, "d" + std::to_string(folder)));
  for (std::int64_t i = 0; i < kFiles; ++i)
    items.push_back(File(idOf(i), folderOf(idOf(i)), "old " + std::to_string(i), i % 5 == 0));
  for (std::int64_t i = 0; i < kFiles; i += 5)
    items.push_back(File(idOf(i), folderOf(idOf(i)), "new " + std::to_string(i)));

  const FileTree tree(std::move(items));
  ASSERT_EQ(tree.Items().size(), static_cast<std::size_t>(kFolders + kFiles));
  EXPECT_EQ(tree.LeftOut(), static_cast<std::size_t>(kFiles / 5));
  for (std::int64_t i = 0; i < kFiles; ++i) {
    const std::size_t index = static_cast<std::size_t>(kFolders + i);
    const Item& item = tree.ItemAt(index);
    ASSERT_EQ(item.id, idOf(i));
    EXPECT_EQ(item.name, (i % 5 == 0 ? "new " : "old ") + std::to_string(i));
    EXPECT_FALSE(item.IsDeleted());
    // The parent is a position in the list, not an identifier. It must be in range before ItemAt
    // can take it.
    ASSERT_LT(tree.EntryAt(index).parent, tree.Items().size());
    EXPECT_EQ(tree.ItemAt(tree.EntryAt(index).parent).id, folderOf(item.id));
  }
}

TEST(FileTree, PathLookupPrefersALiveMatch) {
  const FileTree tree({
      Directory(2, kRootId, "d"),
      File(0x60000001, 2, "f.txt", true),
      File(0x60000002, 2, "f.txt", false),
      File(0x60000003, 99, "orphan.bin"),
  });
  ASSERT_TRUE(tree.FindPath("/d/f.txt"));
  EXPECT_EQ(tree.ItemAt(*tree.FindPath("/d/f.txt")).id, 0x60000002);
  // A missing leading slash and an empty component between two slashes make no difference to the
  // lookup.
  EXPECT_EQ(tree.ItemAt(*tree.FindPath("d//f.txt")).id, 0x60000002);
  EXPECT_EQ(tree.ItemAt(*tree.FindPath("/$OrphanFiles/orphan.bin")).id, 0x60000003);
  EXPECT_FALSE(tree.FindPath("/d/missing"));
  // The root has no item of its own, so there is no position to return.
  EXPECT_FALSE(tree.FindPath("/"));
}

TEST(FileTree, WalkVisitsParentsBeforeChildrenInNameOrder) {
  const FileTree tree({
      File(0x60000001, 3, "z.txt"),
      Directory(3, kRootId, "b"),
      Directory(2, kRootId, "a"),
      File(0x60000002, 2, "y.txt"),
  });
  std::vector<std::string> order;
  tree.Walk([&](std::size_t index) { order.push_back(tree.PathOf(index)); });
  // Depth first: what lies in /a comes before its sibling /b. The input lists z.txt before its
  // directory and b before a, so input order cannot pass.
  EXPECT_EQ(order, (std::vector<std::string>{"/a", "/a/y.txt", "/b", "/b/z.txt"}));
}

// Siblings sort by their names' bytes, unsigned, then by identifier: names
// that share a long start, differ only far in, hold a NUL or bytes above
// ASCII, or are equal.
TEST(FileTree, SiblingsSortByNameBytesThenIdentifier) {
  // The name with a NUL is given its length, as building it from the literal alone would stop at
  // the NUL and yield a second "ab".
  const std::vector<std::string> names = {"file0000000000000002.dat",
                                          "file0000000000000001.dat",
                                          "file000000000000000",
                                          "file00000000000000",
                                          "file0000000000000000",
                                          "b",
                                          "a\xC3\xA9",
                                          "ab",
                                          std::string("ab\0", 3),
                                          "a",
                                          "A",
                                          "same",
                                          "same",
                                          "",
                                          "\x7F",
                                          "\xFF",
                                          "file0000000000000001.dat"};
  ItemList items;
  // Identifiers fall as i rises, so equal names must change places: the two "same" entries get
  // 0x600000F5 and 0x600000F4, and the later one sorts first.
  for (std::size_t i = 0; i < names.size(); ++i)
    items.push_back(File(0x60000100 - static_cast<std::int64_t>(i), kRootId, names[i]));
  std::vector<std::pair<std::string, std::int64_t>> expected;
  for (const Item& item : items) expected.emplace_back(item.name, item.id);
  // std::string compares its characters as unsigned bytes, so \xFF comes after \x7F, and the pair
  // falls back to the identifier on equal names.
  std::sort(expected.begin(), expected.end());
  const FileTree tree(items);
  std::vector<std::pair<std::string, std::int64_t>> order;
  for (std::size_t index : tree.RootChildren())
    order.emplace_back(tree.ItemAt(index).name, tree.ItemAt(index).id);
  EXPECT_EQ(order, expected);
}

TEST(FileTree, WalkBelowVisitsOneSubtreeOnly) {
  const FileTree tree({
      Directory(2, kRootId, "a"),
      Directory(3, 2, "sub"),
      File(0x60000001, 3, "deep.txt"),
      File(0x60000002, 2, "x.txt"),
      File(0x60000003, kRootId, "top.txt"),
      Directory(4, 99, "lost"),
      File(0x60000004, 4, "in lost.txt"),
  });
  const auto below = [&tree](std::size_t index) {
    std::vector<std::string> order;
    tree.WalkBelow(index, [&](std::size_t at) { order.push_back(tree.PathOf(at)); });
    return order;
  };
  // The starting directory itself is not visited, only what lies below it.
  EXPECT_EQ(below(*tree.FindId(2)),
            (std::vector<std::string>{"/a/sub", "/a/sub/deep.txt", "/a/x.txt"}));
  EXPECT_EQ(below(*tree.FindId(0x60000003)), std::vector<std::string>{});
  EXPECT_EQ(below(FileTree::kOrphans),
            (std::vector<std::string>{"/$OrphanFiles/lost", "/$OrphanFiles/lost/in lost.txt"}));
  // The file's own parent, 4, is present; it is that directory whose parent is missing, so the
  // answer must come from further up the chain.
  EXPECT_TRUE(tree.UnderOrphans(*tree.FindId(0x60000004)));
  EXPECT_FALSE(tree.UnderOrphans(*tree.FindId(0x60000001)));
}

TEST(ItemReference, NamesAnItemByIdentifierOrPath) {
  std::vector<PartitionListing> partitions(2);
  partitions[0].tree = FileTree({File(0x60000001, kRootId, "only in one.txt")});
  partitions[1].tree = FileTree(
      {Directory(2, kRootId, "d"), File(0x60000002, 2, "f.txt"), File(0x60000003, 7, "o")});
  struct Case {
    const char* text;
    std::optional<std::size_t> partition;  // none: not found
    std::int64_t id;                       // 0: the orphan directory
  };
  // The first text is 0x60000001 in decimal. The orphan folder resolves to partition 1 because
  // only that one has an orphan, "o", whose parent 7 is absent.
  const Case cases[] = {
      {"1610612737", 0, 0x60000001},
      {"0x60000002", 1, 0x60000002},
      {"0X60000002", 1, 0x60000002},
      {"/d/f.txt", 1, 0x60000002},
      {"/d", 1, 2},
      {"0", 1, 0},
      {"/$OrphanFiles", 1, 0},
      {"/$OrphanFiles/", 1, 0},
      {"/$OrphanFiles/o", 1, 0x60000003},
      {"99", std::nullopt, 0},
      {"/d/none", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::optional<ItemReference> reference = ParseItemReference(c.text);
    // Parsing judges only the form of the text, so "99" and "/d/none" must parse here and then
    // fail to be located.
    ASSERT_TRUE(reference) << c.text;
    const std::optional<LocatedItem> located = Locate(partitions, *reference);
    ASSERT_EQ(located.has_value(), c.partition.has_value()) << c.text;
    if (!located) continue;
    EXPECT_EQ(located->partition, *c.partition) << c.text;
    const FileTree& tree = partitions[located->partition].tree;
    if (c.id == 0)
      EXPECT_EQ(located->index, FileTree::kOrphans) << c.text;
    else
      EXPECT_EQ(tree.ItemAt(located->index).id, c.id) << c.text;
  }
  // A path needs its leading slash here, unlike in FindPath. The others are a number with a
  // trailing letter, a prefix or sign without digits, and a value too large for 64 bits.
  for (const char* bad : {"", "d/f.txt", "12x", "0x", "-", "99999999999999999999"})
    EXPECT_FALSE(ParseItemReference(bad)) << bad;
}

}  // namespace
}  // namespace refsdig::host
