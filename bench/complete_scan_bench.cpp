// How fast the complete search scans a disk against reading it alone, and
// how much memory it holds per item found and for a disk with no ReFS data.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/heap_counter.h"
#include "refsdig/refsdig.h"
#include "registry/shared_registries.h"
#include "tests/complete/taking_receiver.h"
#include "tools/image_writer.h"

namespace refsdig::bench {
namespace {

constexpr std::uint32_t kSectorSize = 512;
// 2048 sectors of 512 bytes are 1,048,576 bytes. Search and ReadAll both step by this and take
// only whole ranges, so the two walk the same bytes and their times can be compared.
constexpr std::int32_t kSectorsPerFeed = 2048;  // 1 MiB ranges, as a host reads

// Each xor-shift and each multiplication by an odd constant can be undone, so different inputs
// give different outputs. Zero stays zero, which FillData's choice for megabyte 0 follows from.
std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// File contents: noise in some megabytes, zeros in the others.
void FillData(std::uint8_t* bytes, std::uint64_t size, std::uint64_t seed) {
  // Works in whole 8-byte words; a shorter tail would stay untouched, but the callers pass
  // multiples of the sector size.
  for (std::uint64_t at = 0; at + 8 <= size; at += 8) {
    // The seed acts as the starting byte position, so a word depends on where it lies and not on
    // which read asked for it. With seed 1,048,576 the first word already belongs to megabyte 1.
    const std::uint64_t megabyte = (seed + at) >> 20;
    // The low two bits decide for the whole megabyte, so about one in four is zeros. Megabyte 0 is
    // one of them, because Mix(0) is 0.
    const std::uint64_t value = (Mix(megabyte) & 3) == 0 ? 0 : Mix(seed + at);
    std::memcpy(bytes + at, &value, 8);
  }
}

// A writer disk: one volume of `files` files (a thousand to a directory)
// taking `volumeBytes` (0: as little as they need), then random bytes to `diskBytes`, written as an
// image file; empty when it could not be written.
std::string WriteDisk(const std::string& name, std::uint64_t files, std::uint64_t volumeBytes,
                      std::uint64_t diskBytes) {
  mkimage::DiskDescription disk = mkimage::BenchPreset(files, volumeBytes);
  const mkimage::VolumeDescription& volume = disk.volumes.front();
  const std::uint64_t volumeEnd = volume.first_sector + volume.sector_count;
  const std::uint64_t sectors = diskBytes / kSectorSize;
  // Noise is added only if the disk reaches past the volume; without this test the unsigned
  // difference would wrap to a huge length.
  if (sectors > volumeEnd)
    disk.noise.push_back({volumeEnd, sectors - volumeEnd, mkimage::NoiseKind::kRandomBytes});
  // The disk is never cut short of its volume. BM_HeapPerItem passes 0 disk bytes and so gets a
  // disk that ends where the volume ends.
  disk.sector_count = std::max(sectors, volumeEnd);
  // The process id keeps runs at the same time apart, and the name keeps the images of one run
  // apart.
  const std::string path = "/tmp/refsdig-bench-" + std::to_string(getpid()) + "-" + name + ".img";
  const mkimage::WriteOutcome out = mkimage::WriteImage(disk, path, false);
  if (!out) {
    std::fprintf(stderr, "image not written: %s\n", out.error.c_str());
    return {};
  }
  return path;
}

std::vector<std::uint8_t> ReadImage(const std::string& path) {
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  // The empty path of a failed WriteDisk ends here as well, and the empty result becomes the "no
  // image" error of the benchmarks.
  if (error) return {};
  std::vector<std::uint8_t> bytes(size);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f) {
    if (std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) bytes.clear();
    std::fclose(f);
  }
  return bytes;
}

// Serves sectors by memcpy, so the time measured holds no system calls for input. It keeps a
// reference, so the vector must outlive the device.
class MemoryDisk final : public ISectorDevice {
 public:
  explicit MemoryDisk(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::int32_t ReadSectors(void* to, std::uint64_t first, std::uint64_t count) override {
    // Comparing against the remainder avoids the sum first + count, which could overflow. Of 100
    // sectors, a read of 3 from 98 is refused, since only 2 are left.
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
  // pread takes its offset with the call, so no file position is carried between reads. A short
  // read counts as failure, and so does a file that did not open.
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
    // The byte offset is the seed, so reading a sector again gives the same bytes, and no disk
    // contents sit in the heap being measured.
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

// Runs one whole search, from creating the controller to deleting the records, and returns its
// figures. Registries are reset before the baseline is taken, so memory they release there cannot
// distort the difference.
SearchFigures Search(ISectorDevice& device) {
  ResetQuickResultCache();
  ResetIdRegistry();
  const std::size_t before = HeapInUse();
  // Without this the peak would still be that of earlier work, such as the 2 GiB vector of
  // PlainDisk.
  ResetHeapPeak();
  SearchFigures figures;
  {
    // The inner block destroys the receiver after the controller and records are deleted but
    // before the last ResetIdRegistry.
    test::TakingReceiver receiver;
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
    // The receiver's nodes are counted only after this step, once feeding and assembling are both
    // over.
    controller->AssembleTrees(list);
    figures.items = receiver.added.size();
    // The figure includes what the receiver and the list hold, not just the controller. The peak
    // starts at the baseline and only rises, so the difference cannot wrap.
    figures.peakHeap = HeapPeak() - before;
    controller->Reset();
    delete controller;
    // The records in the list are this function's to delete, and they go after the controller.
    for (CSearchedPartitionInfo* r : list) delete r;
  }
  ResetIdRegistry();
  return figures;
}

// The yardstick for Search: the same ranges in the same order, with nothing done to the bytes.
// DoNotOptimize keeps the compiler from treating the buffer as unused.
void ReadAll(ISectorDevice& device) {
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kSectorsPerFeed * kSectorSize]);
  const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
  for (std::uint64_t first = 0; first + kSectorsPerFeed <= sectors; first += kSectorsPerFeed) {
    device.ReadSectors(buffer.get(), first, kSectorsPerFeed);
    benchmark::DoNotOptimize(buffer[0]);
  }
}

// 4 GiB, which is 4096 feeds of 1 MiB; the scan benchmarks also compute their throughput from it.
constexpr std::uint64_t kScanDiskBytes = 4ull << 30;
constexpr std::uint64_t kScanVolumeBytes = 0;  // as small as the files allow
constexpr std::uint64_t kScanFiles = 100000;

// Image paths for main to remove once the benchmarks are over. An entry may be empty when its
// image could not be written.
std::vector<std::string> written;

// The image is written on the first call only, and the four scan benchmarks share it.
const std::string& ScanFile() {
  static const std::string path = [] {
    std::string made = WriteDisk("scan", kScanFiles, kScanVolumeBytes, kScanDiskBytes);
    written.push_back(made);
    return made;
  }();
  return path;
}

// Loaded on first use. The benchmarks call this before their timed loop, so writing and loading
// the image are not timed.
const std::vector<std::uint8_t>& ScanDisk() {
  static const std::vector<std::uint8_t> disk = ReadImage(ScanFile());
  return disk;
}

void BM_ReadAlone_Memory(benchmark::State& state) {
  if (ScanDisk().empty()) return state.SkipWithError("no image");
  MemoryDisk device(ScanDisk());
  for (auto _ : state) ReadAll(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanDiskBytes));
}

void BM_CompleteSearch_Memory(benchmark::State& state) {
  if (ScanDisk().empty()) return state.SkipWithError("no image");
  MemoryDisk device(ScanDisk());
  SearchFigures figures;
  for (auto _ : state) figures = Search(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanDiskBytes));
  state.counters["items"] = static_cast<double>(figures.items);
}

void BM_ReadAlone_PageCachedFile(benchmark::State& state) {
  if (ScanDisk().empty()) return state.SkipWithError("no image");
  // The sector count comes from the copy in memory, so both kinds of device offer the same range.
  FileDisk device(ScanFile(), ScanDisk().size() / kSectorSize);
  ReadAll(device);  // into the page cache
  for (auto _ : state) ReadAll(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanDiskBytes));
}

void BM_CompleteSearch_PageCachedFile(benchmark::State& state) {
  if (ScanDisk().empty()) return state.SkipWithError("no image");
  FileDisk device(ScanFile(), ScanDisk().size() / kSectorSize);
  // Fills the page cache before timing, as in the read-alone run, so the first iteration is not
  // charged for the storage.
  ReadAll(device);
  SearchFigures figures;
  for (auto _ : state) figures = Search(device);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kScanDiskBytes));
  state.counters["items"] = static_cast<double>(figures.items);
}

// The walk alone: a disk with nothing of ReFS on it, against reading it.
constexpr std::uint64_t kPlainDiskBytes = 2ull << 30;
const std::vector<std::uint8_t>& PlainDisk() {
  static const std::vector<std::uint8_t> disk = [] {
    std::vector<std::uint8_t> bytes(kPlainDiskBytes);
    // The vector's size is a multiple of 8, so every byte is set. Seed 1 shifts the positions by
    // one, which gives other words than NoiseDisk makes.
    FillData(bytes.data(), bytes.size(), 1);
    return bytes;
  }();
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

// Peak heap against the items found.
void BM_HeapPerItem(benchmark::State& state) {
  const auto files = static_cast<std::uint64_t>(state.range(0));
  const std::string path = WriteDisk("items" + std::to_string(files), files, 0, 0);
  written.push_back(path);
  const std::vector<std::uint8_t> disk = ReadImage(path);
  if (disk.empty()) return state.SkipWithError("no image");
  // The device refers to the local vector above it, which is destroyed after it.
  MemoryDisk device(disk);
  SearchFigures figures;
  for (auto _ : state) figures = Search(device);
  state.counters["items"] = static_cast<double>(figures.items);
  state.counters["peak_heap_bytes"] = static_cast<double>(figures.peakHeap);
  // A search that finds nothing reports 0 instead of dividing by zero.
  state.counters["bytes_per_item"] =
      figures.items ? static_cast<double>(figures.peakHeap) / static_cast<double>(figures.items)
                    : 0;
}

// Peak heap on disks without ReFS data: the same whatever their size.
void BM_HeapWithoutReFS(benchmark::State& state) {
  // The argument is in GiB: 1 gives 1,073,741,824 / 512 = 2,097,152 sectors, or 1024 feeds.
  NoiseDisk device((static_cast<std::uint64_t>(state.range(0)) << 30) / kSectorSize);
  SearchFigures figures;
  for (auto _ : state) figures = Search(device);
  state.counters["peak_heap_bytes"] = static_cast<double>(figures.peakHeap);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (state.range(0) << 30)));
}

// The iteration count is fixed, because each pass covers gigabytes and the library would otherwise
// choose the number itself.
BENCHMARK(BM_ReadAlone_Memory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompleteSearch_Memory)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAlone_PageCachedFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompleteSearch_PageCachedFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadAlone_MemoryWithoutReFS)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CompleteSearch_MemoryWithoutReFS)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HeapPerItem)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);
// Sizes grow fourfold each time, so a peak that depended on disk size would show.
BENCHMARK(BM_HeapWithoutReFS)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace refsdig::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Removal waits until all benchmarks have run, because the file-backed ones open the shared
  // image again.
  for (const std::string& path : refsdig::bench::written)
    if (!path.empty()) std::remove(path.c_str());
  return 0;
}
