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
  if (const auto directory = fileIds_.find(directoryObjectId); directory != fileIds_.end()) {
    if (const auto value = directory->second.find(recordValue); value != directory->second.end()) {
      if (const auto file = value->second.find(name); file != value->second.end())
        return file->second;
    }
  }
  try {
    // Inner maps made here and left empty by a failure further in cost a
    // little memory and change no answer.
    NameIds& names = fileIds_[directoryObjectId][recordValue];
    names.emplace(std::string(name), nextFileId_);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return nextFileId_++;
}

}  // namespace refsdig
