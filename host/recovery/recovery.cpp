#include "host/recovery/recovery.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/base/filetime.h"
#include "host/base/stop_request.h"
#include "host/base/task_group.h"
#include "host/base/terminal_progress.h"
#include "host/image/read_window.h"
#include "host/items/reallocated_runs.h"
#include "host/recovery/content_copy.h"
#include "host/recovery/descriptor.h"
#include "host/recovery/earlier_list.h"
#include "host/recovery/file_writers.h"
#include "host/recovery/files_in_flight.h"
#include "host/recovery/output_folders.h"
#include "host/recovery/recovered_jsonl.h"
#include "host/recovery/safe_name.h"
#include "tools/sha256.h"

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

// The form of the list's first line, which a resume reads.
constexpr int kHeaderFormat = 1;
constexpr std::size_t kVerifyChunk = 1 << 20;

// What a line's status counts as; none for a status no run writes.
std::uint64_t RecoverySummary::*CountedAs(const std::string& status) {
  if (status == "complete") return &RecoverySummary::complete;
  if (status == "short" || status == "stopped") return &RecoverySummary::incomplete;
  if (status == "partly unreadable") return &RecoverySummary::partlyUnreadable;
  if (status == "overwritten") return &RecoverySummary::overwritten;
  if (status == "partly overwritten") return &RecoverySummary::partlyOverwritten;
  if (status == "failed") return &RecoverySummary::failed;
  return nullptr;
}

// A digest fed field after field, each told apart from the next.
class Fingerprint {
 public:
  void Add(std::uint64_t value) {
    hash_.Update({reinterpret_cast<const std::uint8_t*>(&value), sizeof value});
  }
  void Add(std::string_view text) {
    Add(text.size());
    hash_.Update({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void Add(const Item& item) {
    for (const std::uint64_t value :
         {static_cast<std::uint64_t>(item.id), static_cast<std::uint64_t>(item.parentId), item.size,
          std::uint64_t{item.attributes}, static_cast<std::uint64_t>(item.state),
          item.reallocatedClusters, item.created, item.modified, item.changed, item.accessed,
          std::uint64_t{item.runs.size()}})
      Add(value);
    Add(item.name);
    for (const ClusterRun& run : item.runs) {
      Add(static_cast<std::uint64_t>(run.first));
      Add(run.count);
    }
  }
  std::string Hex() { return hash_.FinishHex(); }

 private:
  mkimage::Sha256 hash_;
};

// Image bytes a resume may keep the files of, which no read of another
// file's may take in on the way.
class Fences {
 public:
  void Add(std::uint64_t start, std::uint64_t length) {
    if (length != 0) ranges_.push_back({start, start + std::min(length, ~start)});
  }
  void Close() {
    std::sort(ranges_.begin(), ranges_.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& range : ranges_) {
      if (!merged.empty() && range.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, range.second);
      else
        merged.push_back(range);
    }
    ranges_ = std::move(merged);
  }
  // Whether [start, end) meets any.
  [[nodiscard]] bool Meets(std::uint64_t start, std::uint64_t end) const {
    const auto after = std::upper_bound(
        ranges_.begin(), ranges_.end(), start,
        [](std::uint64_t at, const std::pair<std::uint64_t, std::uint64_t>& range) {
          return at < range.second;
        });
    return after != ranges_.end() && after->first < end;
  }
  [[nodiscard]] bool Empty() const { return ranges_.empty(); }

 private:
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;  // [start, end)
};

// What an earlier run's line says of its file that a resume keeps it by:
// the fields after its identity. None for a line whose file is not there
// to keep (cut by a stop, failed, or of no status a run writes).
struct KeptFields {
  std::string output;
  std::uint64_t written = 0;
  std::string status;
  std::optional<std::string> sha256;  // none on a line from before lines carried it
};
std::optional<KeptFields> KeptFieldsOf(const std::string& text, std::size_t identityBytes) {
  const Json old = Json::parse("{" + text.substr(identityBytes + 1), nullptr, false);
  if (!old.is_object()) return std::nullopt;
  const auto output = old.find("output");
  const auto written = old.find("written");
  const auto status = old.find("status");
  const auto sha256 = old.find("sha256");
  if (output == old.end() || !output->is_string()) return std::nullopt;
  if (written == old.end() || !written->is_number_unsigned()) return std::nullopt;
  if (status == old.end() || !status->is_string()) return std::nullopt;
  KeptFields fields{output->get<std::string>(), written->get<std::uint64_t>(),
                    status->get<std::string>(), std::nullopt};
  // A stopped file is cut, a failed one not there: both are written again.
  if (fields.status == "stopped" || fields.status == "failed" || !CountedAs(fields.status))
    return std::nullopt;
  if (sha256 != old.end() && sha256->is_string())
    fields.sha256 = sha256->get<std::string>();
  else if (sha256 != old.end() && !sha256->is_null())
    return std::nullopt;
  return fields;
}

// An earlier run's file as its line places it, looked at before the walk
// on several threads: a resume of many small files would otherwise spend
// its time opening and reading them one after another.
struct CheckedFile {
  std::optional<KeptFields> fields;  // none for a line whose file is not to be kept
  bool checked = false;              // its file was looked at (else Keep looks at it itself)
  bool whole = false;                // a regular file of its line's `written` bytes, hashed
  bool touched = false;              // read where its access time may have moved
  std::array<std::uint8_t, 32> digest{};
};
// Lines looked at by one worker at a time.
constexpr std::size_t kCheckedPerPiece = 256;

std::string HexOf(const std::array<std::uint8_t, 32>& digest) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * digest.size());
  for (const std::uint8_t byte : digest) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

// Whether the file open on `fd` is a regular file of `size` bytes; its
// SHA-256 into `digest`. `buffer` is scratch.
bool HashFile(int fd, std::uint64_t size, std::span<std::uint8_t> buffer,
              std::array<std::uint8_t, 32>& digest) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  mkimage::Sha256 hash;
  std::uint64_t left = size;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || static_cast<std::uint64_t>(got) > left) return false;
    if (got == 0) break;
    hash.Update(buffer.first(static_cast<std::size_t>(got)));
    left -= static_cast<std::uint64_t>(got);
  }
  if (left != 0) return false;
  digest = hash.Finish();
  return true;
}

// Opens `path` below `dir` for reading, through no link and never out of
// `dir` (a host file names it); -1 with errno set when it cannot, ENOSYS
// where the kernel has no such open.
int OpenBeneath(int dir, const std::string& path, bool& touched) {
  struct open_how how {};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOATIME;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  // O_NOATIME is the owner's only.
  touched = fd < 0 && errno == EPERM;
  if (touched) {
    how.flags = O_RDONLY | O_CLOEXEC;
    fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
  }
  return static_cast<int>(fd);
}

// The JSON text of a line, as the list has it.
std::string TextOf(const Json& line) {
  return line.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Walks the tree down, making each folder once something goes into it
// (OutputFolders), reading each file and handing it to the writers
// (FilesInFlight), and listing each file once it and all before it are
// done (RecoveredList), in the tree's order.
class Recovery {
 public:
  // `unwindowed`: the image beneath `image`'s window, for the files of a
  // resume whose window would take in files it keeps. `earlier`: the list
  // of the recovery resumed, whose first `listed` bytes stay; none for a
  // new one.
  Recovery(ImageSource& image, ImageSource& unwindowed, const std::string& outDirName, int outDir,
           Descriptor list, Only only, const VersionsToRecover& versions,
           TerminalProgress* progress, EarlierList* earlier)
      : image_(image),
        unwindowed_(unwindowed),
        outDirName_(outDirName),
        only_(only),
        versions_(versions),
        progress_(progress),
        earlier_(earlier),
        list_(std::move(list), summary_, earlier ? earlier->WholeBytes() : 0),
        folders_(outDir, earlier != nullptr),
        files_(WriterThreads()) {
    summary_.resumed = earlier != nullptr;
  }

  // The whole partition, or only `from` (an item or FileTree::kOrphans) and
  // what lies below it, under the same folders as in a whole recovery.
  void Partition(const PartitionListing& partition, std::optional<std::size_t> from);
  // Before the first: how many files the partitions' walks set out to write,
  // and what tells them and their partitions from any others.
  void Select(const std::vector<PartitionListing>& partitions, std::optional<std::size_t> from);
  // The name of each partition's folder in OUTDIR: the one an earlier run
  // chose, else the partition's number, numbered on while it is taken.
  void NameFolders(const std::vector<PartitionListing>& partitions, int outDir,
                   const Json* earlierHeader);
  // The list's first line: what a resume must find the same.
  [[nodiscard]] Json Header(bool searchInterrupted, std::uint64_t imageSize) const;
  // Before the first file: the header into the list; a resume cuts the list
  // it goes on back to its last whole line of a file first, and looks at
  // the files its lines name.
  void Begin(const Json& header, int outDir);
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
  // Each file below `pending` that the walk writes, as RecoverFile writes
  // them (a version each), and each directory on the way.
  using FileVisit = std::function<void(std::size_t index, const FoundVersion* version,
                                       std::uint32_t versionCount)>;
  void ForEachSelected(const PartitionListing& partition, std::vector<std::size_t> pending,
                       const FileVisit& file,
                       const std::function<void(std::size_t index)>& directory) const;
  // The line of a file up to what writing it tells: what names it.
  [[nodiscard]] Json FileLine(const PartitionListing& partition, std::size_t index,
                              const FoundVersion* version, std::uint32_t versionCount) const;
  // Resuming: whether an earlier run's file under the job's name is this
  // one, as its line says and its bytes show; `waiting` then holds its line.
  bool Keep(const Json& line, const WriteJob& job, Waiting& waiting);
  // Whether `name` in `dir` is a regular file of `size` bytes; its
  // SHA-256 into `sha256`, and whether reading it may have moved its access
  // time into `touched`.
  bool Hashed(int dir, const std::string& name, std::uint64_t size, std::string& sha256,
              bool& touched);
  // Resuming: looks at the file of each line of the earlier list.
  void CheckEarlierFiles(int outDir);
  void CheckEarlierFile(int outDir, std::size_t number, std::span<std::uint8_t> buffer);
  // Whether a window read for the item's data could take in a fence.
  [[nodiscard]] bool NearFence(const Item& item, const PartitionGeometry& geometry) const;
  // A resume stopped before the end still lists the files earlier runs
  // wrote past where it stopped: they are there.
  void CarryUnmet();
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
  ImageSource& unwindowed_;
  const std::string& outDirName_;
  const Only only_;
  const VersionsToRecover& versions_;
  TerminalProgress* const progress_;
  EarlierList* const earlier_;
  Fences fences_;  // the data of the files a resume may keep
  std::string partitionsDigest_;
  std::string selectionDigest_;
  std::map<int, std::string> folderNames_;  // by partition number
  std::unique_ptr<std::uint8_t[]> hashBuffer_;
  std::vector<CheckedFile> checked_;  // by line of the earlier list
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
  if (!waiting.keptLine.empty()) {
    // On disk whole before this run began: listed even after a fatal error.
    ++summary_.files;
    ++summary_.kept;
    list_.AddKept(std::move(waiting.keptLine), waiting.counted, waiting.written);
    return;
  }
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
  if (earlier_ && Stopped()) CarryUnmet();
  Listed(list_.AddSummary(searchInterrupted));
  if (const int error = list_.OrderedError(); error != 0 && summary_.fatal.empty())
    summary_.warning = fmt::format(
        "{} could not be written in the tree's order ({}); it holds the lines as each run wrote "
        "them, the earlier runs' first",
        Shown(kRecoveredListName), std::strerror(error));
}

void Recovery::CarryUnmet() {
  for (std::string& text : earlier_->Unmet()) {
    const Json old = Json::parse(text, nullptr, false);
    if (!old.is_object()) continue;
    const auto status = old.find("status");
    const auto written = old.find("written");
    if (status == old.end() || !status->is_string()) continue;
    std::uint64_t RecoverySummary::*counted = CountedAs(status->get<std::string>());
    if (!counted) continue;
    const bool made = counted != &RecoverySummary::failed;
    const std::uint64_t bytes = made && written != old.end() && written->is_number_unsigned()
                                    ? written->get<std::uint64_t>()
                                    : 0;
    ++summary_.files;
    if (made) ++summary_.kept;
    list_.AddKept(std::move(text), counted, bytes);
  }
}

Json Recovery::Header(bool searchInterrupted, std::uint64_t imageSize) const {
  Json header;
  header["type"] = "recovery";
  header["format"] = kHeaderFormat;
  header["image_size"] = imageSize;
  header["partitions"] = partitionsDigest_;
  header["selection"] = selectionDigest_;
  header["selected"] = summary_.selected;
  header["search_interrupted"] = searchInterrupted;
  Json folders = Json::object();
  for (const auto& [number, name] : folderNames_) folders[std::to_string(number)] = name;
  header["folders"] = std::move(folders);
  return header;
}

void Recovery::NameFolders(const std::vector<PartitionListing>& partitions, int outDir,
                           const Json* earlierHeader) {
  std::set<std::string> chosen;
  for (const PartitionListing& partition : partitions) {
    const std::string number = std::to_string(partition.number);
    std::string name = number;
    if (earlierHeader) {
      // A host file is hostile like the disk: only a safe name is taken.
      const auto folders = earlierHeader->find("folders");
      if (folders != earlierHeader->end() && folders->is_object()) {
        const auto named = folders->find(number);
        if (named != folders->end() && named->is_string() &&
            SafeName(named->get<std::string>()) == named->get<std::string>())
          name = named->get<std::string>();
      }
    } else if (!earlier_) {
      for (unsigned n = 2; n <= kMaxNumberedNames; ++n) {
        struct stat st {};
        if (chosen.count(name) == 0 &&
            ::fstatat(outDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
          break;
        name = NumberedName(number, n);
      }
    }
    chosen.insert(name);
    folderNames_[partition.number] = std::move(name);
  }
}

void Recovery::Begin(const Json& header, int outDir) {
  if (!earlier_) {
    Listed(list_.AddLine(header));
    return;
  }
  Listed(list_.CutBack());
  if (const int error = list_.BeginOrdered(outDir); error != 0)
    summary_.warning = fmt::format("{} cannot be written in the tree's order ({})",
                                   Shown(kRecoveredListName), std::strerror(error));
  if (earlier_->Empty())
    Listed(list_.AddLine(header));
  else
    list_.AddListed(header);
  CheckEarlierFiles(outDir);
}

void Recovery::CheckEarlierFiles(int outDir) {
  checked_.assign(earlier_->LineCount(), {});
  const std::size_t pieces = (checked_.size() + kCheckedPerPiece - 1) / kCheckedPerPiece;
  ForEachInParallel(pieces, [this, outDir]() -> PieceWorker {
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(kVerifyChunk);
    return [this, outDir, buffer](std::size_t piece) {
      const std::size_t end = std::min(checked_.size(), (piece + 1) * kCheckedPerPiece);
      for (std::size_t number = piece * kCheckedPerPiece; number < end; ++number)
        CheckEarlierFile(outDir, number, *buffer);
    };
  });
}

void Recovery::CheckEarlierFile(int outDir, std::size_t number, std::span<std::uint8_t> buffer) {
  // Each worker writes its own lines' entries only.
  CheckedFile& checked = checked_[number];
  const std::optional<std::string> text = earlier_->LineText(number);
  if (!text) return;
  const std::optional<std::string_view> identity = EarlierList::IdentityOf(*text);
  if (!identity) return;
  checked.fields = KeptFieldsOf(*text, identity->size());
  if (!checked.fields) return;
  const int fd = OpenBeneath(outDir, checked.fields->output, checked.touched);
  if (fd < 0 && errno == ENOSYS) return;
  checked.checked = true;
  if (fd < 0) return;
  const Descriptor file(fd);
  checked.whole = HashFile(fd, checked.fields->written, buffer, checked.digest);
}

void Recovery::ForEachSelected(const PartitionListing& partition, std::vector<std::size_t> pending,
                               const FileVisit& file,
                               const std::function<void(std::size_t index)>& directory) const {
  const FileTree& tree = partition.tree;
  while (!pending.empty()) {
    const std::size_t index = pending.back();
    pending.pop_back();
    const Item* item = index == FileTree::kOrphans ? nullptr : &tree.ItemAt(index);
    if (!item || item->IsDirectory()) {
      if (item) directory(index);
      const std::vector<std::size_t>& children =
          item ? tree.EntryAt(index).children : tree.OrphanChildren();
      pending.insert(pending.end(), children.begin(), children.end());
      continue;
    }
    if (!Passes(*item, only_)) continue;
    const auto found = partition.versions.find(item->id);
    const std::vector<FoundVersion>* versions =
        found != partition.versions.end() ? &found->second.versions : nullptr;
    const auto count = versions ? static_cast<std::uint32_t>(versions->size()) : 0;
    if (versions_.only) {
      if (versions)
        for (const FoundVersion& version : *versions)
          if (version.number == *versions_.only) file(index, &version, count);
      continue;
    }
    file(index, nullptr, count);
    if (versions_.all && versions)
      for (const FoundVersion& version : *versions)
        if (!version.chosen) file(index, &version, count);
  }
}

void Recovery::Select(const std::vector<PartitionListing>& partitions,
                      std::optional<std::size_t> from) {
  Fingerprint layout;
  Fingerprint selection;
  for (const PartitionListing& partition : partitions) {
    for (const std::uint64_t value :
         {static_cast<std::uint64_t>(partition.number), partition.firstSector,
          partition.sizeSectors, partition.blockCount, std::uint64_t{partition.bytesPerSector},
          std::uint64_t{partition.sectorsPerBlock}, partition.geometry.imageOffset,
          partition.geometry.clusterBytes, std::uint64_t{partition.label.has_value()}})
      layout.Add(value);
    layout.Add(partition.label.value_or(""));
    std::vector<std::size_t> top;
    if (from) {
      top = {*from};
    } else {
      top = partition.tree.RootChildren();
      if (partition.tree.HasOrphans()) top.push_back(FileTree::kOrphans);
    }
    selection.Add(static_cast<std::uint64_t>(partition.number));
    const FileTree& tree = partition.tree;
    ForEachSelected(
        partition, std::move(top),
        [&](std::size_t index, const FoundVersion* version, std::uint32_t count) {
          const Item& item = version ? version->item : tree.ItemAt(index);
          ++summary_.selected;
          selectedBytes_ += item.size;
          selection.Add(index);
          selection.Add(tree.ItemAt(index));
          selection.Add(std::uint64_t{version ? version->number : 0});
          if (version) {
            selection.Add(version->item);
            selection.Add(std::uint64_t{version->intact});
          }
          if (!earlier_) return;
          std::string identity = TextOf(FileLine(partition, index, version, count));
          identity.pop_back();
          if (!earlier_->Holds(identity)) return;
          for (const ByteRun& run : LayOut(item, partition.geometry).runs)
            if (run.imageOffset) fences_.Add(*run.imageOffset, run.length);
        },
        [&](std::size_t index) {
          selection.Add(index);
          selection.Add(tree.ItemAt(index));
        });
  }
  fences_.Close();
  partitionsDigest_ = layout.Hex();
  selectionDigest_ = selection.Hex();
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
  Json line = FileLine(partition, index, version, versionCount);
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
  // A folder this run made holds nothing of an earlier one's.
  if (earlier_ && folder.reused) {
    if (Keep(line, *job, waiting)) {
      ++copiedFiles_;
      copiedBytes_ += waiting.written;
      files_.Hand(std::move(waiting));
      ShowProgress(0);
      Handed();
      PassStopPoint(StopPoint::kFileRecovered);
      return;
    }
    // What lies under its name an earlier run left: a file a stop cut, one
    // whose line never reached the list, or one changed since.
    ::unlinkat(job->Directory(), NameOf(*job).c_str(), 0);
  }
  // Files laid out one after another share the window's reads; not where
  // those would take in the data of a file a resume keeps.
  ImageSource& source = earlier_ && NearFence(item, partition.geometry) ? unwindowed_ : image_;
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
    copy = CopyContent(source, item, partition.geometry, [&](std::span<const std::uint8_t> bytes) {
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
          CopyContent(source, item, partition.geometry, [&](std::span<const std::uint8_t> bytes) {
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

Json Recovery::FileLine(const PartitionListing& partition, std::size_t index,
                        const FoundVersion* version, std::uint32_t versionCount) const {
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
  return line;
}

bool Recovery::Keep(const Json& line, const WriteJob& job, Waiting& waiting) {
  std::string identity = TextOf(line);
  identity.pop_back();  // the closing brace: the earlier line goes on
  const std::string name = NameOf(job);
  const std::string output = waiting.relative + "/" + name;
  for (EarlierList::Found& found : earlier_->LinesOf(identity)) {
    const CheckedFile* checked = found.number < checked_.size() ? &checked_[found.number] : nullptr;
    // What the look before the walk read of the line, else read here.
    const std::optional<KeptFields> fields =
        checked ? checked->fields : KeptFieldsOf(found.text, identity.size());
    if (!fields || fields->output != output) continue;
    std::string digest;
    bool touched = false;
    if (checked && checked->checked) {
      if (!checked->whole) continue;
      digest = HexOf(checked->digest);
      touched = checked->touched;
    } else if (!Hashed(job.Directory(), name, fields->written, digest, touched)) {
      continue;
    }
    if (fields->sha256 && *fields->sha256 != digest) continue;
    std::string text = std::move(found.text);
    if (!fields->sha256) {
      // A line without its digest gets one, where a whole recovery puts it.
      const Json old = Json::parse(text, nullptr, false);
      Json with;
      for (auto field = old.begin(); field != old.end(); ++field) {
        if (field.key() == "sha256") continue;
        with[field.key()] = field.value();
        if (field.key() == "written") with["sha256"] = digest;
      }
      text = TextOf(with);
    }
    // It keeps the times a whole recovery gives it.
    if (touched) ::utimensat(job.Directory(), name.c_str(), job.times.data(), AT_SYMLINK_NOFOLLOW);
    waiting.keptLine = std::move(text);
    waiting.counted = CountedAs(fields->status);
    waiting.written = fields->written;
    return true;
  }
  return false;
}

bool Recovery::Hashed(int dir, const std::string& name, std::uint64_t size, std::string& sha256,
                      bool& touched) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOATIME);
  // O_NOATIME is the owner's only.
  touched = fd < 0 && errno == EPERM;
  if (touched) fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const Descriptor file(fd);
  if (!hashBuffer_) hashBuffer_.reset(new (std::nothrow) std::uint8_t[kVerifyChunk]);
  if (!hashBuffer_) return false;
  std::array<std::uint8_t, 32> digest{};
  if (!HashFile(fd, size, {hashBuffer_.get(), kVerifyChunk}, digest)) return false;
  sha256 = HexOf(digest);
  return true;
}

bool Recovery::NearFence(const Item& item, const PartitionGeometry& geometry) const {
  if (fences_.Empty()) return false;
  for (const ByteRun& run : LayOut(item, geometry).runs) {
    if (!run.imageOffset) continue;
    const std::uint64_t start = *run.imageOffset;
    const std::uint64_t reach = run.length + ReadWindow::kWindowBytes + ReadWindow::kGap;
    if (fences_.Meets(start, start + std::min(reach, ~start))) return true;
  }
  return false;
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
  const auto named = folderNames_.find(partition.number);
  Enter(named != folderNames_.end() ? named->second : std::to_string(partition.number),
        std::nullopt, std::move(top));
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

// Why the recovery whose list begins with `earlier` is not one this run
// can go on with, whose list begins with `now`; empty when it is.
std::string Mismatch(const Json& earlier, const Json& now) {
  const auto field = [&earlier](const char* name) -> Json {
    const auto found = earlier.find(name);
    return found == earlier.end() ? Json() : *found;
  };
  if (field("format") != now["format"])
    return fmt::format("its list is of another form ({}), from another version of refsdig",
                       field("format").dump());
  if (field("image_size") != now["image_size"])
    return fmt::format("it is of another image ({} bytes; this one has {})",
                       field("image_size").dump(), now["image_size"].dump());
  if (field("partitions") != now["partitions"])
    return "it is of another image, or of another volume in it: the partitions found differ";
  if (field("selection") == now["selection"]) return {};
  std::string why = fmt::format(
      "it is of another selection of files ({} files; these options select {}): give the "
      "options it was made with (-o, --partition-table-entry, --complete or --scan, "
      "--partition, FILE or --subtree, -d or -u, --all-versions or --version)",
      field("selected").dump(), now["selected"].dump());
  if (field("search_interrupted") == true)
    why +=
        "; its search was stopped, so no whole search selects what it did: recover into "
        "another folder";
  return why;
}

}  // namespace

RecoverySummary Recover(ImageSource& image, const std::vector<PartitionListing>& partitions,
                        const std::string& outDir, Only only, std::optional<std::size_t> from,
                        bool searchInterrupted, const VersionsToRecover& versions,
                        TerminalProgress* progress, bool resume) {
  RecoverySummary failed;
  if (!resume && ::mkdir(outDir.c_str(), kRecoveredFolderMode) != 0 && errno != EEXIST) {
    failed.error = outDir + ": " + std::strerror(errno);
    return failed;
  }
  Descriptor out(::open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out.Valid()) {
    failed.error = resume && errno == ENOENT
                       ? outDir + " does not exist: it holds no recovery to resume"
                       : outDir + ": " + std::strerror(errno);
    return failed;
  }
  EarlierList earlier;
  Descriptor list;
  if (resume) {
    list = Descriptor(
        ::openat(out.Get(), kRecoveredListName, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    std::string why;
    if (!list.Valid()) {
      failed.error = errno == ENOENT
                         ? outDir + " holds no recovery to resume (no " + kRecoveredListName + ")"
                         : outDir + "/" + kRecoveredListName + ": " + std::strerror(errno);
      return failed;
    }
    if (::fstat(list.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      failed.error = outDir + "/" + kRecoveredListName + " is not a file";
      return failed;
    }
    if (!earlier.Load(list.Get(), why)) {
      failed.error = outDir + "/" + kRecoveredListName + ": " + why;
      return failed;
    }
  } else {
    list = Descriptor(::openat(out.Get(), kRecoveredListName,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               kRecoveredFileMode));
    if (!list.Valid()) {
      failed.error = errno == EEXIST
                         ? outDir + " already holds a recovery (" + kRecoveredListName +
                               "); recovery never overwrites, so choose another directory, or "
                               "go on with it with --resume " +
                               outDir
                         : outDir + "/" + kRecoveredListName + ": " + std::strerror(errno);
      return failed;
    }
  }
  // Files are copied in the tree's order, which is often the order their
  // data lies in: small ones then cost a read per window, not one each.
  ReadWindow window(image);
  Recovery recovery(window, image, outDir, out.Get(), std::move(list), only, versions, progress,
                    resume ? &earlier : nullptr);
  recovery.Select(partitions, from);
  const Json* earlierHeader = resume && earlier.Header() ? &*earlier.Header() : nullptr;
  recovery.NameFolders(partitions, out.Get(), earlierHeader);
  const Json header = recovery.Header(searchInterrupted, image.Size());
  if (resume && !earlier.Empty()) {
    // Nothing of OUTDIR is changed before this.
    const std::string mismatch =
        earlierHeader ? Mismatch(*earlierHeader, header)
                      : "its list does not say which image and files it is of (an earlier "
                        "refsdig made it)";
    if (!mismatch.empty()) {
      failed.error = outDir + " cannot be resumed: " + mismatch;
      return failed;
    }
  }
  recovery.Begin(header, out.Get());
  for (const PartitionListing& partition : partitions) {
    if (recovery.Stopped()) break;
    recovery.Partition(partition, from);
  }
  recovery.Close(searchInterrupted);
  return recovery.Summary();
}

}  // namespace refsdig::host
