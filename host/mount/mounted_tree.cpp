/*
 * Presents partition listings as a read-only tree of folders and files, and answers lookups,
 * attribute queries, listings and reads on it with 0 or an errno value. A node number that comes
 * in is decoded and checked against the listings by Existing, and the rest of a call works on the
 * node it returns. Folder contents come from TableOf, which builds a table at the first request
 * and keeps it, so names and listing offsets stay the same between calls. File bytes go through
 * Open, Read and Release in that order, tied together by a handle that stands for one FileReading.
 */
#include "host/mount/mounted_tree.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "host/base/filetime.h"
#include "host/items/item_facts.h"
#include "host/items/reallocated_runs.h"
#include "host/mount/shown_names.h"

namespace refsdig::host {
namespace {

// Everyone may read and search, nobody may write.
constexpr mode_t kFolderMode = S_IFDIR | 0555;
constexpr mode_t kFileMode = S_IFREG | 0444;
// Reported for the mount root, and where a partition's cluster size is zero or above 1 MiB.
constexpr blksize_t kBlockSizeWithoutClusters = 4096;
// st_blocks counts units of 512 bytes, whatever st_blksize says.
constexpr blkcnt_t kStatBlockBytes = 512;
// "." and ".." come before a folder's entries.
constexpr std::uint64_t kDotEntries = 2;

// The place is left at its default, so whoever makes a deleted or versions folder must set it
// afterwards: OwnerOf finds the owner by it.
Node FolderNode(NodeKind kind, std::uint32_t partition, std::uint64_t index = 0) {
  Node node;
  node.kind = kind;
  node.partition = partition;
  node.index = index;
  return node;
}

// The folder a deleted or versions folder belongs to, as a node.
Node OwnerOf(const Node& node) {
  // Each call climbs one level. A versions folder with place kDeletedOfItem and index 7 gives the
  // deleted folder of item 7, whose own place is kItem, so a second call gives item 7 itself.
  switch (node.place) {
    case Place::kRoot: return FolderNode(NodeKind::kPartitionRoot, node.partition);
    case Place::kItem: return FolderNode(NodeKind::kItem, node.partition, node.index);
    case Place::kOrphans: return FolderNode(NodeKind::kOrphans, node.partition);
    case Place::kDeletedOfRoot: {
      Node deleted = FolderNode(NodeKind::kDeleted, node.partition);
      // The deleted folder needs a place of its own, or the next climb could not tell the
      // partition root from an item.
      deleted.place = Place::kRoot;
      return deleted;
    }
    case Place::kDeletedOfItem: break;
  }
  Node deleted = FolderNode(NodeKind::kDeleted, node.partition, node.index);
  deleted.place = Place::kItem;
  return deleted;
}

// The place a folder node shows items as, for the folders that belong to it.
Place PlaceOf(const Node& folder) {
  switch (folder.kind) {
    case NodeKind::kItem: return Place::kItem;
    case NodeKind::kOrphans: return Place::kOrphans;
    case NodeKind::kDeleted:
      // A deleted folder hangs off either the partition root or an item, and its own place says
      // which; the versions folder inside it must remember that.
      return folder.place == Place::kRoot ? Place::kDeletedOfRoot : Place::kDeletedOfItem;
    default: break;
  }
  return Place::kRoot;
}

// The inverse of OwnerOf: the folder's index is carried over and its kind is packed into the
// place, so that OwnerOf can rebuild the folder from the result alone.
Node BelongingTo(NodeKind kind, const Node& folder) {
  Node node = FolderNode(kind, folder.partition, folder.index);
  node.place = PlaceOf(folder);
  return node;
}

// The creation time has no field among these three and is given as an extended attribute instead.
void SetTimes(struct stat& out, const Item& item) {
  out.st_atim = FiletimeToTimespec(item.accessed);
  out.st_mtim = FiletimeToTimespec(item.modified);
  out.st_ctim = FiletimeToTimespec(item.changed);
}

}  // namespace

// Partitions beyond kMaxPartitions are not shown. Range checks therefore compare with mounted_,
// not with the size of the list, and a count of exactly one also changes how nodes are numbered.
MountedTree::MountedTree(ImageSource& image, const std::vector<PartitionListing>& partitions,
                         MountSettings settings)
    : image_(image),
      partitions_(partitions),
      mounted_(std::min<std::size_t>(partitions.size(), kMaxPartitions)),
      settings_(settings) {}

MountedTree::~MountedTree() = default;

NodeNumber MountedTree::NumberFor(const Node& node) const {
  // Zero stands for a node that cannot be numbered; BuildTable leaves such nodes out.
  return NumberOf(node, mounted_ == 1).value_or(0);
}

// Null when the partition or the index is out of range, which a number handed in from outside may
// well be.
const Item* MountedTree::ItemOf(const Node& node) const {
  if (node.partition >= mounted_) return nullptr;
  const FileTree& tree = partitions_[node.partition].tree;
  if (node.index >= tree.Items().size()) return nullptr;
  return &tree.ItemAt(static_cast<std::size_t>(node.index));
}

const FoundVersion* MountedTree::VersionOf(const Node& node) const {
  const Item* item = ItemOf(node);
  // ItemOf must come first: it proves the partition and index in range, and IsVersioned uses both
  // without checking.
  if (!item || !IsVersioned(node.partition, static_cast<std::size_t>(node.index))) return nullptr;
  return FindVersion(partitions_[node.partition], item->id, node.version);
}

// The partition and index must already be in range. Two versions give true, a single one gives
// true only when it is not marked chosen, and an empty list gives false.
bool MountedTree::IsVersioned(std::uint32_t partition, std::size_t index) const {
  const PartitionListing& listing = partitions_[partition];
  const Item& item = listing.tree.ItemAt(index);
  if (item.IsDirectory() || !listing.versionsKept) return false;
  const auto found = listing.versions.find(item.id);
  if (found == listing.versions.end()) return false;
  const std::vector<FoundVersion>& versions = found->second.versions;
  // A file's only version is the file itself, unless the copy listed is
  // not the one kept.
  return versions.size() > 1 || (versions.size() == 1 && !versions.front().chosen);
}

// Whether a folder keeps its deleted children apart, in a deleted folder of their own. The
// partition root and live directories do; a deleted directory and the orphans folder show all
// their children together.
bool MountedTree::Splits(std::uint32_t partition, Place place, std::uint64_t index) const {
  if (place == Place::kRoot) return true;
  if (place != Place::kItem) return false;
  const Item& item = partitions_[partition].tree.ItemAt(static_cast<std::size_t>(index));
  return item.IsDirectory() && !item.IsDeleted();
}

// Must agree with ShownItems: the folder named here has to be the one that lists the item, or ".."
// would lead somewhere else than the way in.
Node MountedTree::ShownIn(std::uint32_t partition, std::size_t index) const {
  const FileTree& tree = partitions_[partition].tree;
  const std::size_t parent = tree.EntryAt(index).parent;
  const bool deleted = tree.ItemAt(index).IsDeleted();
  // The two special parent values are dealt with before the parent is used as an index below.
  if (parent == FileTree::kOrphans) return FolderNode(NodeKind::kOrphans, partition);
  if (parent == FileTree::kNone) {
    if (!deleted) return FolderNode(NodeKind::kPartitionRoot, partition);
    Node folder = FolderNode(NodeKind::kDeleted, partition);
    folder.place = Place::kRoot;
    return folder;
  }
  // A deleted file in live folder 7 belongs to the deleted folder of 7, but if folder 7 is itself
  // deleted the file sits directly in it.
  if (!deleted || !Splits(partition, Place::kItem, parent))
    return FolderNode(NodeKind::kItem, partition, parent);
  Node folder = FolderNode(NodeKind::kDeleted, partition, parent);
  folder.place = Place::kItem;
  return folder;
}

Node MountedTree::ParentOf(const Node& node) const {
  switch (node.kind) {
    case NodeKind::kMountRoot: return node;
    case NodeKind::kPartitionRoot:
      // With a single partition its root is the top of the mount, and like any top folder it is
      // its own parent.
      return mounted_ == 1 ? node : FolderNode(NodeKind::kMountRoot, 0);
    case NodeKind::kItem: return ShownIn(node.partition, static_cast<std::size_t>(node.index));
    case NodeKind::kVersion:
      // Versions are listed beside the folder that shows their file, so the versions folder is
      // derived from that folder and not from the file.
      return BelongingTo(NodeKind::kVersions,
                         ShownIn(node.partition, static_cast<std::size_t>(node.index)));
    case NodeKind::kOrphans: return FolderNode(NodeKind::kPartitionRoot, node.partition);
    case NodeKind::kDeleted:
    case NodeKind::kVersions: break;
  }
  return OwnerOf(node);
}

bool MountedTree::IsFolder(const Node& node) const {
  if (node.kind == NodeKind::kVersion) return false;
  if (node.kind != NodeKind::kItem) return true;
  const Item* item = ItemOf(node);
  return item && item->IsDirectory();
}

// The gate for every number that comes from outside. Once it returns a node, ItemOf is not null
// for an item or a version, nor is VersionOf for a version, and callers dereference both on that
// ground.
std::optional<Node> MountedTree::Existing(NodeNumber number) {
  const std::optional<Node> node = NodeOf(number, mounted_ == 1);
  if (!node) return std::nullopt;
  // Checked before anything below indexes the partitions; the mount root belongs to none.
  if (node->kind != NodeKind::kMountRoot && node->partition >= mounted_) return std::nullopt;
  switch (node->kind) {
    case NodeKind::kMountRoot:
    case NodeKind::kPartitionRoot: return node;
    case NodeKind::kItem:
      if (!ItemOf(*node)) return std::nullopt;
      return node;
    case NodeKind::kVersion:
      if (!VersionOf(*node)) return std::nullopt;
      return node;
    case NodeKind::kOrphans:
      if (!partitions_[node->partition].tree.HasOrphans()) return std::nullopt;
      return node;
    case NodeKind::kDeleted:
    case NodeKind::kVersions: break;
  }
  // A deleted or versions folder is there when the folder it belongs to
  // lists it: that folder must be there first.
  const Node owner = OwnerOf(*node);
  // The owner is checked before its table is built, since building indexes the listings with the
  // owner's numbers. The recursion is short: a versions folder inside a deleted folder checks the
  // deleted folder, which checks the item or partition root.
  if (!Existing(NumberFor(owner)) || !IsFolder(owner)) return std::nullopt;
  const FolderTable& table = TableOf(owner);
  // These flags are set while the owner's table is built, so TableOf has to run first.
  if (node->kind == NodeKind::kDeleted ? !table.hasDeleted : !table.hasVersions)
    return std::nullopt;
  return node;
}

std::vector<std::size_t> MountedTree::ShownItems(const Node& folder) const {
  const FileTree& tree = partitions_[folder.partition].tree;
  std::vector<std::size_t> shown;
  // Without a split every child is kept; with one, only the children whose deleted state equals
  // the last argument.
  const auto keep = [&](const std::vector<std::size_t>& children, bool split, bool deleted) {
    for (const std::size_t child : children)
      if (!split || tree.ItemAt(child).IsDeleted() == deleted) shown.push_back(child);
  };
  switch (folder.kind) {
    case NodeKind::kPartitionRoot: keep(tree.RootChildren(), true, false); break;
    case NodeKind::kItem:
      keep(tree.ChildrenOf(static_cast<std::size_t>(folder.index)),
           Splits(folder.partition, Place::kItem, folder.index), false);
      break;
    case NodeKind::kOrphans: keep(tree.OrphanChildren(), false, false); break;
    case NodeKind::kDeleted:
      // The same children as the owner's, with the opposite filter, so each child of a split
      // folder appears in exactly one of the two.
      keep(folder.place == Place::kRoot ? tree.RootChildren()
                                        : tree.ChildrenOf(static_cast<std::size_t>(folder.index)),
           true, true);
      break;
    default: break;
  }
  return shown;
}

// Gathers the wanted names and their nodes side by side, makes the names unique, then indexes them
// for lookup. The order of entries is the order of listing.
MountedTree::FolderTable MountedTree::BuildTable(const Node& folder) {
  FolderTable table;
  std::vector<WantedName> wanted;
  std::vector<FolderEntry> entries;
  const auto add = [&](WantedName name, const Node& node, bool directory) {
    const NodeNumber number = NumberFor(node);
    // What has no number cannot be shown.
    if (number == 0) return;
    // Both lists grow together, because names are matched to entries by position further down.
    wanted.push_back(std::move(name));
    entries.push_back({{}, number, directory});
  };
  if (folder.kind == NodeKind::kMountRoot) {
    for (std::uint32_t p = 0; p < mounted_; ++p)
      add({std::to_string(partitions_[p].number), 0, true}, FolderNode(NodeKind::kPartitionRoot, p),
          true);
  } else if (folder.kind == NodeKind::kVersions) {
    const Node owner = OwnerOf(folder);
    // The owner's table supplies names already made unique there, so two files that share a name
    // on the volume still get distinct names for their versions.
    const FolderTable& shown = TableOf(owner);
    const PartitionListing& listing = partitions_[folder.partition];
    for (const FolderEntry& entry : shown.entries) {
      const std::optional<Node> node = NodeOf(entry.number, mounted_ == 1);
      if (!node || node->kind != NodeKind::kItem ||
          !IsVersioned(node->partition, static_cast<std::size_t>(node->index)))
        continue;
      const Item& item = listing.tree.ItemAt(static_cast<std::size_t>(node->index));
      // The id is sure to be found, as IsVersioned has just looked it up.
      for (const FoundVersion& version : listing.versions.at(item.id).versions) {
        Node file = *node;
        file.kind = NodeKind::kVersion;
        file.version = version.number;
        add({VersionedName(entry.name, version.number), item.id, false}, file, false);
      }
    }
  } else {
    const std::vector<std::size_t> shown = ShownItems(folder);
    const FileTree& tree = partitions_[folder.partition].tree;
    const bool split =
        folder.kind == NodeKind::kPartitionRoot ||
        (folder.kind == NodeKind::kItem && Splits(folder.partition, Place::kItem, folder.index));
    if (split) {
      const std::vector<std::size_t>& children =
          folder.kind == NodeKind::kPartitionRoot
              ? tree.RootChildren()
              : tree.ChildrenOf(static_cast<std::size_t>(folder.index));
      // Looks at all the children, since the shown list of a split folder has had its deleted ones
      // filtered out.
      table.hasDeleted = std::any_of(children.begin(), children.end(), [&](std::size_t child) {
        return tree.ItemAt(child).IsDeleted();
      });
      if (table.hasDeleted)
        add({kDeletedFolderName, 0, true}, BelongingTo(NodeKind::kDeleted, folder), true);
    }
    if (folder.kind == NodeKind::kPartitionRoot && tree.HasOrphans())
      add({kOrphanDirectoryName, 0, true}, FolderNode(NodeKind::kOrphans, folder.partition), true);
    // Looks at the shown items alone, so the versions of a deleted file are offered inside the
    // deleted folder and not beside the live files.
    table.hasVersions = std::any_of(shown.begin(), shown.end(), [&](std::size_t index) {
      return IsVersioned(folder.partition, index);
    });
    if (table.hasVersions)
      add({kVersionsFolderName, 0, true}, BelongingTo(NodeKind::kVersions, folder), true);
    for (const std::size_t index : shown) {
      const Item& item = tree.ItemAt(index);
      add({ShownName(item.name), item.id, false},
          FolderNode(NodeKind::kItem, folder.partition, index), item.IsDirectory());
    }
  }
  std::vector<std::string> names = UniqueNames(std::move(wanted));
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = std::move(names[i]);
  table.entries = std::move(entries);
  table.byName.resize(table.entries.size());
  for (std::size_t i = 0; i < table.byName.size(); ++i)
    table.byName[i] = static_cast<std::uint32_t>(i);
  // Positions are sorted and the entries stay put, because listing offsets count entries. Entries
  // "b", "a" give byName 1, 0.
  std::sort(table.byName.begin(), table.byName.end(), [&table](std::uint32_t a, std::uint32_t b) {
    return table.entries[a].name < table.entries[b].name;
  });
  return table;
}

// The folder must have passed Existing, or be the owner of one that did, as building does not
// check its numbers.
const MountedTree::FolderTable& MountedTree::TableOf(const Node& folder) {
  const NodeNumber number = NumberFor(folder);
  if (const auto found = folders_.find(number); found != folders_.end()) return found->second;
  // Built in full before it is stored: the table of a versions folder asks for its owner's table,
  // which may add to folders_ on the way.
  FolderTable table = BuildTable(folder);
  return folders_.emplace(number, std::move(table)).first->second;
}

int MountedTree::Lookup(NodeNumber folder, std::string_view name, NodeNumber& found) {
  const std::optional<Node> node = Existing(folder);
  if (!node) return ENOENT;
  if (!IsFolder(*node)) return ENOTDIR;
  if (name == ".") {
    found = folder;
    return 0;
  }
  if (name == "..") {
    found = NumberFor(ParentOf(*node));
    return 0;
  }
  const FolderTable& table = TableOf(*node);
  const auto at = std::lower_bound(table.byName.begin(), table.byName.end(), name,
                                   [&table](std::uint32_t entry, std::string_view key) {
                                     return table.entries[entry].name < key;
                                   });
  // The search stops at the first name not less than the key, which may be a different name, so
  // equality is still to be tested.
  if (at == table.byName.end() || table.entries[*at].name != name) return ENOENT;
  found = table.entries[*at].number;
  return 0;
}

int MountedTree::GetAttributes(NodeNumber number, struct stat& out) {
  const std::optional<Node> node = Existing(number);
  if (!node) return ENOENT;
  out = {};
  out.st_ino = number;
  out.st_uid = settings_.owner;
  out.st_gid = settings_.group;
  out.st_nlink = 1;
  out.st_atim = out.st_mtim = out.st_ctim = settings_.mounted;
  out.st_blksize = kBlockSizeWithoutClusters;
  if (node->kind != NodeKind::kMountRoot) {
    const std::uint64_t cluster = partitions_[node->partition].geometry.clusterBytes;
    // An absent or very large cluster size leaves the default block size in place.
    if (cluster > 0 && cluster <= (1u << 20)) out.st_blksize = static_cast<blksize_t>(cluster);
  }
  // A deleted or versions folder takes the times of the folder it is in.
  Node timed = *node;
  // A versions folder inside a deleted folder takes two turns. Where the climb ends at a partition
  // root or the orphans folder, the mount time set above remains.
  while (timed.kind == NodeKind::kDeleted || timed.kind == NodeKind::kVersions)
    timed = OwnerOf(timed);
  const Item* item = nullptr;
  if (timed.kind == NodeKind::kItem) item = ItemOf(timed);
  // A version has its own times and size, which replace those of the listed file.
  if (node->kind == NodeKind::kVersion) item = &VersionOf(*node)->item;
  if (item) SetTimes(out, *item);
  if (IsFolder(*node)) {
    out.st_mode = kFolderMode;
    return 0;
  }
  out.st_mode = kFileMode;
  // The size is unsigned and off_t is signed, so a larger value is capped instead of turning
  // negative.
  out.st_size = static_cast<off_t>(std::min<std::uint64_t>(
      item->size, static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())));
  // What the file holds on the volume: its stored runs in whole clusters.
  const PartitionGeometry& geometry = partitions_[node->partition].geometry;
  // Sparse runs are not counted. With 4096-byte clusters, 5000 stored bytes leave 904 over, are
  // rounded up to 8192 and reported as 16 blocks.
  std::uint64_t stored = FileReading(image_, *item, geometry).StoredBytes();
  if (geometry.clusterBytes > 0 && stored % geometry.clusterBytes != 0)
    stored += geometry.clusterBytes - stored % geometry.clusterBytes;
  out.st_blocks = static_cast<blkcnt_t>(stored / kStatBlockBytes);
  return 0;
}

// The callback returns false when it has no room. The entry it refused is not lost, since the
// caller resumes at the next offset of the last one it took.
int MountedTree::ReadDirectory(NodeNumber folder, std::uint64_t offset,
                               const std::function<bool(const DirectoryEntry&)>& add) {
  const std::optional<Node> node = Existing(folder);
  if (!node) return ENOENT;
  if (!IsFolder(*node)) return ENOTDIR;
  // Offset 0 is "." and offset 1 is "..", each handing on the offset of what follows it.
  if (offset == 0 && !add({".", folder, true, 1})) return 0;
  if (offset <= 1 && !add({"..", NumberFor(ParentOf(*node)), true, 2})) return 0;
  const FolderTable& table = TableOf(*node);
  // Each offset names an entry: a listing taken in pieces goes on where
  // the last piece ended, in a folder of any size.
  for (std::uint64_t at = std::max(offset, kDotEntries) - kDotEntries; at < table.entries.size();
       ++at) {
    const FolderEntry& entry = table.entries[static_cast<std::size_t>(at)];
    // The first entry sits at offset 2 and hands on 3; a call that resumes at 3 begins with the
    // second.
    if (!add({entry.name, entry.number, entry.directory, at + kDotEntries + 1})) break;
  }
  return 0;
}

int MountedTree::Open(NodeNumber number, int flags, std::uint64_t& handle) {
  const std::optional<Node> node = Existing(number);
  if (!node) return ENOENT;
  if (IsFolder(*node)) return EISDIR;
  // Truncation is tested apart from the access mode, since the flag can come together with
  // read-only access.
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0) return EROFS;
  const Item* item = node->kind == NodeKind::kVersion ? &VersionOf(*node)->item : ItemOf(*node);
  auto reading =
      std::make_unique<FileReading>(image_, *item, partitions_[node->partition].geometry);
  // Handles count upward and a released one is not given out again, so a stale handle gets EBADF
  // from Read and not another file's bytes.
  handle = nextHandle_++;
  open_.emplace(handle, std::move(reading));
  return 0;
}

int MountedTree::Read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> out,
                      std::size_t& got) {
  const auto found = open_.find(handle);
  if (found == open_.end()) return EBADF;
  const FileReading::Got read = found->second->ReadAt(offset, out);
  // A read cut short by an unreadable byte still succeeds with the bytes before it; the next read,
  // beginning on that byte, is the one that fails.
  got = read.bytes;
  // Past the end a read is empty; on bytes the image cannot give it fails.
  if (read.failed && offset < found->second->Size()) return EIO;
  return 0;
}

void MountedTree::Release(std::uint64_t handle) { open_.erase(handle); }

// Folders that stand for no item, such as the orphans folder, have an empty list and no error.
int MountedTree::ListExtendedAttributes(NodeNumber number, std::vector<std::string>& names) {
  const std::optional<Node> node = Existing(number);
  if (!node) return ENOENT;
  names.clear();
  if (node->kind != NodeKind::kItem && node->kind != NodeKind::kVersion) return 0;
  for (const char* name : {kIdAttribute, kStateAttribute, kAttributesAttribute, kCreatedAttribute,
                           kOverwrittenAttribute, kVersionAttribute}) {
    // Each name is tried for a value, so the list holds just those that can be fetched: a plain
    // file, for one, does not list the version attribute.
    std::string value;
    if (GetExtendedAttribute(number, name, value) == 0) names.emplace_back(name);
  }
  return 0;
}

int MountedTree::GetExtendedAttribute(NodeNumber number, std::string_view name,
                                      std::string& value) {
  const std::optional<Node> node = Existing(number);
  if (!node) return ENOENT;
  if (node->kind != NodeKind::kItem && node->kind != NodeKind::kVersion) return ENODATA;
  // The listed file is kept beside the version, because a version's state is told by comparing the
  // two.
  const Item& listed = *ItemOf(*node);
  const FoundVersion* version = node->kind == NodeKind::kVersion ? VersionOf(*node) : nullptr;
  const Item& item = version ? version->item : listed;
  const PartitionListing& partition = partitions_[node->partition];
  if (name == kIdAttribute) {
    value = std::to_string(item.id);
  } else if (name == kStateAttribute) {
    value = version ? VersionStateName(listed, *version) : StateName(item.state);
  } else if (name == kAttributesAttribute) {
    value = AttributeLetters(item.attributes);
  } else if (name == kCreatedAttribute) {
    value = TimeText(item.created);
  } else if (name == kOverwrittenAttribute) {
    // Directories have no such value, and a null text means there is none for this file either;
    // both are reported as a missing attribute.
    const char* overwritten =
        item.IsDirectory() ? nullptr : OverwrittenText(item, partition.geometry.clusterBytes);
    if (!overwritten) return ENODATA;
    value = overwritten;
  } else if (name == kVersionAttribute) {
    if (!version) return ENODATA;
    value = fmt::format("{} of {}", version->number, VersionCount(partition, listed.id));
  } else {
    return ENODATA;
  }
  return 0;
}

// Empty parts are skipped, so "/a//b/" resolves like "a/b" and an empty path gives the mount root.
// On an error the caller's result is left as it was.
int MountedTree::Resolve(std::string_view path, NodeNumber& found) {
  NodeNumber at = kMountRootNumber;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view name = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (name.empty()) continue;
    // Passing the same variable in and out works because Lookup takes the folder by value.
    if (const int error = Lookup(at, name, at); error != 0) return error;
  }
  found = at;
  return 0;
}

}  // namespace refsdig::host
