// A host that knows the library only as the refsdig.dll beside it: it loads
// the DLL, finds the factories by name and drives the searches through
// their virtual tables, as a Windows host built with the same compiler does.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "refsdig/refsdig.h"
#include "tests/support/file_device.h"
#include "tests/support/memory_device.h"
#include "tests/support/recording_receiver.h"

namespace refsdig::test {
namespace {

using QuickFactory = decltype(&KyCreateReFSQuickSearcher);
using CompleteFactory = decltype(&KyCreateReFSSearcher);

// Lets LibraryRef own the module handle, so the DLL is unloaded even when an assertion ends a test
// early.
struct FreeLibraryDeleter {
  void operator()(HMODULE library) const noexcept { ::FreeLibrary(library); }
};
using LibraryRef = std::unique_ptr<std::remove_pointer_t<HMODULE>, FreeLibraryDeleter>;

// A progress object that lets the search run to its end.
class RunningProgress final : public IProgress {
 public:
  // The running count doubles as the return value, so the search gets a non-zero answer from the
  // first report on.
  std::int32_t ReportProgress(ProgressReport*) override { return ++reports; }
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override { return 1; }
  void Reserved4() override {}
  int reports = 0;
};

// A name that is not exported comes back as null through both casts; SetUp asserts on that before
// a test can call it.
template <class Function>
Function Find(HMODULE library, const char* name) {
  // GetProcAddress hands back a generic function pointer; the export is
  // declared with this exact type in the public header.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

// Each test loads the DLL afresh. The searchers live in the test bodies, whose locals are
// destroyed before the fixture's members, so their destructors still find the DLL's code mapped.
class DllHost : public ::testing::Test {
 protected:
  void SetUp() override {
    library_.reset(::LoadLibraryW(L"refsdig.dll"));
    ASSERT_TRUE(library_) << "LoadLibrary failed with error " << ::GetLastError();
    quick_ = Find<QuickFactory>(library_.get(), "KyCreateReFSQuickSearcher");
    complete_ = Find<CompleteFactory>(library_.get(), "KyCreateReFSSearcher");
    ASSERT_NE(quick_, nullptr);
    ASSERT_NE(complete_, nullptr);
  }

  // Declared first, so every object the DLL made is gone before it unloads.
  LibraryRef library_;
  QuickFactory quick_ = nullptr;
  CompleteFactory complete_ = nullptr;
};

TEST_F(DllHost, FactoriesFillTheSlotTheyAreGiven) {
  IQuickFileSystemSearchController* slot = nullptr;
  // The returned pointer and the slot name the same object. Just the returned one goes into a
  // unique_ptr; wrapping the slot as well would delete the searcher twice.
  std::unique_ptr<IQuickFileSystemSearchController> quick(quick_(&slot));
  ASSERT_NE(quick, nullptr);
  EXPECT_EQ(slot, quick.get());
  EXPECT_NE(std::unique_ptr<IQuickFileSystemSearchController>(quick_(nullptr)), nullptr)
      << "no slot is needed";
  ICompleteFileSystemSearchController* completeSlot = nullptr;
  std::unique_ptr<ICompleteFileSystemSearchController> complete(complete_(&completeSlot));
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(completeSlot, complete.get());
}

TEST_F(DllHost, QuickSearchOfABlankDiskFindsNothing) {
  constexpr std::uint32_t kSectorSize = 512;
  // Two MiB of zeros (512 * 4096), marked as ReFS, so the search has a device of the right type
  // with no boot sector on it.
  MemoryDevice blank(std::vector<std::uint8_t>(kSectorSize * 4096), kSectorSize,
                     kFileSystemTypeReFS);
  RecordingReceiver receiver;
  RunningProgress progress;
  std::unique_ptr<IQuickFileSystemSearchController> quick(quick_(nullptr));
  ASSERT_NE(quick, nullptr);
  quick->SetNodeReceiver(&receiver);
  EXPECT_NE(quick->Search(&blank, &progress), 0u) << "no boot sector is a failure";
  PartitionList found;
  quick->GetFoundPartitions(found);
  // A failed search still appends one entry, and that entry is null. A host must test the pointer,
  // not just the size of the list.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], nullptr);
  EXPECT_TRUE(receiver.log.empty());
}

// The disk tests/windows/host_image.json describes: one volume.
constexpr std::uint32_t kSectorSize = 512;
// The volume starts 1 MiB into the disk and is 36 MiB long (73728 * 512 bytes).
constexpr std::uint64_t kVolumeFirstSector = 2048;
constexpr std::uint64_t kVolumeSectors = 73728;
constexpr const char* kVolumeLabel = "HostDisk";
constexpr const char* kReadme = "searched from refsdig.dll\n";
constexpr const char* kSummerName = "\xC3\xA9t\xC3\xA9.txt";  // converted by the system

// Gives an empty string when the variable is unset; the tests that need the image then skip
// themselves.
std::string HostImage() {
  const char* image = std::getenv("REFSDIG_HOST_IMAGE");
  return image ? image : "";
}

// Compares the bare name, not the path, and returns the first match. The pointer goes into
// `nodes`, so that vector must outlive it and stay unchanged.
const ReceivedNode* Named(const std::vector<ReceivedNode>& nodes, const std::string& name) {
  for (const ReceivedNode& n : nodes)
    if (n.name == name) return &n;
  return nullptr;
}

// A file's bytes as a host recovers them: its runs, read from the volume.
std::string ReadThroughRuns(ISectorDevice& volume, const ReceivedNode& file,
                            std::uint64_t sectorsPerCluster) {
  std::string bytes;
  // Runs count clusters while the device counts sectors, so a run's cluster number is multiplied
  // by the sectors per cluster. At 32 sectors, cluster 10 starts at sector 320.
  std::vector<char> cluster(sectorsPerCluster * kSectorSize);
  for (const DataRun& run : file.runs) {
    for (std::uint64_t i = 0; i < run.Length && bytes.size() < file.size; ++i) {
      const std::uint64_t sector = (static_cast<std::uint64_t>(run.Start) + i) * sectorsPerCluster;
      // No expected content equals this marker, so a failed read shows up as a failed comparison.
      if (!volume.ReadSectors(cluster.data(), sector, sectorsPerCluster)) return "<unreadable>";
      // The last cluster is cut to the file's size: of the 26-byte readme's first cluster, 26
      // bytes are kept and the slack is dropped.
      bytes.append(cluster.data(),
                   std::min<std::uint64_t>(cluster.size(), file.size - bytes.size()));
    }
  }
  return bytes;
}

TEST_F(DllHost, QuickSearchFindsTheVolumeAndItsFiles) {
  const std::string image = HostImage();
  if (image.empty()) GTEST_SKIP() << "this build has no image writer";
  // The device is a window on the volume, so its sector 0 is the volume's first. The runs can
  // therefore be read through this same device with no offset.
  FileDevice volume(image, kSectorSize, kVolumeFirstSector, kVolumeSectors, kFileSystemTypeReFS);
  ASSERT_TRUE(volume.IsOpen()) << image;
  // Receiver, progress and device are declared before the searcher, so they are destroyed after it
  // and the pointers it was given stay valid for its whole life.
  RecordingReceiver receiver;
  RunningProgress progress;
  std::unique_ptr<IQuickFileSystemSearchController> quick(quick_(nullptr));
  ASSERT_NE(quick, nullptr);
  quick->SetNodeReceiver(&receiver);
  ASSERT_EQ(quick->Search(&volume, &progress), 0u);
  EXPECT_GT(progress.reports, 0);

  PartitionList found;
  quick->GetFoundPartitions(found);
  ASSERT_EQ(found.size(), 1u);
  // This record is not deleted here: it remains the quick searcher's, unlike the records of the
  // complete search below.
  ASSERT_NE(found[0], nullptr);
  EXPECT_EQ(found[0]->SizeInSectors, kVolumeSectors);

  const auto roots = receiver.Of(ReceivedNode::kRoot);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].label, kVolumeLabel);
  const auto nodes = receiver.Of(ReceivedNode::kAdded);
  const ReceivedNode* readme = Named(nodes, "readme.txt");
  const ReceivedNode* reports = Named(nodes, "Reports");
  const ReceivedNode* year = Named(nodes, "2024.txt");
  const ReceivedNode* summer = Named(nodes, kSummerName);
  const ReceivedNode* gone = Named(nodes, "gone.bin");
  // The lookups are asserted together before the first dereference; a missing item ends the test
  // here.
  ASSERT_TRUE(readme && reports && year && summer && gone);

  EXPECT_EQ(readme->parent, roots[0].id);
  EXPECT_EQ(reports->parent, roots[0].id);
  EXPECT_TRUE(reports->IsDirectory());
  EXPECT_EQ(year->parent, reports->id);
  EXPECT_EQ(summer->parent, reports->id);
  EXPECT_EQ(year->size, 300000u);
  EXPECT_EQ(year->runs.size(), 3u) << "written in three fragments";
  EXPECT_FALSE(readme->deleted);
  EXPECT_TRUE(gone->deleted);
  EXPECT_NE(readme->created, 0u) << "times come through the system's calls too";

  const std::uint64_t sectorsPerCluster = found[0]->SectorsPerCluster;
  EXPECT_EQ(ReadThroughRuns(volume, *readme, sectorsPerCluster), kReadme);
  EXPECT_EQ(ReadThroughRuns(volume, *summer, sectorsPerCluster), "summer\n");
}

TEST_F(DllHost, CompleteSearchFindsTheVolumeOnTheWholeDisk) {
  const std::string image = HostImage();
  if (image.empty()) GTEST_SKIP() << "this build has no image writer";
  FileDevice disk(image, kSectorSize);
  ASSERT_TRUE(disk.IsOpen()) << image;
  constexpr std::int32_t kSectorsPerFeed = 2048;
  const auto sectors = static_cast<std::uint64_t>(disk.GetSectorCount());
  // The loop below feeds fixed ranges of 2048 sectors, so a remainder would make the last range
  // run past the end of the disk.
  ASSERT_EQ(sectors % kSectorsPerFeed, 0u) << "the disk holds whole feeds";

  RecordingReceiver receiver;
  RunningProgress progress;
  std::unique_ptr<ICompleteFileSystemSearchController> complete(complete_(nullptr));
  ASSERT_NE(complete, nullptr);
  complete->SetNodeReceiver(&receiver);
  complete->SetDevice(&disk);
  complete->SetSectorsPerFeed(kSectorsPerFeed);
  complete->SetProgress(&progress);
  complete->Start();
  for (std::uint64_t first = 0; first < sectors; first += kSectorsPerFeed)
    ASSERT_EQ(complete->Feed(first, kSectorsPerFeed), 1) << "range from sector " << first;

  PartitionList found;
  // The list keeps plain pointers to the records while `records` owns them. Both are used until
  // the test ends, so the records must survive AssembleTrees, Reset and the reads after them.
  complete->GetFoundPartitions(found);
  // The records are the host's from here on.
  std::vector<std::unique_ptr<CSearchedPartitionInfo>> records(found.begin(), found.end());
  complete->AssembleTrees(found);
  complete->Reset();

  const CSearchedPartitionInfo* volume = nullptr;
  // Other candidates may be in the list, null entries among them, so the volume is picked by where
  // it starts.
  for (const CSearchedPartitionInfo* r : found)
    if (r && r->StartSector == kVolumeFirstSector) volume = r;
  ASSERT_NE(volume, nullptr) << found.size() << " records, none at the volume's first sector";
  EXPECT_EQ(volume->SizeInSectors, kVolumeSectors);

  const auto committed = receiver.Of(ReceivedNode::kCommitted);
  const ReceivedNode* readme = Named(committed, "readme.txt");
  const ReceivedNode* reports = Named(committed, "Reports");
  const ReceivedNode* year = Named(committed, "2024.txt");
  const ReceivedNode* summer = Named(committed, kSummerName);
  ASSERT_TRUE(readme && reports && year && summer && Named(committed, "gone.bin"));
  // With the five names found above, a count of five also rules out a duplicate or a stray node.
  EXPECT_EQ(committed.size(), 5u) << "each directory and file once";
  EXPECT_TRUE(reports->IsDirectory());
  // The root is not looked up here, so the two parents are compared with each other instead of
  // with a root's id.
  EXPECT_EQ(readme->parent, reports->parent) << "both in the root";
  EXPECT_EQ(year->parent, reports->id);
  EXPECT_EQ(summer->parent, reports->id);
  EXPECT_EQ(year->size, 300000u);
  EXPECT_EQ(year->runs.size(), 3u);

  // The search ran on the whole disk, but runs count from the partition's start. A second device
  // opened at the record's own geometry makes the cluster numbers fit.
  FileDevice partition(image, kSectorSize, volume->StartSector, volume->SizeInSectors);
  EXPECT_EQ(ReadThroughRuns(partition, *readme, volume->SectorsPerCluster), kReadme);
  EXPECT_EQ(ReadThroughRuns(partition, *summer, volume->SectorsPerCluster), "summer\n");
}

}  // namespace
}  // namespace refsdig::test
