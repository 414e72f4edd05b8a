#include "host/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "host/content_copy.h"
#include "host/filetime.h"
#include "host/safe_name.h"
#include "host/stop_request.h"

namespace refsdig::host {
namespace {

using Json = nlohmann::ordered_json;

// Stand-ins tried for a taken name before giving up on the file.
constexpr unsigned kMaxNumberedNames = 10000;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirectoryMode = 0755;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Descriptor() { Close(); }
  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Created {
  Descriptor fd;
  std::string name;  // the name used, perhaps numbered
};

// Makes a new directory under `parent` from a safe name, numbering it while
// the name is taken; only directories made here are written into, so a
// planted link cannot lead out of OUTDIR.
std::optional<Created> MakeDirectory(int parent, const std::string& safeName) {
  for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = n == 1 ? safeName : NumberedName(safeName, n);
    if (::mkdirat(parent, name.c_str(), kDirectoryMode) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return Created{Descriptor(fd), name};
  }
  return std::nullopt;
}

std::optional<Created> MakeFile(int parent, const std::string& safeName) {
  for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = n == 1 ? safeName : NumberedName(safeName, n);
    const int fd = ::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) return Created{Descriptor(fd), name};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(wrote));
  }
  return true;
}

void SetTimes(int fd, const Item& item) {
  struct timespec times[2];
  // A FILETIME of 0 is unset: leave that time alone.
  times[0] = item.accessed ? FiletimeToTimespec(item.accessed) : timespec{0, UTIME_OMIT};
  times[1] = item.modified ? FiletimeToTimespec(item.modified) : timespec{0, UTIME_OMIT};
  ::futimens(fd, times);
}

// One directory on the way down: made only once something goes into it.
struct Frame {
  std::size_t index = FileTree::kNone;  // kNone: the partition folder
  std::string safeName;
  std::vector<std::size_t> children;
  std::size_t next = 0;
  Created made;
  std::string relative;  // below OUTDIR, "/"-separated
};

class Recovery {
 public:
  Recovery(ImageSource& image, int outDir, int list, Only only)
      : image_(image), outDir_(outDir), list_(list), only_(only) {}

  // The whole partition, or only `from` (an item or FileTree::kOrphans) and
  // what lies below it, under the same folders as in a whole recovery.
  void Partition(const PartitionListing& partition, std::optional<std::size_t> from);
  RecoverySummary& Summary() { return summary_; }

 private:
  bool Materialize();
  void RecoverFile(const PartitionListing& partition, std::size_t index);
  void WriteLine(const Json& line);
  void EnterAncestorsOf(const FileTree& tree, std::size_t from);

  ImageSource& image_;
  int outDir_;
  int list_;
  Only only_;
  std::vector<Frame> stack_;
  RecoverySummary summary_;
};

bool Recovery::Materialize() {
  for (std::size_t i = 0; i < stack_.size(); ++i) {
    Frame& frame = stack_[i];
    if (frame.made.fd.Valid()) continue;
    const int parent = i == 0 ? outDir_ : stack_[i - 1].made.fd.Get();
    std::optional<Created> made = MakeDirectory(parent, frame.safeName);
    if (!made) return false;
    frame.made = std::move(*made);
    frame.relative = i == 0 ? frame.made.name : stack_[i - 1].relative + "/" + frame.made.name;
  }
  return true;
}

void Recovery::WriteLine(const Json& line) {
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text += '\n';
  WriteAll(list_, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void Recovery::RecoverFile(const PartitionListing& partition, std::size_t index) {
  const Item& item = partition.tree.ItemAt(index);
  ++summary_.files;
  Json line;
  line["partition"] = partition.number;
  line["id"] = item.id;
  line["path"] = partition.tree.PathOf(index);
  line["name"] = item.name;
  line["size"] = item.size;
  line["deleted"] = item.deleted;
  std::optional<Created> file;
  if (Materialize()) file = MakeFile(stack_.back().made.fd.Get(), SafeName(item.name));
  if (!file) {
    ++summary_.failed;
    line["output"] = nullptr;
    line["written"] = 0;
    line["sha256"] = nullptr;
    line["status"] = "failed";
    line["error"] = std::strerror(errno);
    WriteLine(line);
    return;
  }
  const int fd = file->fd.Get();
  bool writeFailed = false;
  const CopyResult copy = CopyContent(image_, item, partition.geometry, [&](std::span<const std::uint8_t> bytes) {
    if (StopRequested()) return false;
    if (!WriteAll(fd, bytes)) {
      writeFailed = true;
      return false;
    }
    return true;
  });
  SetTimes(fd, item);
  summary_.bytes += copy.written;
  if (StopRequested()) summary_.interrupted = true;
  const char* status = copy.complete ? "complete" : "short";
  if (writeFailed) {
    status = "failed";
    ++summary_.failed;
  } else if (copy.complete) {
    ++summary_.complete;
  } else {
    ++summary_.incomplete;
  }
  line["output"] = stack_.back().relative + "/" + file->name;
  line["written"] = copy.written;
  line["sha256"] = copy.sha256;
  line["status"] = status;
  WriteLine(line);
}

void Recovery::EnterAncestorsOf(const FileTree& tree, std::size_t from) {
  // The directories from the root down to `from`, each holding only the next
  // one, so that the walk below makes them as a whole recovery would.
  std::vector<std::size_t> ancestors;
  std::size_t at = from == FileTree::kOrphans ? FileTree::kNone : tree.EntryAt(from).parent;
  while (at != FileTree::kNone && at != FileTree::kOrphans) {
    ancestors.push_back(at);
    at = tree.EntryAt(at).parent;
  }
  if (at == FileTree::kOrphans) {
    Frame orphans;
    orphans.index = FileTree::kOrphans;
    orphans.safeName = SafeName(kOrphanDirectoryName);
    stack_.push_back(std::move(orphans));
  }
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    Frame directory;
    directory.index = *it;
    directory.safeName = SafeName(tree.ItemAt(*it).name);
    stack_.push_back(std::move(directory));
  }
  stack_.back().children = {from};
}

void Recovery::Partition(const PartitionListing& partition, std::optional<std::size_t> from) {
  const FileTree& tree = partition.tree;
  stack_.clear();
  Frame top;
  top.safeName = std::to_string(partition.number);
  if (!from) {
    top.children = tree.RootChildren();
    if (tree.HasOrphans()) top.children.push_back(FileTree::kOrphans);
  }
  stack_.push_back(std::move(top));
  if (from) EnterAncestorsOf(tree, *from);
  while (!stack_.empty()) {
    if (StopRequested()) {
      summary_.interrupted = true;
      break;
    }
    Frame& frame = stack_.back();
    if (frame.next == frame.children.size()) {
      if (frame.made.fd.Valid() && frame.index != FileTree::kNone && frame.index != FileTree::kOrphans)
        SetTimes(frame.made.fd.Get(), tree.ItemAt(frame.index));
      stack_.pop_back();
      continue;
    }
    const std::size_t index = frame.children[frame.next++];
    if (index == FileTree::kOrphans) {
      Frame orphans;
      orphans.index = FileTree::kOrphans;
      orphans.safeName = SafeName(kOrphanDirectoryName);
      orphans.children = tree.OrphanChildren();
      stack_.push_back(std::move(orphans));
      continue;
    }
    const Item& item = tree.ItemAt(index);
    if (item.IsDirectory()) {
      Frame directory;
      directory.index = index;
      directory.safeName = SafeName(item.name);
      directory.children = tree.EntryAt(index).children;
      stack_.push_back(std::move(directory));
      // A directory that passes the filter is made even when empty.
      if (Passes(item, only_) && !Materialize()) ++summary_.failed;
      continue;
    }
    if (Passes(item, only_)) RecoverFile(partition, index);
  }
  // Directories left open by a stop still get their times.
  while (!stack_.empty()) {
    Frame& frame = stack_.back();
    if (frame.made.fd.Valid() && frame.index != FileTree::kNone && frame.index != FileTree::kOrphans)
      SetTimes(frame.made.fd.Get(), tree.ItemAt(frame.index));
    stack_.pop_back();
  }
}

}  // namespace

RecoverySummary Recover(ImageSource& image, const std::vector<PartitionListing>& partitions,
                        const std::string& outDir, Only only, std::optional<std::size_t> from) {
  RecoverySummary failed;
  if (::mkdir(outDir.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    failed.error = outDir + ": " + std::strerror(errno);
    return failed;
  }
  Descriptor out(::open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.Valid()) {
    failed.error = outDir + ": " + std::strerror(errno);
    return failed;
  }
  Descriptor list(::openat(out.Get(), kRecoveredListName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kFileMode));
  if (!list.Valid()) {
    failed.error = errno == EEXIST
                       ? outDir + " already holds a recovery (" + kRecoveredListName +
                             "); recovery never overwrites, so choose another directory"
                       : outDir + "/" + kRecoveredListName + ": " + std::strerror(errno);
    return failed;
  }
  Recovery recovery(image, out.Get(), list.Get(), only);
  for (const PartitionListing& partition : partitions) {
    recovery.Partition(partition, from);
    if (recovery.Summary().interrupted) break;
  }
  return recovery.Summary();
}

}  // namespace refsdig::host
