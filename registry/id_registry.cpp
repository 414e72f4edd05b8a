#include "registry/id_registry.h"

#include <chrono>
#include <cstring>
#include <new>

namespace refsdig {
namespace {

// Each word folded in through a bijective mixer: two keys collide only by
// chance, whatever their bytes, once the seed is unknown.
std::uint64_t Mix(std::uint64_t hash, std::uint64_t word) noexcept {
  hash ^= word;
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 33;
  return hash;
}

// Identifiers past these would not fit the indexes' 32-bit positions; far
// more than memory holds entries for.
constexpr std::uint64_t kMaxEntries = UINT32_MAX - 1;

}  // namespace

IdRegistry::IdRegistry() noexcept
    : seed_(
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
          reinterpret_cast<std::uintptr_t>(this)) {}

void IdRegistry::Reset() noexcept {
  directoryObjects_.Clear();
  objectIndex_.Clear();
  files_.Clear();
  fileIndex_.Clear();
  names_.Clear();
  nextDirectoryId_ = kFirstDirectoryId;
  nextFileId_ = kFirstFileId;
}

std::uint64_t IdRegistry::HashObject(std::uint64_t objectId) const noexcept {
  return Mix(seed_, objectId);
}

std::uint64_t IdRegistry::HashFile(std::uint64_t directory, std::uint64_t value,
                                   std::string_view name) const noexcept {
  std::uint64_t hash = Mix(Mix(seed_, directory), value);
  std::size_t at = 0;
  for (; name.size() - at >= sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + at, sizeof word);
    hash = Mix(hash, word);
  }
  std::uint64_t tail = 0;
  if (at < name.size()) std::memcpy(&tail, name.data() + at, name.size() - at);
  // The length keeps "A" apart from "A\0".
  return Mix(Mix(hash, tail), name.size());
}

std::optional<std::uint64_t> IdRegistry::NodeIdForObject(std::uint64_t objectId) noexcept {
  // The root's identifier is fixed; it needs no entry.
  if (objectId == kRootDirectoryId) return kRootNodeId;
  const std::uint64_t hash = HashObject(objectId);
  const auto found =
      objectIndex_.Find(hash, [&](std::uint32_t at) { return directoryObjects_[at] == objectId; });
  if (found) return kFirstDirectoryId + *found;
  const std::uint64_t position = nextDirectoryId_ - kFirstDirectoryId;
  if (position >= kMaxEntries) return std::nullopt;
  try {
    objectIndex_.ReserveOne();
    directoryObjects_.Make(position) = objectId;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  objectIndex_.Insert(hash, static_cast<std::uint32_t>(position));
  return nextDirectoryId_++;
}

std::optional<std::uint64_t> IdRegistry::FileNodeId(std::uint64_t directoryObjectId,
                                                    std::uint64_t recordValue,
                                                    std::string_view name) noexcept {
  const std::uint64_t hash = HashFile(directoryObjectId, recordValue, name);
  const auto found = fileIndex_.Find(hash, [&](std::uint32_t at) {
    const FileEntry& entry = files_[at];
    return entry.directory == directoryObjectId && entry.value == recordValue &&
           std::string_view(entry.name, entry.nameSize) == name;
  });
  if (found) return kFirstFileId + *found;
  const std::uint64_t position = nextFileId_ - kFirstFileId;
  if (position >= kMaxEntries) return std::nullopt;
  try {
    fileIndex_.ReserveOne();
    FileEntry& entry = files_.Make(position);
    const std::string_view kept = names_.Keep(name);
    entry = FileEntry{directoryObjectId, recordValue, kept.data(), kept.size()};
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  fileIndex_.Insert(hash, static_cast<std::uint32_t>(position));
  return nextFileId_++;
}

}  // namespace refsdig
