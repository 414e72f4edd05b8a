#include "host/recovery/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/base/filetime.h"
#include "host/base/stop_request.h"
#include "host/base/terminal_progress.h"
#include "host/image/read_window.h"
#include "host/items/reallocated_runs.h"
#include "host/recovery/content_copy.h"
#include "host/recovery/descriptor.h"
#include "host/recovery/file_writers.h"
#include "host/recovery/files_in_flight.h"
#include "host/recovery/output_folders.h"
#include "host/recovery/recovered_jsonl.h"
#include "host/recovery/safe_name.h"

namespace refsdig::host {
namespace {

using Json = nlohmann::ordered_json;

// Files up to this size are read whole and written by the writer threads;
// larger ones are copied a chunk at a time on this thread.
constexpr std::size_t kWrittenWhole = 1 << 20;
// A writer takes a folder's files this many at a time, so that a folder of
// many files is shared out too.
constexpr std::size_t kFilesPerTurn = 512;
// Folders done with but waiting for their files' writers, each holding its
// descriptor open.
constexpr std::size_t kMaxClosing = 256;

FileTimes TimesOf(const Item& item) {
  // A FILETIME of 0 is unset: leave that time alone.
  return {item.accessed ? FiletimeToTimespec(item.accessed) : timespec{0, UTIME_OMIT},
          item.modified ? FiletimeToTimespec(item.modified) : timespec{0, UTIME_OMIT}};
}

// How many writer threads: a few, and none on a single processor.
unsigned WriterThreads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return processors < 2 ? 0 : std::min(4u, processors - 1);
}

// Walks the tree down, making each folder once something goes into it
// (OutputFolders), reading each file and handing it to the writers
// (FilesInFlight), and listing each file once it and all before it are
// done (RecoveredList), in the tree's order.
class Recovery {
 public:
  Recovery(ImageSource& image, const std::string& outDirName, int outDir, Descriptor list,
           Only only, const VersionsToRecover& versions, TerminalProgress* progress)
      : image_(image),
        outDirName_(outDirName),
        only_(only),
        versions_(versions),
        progress_(progress),
        list_(std::move(list), summary_),
        folders_(outDir),
        files_(WriterThreads()) {}

  // The whole partition, or only `from` (an item or FileTree::kOrphans) and
  // what lies below it, under the same folders as in a whole recovery.
  void Partition(const PartitionListing& partition, std::optional<std::size_t> from);
  // Before the first: how many files the partitions' walks set out to write.
  void Select(const std::vector<PartitionListing>& partitions, std::optional<std::size_t> from);
  RecoverySummary& Summary() { return summary_; }
  // After the last file: the summary line.
  void Close(bool searchInterrupted);
  [[nodiscard]] bool Stopped() const {
    return summary_.interrupted || !summary_.fatal.empty() || files_.Abandoned();
  }

 private:
  // A folder of the walk: what is left to visit in it, and the writer that
  // makes its files.
  struct Frame {
    std::vector<std::size_t> children;
    std::size_t next = 0;
    unsigned writer = 0;
    std::size_t handed = 0;  // files handed over so far
  };

  void Enter(std::string safeName, std::optional<FileTimes> times,
             std::vector<std::size_t> children);
  void Leave();
  void EnterAncestorsOf(const FileTree& tree, std::size_t from);
  // Makes the folders down to the current one: false, with errno set, when
  // one cannot be made.
  bool MakeFolders();
  // The files below `pending` that the walk writes, counted as RecoverFile
  // writes them, and their bytes.
  struct Selection {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
  };
  [[nodiscard]] Selection FilesBelow(const PartitionListing& partition,
                                     std::vector<std::size_t> pending) const;
  // The progress line, with `more` bytes of the file being copied.
  void ShowProgress(std::uint64_t more) {
    if (progress_)
      progress_->ShowCopy(copiedFiles_, summary_.selected, copiedBytes_ + more, selectedBytes_);
  }
  // The chosen copy and the versions asked for.
  void RecoverFile(const PartitionListing& partition, std::size_t index);
  // One file: the item at `index`, or one of its versions.
  void WriteFile(const PartitionListing& partition, std::size_t index, const FoundVersion* version,
                 std::uint32_t versionCount);
  // After each hand-over: what is done is listed, and what waits is bounded.
  void Handed();
  // The oldest file handed over, once done: its line into the list.
  void RetireOne();
  void RetireDone();
  void RetireAll();
  // Closes the folders left whose files are all listed.
  void CloseFinishedFolders();
  // What a write of the list returned: a failure ends the recovery.
  void Listed(int error);
  // The first error that ends all writing; later ones follow from it.
  void Fatal(const std::string& what, int error);
  [[nodiscard]] std::string Shown(const std::string& relative) const {
    return outDirName_ + "/" + relative;
  }

  ImageSource& image_;
  const std::string& outDirName_;
  const Only only_;
  const VersionsToRecover& versions_;
  TerminalProgress* const progress_;
  std::uint64_t selectedBytes_ = 0;
  // Read out of the image so far, for the progress line.
  std::uint64_t copiedFiles_ = 0;
  std::uint64_t copiedBytes_ = 0;
  RecoverySummary summary_;
  RecoveredList list_;
  OutputFolders folders_;
  // What the target was found to refuse, learnt by any job for all.
  const std::shared_ptr<OutputFileSystem> output_ = std::make_shared<OutputFileSystem>();
  FilesInFlight files_;
  std::vector<Frame> walk_;  // one for each folder of folders_ entered
};

void Recovery::Fatal(const std::string& what, int error) {
  if (summary_.fatal.empty())
    summary_.fatal = fmt::format("writing {} failed: {}", what, std::strerror(error));
  // Nothing handed over after this point is written or listed.
  files_.AbandonAfter(files_.LastRetired());
}

void Recovery::Listed(int error) {
  if (error != 0) Fatal(Shown(kRecoveredListName), error);
}

void Recovery::Enter(std::string safeName, std::optional<FileTimes> times,
                     std::vector<std::size_t> children) {
  folders_.Enter(std::move(safeName), times);
  // Each folder starts on the next writer's turn: when every folder started
  // on the first writer, that one made the first 512 files of each, half
  // of the files of folders of a thousand, and the others waited.
  walk_.push_back({.children = std::move(children), .writer = files_.NextTurn()});
}

void Recovery::Leave() {
  walk_.pop_back();
  folders_.Leave(files_.LastHanded());
  while (folders_.Closing() > kMaxClosing && !files_.Empty()) RetireOne();
  CloseFinishedFolders();
}

bool Recovery::MakeFolders() {
  std::string failed;
  const int error = folders_.Make(failed);
  if (error == 0) return true;
  if (EndsAllWriting(error)) {
    // In its place among the files handed over before it.
    RetireAll();
    Fatal(Shown(failed), error);
  }
  errno = error;
  return false;
}

void Recovery::CloseFinishedFolders() {
  while (folders_.CanCloseFirst(files_.LastRetired())) {
    // Its folder closes: the lines of its files are written first, and its
    // times are set after the last change inside it.
    if (list_.HoldsFiles()) Listed(list_.Flush());
    folders_.CloseFirst();
  }
}

void Recovery::Handed() {
  RetireDone();
  if (files_.Full())
    while (files_.OverHalfFull()) RetireOne();
}

void Recovery::RetireDone() {
  while (files_.OldestDone()) RetireOne();
  CloseFinishedFolders();
}

void Recovery::RetireAll() {
  while (!files_.Empty()) RetireOne();
  CloseFinishedFolders();
}

void Recovery::RetireOne() {
  FilesInFlight::Retired retired = files_.TakeOldest();
  Waiting& waiting = retired.waiting;
  const WriteJob* job = retired.job.get();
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
    Listed(list_.AddLine(line));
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
  if (!waiting.unreadable.is_null()) {
    line["unreadable"] = std::move(waiting.unreadable);
    if (waiting.unreadableLeftOut != 0) line["unreadable_left_out"] = waiting.unreadableLeftOut;
  }
  Listed(list_.AddFile(line, job->folder, name, waiting.counted, waiting.written));
}

void Recovery::Close(bool searchInterrupted) {
  RetireAll();
  // The summary counts what the list holds.
  Listed(list_.Flush());
  Listed(list_.AddSummary(searchInterrupted));
}

Recovery::Selection Recovery::FilesBelow(const PartitionListing& partition,
                                         std::vector<std::size_t> pending) const {
  const FileTree& tree = partition.tree;
  Selection selection;
  const auto add = [&selection](std::uint64_t size) {
    ++selection.files;
    selection.bytes += size;
  };
  while (!pending.empty()) {
    const std::size_t index = pending.back();
    pending.pop_back();
    const Item* item = index == FileTree::kOrphans ? nullptr : &tree.ItemAt(index);
    if (!item || item->IsDirectory()) {
      const std::vector<std::size_t>& children =
          item ? tree.EntryAt(index).children : tree.OrphanChildren();
      pending.insert(pending.end(), children.begin(), children.end());
      continue;
    }
    if (!Passes(*item, only_)) continue;
    const auto found = partition.versions.find(item->id);
    const std::vector<FoundVersion>* versions =
        found != partition.versions.end() ? &found->second.versions : nullptr;
    if (versions_.only) {
      if (versions)
        for (const FoundVersion& version : *versions)
          if (version.number == *versions_.only) add(version.item.size);
      continue;
    }
    add(item->size);
    if (versions_.all && versions)
      for (const FoundVersion& version : *versions)
        if (!version.chosen) add(version.item.size);
  }
  return selection;
}

void Recovery::Select(const std::vector<PartitionListing>& partitions,
                      std::optional<std::size_t> from) {
  for (const PartitionListing& partition : partitions) {
    std::vector<std::size_t> top;
    if (from) {
      top = {*from};
    } else {
      top = partition.tree.RootChildren();
      if (partition.tree.HasOrphans()) top.push_back(FileTree::kOrphans);
    }
    const Selection selection = FilesBelow(partition, std::move(top));
    summary_.selected += selection.files;
    selectedBytes_ += selection.bytes;
  }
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
  if (!MakeFolders()) {
    const int error = errno;
    // An error that ends all writing has stopped the recovery before this file.
    if (!summary_.fatal.empty()) return;
    waiting.line = std::move(line);
    waiting.failure = std::strerror(error);
    files_.Hand(std::move(waiting));
    Handed();
    return;
  }
  const OutputFolders::Folder& folder = folders_.Innermost();
  auto job = std::make_unique<WriteJob>();
  job->sequence = files_.NextSequence();
  job->folder = folder.fd;
  job->output = output_;
  job->safeName = safeName;
  // The name the file gets in a folder that holds only what this recovery
  // put there.
  job->number = folders_.GiveOutName(safeName);
  job->times = TimesOf(item);
  waiting.relative = folder.relative;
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
    std::uint64_t copiedInFile = 0;
    if (fd >= 0) {
      copy =
          CopyContent(image_, item, partition.geometry, [&](std::span<const std::uint8_t> bytes) {
            if (stopAsked()) return false;
            std::size_t wrote = 0;
            job->writeError = WriteAll(fd, bytes, wrote);
            if (job->writeError != 0) return false;
            copiedInFile += bytes.size();
            ShowProgress(copiedInFile);
            PassStopPoint(StopPoint::kFileBytesWritten);
            return true;
          });
      if (job->writeError != 0)
        DropFile(*job, fd);
      else
        FinishFile(*job, fd);
    }
    const int error = job->openError != 0 ? job->openError : job->writeError;
    if (error != 0 && EndsAllWriting(error)) files_.AbandonAfter(job->sequence);
  }
  if (stopped) {
    // Kept, and said to be cut by the stop.
    summary_.interrupted = true;
    waiting.status = "stopped";
    waiting.counted = &RecoverySummary::incomplete;
  } else if (!copy.complete) {
    waiting.status = "short";
    waiting.counted = &RecoverySummary::incomplete;
  } else if (!copy.unreadable.empty()) {
    // Ahead of an overwritten status, which reallocated_blocks still
    // tells: bytes written as zeros are the plainer loss.
    waiting.status = "partly unreadable";
    waiting.counted = &RecoverySummary::partlyUnreadable;
  } else if (const Overwriting overwriting = OverwritingOf(item, partition.geometry.clusterBytes);
             overwriting != Overwriting::kNone) {
    waiting.status = OverwrittenText(overwriting);
    waiting.counted = overwriting == Overwriting::kWhole ? &RecoverySummary::overwritten
                                                         : &RecoverySummary::partlyOverwritten;
  } else {
    waiting.counted = &RecoverySummary::complete;
  }
  waiting.written = copy.written;
  waiting.sha256 = std::move(copy.sha256);
  if (!copy.unreadable.empty()) {
    waiting.unreadable = Json::array();
    for (const UnreadableRange& range : copy.unreadable)
      waiting.unreadable.push_back(Json::array({range.fileOffset, range.length}));
    waiting.unreadableLeftOut = copy.unreadableLeftOut;
  }
  waiting.line = std::move(line);
  if (byWriter) {
    Frame& frame = walk_.back();
    files_.HandToWriters(std::move(waiting), std::move(job), frame.writer);
    if (++frame.handed % kFilesPerTurn == 0) frame.writer = files_.NextTurn();
  } else {
    files_.HandMade(std::move(waiting), std::move(job));
  }
  ++copiedFiles_;
  copiedBytes_ += copy.written;
  ShowProgress(0);
  Handed();
  PassStopPoint(StopPoint::kFileRecovered);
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
  if (at == FileTree::kOrphans) Enter(SafeName(kOrphanDirectoryName), std::nullopt, {});
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it)
    Enter(SafeName(tree.ItemAt(*it).name), TimesOf(tree.ItemAt(*it)), {});
  walk_.back().children = {from};
}

void Recovery::Partition(const PartitionListing& partition, std::optional<std::size_t> from) {
  const FileTree& tree = partition.tree;
  std::vector<std::size_t> top;
  if (!from) {
    top = tree.RootChildren();
    if (tree.HasOrphans()) top.push_back(FileTree::kOrphans);
  }
  Enter(std::to_string(partition.number), std::nullopt, std::move(top));
  if (from) EnterAncestorsOf(tree, *from);
  while (!walk_.empty()) {
    if (StopRequested()) summary_.interrupted = true;
    if (Stopped()) break;
    Frame& frame = walk_.back();
    if (frame.next == frame.children.size()) {
      Leave();
      continue;
    }
    const std::size_t index = frame.children[frame.next++];
    if (index == FileTree::kOrphans) {
      Enter(SafeName(kOrphanDirectoryName), std::nullopt, tree.OrphanChildren());
      continue;
    }
    const Item& item = tree.ItemAt(index);
    if (item.IsDirectory()) {
      Enter(SafeName(item.name), TimesOf(item), tree.EntryAt(index).children);
      // A directory that passes the filter is made even when empty. One that
      // cannot be made is not counted as failed: the files in it fail each
      // with a line of their own, and the failures never outnumber the files.
      if (Passes(item, only_)) MakeFolders();
      if (!summary_.fatal.empty()) break;
      continue;
    }
    if (Passes(item, only_)) RecoverFile(partition, index);
  }
  // Directories left open by a stop still get their times.
  while (!walk_.empty()) Leave();
}

}  // namespace

RecoverySummary Recover(ImageSource& image, const std::vector<PartitionListing>& partitions,
                        const std::string& outDir, Only only, std::optional<std::size_t> from,
                        bool searchInterrupted, const VersionsToRecover& versions,
                        TerminalProgress* progress) {
  RecoverySummary failed;
  if (::mkdir(outDir.c_str(), kRecoveredFolderMode) != 0 && errno != EEXIST) {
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
  Recovery recovery(window, outDir, out.Get(), std::move(list), only, versions, progress);
  recovery.Select(partitions, from);
  for (const PartitionListing& partition : partitions) {
    recovery.Partition(partition, from);
    if (recovery.Stopped()) break;
  }
  recovery.Close(searchInterrupted);
  return recovery.Summary();
}

}  // namespace refsdig::host
