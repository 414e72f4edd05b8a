// A host that knows the library only as the refsdig.dll beside it: it loads
// the DLL, finds the factories by name and drives the searches through
// their virtual tables, as a Windows host built with the same compiler does.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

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

struct FreeLibraryDeleter {
  void operator()(HMODULE library) const noexcept { ::FreeLibrary(library); }
};
using LibraryRef = std::unique_ptr<std::remove_pointer_t<HMODULE>, FreeLibraryDeleter>;

// A progress object that lets the search run to its end.
class RunningProgress final : public IProgress {
 public:
  std::int32_t ReportProgress(ProgressReport*) override { return ++reports; }
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override { return 1; }
  void Reserved4() override {}
  int reports = 0;
};

template <class Function>
Function Find(HMODULE library, const char* name) {
  // GetProcAddress hands back a generic function pointer; the export is
  // declared with this exact type in the public header.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

class DllHost : public ::testing::Test {
 protected:
  void SetUp() override {
    library_.reset(::LoadLibraryW(L"refsdig.dll"));
    ASSERT_TRUE(library_) << "LoadLibrary failed with error " << ::GetLastError();
    quick_ = Find<QuickFactory>(library_.get(), "KyCreateReFSQuickSearcher");
    complete_ = Find<CompleteFactory>(library_.get(), "KyCreateReFSSearcher");
    ASSERT_NE(quick_, nullptr);
  }

  // Declared first, so every object the DLL made is gone before it unloads.
  LibraryRef library_;
  QuickFactory quick_ = nullptr;
  CompleteFactory complete_ = nullptr;
};

TEST_F(DllHost, FactoriesFillTheSlotTheyAreGiven) {
  IQuickFileSystemSearchController* slot = nullptr;
  std::unique_ptr<IQuickFileSystemSearchController> quick(quick_(&slot));
  ASSERT_NE(quick, nullptr);
  EXPECT_EQ(slot, quick.get());
  EXPECT_NE(quick_(nullptr), nullptr) << "no slot is needed";
  if (!complete_) GTEST_SKIP() << "this DLL has no complete search yet";
  ICompleteFileSystemSearchController* completeSlot = nullptr;
  std::unique_ptr<ICompleteFileSystemSearchController> complete(complete_(&completeSlot));
  ASSERT_NE(complete, nullptr);
  EXPECT_EQ(completeSlot, complete.get());
}

TEST_F(DllHost, QuickSearchOfABlankDiskFindsNothing) {
  constexpr std::uint32_t kSectorSize = 512;
  MemoryDevice blank(std::vector<std::uint8_t>(kSectorSize * 4096), kSectorSize, kFileSystemTypeReFS);
  RecordingReceiver receiver;
  RunningProgress progress;
  std::unique_ptr<IQuickFileSystemSearchController> quick(quick_(nullptr));
  ASSERT_NE(quick, nullptr);
  quick->SetNodeReceiver(&receiver);
  EXPECT_NE(quick->Search(&blank, &progress), 0u) << "no boot sector is a failure";
  std::vector<CSearchedPartitionInfo*> found;
  quick->GetFoundPartitions(found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], nullptr);
  EXPECT_TRUE(receiver.log.empty());
}

}  // namespace
}  // namespace refsdig::test
