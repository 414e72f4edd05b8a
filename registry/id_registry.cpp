#include "registry/id_registry.h"

#include <new>

namespace refsdig {

void IdRegistry::Reset() noexcept {
  objectNodes_.clear();
  fileIds_.clear();
  nextDirectoryId_ = kFirstDirectoryId;
  nextFileId_ = kFirstFileId;
}

std::optional<std::uint64_t> IdRegistry::NodeIdForObject(std::uint64_t objectId) noexcept {
  if (const auto found = objectNodes_.find(objectId); found != objectNodes_.end())
    return found->second;
  const bool root = objectId == kRootDirectoryId;
  const std::uint64_t id = root ? kRootNodeId : nextDirectoryId_;
  try {
    objectNodes_.emplace(objectId, id);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!root) ++nextDirectoryId_;
  return id;
}

std::optional<std::uint64_t> IdRegistry::FileNodeId(std::uint64_t directoryObjectId,
                                                    std::uint64_t recordValue,
                                                    std::string_view name) noexcept {
  const auto found = fileIds_.find(FileKeyView{directoryObjectId, recordValue, name});
  if (found != fileIds_.end()) return found->second;
  try {
    fileIds_.emplace_hint(found, FileKey{directoryObjectId, recordValue, std::string(name)},
                          nextFileId_);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return nextFileId_++;
}

}  // namespace refsdig
