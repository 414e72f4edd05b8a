// Node identifiers that stay the same whenever the same directory or file
// is met again, by either search, until the registry is reset: a live and a
// deleted sighting of one item share one identifier.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "format/block_header.h"
#include "refsdig/file_node.h"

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
  // One flat map, not a map of maps of maps: a file costs one tree node.
  struct FileKey {
    std::uint64_t directory;
    std::uint64_t value;
    std::string name;
  };
  struct FileKeyView {
    std::uint64_t directory;
    std::uint64_t value;
    std::string_view name;
  };
  struct FileKeyLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.directory != b.directory) return a.directory < b.directory;
      if (a.value != b.value) return a.value < b.value;
      return std::string_view(a.name) < std::string_view(b.name);
    }
  };

  std::uint64_t nextFileId_ = kFirstFileId;
  std::uint64_t nextDirectoryId_ = kFirstDirectoryId;
  std::map<std::uint64_t, std::uint64_t> objectNodes_;
  std::map<FileKey, std::uint64_t, FileKeyLess> fileIds_;
};

static_assert(std::is_nothrow_default_constructible_v<IdRegistry>);

}  // namespace refsdig
