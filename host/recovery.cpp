#include "host/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/content_copy.h"
#include "host/filetime.h"
#include "host/read_window.h"
#include "host/reallocated_runs.h"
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
    const int fd = ::openat(parent, name.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd >= 0) return Created{Descriptor(fd), name};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// 0, or the errno of the write that failed; `wrote` counts what was
// written before it.
int WriteAll(int fd, std::span<const std::uint8_t> bytes, std::size_t& wrote) {
  wrote = 0;
  while (!bytes.empty()) {
    const ssize_t step = ::write(fd, bytes.data(), bytes.size());
    if (step < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    wrote += static_cast<std::size_t>(step);
    bytes = bytes.subspan(static_cast<std::size_t>(step));
  }
  return 0;
}

int WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t wrote = 0;
  return WriteAll(fd, bytes, wrote);
}

// Errors of making a file or folder after which nothing more can be
// written; others (a name the target refuses) fail that one file only.
bool EndsAllWriting(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO || error == EROFS;
}

// recovered.jsonl, written a batch of whole lines at a time: one write for
// many files instead of one each. A batch the disk took only part of is cut
// back to its last whole line, so that every line a reader finds is whole.
class RecordList {
 public:
  // A batch is written once it holds this much, and whenever the caller
  // must know its lines are on disk.
  static constexpr std::size_t kBatchBytes = 64 << 10;

  explicit RecordList(int fd) : fd_(fd) {}

  // Adds a line to the batch; its number in the batch.
  std::size_t Add(const nlohmann::ordered_json& line) {
    text_ += line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text_ += '\n';
    ends_.push_back(text_.size());
    return ends_.size() - 1;
  }
  [[nodiscard]] bool Full() const { return text_.size() >= kBatchBytes; }
  [[nodiscard]] bool Empty() const { return ends_.empty(); }

  struct Written {
    int error = 0;          // 0, or the errno of the failed write
    std::size_t lines = 0;  // the batch's first lines that are on disk whole
  };
  // Writes the batch and starts a new one.
  Written Flush() {
    Written written;
    if (broken_) {
      written.error = EIO;
    } else if (!text_.empty()) {
      std::size_t wrote = 0;
      written.error =
          WriteAll(fd_, {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()}, wrote);
      written.lines =
          written.error == 0
              ? ends_.size()
              : static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), wrote) -
                                         ends_.begin());
      const std::size_t whole = written.lines == 0 ? 0 : ends_[written.lines - 1];
      whole_ += static_cast<off_t>(whole);
      // Nothing more can be done for a cut line; later lines would follow
      // it, so none are written.
      if (whole != wrote && ::ftruncate(fd_, whole_) != 0) broken_ = true;
    }
    text_.clear();
    ends_.clear();
    return written;
  }
  [[nodiscard]] bool Broken() const { return broken_; }

 private:
  int fd_;
  std::string text_;
  std::vector<std::size_t> ends_;  // where each line of the batch ends
  off_t whole_ = 0;
  bool broken_ = false;
};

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
  Recovery(ImageSource& image, const std::string& outDirName, int outDir, int list, Only only,
           const VersionsToRecover& versions)
      : image_(image),
        outDirName_(outDirName),
        outDir_(outDir),
        list_(list),
        only_(only),
        versions_(versions) {}

  // The whole partition, or only `from` (an item or FileTree::kOrphans) and
  // what lies below it, under the same folders as in a whole recovery.
  void Partition(const PartitionListing& partition, std::optional<std::size_t> from);
  RecoverySummary& Summary() { return summary_; }
  // After the last file: the summary line.
  void Close(bool searchInterrupted);
  [[nodiscard]] bool Stopped() const { return summary_.interrupted || !summary_.fatal.empty(); }

 private:
  bool Materialize();
  // The chosen copy and the versions asked for.
  void RecoverFile(const PartitionListing& partition, std::size_t index);
  // One file: the item at `index`, or one of its versions.
  void WriteFile(const PartitionListing& partition, std::size_t index, const FoundVersion* version,
                 std::uint32_t versionCount);
  // Adds a line of no file written (a failure, the summary) to the list.
  void WriteLine(const Json& line);
  // Writes the list's batch; the files of its lines that are on disk count
  // now, the others are removed. False when the list could not be written.
  bool FlushList();
  void PopFrame(const FileTree& tree);
  // The first error that ends all writing; later ones follow from it.
  void Fatal(const std::string& what, int error);
  [[nodiscard]] std::string Shown(const std::string& relative) const {
    return outDirName_ + "/" + relative;
  }
  void EnterAncestorsOf(const FileTree& tree, std::size_t from);

  ImageSource& image_;
  const std::string& outDirName_;
  int outDir_;
  RecordList list_;
  Only only_;
  const VersionsToRecover& versions_;
  std::vector<Frame> stack_;
  RecoverySummary summary_;
  // A file written whose line waits in the list's batch: it counts once the
  // line is on disk, and goes if the line does not get there.
  struct Listed {
    std::size_t line;  // in the batch
    int directory;     // its folder's, open until the batch is written
    std::string name;
    std::uint64_t* counted;
    std::uint64_t bytes;
  };
  std::vector<Listed> unlisted_;
};

void Recovery::Fatal(const std::string& what, int error) {
  if (summary_.fatal.empty())
    summary_.fatal = fmt::format("writing {} failed: {}", what, std::strerror(error));
}

bool Recovery::Materialize() {
  for (std::size_t i = 0; i < stack_.size(); ++i) {
    Frame& frame = stack_[i];
    if (frame.made.fd.Valid()) continue;
    const int parent = i == 0 ? outDir_ : stack_[i - 1].made.fd.Get();
    std::optional<Created> made = MakeDirectory(parent, frame.safeName);
    if (!made) {
      const int error = errno;
      if (EndsAllWriting(error))
        Fatal(Shown(i == 0 ? frame.safeName : stack_[i - 1].relative + "/" + frame.safeName),
              error);
      errno = error;
      return false;
    }
    frame.made = std::move(*made);
    frame.relative = i == 0 ? frame.made.name : stack_[i - 1].relative + "/" + frame.made.name;
  }
  return true;
}

void Recovery::WriteLine(const Json& line) {
  list_.Add(line);
  if (list_.Full()) FlushList();
}

bool Recovery::FlushList() {
  if (list_.Empty()) return true;
  const RecordList::Written written = list_.Flush();
  for (const Listed& file : unlisted_) {
    if (file.line < written.lines) {
      ++*file.counted;
      summary_.bytes += file.bytes;
      continue;
    }
    // A file the list does not name is one nobody will trust or find: it
    // goes, as the list cannot say what it is.
    ::unlinkat(file.directory, file.name.c_str(), 0);
    ++summary_.failed;
  }
  unlisted_.clear();
  if (written.error != 0) Fatal(Shown(kRecoveredListName), written.error);
  return written.error == 0;
}

void Recovery::PopFrame(const FileTree& tree) {
  // Its folder closes with it: the lines of its files are written first.
  if (!unlisted_.empty()) FlushList();
  Frame& frame = stack_.back();
  if (frame.made.fd.Valid() && frame.index != FileTree::kNone && frame.index != FileTree::kOrphans)
    SetTimes(frame.made.fd.Get(), tree.ItemAt(frame.index));
  stack_.pop_back();
}

void Recovery::Close(bool searchInterrupted) {
  // The summary counts what the list holds.
  FlushList();
  Json line;
  line["type"] = "summary";
  line["interrupted"] = searchInterrupted || summary_.interrupted;
  line["search_interrupted"] = searchInterrupted;
  line["files"] = summary_.files;
  line["complete"] = summary_.complete;
  line["short"] = summary_.incomplete;
  line["overwritten"] = summary_.overwritten;
  line["partly_overwritten"] = summary_.partlyOverwritten;
  line["failed"] = summary_.failed;
  line["bytes"] = summary_.bytes;
  line["error"] = summary_.fatal.empty() ? Json(nullptr) : Json(summary_.fatal);
  list_.Add(line);
  FlushList();
}

void Recovery::RecoverFile(const PartitionListing& partition, std::size_t index) {
  const std::int64_t id = partition.tree.ItemAt(index).id;
  const auto found = partition.versions.find(id);
  const std::vector<FoundVersion>* versions =
      found != partition.versions.end() ? &found->second.versions : nullptr;
  const auto count = versions ? static_cast<std::uint32_t>(versions->size()) : 0;
  if (versions_.only) {
    if (versions)
      for (const FoundVersion& version : *versions)
        if (version.number == *versions_.only) WriteFile(partition, index, &version, count);
    return;
  }
  WriteFile(partition, index, nullptr, count);
  if (!versions_.all || !versions) return;
  for (const FoundVersion& version : *versions) {
    if (Stopped()) return;
    if (!version.chosen) WriteFile(partition, index, &version, count);
  }
}

void Recovery::WriteFile(const PartitionListing& partition, std::size_t index,
                         const FoundVersion* version, std::uint32_t versionCount) {
  const Item& listed = partition.tree.ItemAt(index);
  const Item& item = version ? version->item : listed;
  ++summary_.files;
  Json line;
  line["type"] = "file";
  line["partition"] = partition.number;
  line["id"] = item.id;
  line["path"] = partition.tree.PathOf(index);
  line["name"] = item.name;
  line["size"] = item.size;
  line["state"] = version ? VersionStateName(listed, *version) : StateName(item.state);
  line["deleted"] = listed.state == ItemState::kUnknown ? Json(nullptr) : Json(listed.IsDeleted());
  line["reallocated_blocks"] = item.reallocatedClusters;
  if (version) {
    line["version"] = version->number;
    line["versions"] = versionCount;
    line["intact"] = version->intact;
  }
  const auto failed = [&](const std::string& reason) {
    ++summary_.failed;
    line["output"] = nullptr;
    line["written"] = 0;
    line["sha256"] = nullptr;
    line["status"] = "failed";
    line["error"] = reason;
    WriteLine(line);
  };
  std::optional<Created> file;
  // Through the same safe names as every file: the version mark is added
  // to the name from disk before it is made safe. Every version goes under
  // the item's current name, so that a former name (kept in the version's
  // line) still writes beside the file it is a version of.
  const std::string safeName =
      SafeName(version ? VersionedName(listed.name, version->number) : item.name);
  if (Materialize()) {
    file = MakeFile(stack_.back().made.fd.Get(), safeName);
    if (!file && EndsAllWriting(errno)) {
      const int error = errno;
      Fatal(Shown(stack_.back().relative + "/" + safeName), error);
      errno = error;
    }
  }
  if (!file) {
    failed(std::strerror(errno));
    return;
  }
  const int fd = file->fd.Get();
  const std::string output = stack_.back().relative + "/" + file->name;
  int writeError = 0;
  bool stopped = false;
  const CopyResult copy =
      CopyContent(image_, item, partition.geometry, [&](std::span<const std::uint8_t> bytes) {
        if (StopRequested()) {
          stopped = true;
          return false;
        }
        writeError = WriteAll(fd, bytes);
        return writeError == 0;
      });
  if (writeError != 0) {
    // Half a file looks like a whole one to whoever opens it: it goes, and
    // its line says why.
    file->fd.Close();
    ::unlinkat(stack_.back().made.fd.Get(), file->name.c_str(), 0);
    Fatal(Shown(output), writeError);
    failed(fmt::format("{}; the part written was removed", std::strerror(writeError)));
    return;
  }
  SetTimes(fd, item);
  const char* status = "complete";
  std::uint64_t* counted = &summary_.complete;
  if (stopped) {
    // Kept, and said to be cut by the stop.
    summary_.interrupted = true;
    status = "stopped";
    counted = &summary_.incomplete;
  } else if (!copy.complete) {
    status = "short";
    counted = &summary_.incomplete;
  } else if (item.IsReallocated()) {
    const bool whole =
        item.reallocatedClusters >= DataClusterCount(item, partition.geometry.clusterBytes);
    status = whole ? "overwritten" : "partly overwritten";
    counted = whole ? &summary_.overwritten : &summary_.partlyOverwritten;
  }
  line["output"] = output;
  line["written"] = copy.written;
  line["sha256"] = copy.sha256;
  line["status"] = status;
  file->fd.Close();
  unlisted_.push_back(
      {list_.Add(line), stack_.back().made.fd.Get(), file->name, counted, copy.written});
  if (list_.Full()) FlushList();
  CountFileTowardsStop();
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
    if (StopRequested()) summary_.interrupted = true;
    if (Stopped()) break;
    Frame& frame = stack_.back();
    if (frame.next == frame.children.size()) {
      PopFrame(tree);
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
      if (!summary_.fatal.empty()) break;
      continue;
    }
    if (Passes(item, only_)) RecoverFile(partition, index);
  }
  // Directories left open by a stop still get their times.
  while (!stack_.empty()) PopFrame(tree);
}

}  // namespace

RecoverySummary Recover(ImageSource& image, const std::vector<PartitionListing>& partitions,
                        const std::string& outDir, Only only, std::optional<std::size_t> from,
                        bool searchInterrupted, const VersionsToRecover& versions) {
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
  Descriptor list(::openat(out.Get(), kRecoveredListName,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!list.Valid()) {
    failed.error = errno == EEXIST
                       ? outDir + " already holds a recovery (" + kRecoveredListName +
                             "); recovery never overwrites, so choose another directory"
                       : outDir + "/" + kRecoveredListName + ": " + std::strerror(errno);
    return failed;
  }
  // Files are copied in the tree's order, which is often the order their
  // data lies in: small ones then cost a read per window, not one each.
  ReadWindow window(image);
  Recovery recovery(window, outDir, out.Get(), list.Get(), only, versions);
  for (const PartitionListing& partition : partitions) {
    recovery.Partition(partition, from);
    if (recovery.Stopped()) break;
  }
  recovery.Close(searchInterrupted);
  return recovery.Summary();
}

}  // namespace refsdig::host
