// The numbers a mounted tree gives its files and folders. Each one says
// what it is and where, so no table of numbers is kept: a node is made
// from its number on every call, and the kernel keeps the numbers it was
// given for as long as it likes.
#pragma once

#include <cstdint>
#include <optional>

namespace refsdig::host {

using NodeNumber = std::uint64_t;

// The mount's own root; the kernel asks for it by this number.
constexpr NodeNumber kMountRootNumber = 1;

enum class NodeKind : std::uint8_t {
  kMountRoot,      // the folder of partition folders, when there are several
  kPartitionRoot,  // a partition's root directory
  kItem,           // a directory or file the search found
  kVersion,        // one version of a file, in a versions folder
  kOrphans,        // the partition's $OrphanFiles
  kDeleted,        // the deleted entries of a live folder
  kVersions,       // the versions of the files shown in a folder
};

// The folders items are shown in. A deleted or versions folder belongs to
// one of them.
enum class Place : std::uint8_t {
  kRoot,           // the partition's root
  kItem,           // a directory item
  kOrphans,        // $OrphanFiles
  kDeletedOfRoot,  // the root's deleted folder
  kDeletedOfItem,  // a directory item's deleted folder
};

struct Node {
  NodeKind kind = NodeKind::kMountRoot;
  std::uint32_t partition = 0;  // index into the partitions mounted
  Place place = Place::kRoot;   // kDeleted, kVersions: the folder they belong to
  std::uint64_t index = 0;      // an item's index in its partition's tree
  std::uint32_t version = 0;    // kVersion: its number, from 1
  bool operator==(const Node&) const = default;
};

// The layout of a number: kind, partition and place in the top 20 bits,
// the index below them; a version's number takes the low bits of the
// index. Whatever does not fit has no number.
constexpr unsigned kKindShift = 60;
constexpr unsigned kPartitionShift = 48;
constexpr unsigned kPlaceShift = 44;
constexpr std::uint64_t kMaxPartitions = 1u << 12;
constexpr std::uint64_t kIndexLimit = std::uint64_t{1} << kPlaceShift;
// Of one item the search keeps at most 64 versions.
constexpr unsigned kVersionBits = 6;
constexpr std::uint32_t kMaxVersions = 1u << kVersionBits;
constexpr std::uint64_t kVersionIndexLimit = kIndexLimit >> kVersionBits;

// With one partition its root is the mount's root.
[[nodiscard]] std::optional<NodeNumber> NumberOf(const Node& node, bool onePartition);
// The node a number names, as far as its layout goes; whether it exists in
// the tree is the tree's to say.
[[nodiscard]] std::optional<Node> NodeOf(NodeNumber number, bool onePartition);

}  // namespace refsdig::host
