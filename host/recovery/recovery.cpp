#include "host/recovery/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/base/filetime.h"
#include "host/base/stop_request.h"
#include "host/image/read_window.h"
#include "host/items/reallocated_runs.h"
#include "host/recovery/content_copy.h"
#include "host/recovery/descriptor.h"
#include "host/recovery/file_writers.h"
#include "host/recovery/safe_name.h"

namespace refsdig::host {
namespace {

using Json = nlohmann::ordered_json;

constexpr mode_t kDirectoryMode = 0755;
// Files up to this size are read whole and written by the writer threads;
// larger ones are copied a chunk at a time on this thread.
constexpr std::size_t kWrittenWhole = 1 << 20;
// What may wait for the writers at once: enough to keep them all busy in
// different folders, little enough to hold.
constexpr std::size_t kMaxWaiting = 8192;
constexpr std::size_t kMaxWaitingBytes = 64 << 20;
// A writer takes a folder's files this many at a time, so that a folder of
// many files is shared out too.
constexpr std::size_t kFilesPerTurn = 512;
// Folders done with but waiting for their files' writers, each holding its
// descriptor open.
constexpr std::size_t kMaxClosing = 256;

struct Created {
  SharedFolder fd;   // none until made
  std::string name;  // the name used, perhaps numbered
};

// Makes a new directory under `parent` from a safe name, numbering it while
// the name is taken; only directories made here are written into, so a
// planted link cannot lead out of OUTDIR.
// `taken`: names already given out in `parent` (perhaps still being made).
std::optional<Created> MakeDirectory(int parent, const std::string& safeName,
                                     const std::unordered_set<std::string>* taken) {
  for (unsigned n = 1; n <= kMaxNumberedNames; ++n) {
    const std::string name = n == 1 ? safeName : NumberedName(safeName, n);
    if (taken && taken->count(name) != 0) continue;
    if (::mkdirat(parent, name.c_str(), kDirectoryMode) != 0) {
      if (errno == EEXIST) continue;
      return std::nullopt;
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return Created{std::make_shared<const Descriptor>(fd), name};
  }
  return std::nullopt;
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

void TimesOf(const Item& item, struct timespec (&times)[2]) {
  // A FILETIME of 0 is unset: leave that time alone.
  times[0] = item.accessed ? FiletimeToTimespec(item.accessed) : timespec{0, UTIME_OMIT};
  times[1] = item.modified ? FiletimeToTimespec(item.modified) : timespec{0, UTIME_OMIT};
}

// How many writer threads: a few, and none on a single processor.
unsigned WriterThreads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors < 2 ? 0 : std::min(4u, processors - 1);
}

// One directory on the way down: made only once something goes into it.
struct Frame {
  std::size_t index = FileTree::kNone;  // kNone: the partition folder
  std::string safeName;
  std::vector<std::size_t> children;
  std::size_t next = 0;
  Created made;
  std::string relative;  // below OUTDIR, "/"-separated
  // Names given out in the folder: its files are made by the writers, out
  // of order, so a name is chosen when the file is handed over.
  std::unordered_set<std::string> taken;
  unsigned writer = 0;     // the writer that makes its files
  std::size_t handed = 0;  // files handed over so far
};

// A folder left, whose times are set and descriptor closed once every
// file in it is done.
struct Closing {
  Created made;
  bool setTimes = false;
  struct timespec times[2] = {};
  std::uint64_t after = 0;  // the last file handed over before it was left
};

// A file handed over, or a line with no file, waiting for its turn in the
// list: lines go in the order the files were handed over.
struct Waiting {
  std::uint64_t sequence = 0;
  bool withJob = false;  // held by the writers; without, the line says the file failed
  Json line;
  std::string relative;  // its folder below OUTDIR
  std::string failure;   // without a job: why
  const char* status = "complete";
  std::uint64_t* counted = nullptr;
  std::uint64_t written = 0;
  std::string sha256;
  std::size_t bytes = 0;  // held for the writer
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
        versions_(versions),
        writers_(WriterThreads()) {}

  // The whole partition, or only `from` (an item or FileTree::kOrphans) and
  // what lies below it, under the same folders as in a whole recovery.
  void Partition(const PartitionListing& partition, std::optional<std::size_t> from);
  RecoverySummary& Summary() { return summary_; }
  // After the last file: the summary line.
  void Close(bool searchInterrupted);
  [[nodiscard]] bool Stopped() const {
    return summary_.interrupted || !summary_.fatal.empty() || writers_.Abandoned();
  }

 private:
  bool Materialize();
  // The chosen copy and the versions asked for.
  void RecoverFile(const PartitionListing& partition, std::size_t index);
  // One file: the item at `index`, or one of its versions.
  void WriteFile(const PartitionListing& partition, std::size_t index, const FoundVersion* version,
                 std::uint32_t versionCount);
  // Adds a line of no file written (a failure, the summary) to the list.
  void WriteLine(const Json& line);
  // Queues a file's line (and the file, with `job`) behind those handed
  // over before it.
  void Hand(Waiting waiting);
  // The oldest waiting file: its line into the list, once it is written.
  void RetireOne();
  void RetireDone();
  void RetireAll();
  void CloseFinishedFolders();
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
    SharedFolder folder;
    std::string name;
    std::uint64_t* counted;
    std::uint64_t bytes;
  };
  std::vector<Listed> unlisted_;
  std::deque<Waiting> waiting_;
  std::size_t waitingBytes_ = 0;
  std::uint64_t handed_ = 0;   // the sequence of the last one handed over
  std::uint64_t retired_ = 0;  // the sequence of the last one listed
  std::deque<Closing> closing_;
  unsigned nextWriter_ = 0;
  // Holds the jobs it writes, and they their folders, until each is
  // retired: its threads can outlive nothing they touch.
  FileWriters writers_;
};

void Recovery::Fatal(const std::string& what, int error) {
  if (summary_.fatal.empty())
    summary_.fatal = fmt::format("writing {} failed: {}", what, std::strerror(error));
  // Nothing handed over after this point is written or listed.
  writers_.AbandonAfter(retired_);
}

bool Recovery::Materialize() {
  for (std::size_t i = 0; i < stack_.size(); ++i) {
    Frame& frame = stack_[i];
    if (frame.made.fd) continue;
    const int parent = i == 0 ? outDir_ : stack_[i - 1].made.fd->Get();
    std::optional<Created> made =
        MakeDirectory(parent, frame.safeName, i == 0 ? nullptr : &stack_[i - 1].taken);
    if (!made) {
      const int error = errno;
      if (EndsAllWriting(error)) {
        // In its place among the files handed over before it.
        RetireAll();
        Fatal(Shown(i == 0 ? frame.safeName : stack_[i - 1].relative + "/" + frame.safeName),
              error);
      }
      errno = error;
      return false;
    }
    if (i != 0) stack_[i - 1].taken.insert(made->name);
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
    ::unlinkat(file.folder->Get(), file.name.c_str(), 0);
    ++summary_.failed;
  }
  unlisted_.clear();
  if (written.error != 0) Fatal(Shown(kRecoveredListName), written.error);
  return written.error == 0;
}

void Recovery::PopFrame(const FileTree& tree) {
  Frame& frame = stack_.back();
  Closing closing;
  closing.setTimes =
      frame.made.fd && frame.index != FileTree::kNone && frame.index != FileTree::kOrphans;
  if (closing.setTimes) TimesOf(tree.ItemAt(frame.index), closing.times);
  closing.made = std::move(frame.made);
  closing.after = handed_;
  stack_.pop_back();
  closing_.push_back(std::move(closing));
  while (closing_.size() > kMaxClosing && !waiting_.empty()) RetireOne();
  CloseFinishedFolders();
}

void Recovery::CloseFinishedFolders() {
  while (!closing_.empty() && closing_.front().after <= retired_) {
    // Its folder closes: the lines of its files are written first, and its
    // times are set after the last change inside it.
    if (!unlisted_.empty()) FlushList();
    Closing& closing = closing_.front();
    if (closing.setTimes) ::futimens(closing.made.fd->Get(), closing.times);
    closing_.pop_front();
  }
}

void Recovery::Hand(Waiting waiting) {
  waiting.sequence = ++handed_;
  waitingBytes_ += waiting.bytes;
  waiting_.push_back(std::move(waiting));
  RetireDone();
  // Once full, half is let go before more is handed over: the writers then
  // run ahead of the next wait instead of being waited for file by file.
  if (waiting_.size() > kMaxWaiting || waitingBytes_ > kMaxWaitingBytes)
    while (waiting_.size() > kMaxWaiting / 2 || waitingBytes_ > kMaxWaitingBytes / 2) RetireOne();
}

void Recovery::RetireDone() {
  while (!waiting_.empty() && (!waiting_.front().withJob || writers_.OldestDone())) RetireOne();
  CloseFinishedFolders();
}

void Recovery::RetireAll() {
  while (!waiting_.empty()) RetireOne();
  CloseFinishedFolders();
}

void Recovery::RetireOne() {
  Waiting waiting = std::move(waiting_.front());
  waiting_.pop_front();
  const std::unique_ptr<WriteJob> job = waiting.withJob ? writers_.TakeOldest() : nullptr;
  waitingBytes_ -= std::min(waitingBytes_, waiting.bytes);
  retired_ = waiting.sequence;
  Json& line = waiting.line;
  if (!summary_.fatal.empty()) {
    // After the first error that ends all writing nothing more is
    // recovered, as if it had never been tried.
    if (job && job->created) ::unlinkat(job->Directory(), NameOf(*job).c_str(), 0);
    return;
  }
  ++summary_.files;
  const auto failed = [&](const std::string& reason) {
    ++summary_.failed;
    line["output"] = nullptr;
    line["written"] = 0;
    line["sha256"] = nullptr;
    line["status"] = "failed";
    line["error"] = reason;
    WriteLine(line);
  };
  if (!job) {
    failed(waiting.failure);
    return;
  }
  if (job->openError != 0) {
    if (EndsAllWriting(job->openError))
      Fatal(Shown(waiting.relative + "/" + job->safeName), job->openError);
    failed(std::strerror(job->openError));
    return;
  }
  const std::string name = NameOf(*job);
  const std::string output = waiting.relative + "/" + name;
  if (job->writeError != 0) {
    Fatal(Shown(output), job->writeError);
    failed(fmt::format("{}; the part written was removed", std::strerror(job->writeError)));
    return;
  }
  line["output"] = output;
  line["written"] = waiting.written;
  line["sha256"] = std::move(waiting.sha256);
  line["status"] = waiting.status;
  unlisted_.push_back({list_.Add(line), job->folder, name, waiting.counted, waiting.written});
  if (list_.Full()) FlushList();
}

void Recovery::Close(bool searchInterrupted) {
  RetireAll();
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
  Waiting waiting;
  // Through the same safe names as every file: the version mark is added
  // to the name from disk before it is made safe. Every version goes under
  // the item's current name, so that a former name (kept in the version's
  // line) still writes beside the file it is a version of.
  const std::string safeName =
      SafeName(version ? VersionedName(listed.name, version->number) : item.name);
  if (!Materialize()) {
    const int error = errno;
    // An error that ends all writing has stopped the recovery before this file.
    if (!summary_.fatal.empty()) return;
    waiting.line = std::move(line);
    waiting.failure = std::strerror(error);
    Hand(std::move(waiting));
    return;
  }
  Frame& frame = stack_.back();
  auto job = std::make_unique<WriteJob>();
  job->sequence = handed_ + 1;
  job->folder = frame.made.fd;
  job->safeName = safeName;
  // The name the file gets in a folder that holds only what this recovery
  // put there, as if its files were made one after another.
  while (job->number < kMaxNumberedNames &&
         frame.taken.count(job->number == 1 ? safeName : NumberedName(safeName, job->number)) != 0)
    ++job->number;
  frame.taken.insert(job->number == 1 ? safeName : NumberedName(safeName, job->number));
  TimesOf(item, job->times);
  waiting.relative = frame.relative;
  bool stopped = false;
  const auto stopAsked = [&stopped] {
    if (StopRequested()) stopped = true;
    return stopped;
  };
  CopyResult copy;
  const bool byWriter = item.size <= kWrittenWhole;
  if (byWriter) {
    // Read whole here, made and written by a writer.
    job->bytes.reserve(static_cast<std::size_t>(item.size));
    copy = CopyContent(image_, item, partition.geometry, [&](std::span<const std::uint8_t> bytes) {
      if (stopAsked()) return false;
      job->bytes.insert(job->bytes.end(), bytes.begin(), bytes.end());
      return true;
    });
  } else {
    // Too large to hold: copied here a chunk at a time, as the writers
    // would, and in its place among theirs.
    const int fd = CreateFile(*job);
    if (fd >= 0) {
      copy =
          CopyContent(image_, item, partition.geometry, [&](std::span<const std::uint8_t> bytes) {
            if (stopAsked()) return false;
            std::size_t wrote = 0;
            job->writeError = WriteAll(fd, bytes, wrote);
            return job->writeError == 0;
          });
      if (job->writeError != 0) {
        ::close(fd);
        ::unlinkat(job->Directory(), NameOf(*job).c_str(), 0);
        job->created = false;
      } else {
        ::futimens(fd, job->times);
        ::close(fd);
      }
    }
    const int error = job->openError != 0 ? job->openError : job->writeError;
    if (error != 0 && EndsAllWriting(error)) writers_.AbandonAfter(job->sequence);
  }
  if (stopped) {
    // Kept, and said to be cut by the stop.
    summary_.interrupted = true;
    waiting.status = "stopped";
    waiting.counted = &summary_.incomplete;
  } else if (!copy.complete) {
    waiting.status = "short";
    waiting.counted = &summary_.incomplete;
  } else if (item.IsReallocated()) {
    const bool whole =
        item.reallocatedClusters >= DataClusterCount(item, partition.geometry.clusterBytes);
    waiting.status = whole ? "overwritten" : "partly overwritten";
    waiting.counted = whole ? &summary_.overwritten : &summary_.partlyOverwritten;
  } else {
    waiting.counted = &summary_.complete;
  }
  waiting.written = copy.written;
  waiting.sha256 = std::move(copy.sha256);
  waiting.line = std::move(line);
  waiting.withJob = true;
  if (byWriter) {
    waiting.bytes = job->bytes.size();
    writers_.Submit(frame.writer, std::move(job));
    if (++frame.handed % kFilesPerTurn == 0) frame.writer = nextWriter_++;
  } else {
    writers_.Keep(std::move(job));
  }
  Hand(std::move(waiting));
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
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           kRecoveredFileMode));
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
