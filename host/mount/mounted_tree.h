// The found tree as a read-only file system: the operations a mount
// answers (look up a name, its attributes, a folder's entries, open and
// read a file, its extended attributes), by node number, with errno values
// for errors. It knows nothing of the kernel's interface, so it is tested
// by calling it; the FUSE session only passes its answers on.
//
// What it shows of each partition: live directories and files where they
// are; the deleted entries of a live folder in its "$Deleted" folder (a
// deleted directory shows all it holds, as "$OrphanFiles" does, under
// itself); "$OrphanFiles" at the root, as the listings have it; and in a
// folder's "$Versions" every version of each of its files that has more
// than the one listed, as "name;vK.ext". With several partitions the root
// holds one folder per partition, named by its number.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/image/image_source.h"
#include "host/items/partition_listing.h"
#include "host/mount/file_reading.h"
#include "host/mount/node_number.h"

namespace refsdig::host {

constexpr const char* kDeletedFolderName = "$Deleted";
constexpr const char* kVersionsFolderName = "$Versions";

// The extended attributes an item or version carries.
constexpr const char* kIdAttribute = "user.refsdig.id";
constexpr const char* kStateAttribute = "user.refsdig.state";
constexpr const char* kAttributesAttribute = "user.refsdig.attributes";
constexpr const char* kCreatedAttribute = "user.refsdig.created";
constexpr const char* kOverwrittenAttribute = "user.refsdig.overwritten";
constexpr const char* kVersionAttribute = "user.refsdig.version";

struct MountSettings {
  uid_t owner = 0;
  gid_t group = 0;
  // The times of the folders no item stands for: the roots, $OrphanFiles.
  struct timespec mounted {};
};

class MountedTree {
 public:
  // `image` and `partitions` outlive the tree.
  MountedTree(ImageSource& image, const std::vector<PartitionListing>& partitions,
              MountSettings settings);
  ~MountedTree();
  MountedTree(const MountedTree&) = delete;
  MountedTree& operator=(const MountedTree&) = delete;

  // Each returns 0 or an errno value.
  int Lookup(NodeNumber folder, std::string_view name, NodeNumber& found);
  int GetAttributes(NodeNumber number, struct stat& out);

  struct DirectoryEntry {
    std::string_view name;
    NodeNumber number = 0;
    bool directory = false;
    std::uint64_t nextOffset = 0;  // where the listing goes on after this entry
  };
  // The entries from `offset` ("." and ".." first), each handed to `add`
  // until it says no more fit.
  int ReadDirectory(NodeNumber folder, std::uint64_t offset,
                    const std::function<bool(const DirectoryEntry&)>& add);

  int Open(NodeNumber number, int flags, std::uint64_t& handle);
  int Read(std::uint64_t handle, std::uint64_t offset, std::span<std::uint8_t> out,
           std::size_t& got);
  void Release(std::uint64_t handle);

  int ListExtendedAttributes(NodeNumber number, std::vector<std::string>& names);
  int GetExtendedAttribute(NodeNumber number, std::string_view name, std::string& value);

  // The node at a "/"-separated path of shown names from the mount's root.
  int Resolve(std::string_view path, NodeNumber& found);

 private:
  struct FolderEntry {
    std::string name;
    NodeNumber number = 0;
    bool directory = false;
  };
  struct FolderTable {
    std::vector<FolderEntry> entries;   // in listing order
    std::vector<std::uint32_t> byName;  // entries' positions, sorted by name
    bool hasDeleted = false;
    bool hasVersions = false;
  };

  [[nodiscard]] std::optional<Node> Existing(NodeNumber number);
  [[nodiscard]] bool IsFolder(const Node& node) const;
  [[nodiscard]] const Item* ItemOf(const Node& node) const;
  [[nodiscard]] const FoundVersion* VersionOf(const Node& node) const;
  [[nodiscard]] bool Splits(std::uint32_t partition, Place place, std::uint64_t index) const;
  [[nodiscard]] bool IsVersioned(std::uint32_t partition, std::size_t index) const;
  [[nodiscard]] Node ShownIn(std::uint32_t partition, std::size_t index) const;
  [[nodiscard]] Node ParentOf(const Node& node) const;
  [[nodiscard]] std::vector<std::size_t> ShownItems(const Node& folder) const;
  const FolderTable& TableOf(const Node& folder);
  FolderTable BuildTable(const Node& folder);
  [[nodiscard]] NodeNumber NumberFor(const Node& node) const;

  ImageSource& image_;
  const std::vector<PartitionListing>& partitions_;
  std::size_t mounted_ = 0;  // partitions with numbers
  MountSettings settings_;
  std::unordered_map<NodeNumber, FolderTable> folders_;
  std::unordered_map<std::uint64_t, std::unique_ptr<FileReading>> open_;
  std::uint64_t nextHandle_ = 1;
};

}  // namespace refsdig::host
