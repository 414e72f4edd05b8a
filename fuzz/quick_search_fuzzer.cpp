// The quick search over the seed volume with the input's patches, driven as
// a host drives it: search, collect the record (the search's own, valid
// while it lives), use what it got.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/patched_volume.h"
#include "refsdig/refsdig.h"

using namespace refsdig;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ForgetEarlierInputs();
  const std::span<const std::uint8_t> input(data, size);
  const fuzz::HostChoices choices = fuzz::ReadChoices(input);
  fuzz::PatchedVolume device(input, 1, kFileSystemTypeReFS);
  fuzz::FuzzReceiver receiver(choices.refusals, choices.refuseRoots);
  fuzz::FuzzProgress progress(choices.stopAfterReports);
  IQuickFileSystemSearchController* made = nullptr;
  std::unique_ptr<IQuickFileSystemSearchController> search(KyCreateReFSQuickSearcher(&made));
  if (!search) return 0;
  search->SetNodeReceiver(&receiver);
  for (int round = 0; round < (choices.secondSearch ? 2 : 1); ++round) {
    // A second search by the same controller starts over and hands
    // everything over anew.
    search->Search(&device, &progress);
    std::vector<CSearchedPartitionInfo*> records;
    search->GetFoundPartitions(records);
    fuzz::UseRecords(records);
  }
  receiver.UseTrees();
  return 0;
}
