// How fast the complete search scans a disk against reading it alone, and
// how much memory it holds per item found and for a disk with no ReFS data.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/heap_counter.h"
#include "refsdig/refsdig.h"
#include "registry/shared_registries.h"
#include "tests/complete/recording_receiver.h"
#include "tests/complete/refs_builder.h"

namespace refsdig::bench {
namespace {

constexpr std::uint32_t kSectorSize = 512;
constexpr std::int32_t kSectorsPerFeed = 2048;  // 1 MiB ranges, as a host reads
constexpr std::uint64_t kVolumeStart = 2048;
constexpr std::uint64_t kSectorsPerBlock = 32;
constexpr std::uint64_t kFirstDirectory = 0x701;

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// File contents: noise in some megabytes, zeros in the others.
void FillData(std::uint8_t* bytes, std::uint64_t size, std::uint64_t seed) {
  for (std::uint64_t at = 0; at + 8 <= size; at += 8) {
    const std::uint64_t megabyte = (seed + at) >> 20;
    const std::uint64_t value = (Mix(megabyte) & 3) == 0 ? 0 : Mix(seed + at);
    std::memcpy(bytes + at, &value, 8);
  }
}

// A volume with `directories` directory tables of `filesPerDirectory`
// files each, spread over the disk between file data.
std::vector<std::uint8_t> MakeDisk(std::uint64_t bytes, std::uint64_t directories,
                                   std::uint64_t filesPerDirectory) {
  std::vector<std::uint8_t> disk(bytes);
  FillData(disk.data(), disk.size(), 1);
  const std::uint64_t sectors = bytes / kSectorSize;
  if (directories == 0) return disk;
  const test::Bytes boot = test::BootSector(kSectorSize, static_cast<std::int64_t>(sectors - kVolumeStart));
  std::memcpy(disk.data() + kVolumeStart * kSectorSize, boot.data(), boot.size());
  const std::uint64_t blocks = (sectors - kVolumeStart) / kSectorsPerBlock;
  const std::uint64_t spacing = directories ? (blocks - 64) / directories : 0;
  for (std::uint64_t d = 0; d < directories; ++d) {
    const std::uint64_t block = 40 + d * spacing;
    const std::uint64_t object = kFirstDirectory + d;
    test::TableBlock table(block, object);
    table.Live(test::DirectoryEntry({object, test::kRootObject, u"dir" + std::u16string(1, u'a' + d % 26)}));
    for (std::uint64_t f = 0; f < filesPerDirectory; ++f)
      table.Live(test::FileEntry({object, f + 1, u"file" + std::u16string(1, u'a' + f % 26), 16384, 0x20,
                                  0, {{block * 7 + f, 1}}}));
    const test::Bytes built = table.Build();
    std::memcpy(disk.data() + (kVolumeStart + block * kSectorsPerBlock) * kSectorSize, built.data(),
                built.size());
  }
  return disk;
}

class MemoryDisk final : public ISectorDevice {
 public:
  explicit MemoryDisk(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::int32_t ReadSectors(void* to, std::uint64_t first, std::uint64_t count) override {
    if (first > Sectors() || count > Sectors() - first) return 0;
    std::memcpy(to, bytes_.data() + first * kSectorSize, count * kSectorSize);
    return 1;
  }
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(Sectors()); }
  std::uint32_t GetSectorSize() override { return kSectorSize; }

 private:
  std::uint64_t Sectors() const { return bytes_.size() / kSectorSize; }
  const std::vector<std::uint8_t>& bytes_;
};

// The same image as a file the page cache holds.
class FileDisk final : public ISectorDevice {
 public:
  FileDisk(const std::string& path, std::uint64_t sectors)
      : fd_(open(path.c_str(), O_RDONLY)), sectors_(sectors) {}
  ~FileDisk() {
    if (fd_ >= 0) close(fd_);
  }
  std::int32_t ReadSectors(void* to, std::uint64_t first, std::uint64_t count) override {
    const auto size = static_cast<std::size_t>(count * kSectorSize);
    return pread(fd_, to, size, static_cast<off_t>(first * kSectorSize)) ==
                   static_cast<ssize_t>(size)
               ? 1
               : 0;
  }
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(sectors_); }
  std::uint32_t GetSectorSize() override { return kSectorSize; }

 private:
  int fd_;
  std::uint64_t sectors_;
};

// A disk of any size with no ReFS data, made as it is read.
class NoiseDisk final : public ISectorDevice {
 public:
  explicit NoiseDisk(std::uint64_t sectors) : sectors_(sectors) {}
  std::int32_t ReadSectors(void* to, std::uint64_t first, std::uint64_t count) override {
    FillData(static_cast<std::uint8_t*>(to), count * kSectorSize, first * kSectorSize);
    return 1;
  }
  std::int64_t GetSectorCount() override { return static_cast<std::int64_t>(sectors_); }
  std::uint32_t GetSectorSize() override { return kSectorSize; }

 private:
  std::uint64_t sectors_;
};

struct SearchFigures {
  std::size_t items = 0;
  std::size_t peakHeap = 0;  // above what was held before the search
};

SearchFigures Search(ISectorDevice& device) {
  ResetQuickResultCache();
  ResetIdRegistry();
  const std::size_t before = HeapInUse();
  ResetHeapPeak();
  SearchFigures figures;
  {
    test::RecordingReceiver receiver;
    ICompleteFileSystemSearchController* controller = KyCreateReFSSearcher(nullptr);
    controller->SetNodeReceiver(&receiver);
    controller->SetDevice(&device);
    controller->SetSectorsPerFeed(kSectorsPerFeed);
    controller->Start();
    const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
    for (std::uint64_t first = 0; first + kSectorsPerFeed <= sectors; first += kSectorsPerFeed)
      controller->Feed(first, kSectorsPerFeed);
    std::vector<CSearchedPartitionInfo*> list;
    controller->GetFoundPartitions(list);
    controller->AssembleTrees(list);
    figures.items = receiver.added.size();
    figures.peakHeap = HeapPeak() - before;
    controller->Reset();
    delete controller;
    for (CSearchedPartitionInfo* r : list) delete r;
  }
  ResetIdRegistry();
  return figures;
}

void ReadAll(ISectorDevice& device) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kSectorsPerFeed * kSectorSize]);
  const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
  for (std::uint64_t first = 0; first + kSectorsPerFeed <= sectors; first += kSectorsPerFeed) {
    device.ReadSectors(buffer.get(), first, kSectorsPerFeed);
    benchmark::DoNotOptimize(buffer[0]);
  }
}

constexpr std::uint64_t kScanDiskBytes = 4ull << 30;
constexpr std::uint64_t kScanDirectories = 4000;  // 36000 items, 64 MiB of metadata
constexpr std::uint64_t kScanFilesPerDirectory = 8;

const std::vector<std::uint8_t>& ScanDisk() {
  static const std::vector<std::uint8_t> disk =
      MakeDisk(kScanDiskBytes, kScanDirectories, kScanFilesPerDirectory);
  return disk;
}

bool fileMade = false;

const std::string& ScanFile() {
  static const std::string path = [] {
    fileMade = true;
    const std::string name = "/tmp/refsdig-bench-" + std::to_string(getpid()) + ".img";
    std::FILE* f = std::fopen(name.c_str(), "wb");
    std::fwrite(ScanDisk().data(), 1, ScanDisk().size(), f);
    std::fclose(f);
    return name;
  }();
  return path;
}

void BM_ReadAlone_Memory(benchmark::State& state) {
  MemoryDisk device(ScanDisk());
  for (auto _ : state) ReadAll(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanDiskBytes));
}

void BM_CompleteSearch_Memory(benchmark::State& state) {
  MemoryDisk device(ScanDisk());
  SearchFigures figures;
  for (auto _ : state) figures = Search(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanDiskBytes));
  state.counters["items"] = static_cast<double>(figures.items);
}

void BM_ReadAlone_PageCachedFile(benchmark::State& state) {
  FileDisk device(ScanFile(), kScanDiskBytes / kSectorSize);
  ReadAll(device);  // into the page cache
  for (auto _ : state) ReadAll(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanDiskBytes));
}

void BM_CompleteSearch_PageCachedFile(benchmark::State& state) {
  FileDisk device(ScanFile(), kScanDiskBytes / kSectorSize);
  ReadAll(device);
  SearchFigures figures;
  for (auto _ : state) figures = Search(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanDiskBytes));
  state.counters["items"] = static_cast<double>(figures.items);
}

// The walk alone: a disk with nothing of ReFS on it, against reading it.
constexpr std::uint64_t kPlainDiskBytes = 2ull << 30;
const std::vector<std::uint8_t>& PlainDisk() {
  static const std::vector<std::uint8_t> disk = MakeDisk(kPlainDiskBytes, 0, 0);
  return disk;
}

void BM_ReadAlone_MemoryWithoutReFS(benchmark::State& state) {
  MemoryDisk device(PlainDisk());
  for (auto _ : state) ReadAll(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainDiskBytes));
}

void BM_CompleteSearch_MemoryWithoutReFS(benchmark::State& state) {
  MemoryDisk device(PlainDisk());
  for (auto _ : state) Search(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPlainDiskBytes));
}

// Peak heap against the items found: 9 items per directory table.
void BM_HeapPerItem(benchmark::State& state) {
  const auto directories = static_cast<std::uint64_t>(state.range(0));
  const std::vector<std::uint8_t> disk = MakeDisk(directories * 64 * 1024 + (64ull << 20), directories, 8);
  MemoryDisk device(disk);
  SearchFigures figures;
  for (auto _ : state) figures = Search(device);
  state.counters["items"] = static_cast<double>(figures.items);
  state.counters["peak_heap_bytes"] = static_cast<double>(figures.peakHeap);
  state.counters["bytes_per_item"] =
      figures.items ? static_cast<double>(figures.peakHeap) / static_cast<double>(figures.items) : 0;
}

// Peak heap on disks without ReFS data: the same whatever their size.
void BM_HeapWithoutReFS(benchmark::State& state) {
  NoiseDisk device((static_cast<std::uint64_t>(state.range(0)) << 30) / kSectorSize);
  SearchFigures figures;
  for (auto _ : state) figures = Search(device);
  state.counters["peak_heap_bytes"] = static_cast<double>(figures.peakHeap);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (state.range(0) << 30)));
}

BENCHMARK(BM_ReadAlone_Memory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompleteSearch_Memory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAlone_PageCachedFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompleteSearch_PageCachedFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAlone_MemoryWithoutReFS)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompleteSearch_MemoryWithoutReFS)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HeapPerItem)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HeapWithoutReFS)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace refsdig::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (refsdig::bench::fileMade) std::remove(refsdig::bench::ScanFile().c_str());
  return 0;
}
