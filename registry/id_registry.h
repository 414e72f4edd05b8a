// Node identifiers that stay the same whenever the same directory or file
// is met again, by either search, until the registry is reset: a live and a
// deleted sighting of one item share one identifier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <vector>

#include "format/block_header.h"
#include "refsdig/file_node.h"
#include "registry/flat_index.h"
#include "registry/name_arena.h"
#include "registry/paged_array.h"

namespace refsdig {

class IdRegistry {
 public:
  // The root directory of every partition (object kRootDirectoryId) is
  // the root node; other directories count up from 2, files from
  // 0x60000001. Identifiers are never given back; a reset starts the
  // counts again.
  static constexpr std::uint64_t kRootNodeId = static_cast<std::uint64_t>(CFileNode::kRootId);
  static constexpr std::uint64_t kFirstDirectoryId = 2;
  static constexpr std::uint64_t kFirstFileId = 0x60000001;

  IdRegistry() noexcept;

  void Reset() noexcept;

  // The node of the directory with ReFS object identifier `objectId`. None
  // only when memory to remember a new one is short; no identifier is used
  // up then.
  [[nodiscard]] std::optional<std::uint64_t> NodeIdForObject(std::uint64_t objectId) noexcept;

  // The node of the file named `name` (compared byte by byte, so case
  // matters) in the directory object `directoryObjectId`, told apart from
  // its namesakes by `recordValue`. None as above.
  [[nodiscard]] std::optional<std::uint64_t> FileNodeId(std::uint64_t directoryObjectId,
                                                        std::uint64_t recordValue,
                                                        std::string_view name) noexcept;

 private:
  // What an identifier stands for sits at its offset from the first of its
  // count: identifiers are dense, so they index the entries directly, and
  // hash indexes find an entry by its key.
  struct FileEntry {
    std::uint64_t value;
    const char* name;  // kept in names_
  };
  // The files of one directory have an index of their own. A directory's
  // files are met together, in the blocks of its table, so its index stays
  // in the processor's cache while they are looked up; one index for every
  // file of the volume would cost a miss of memory for each.
  struct DirectoryFiles {
    std::uint64_t directory;
    FlatIndex files;
  };

  [[nodiscard]] std::uint64_t HashWord(std::uint64_t word) const noexcept;
  [[nodiscard]] std::uint64_t HashFile(std::uint64_t value, std::string_view name) const noexcept;
  // Notes `node` as the node of `objectId` for the next question; `node`.
  std::uint64_t Remembered(std::uint64_t objectId, std::uint64_t node) noexcept;
  // The position in directoryFiles_ of the files of `directory`, made when
  // it is new. Throws std::bad_alloc as the containers do.
  std::size_t FilesOf(std::uint64_t directory);

  std::uint64_t nextFileId_ = kFirstFileId;
  std::uint64_t nextDirectoryId_ = kFirstDirectoryId;
  std::uint64_t seed_;
  PagedArray<std::uint64_t> directoryObjects_;  // of directory kFirstDirectoryId + i
  FlatIndex objectIndex_;
  PagedArray<FileEntry> files_;  // of file kFirstFileId + i
  std::vector<DirectoryFiles> directoryFiles_;
  FlatIndex directoryFilesIndex_;
  // The directory object last asked for and its node (0: none), and the
  // one whose files were last asked for and where they are: every file
  // asks for its directory, and most follow one of the same directory.
  std::uint64_t lastObject_ = 0;
  std::uint64_t lastObjectNode_ = 0;
  std::uint64_t lastDirectory_ = 0;
  std::size_t lastDirectoryFiles_ = SIZE_MAX;
  NameArena names_;
};

static_assert(std::is_nothrow_default_constructible_v<IdRegistry>);

}  // namespace refsdig
