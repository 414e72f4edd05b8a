// The quick search over the bench preset's volume: files per second and
// the peak memory of the walk, at 100k and 1M files (the walk must scale
// linearly).
#include <benchmark/benchmark.h>

#include "bench/bench_images.h"
#include "refsdig/refsdig.h"

namespace refsdig::bench {
namespace {

// Takes every node and lets it go at once, as a host that streams a listing.
class CountingReceiver final : public INodeReceiver {
 public:
  std::int32_t AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) override {
    delete root;
    return 1;
  }
  std::int64_t CommitNode(CFileNode* node, CSearchedPartitionInfo*) override {
    delete node;
    return 1;
  }
  std::int32_t AddNode(CFileNode* node, std::int32_t, std::uint64_t*) override {
    if (!(node->GetProperties()->GetAttributes() & kAttributeDirectory)) ++files;
    delete node;
    return 1;
  }
  std::uint64_t files = 0;
};

class RunningProgress final : public IProgress {
 public:
  std::int32_t ReportProgress(ProgressReport*) override { return 0; }
  std::int32_t IsActive() override { return 1; }
  std::int32_t GetRunState() override { return 1; }
  void Reserved4() override {}
};

void QuickSearch(benchmark::State& state) {
  const auto files = static_cast<std::uint64_t>(state.range(0));
  const auto image = BenchImage(files);
  if (image.empty()) {
    state.SkipWithError("refsdig-mkimage could not write the image");
    return;
  }
  const std::uint64_t firstSector = FirstVolumeSector(image, 512);
  std::uint64_t found = 0;
  for (auto _ : state) {
    ImageDevice device(image, 512, firstSector);
    RunningProgress progress;
    CountingReceiver receiver;
    IQuickFileSystemSearchController* search = nullptr;
    KyCreateReFSQuickSearcher(&search);
    search->SetNodeReceiver(&receiver);
    const std::uint64_t status = search->Search(&device, &progress);
    delete search;
    if (status != 0) state.SkipWithError("the search failed");
    found = receiver.files;
  }
  state.counters["files"] = static_cast<double>(found);
  state.counters["files_per_second"] =
      benchmark::Counter(static_cast<double>(found), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = static_cast<double>(PeakResidentBytes()) / (1024.0 * 1024.0);
}
BENCHMARK(QuickSearch)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace refsdig::bench

BENCHMARK_MAIN();
