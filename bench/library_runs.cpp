// The library's side of `./dev bench`: each search run as a host runs it,
// with a receiver that keeps every node until the search is over (as the
// tool and every real host do), and the plain work each is set against: a
// read of the same bytes, and a writer of the same files. One line of
// "name=value" figures per run, for bench/run to set beside the tool's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "complete/search_controller.h"
#include "format/block_buffer.h"
#include "quick/quick_search.h"
#include "refsdig/refsdig.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t PeakResidentBytes() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// Processor seconds spent so far in the program itself and in the kernel
// for it: the scan's decoding shows in the first, the copying of page-cached
// bytes in the second, and neither counts time the process waited for a core.
struct ProcessorSeconds {
  double user = 0;
  double system = 0;
};

ProcessorSeconds ProcessorSecondsSoFar() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

ProcessorSeconds ProcessorSecondsSince(const ProcessorSeconds& start) {
  const ProcessorSeconds now = ProcessorSecondsSoFar();
  return {now.user - start.user, now.system - start.system};
}

// Seek and transfer costs of the modelled disk: a hard disk's average seek
// and rotation, and its sustained rate.
constexpr double kSeekSeconds = 0.005;
constexpr double kSecondsPerByte = 1.0 / (150.0 * 1024 * 1024);

// An image file from a byte offset, read with pread, counting requests the
// way a disk with a head would charge them.
class ImageDevice final : public refsdig::ISectorDevice {
 public:
  ImageDevice(const char* path, std::uint64_t byteOffset, std::uint32_t sectorSize)
      : fd_(::open(path, O_RDONLY | O_CLOEXEC)), offset_(byteOffset), sectorSize_(sectorSize) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > byteOffset)
      sectors_ = (static_cast<std::uint64_t>(st.st_size) - byteOffset) / sectorSize;
  }
  ~ImageDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  ImageDevice(const ImageDevice&) = delete;
  ImageDevice& operator=(const ImageDevice&) = delete;

  [[nodiscard]] bool IsOpen() const { return fd_ >= 0 && sectors_ > 0; }
  std::int32_t ReadSectors(void* to, std::uint64_t first, std::uint64_t count) override {
    if (count == 0) return 1;
    if (first >= sectors_ || count > sectors_ - first) return 0;
    ++requests;
    if (first != nextSector_) ++seeks;
    nextSector_ = first + count;
    const std::uint64_t bytes = count * sectorSize_;
    bytesRead += bytes;
    const ssize_t got = ::pread(fd_, to, bytes, static_cast<off_t>(offset_ + first * sectorSize_));
    return got == static_cast<ssize_t>(bytes) ? 1 : 0;
  }
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(sectors_); }
  std::uint32_t GetSectorSize() override { return sectorSize_; }

  [[nodiscard]] double ModelledSeconds() const {
    return static_cast<double>(seeks) * kSeekSeconds +
           static_cast<double>(bytesRead) * kSecondsPerByte;
  }

  std::uint64_t requests = 0;
  std::uint64_t seeks = 0;  // requests that do not begin where the last ended
  std::uint64_t bytesRead = 0;

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint32_t sectorSize_;
  std::uint64_t sectors_ = 0;
  std::uint64_t nextSector_ = 0;
};

// Keeps every node it is given until it is destroyed, as a host that lists
// or recovers after the search must.
class KeepingReceiver final : public refsdig::INodeReceiver {
 public:
  ~KeepingReceiver() {
    for (refsdig::CFileNode* node : kept_) delete node;
  }
  std::int32_t AddRootNode(refsdig::CFileSystemNode* root, std::int64_t, std::int64_t) override {
    kept_.push_back(root);
    return 1;
  }
  std::int64_t CommitNode(refsdig::CFileNode* node, refsdig::CSearchedPartitionInfo*) override {
    ++committed;
    // A committed node may be one handed over before; own each once.
    if (node->GetProperties() && !(node->GetProperties()->GetMark() & kOwned)) {
      node->GetProperties()->ExchangeMark(kOwned);
      kept_.push_back(node);
    }
    return 1;
  }
  std::int32_t AddNode(refsdig::CFileNode* node, std::int32_t, std::uint64_t*) override {
    refsdig::IFileProperties* properties = node->GetProperties();
    if (properties) {
      properties->ExchangeMark(kOwned);
      ++((properties->GetAttributes() & refsdig::kAttributeDirectory) ? directories : files);
    }
    kept_.push_back(node);
    return 1;
  }

  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t committed = 0;

 private:
  static constexpr std::uint8_t kOwned = 1;
  std::vector<refsdig::CFileNode*> kept_;
};

class RunningProgress final : public refsdig::IProgress {
 public:
  std::int32_t ReportProgress(refsdig::ProgressReport*) override { return 0; }
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override { return 1; }
  void Reserved4() override {}
};

struct DeleteController {
  void operator()(refsdig::IFileSystemSearchController* controller) const { delete controller; }
};

int Quick(const char* image, std::uint64_t byteOffset, bool oneBlockRequests) {
  ImageDevice device(image, byteOffset, 512);
  if (!device.IsOpen()) {
    std::fprintf(stderr, "%s: cannot be read\n", image);
    return 1;
  }
  device.FileSystemType = refsdig::kFileSystemTypeReFS;
  const Clock::time_point start = Clock::now();
  std::uint64_t status = 0;
  KeepingReceiver receiver;
  {
    RunningProgress progress;
    refsdig::IQuickFileSystemSearchController* search = nullptr;
    std::unique_ptr<refsdig::IFileSystemSearchController, DeleteController> owner(
        ::KyCreateReFSQuickSearcher(&search));
    search->SetNodeReceiver(&receiver);
    // The walk as it read before it batched: one block a request, in queue order.
    if (oneBlockRequests) static_cast<refsdig::CReFSQuickSearch*>(search)->SetReadAhead(1);
    status = search->Search(&device, &progress);
  }
  const double seconds = SecondsSince(start);
  const std::uint64_t items = receiver.files + receiver.directories;
  std::printf(
      "search=quick status=%#llx seconds=%.3f files=%llu directories=%llu files_per_second=%.0f "
      "peak_rss=%llu rss_per_item=%.0f requests=%llu seeks=%llu bytes=%llu modelled_seconds=%.1f\n",
      static_cast<unsigned long long>(status), seconds,
      static_cast<unsigned long long>(receiver.files),
      static_cast<unsigned long long>(receiver.directories),
      seconds > 0 ? static_cast<double>(items) / seconds : 0.0,
      static_cast<unsigned long long>(PeakResidentBytes()),
      items ? static_cast<double>(PeakResidentBytes()) / static_cast<double>(items) : 0.0,
      static_cast<unsigned long long>(device.requests),
      static_cast<unsigned long long>(device.seeks),
      static_cast<unsigned long long>(device.bytesRead), device.ModelledSeconds());
  return status == 0 ? 0 : 1;
}

// The tool's feed: 4 MiB ranges.
constexpr std::uint64_t kSectorsPerFeed = 8192;

// Counts what a host that reads every version is given.
class CountingVersions final : public refsdig::IVersionReceiver {
 public:
  std::int32_t AddVersion(refsdig::CSearchedPartitionInfo*,
                          const refsdig::ItemVersion* version) override {
    ++versions;
    sightings += std::uint64_t{version->PlaceCount} + version->PlacesNotKept;
    return 1;
  }
  std::uint64_t versions = 0;
  std::uint64_t sightings = 0;
};

// With `keepVersions` the search keeps every version of every item, and the
// host reads them all before the records go: what `refsdig versions` and
// `recover --all-versions` cost beside a search that keeps only the chosen
// copies.
int Complete(const char* image, bool keepVersions) {
  ImageDevice device(image, 0, 512);
  if (!device.IsOpen()) {
    std::fprintf(stderr, "%s: cannot be read\n", image);
    return 1;
  }
  device.FileSystemType = refsdig::kFileSystemTypeUnknown;
  const ProcessorSeconds processorStart = ProcessorSecondsSoFar();
  const Clock::time_point start = Clock::now();
  KeepingReceiver receiver;
  CountingVersions versions;
  std::size_t partitions = 0;
  double fed = 0;  // the feeds alone, before the trees are assembled
  {
    RunningProgress progress;
    refsdig::ICompleteFileSystemSearchController* search = nullptr;
    std::unique_ptr<refsdig::IFileSystemSearchController, DeleteController> owner(
        ::KyCreateReFSSearcher(&search));
    search->SetNodeReceiver(&receiver);
    search->SetDevice(&device);
    search->SetSectorsPerFeed(static_cast<std::int32_t>(kSectorsPerFeed));
    search->SetProgress(&progress);
    refsdig::IVersionReport* report = search->GetVersionReport();
    if (keepVersions && report) report->SetKeepVersions(1);
    search->Start();
    const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
    for (std::uint64_t first = 0; first < sectors; first += kSectorsPerFeed)
      search->Feed(first, kSectorsPerFeed);
    fed = SecondsSince(start);
    std::vector<refsdig::CSearchedPartitionInfo*> found;
    search->GetFoundPartitions(found);
    search->AssembleTrees(found);
    partitions = found.size();
    search->Reset();
    if (keepVersions && report)
      for (refsdig::CSearchedPartitionInfo* record : found) report->ListVersions(record, &versions);
    owner.reset();
    for (refsdig::CSearchedPartitionInfo* record : found) delete record;
  }
  const double seconds = SecondsSince(start);
  const ProcessorSeconds processor = ProcessorSecondsSince(processorStart);
  std::printf(
      "search=complete seconds=%.3f fed_seconds=%.3f user_seconds=%.3f system_seconds=%.3f "
      "partitions=%zu committed=%llu bytes=%llu requests=%llu gib_per_second=%.2f peak_rss=%llu "
      "versions=%llu sightings=%llu\n",
      seconds, fed, processor.user, processor.system, partitions,
      static_cast<unsigned long long>(receiver.committed),
      static_cast<unsigned long long>(device.bytesRead),
      static_cast<unsigned long long>(device.requests),
      seconds > 0 ? static_cast<double>(device.bytesRead) / seconds / (1 << 30) : 0.0,
      static_cast<unsigned long long>(PeakResidentBytes()),
      static_cast<unsigned long long>(versions.versions),
      static_cast<unsigned long long>(versions.sightings));
  return 0;
}

// What the complete search reads, read alone as the search reads it: the
// same ranges in the same pieces, into a buffer of the same size with the
// data at the same place behind the same headroom, so that the copy the
// kernel makes is the same copy in both.
int Read(const char* image) {
  using refsdig::CReFSSearchController;
  constexpr std::uint64_t kSectorSize = 512;
  ImageDevice device(image, 0, kSectorSize);
  if (!device.IsOpen()) {
    std::fprintf(stderr, "%s: cannot be read\n", image);
    return 1;
  }
  const std::uint64_t piece =
      std::min(kSectorsPerFeed, CReFSSearchController::kPieceBytes / kSectorSize);
  const std::uint64_t headroom = kSectorSize * CReFSSearchController::kReserveSectors;
  refsdig::BlockBuffer buffer(headroom + kSectorSize * piece, headroom);
  const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
  const ProcessorSeconds processorStart = ProcessorSecondsSoFar();
  const Clock::time_point start = Clock::now();
  std::uint64_t sum = 0;
  for (std::uint64_t first = 0; first < sectors; first += kSectorsPerFeed) {
    const std::uint64_t count = std::min(kSectorsPerFeed, sectors - first);
    for (std::uint64_t done = 0; done < count; done += piece) {
      if (buffer.ReadFromDevice(device, first + done, std::min(piece, count - done)) !=
          refsdig::kOk)
        return 1;
      sum += buffer.Data().Read<std::uint8_t>(0).value_or(0);
    }
  }
  const double seconds = SecondsSince(start);
  const ProcessorSeconds processor = ProcessorSecondsSince(processorStart);
  std::printf(
      "read seconds=%.3f user_seconds=%.3f system_seconds=%.3f bytes=%llu requests=%llu "
      "gib_per_second=%.2f check=%llu\n",
      seconds, processor.user, processor.system, static_cast<unsigned long long>(device.bytesRead),
      static_cast<unsigned long long>(device.requests),
      seconds > 0 ? static_cast<double>(device.bytesRead) / seconds / (1 << 30) : 0.0,
      static_cast<unsigned long long>(sum));
  return 0;
}

// Writes the files a recovery writes (one "size<TAB>relative path" a line,
// directories first), each opened, written whole from memory and closed:
// the least any recovery of them costs on this file system.
int WriteFiles(const char* list, const char* outDir) {
  std::ifstream in(list);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", list);
    return 1;
  }
  std::vector<std::pair<std::uint64_t, std::string>> files;
  std::vector<std::string> directories;
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::string path = std::string(outDir) + "/" + line.substr(tab + 1);
    if (line.compare(0, tab, "dir") == 0)
      directories.push_back(path);
    else
      files.emplace_back(std::strtoull(line.c_str(), nullptr, 10), path);
  }
  constexpr std::size_t kChunk = 1 << 20;
  std::unique_ptr<std::uint8_t[]> chunk(new std::uint8_t[kChunk]);
  std::memset(chunk.get(), 0x5a, kChunk);
  const Clock::time_point start = Clock::now();
  if (::mkdir(outDir, 0755) != 0 && errno != EEXIST) return 1;
  for (const std::string& directory : directories)
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "%s: %s\n", directory.c_str(), std::strerror(errno));
      return 1;
    }
  std::uint64_t written = 0;
  for (const auto& [size, path] : files) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    for (std::uint64_t left = size; left > 0;) {
      const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
      const ssize_t wrote = ::write(fd, chunk.get(), step);
      if (wrote <= 0) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        ::close(fd);
        return 1;
      }
      left -= static_cast<std::uint64_t>(wrote);
      written += static_cast<std::uint64_t>(wrote);
    }
    ::close(fd);
  }
  const double seconds = SecondsSince(start);
  std::printf("write seconds=%.3f files=%zu bytes=%llu\n", seconds, files.size(),
              static_cast<unsigned long long>(written));
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: refsdig-bench-library quick IMAGE BYTE_OFFSET [--one-block-requests]\n"
               "       refsdig-bench-library complete IMAGE [--versions]\n"
               "       refsdig-bench-library read IMAGE\n"
               "       refsdig-bench-library write LIST OUTDIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  if (command == "quick" &&
      (argc == 4 || (argc == 5 && std::string(argv[4]) == "--one-block-requests")))
    return Quick(argv[2], std::strtoull(argv[3], nullptr, 10), argc == 5);
  if (command == "complete" && (argc == 3 || (argc == 4 && std::string(argv[3]) == "--versions")))
    return Complete(argv[2], argc == 4);
  if (command == "read" && argc == 3) return Read(argv[2]);
  if (command == "write" && argc == 4) return WriteFiles(argv[2], argv[3]);
  return Usage();
}
