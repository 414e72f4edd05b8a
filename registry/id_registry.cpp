/*
 * Gives directories and files dense identifiers by looking a key up in a hash index and, when it
 * is absent, storing it at the next position and counting up. Directories share one index, while
 * FilesOf first picks the index of the file's own directory. Two one-entry memories answer
 * repeated questions about the same directory without hashing. Whatever can throw runs before the
 * index insert and the count, so a failed call uses up no identifier.
 */
#include "registry/id_registry.h"

#include <cstring>
#include <new>

#include "registry/seeded_hash.h"

namespace refsdig {
namespace {

// Identifiers past these would not fit the indexes' 32-bit positions; far
// more than memory holds entries for.
constexpr std::uint64_t kMaxEntries = UINT32_MAX - 1;

}  // namespace

IdRegistry::IdRegistry() noexcept : seed_(FreshSeed(this)) {}

void IdRegistry::Reset() noexcept {
  directoryObjects_.Clear();
  objectIndex_.Clear();
  files_.Clear();
  directoryFiles_.clear();
  directoryFiles_.shrink_to_fit();
  directoryFilesIndex_.Clear();
  // The remembered answers must go with the tables, or they would give out identifiers and
  // positions from before the reset.
  lastDirectoryFiles_ = SIZE_MAX;
  lastObjectNode_ = 0;
  names_.Clear();
  nextDirectoryId_ = kFirstDirectoryId;
  nextFileId_ = kFirstFileId;
}

std::uint64_t IdRegistry::HashWord(std::uint64_t word) const noexcept {
  return MixHash(seed_, word);
}

std::uint64_t IdRegistry::HashFile(std::uint64_t value, std::string_view name) const noexcept {
  std::uint64_t hash = MixHash(seed_, value);
  std::size_t at = 0;
  for (; name.size() - at >= sizeof(std::uint64_t); at += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, name.data() + at, sizeof word);
    hash = MixHash(hash, word);
  }
  // The last 0 to 7 bytes, padded with zeros: a 10-byte name hashes one full word, then a tail of
  // 2 bytes.
  std::uint64_t tail = 0;
  if (at < name.size()) std::memcpy(&tail, name.data() + at, name.size() - at);
  // The length keeps "A" apart from "A\0".
  return MixHash(MixHash(hash, tail), name.size());
}

std::optional<std::uint64_t> IdRegistry::NodeIdForObject(std::uint64_t objectId) noexcept {
  // The root's identifier is fixed; it needs no entry.
  if (objectId == kRootDirectoryId) return kRootNodeId;
  if (lastObjectNode_ != 0 && lastObject_ == objectId) return lastObjectNode_;
  const std::uint64_t hash = HashWord(objectId);
  const auto found =
      objectIndex_.Find(hash, [&](std::uint32_t at) { return directoryObjects_[at] == objectId; });
  if (found) return Remembered(objectId, kFirstDirectoryId + *found);
  // The first new directory, identifier 2, gets position 0.
  const std::uint64_t position = nextDirectoryId_ - kFirstDirectoryId;
  if (position >= kMaxEntries) return std::nullopt;
  try {
    objectIndex_.ReserveOne();
    // If this throws, the position stays uncounted and the next new directory writes it again.
    directoryObjects_.Make(position) = objectId;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  objectIndex_.Insert(hash, static_cast<std::uint32_t>(position));
  return Remembered(objectId, nextDirectoryId_++);
}

std::uint64_t IdRegistry::Remembered(std::uint64_t objectId, std::uint64_t node) noexcept {
  lastObject_ = objectId;
  lastObjectNode_ = node;
  return node;
}

std::size_t IdRegistry::FilesOf(std::uint64_t directory) {
  // A position is remembered, not a pointer, because push_back may move the elements.
  if (lastDirectoryFiles_ != SIZE_MAX && lastDirectory_ == directory) return lastDirectoryFiles_;
  const std::uint64_t hash = HashWord(directory);
  std::optional<std::uint32_t> found = directoryFilesIndex_.Find(
      hash, [&](std::uint32_t at) { return directoryFiles_[at].directory == directory; });
  if (!found) {
    // Never more directories than files, so the positions fit as theirs do.
    if (directoryFiles_.size() >= kMaxEntries) throw std::bad_alloc();
    directoryFilesIndex_.ReserveOne();
    // Pushed before the index learns the position, so the index never points past the end.
    directoryFiles_.push_back(DirectoryFiles{directory, FlatIndex()});
    found = static_cast<std::uint32_t>(directoryFiles_.size() - 1);
    directoryFilesIndex_.Insert(hash, *found);
  }
  lastDirectory_ = directory;
  lastDirectoryFiles_ = *found;
  return *found;
}

std::optional<std::uint64_t> IdRegistry::FileNodeId(std::uint64_t directoryObjectId,
                                                    std::uint64_t recordValue,
                                                    std::string_view name) noexcept {
  // The directory is left out of the hash, as each directory has its own index.
  const std::uint64_t hash = HashFile(recordValue, name);
  try {
    FlatIndex& files = directoryFiles_[FilesOf(directoryObjectId)].files;
    const auto found = files.Find(hash, [&](std::uint32_t at) {
      const FileEntry& entry = files_[at];
      // The index compares only 32 bits of the hash, so the full key decides.
      return entry.value == recordValue && NameArena::View(entry.name) == name;
    });
    if (found) return kFirstFileId + *found;
    const std::uint64_t position = nextFileId_ - kFirstFileId;
    if (position >= kMaxEntries) return std::nullopt;
    files.ReserveOne();
    FileEntry& entry = files_.Make(position);
    // Keep may throw after Make; the entry is then in no index, and the next new file overwrites
    // it.
    entry = FileEntry{recordValue, names_.Keep(name)};
    files.Insert(hash, static_cast<std::uint32_t>(position));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  return nextFileId_++;
}

}  // namespace refsdig
