/*
 * Keeps the folders being written into as a stack, and makes them on disk late. Entering only
 * records a folder; making opens it relative to its parent's descriptor; leaving moves that
 * descriptor to a queue, whose front is later given its times and dropped. Each folder remembers
 * the names used in it, so its files and subfolders number around each other.
 */
#include "host/recovery/output_folders.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "host/recovery/safe_name.h"

namespace refsdig::host {
namespace {

struct Made {
  SharedFolder fd;
  std::string name;  // the name used, perhaps numbered
  bool reused = false;
};

// A new directory under `parent` from a safe name, numbered while the name
// is taken; none, with errno set, when it cannot be made.
// `taken`: names already given out in `parent` (perhaps still being made).
// `reuse`: a directory already under the name is taken as it is.
std::optional<Made> MakeDirectory(int parent, const std::string& safeName,
                                  const std::unordered_set<std::string>* taken, bool reuse) {
  // Number 1 is the plain name: when that is in `taken` and number 2 is on disk, a run without
  // `reuse` makes number 3.
  for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = n == 1 ? safeName : NumberedName(safeName, n);
    if (taken && taken->count(name) != 0) continue;
    if (::mkdirat(parent, name.c_str(), kRecoveredFolderMode) != 0) {
      if (errno != EEXIST) return std::nullopt;
      if (!reuse) continue;
      const int fd =
          ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // A link or a plain file under the name does not open as a directory, so the next number is
      // tried.
      if (fd < 0) continue;
      return Made{std::make_shared<const Descriptor>(fd), name, true};
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return Made{std::make_shared<const Descriptor>(fd), name};
  }
  return std::nullopt;
}

}  // namespace

void OutputFolders::Enter(std::string safeName, std::optional<FileTimes> times) {
  // Growing the vector may move its folders, so a reference from Innermost() does not outlive an
  // Enter.
  Folder& folder = open_.emplace_back();
  folder.safeName = std::move(safeName);
  folder.times = times;
}

int OutputFolders::Make(std::string& failed) {
  for (std::size_t i = 0; i < open_.size(); ++i) {
    Folder& folder = open_[i];
    // Made by an earlier call. After a failure the outer folders stay made, and the next call
    // tries again from the first one without a descriptor.
    if (folder.fd) continue;
    Folder* parent = i == 0 ? nullptr : &open_[i - 1];
    std::optional<Made> made = MakeDirectory(parent ? parent->fd->Get() : outDir_, folder.safeName,
                                             parent ? &parent->taken : nullptr, reuse_);
    if (!made) {
      // Saved first, as building the path may change errno.
      const int error = errno;
      failed = parent ? parent->relative + "/" + folder.safeName : folder.safeName;
      return error;
    }
    // A sibling with the same safe name then gets another number, even with `reuse`, instead of
    // sharing this folder.
    if (parent) parent->taken.insert(made->name);
    folder.fd = std::move(made->fd);
    folder.reused = made->reused;
    folder.relative = parent ? parent->relative + "/" + made->name : made->name;
  }
  return 0;
}

unsigned OutputFolders::GiveOutName(const std::string& safeName) {
  std::unordered_set<std::string>& taken = open_.back().taken;
  unsigned number = 1;
  while (number < kMaxNumberedNames &&
         taken.count(number == 1 ? safeName : NumberedName(safeName, number)) != 0)
    ++number;
  taken.insert(number == 1 ? safeName : NumberedName(safeName, number));
  return number;
}

void OutputFolders::Leave(std::uint64_t lastHanded) {
  Folder& folder = open_.back();
  closing_.push_back({std::move(folder.fd), folder.times, lastHanded});
  open_.pop_back();
}

void OutputFolders::CloseFirst() {
  const Left& left = closing_.front();
  if (left.fd && left.times) ::futimens(left.fd->Get(), left.times->data());
  closing_.pop_front();
}

}  // namespace refsdig::host
