// The complete search over the seed volume with the input's patches, fed in
// ranges of the input's choosing, driven as a host drives it: take or refuse
// nodes, collect, assemble (once or twice), reset or not, search again on
// the same controller, use and destroy what it got, and read every version
// of every item it kept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/patched_volume.h"
#include "refsdig/refsdig.h"

using namespace refsdig;

namespace {

struct DeleteRecord {
  void operator()(CSearchedPartitionInfo* record) const { delete record; }
};
using HostRecord = std::unique_ptr<CSearchedPartitionInfo, DeleteRecord>;

// Reads every byte the library hands over for a version and holds it to
// the report's promises: numbered in order, within the caps.
class CheckingVersions final : public IVersionReceiver {
 public:
  std::int32_t AddVersion(CSearchedPartitionInfo* partition, const ItemVersion* v) override {
    if (!partition || !v || !v->Name || v->Number == 0 || v->Number > v->VersionCount ||
        v->VersionCount > kVersionsKeptPerItem || v->PlaceCount == 0 ||
        v->PlaceCount > kPlacesKeptPerVersion || (v->RunCount != 0 && !v->Runs))
      std::abort();
    if (v->Number != (v->Id == lastId_ ? lastNumber_ + 1 : 1)) std::abort();
    lastId_ = v->Id;
    lastNumber_ = v->Number;
    sum_ += std::strlen(v->Name) + v->Size + v->ModificationTime;
    for (std::uint32_t i = 0; i < v->RunCount; ++i) sum_ += v->Runs[i].Length;
    for (std::uint32_t i = 0; i < v->PlaceCount; ++i) sum_ += v->Places[i].Sequence;
    return 1;
  }

 private:
  std::int64_t lastId_ = 0;
  std::uint32_t lastNumber_ = 0;
  std::uint64_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::ForgetEarlierInputs();
  const std::span<const std::uint8_t> input(data, size);
  const fuzz::HostChoices choices = fuzz::ReadChoices(input);
  fuzz::PatchedVolume device(input, choices.sectorsPerFeed,
                             choices.reFSDevice ? kFileSystemTypeReFS : kFileSystemTypeUnknown);
  // Declared before the controller: the search reads the nodes the host
  // took until it is reset or destroyed.
  fuzz::FuzzReceiver receiver(choices.refusals, choices.refuseRoots);
  fuzz::FuzzProgress progress(choices.stopAfterReports);
  std::vector<HostRecord> kept;
  {
    ICompleteFileSystemSearchController* made = nullptr;
    std::unique_ptr<ICompleteFileSystemSearchController> search(KyCreateReFSSearcher(&made));
    if (!search) return 0;
    search->SetNodeReceiver(&receiver);
    search->SetDevice(&device);
    search->SetSectorsPerFeed(static_cast<std::int32_t>(choices.sectorsPerFeed));
    search->SetProgress(&progress);
    IVersionReport* versions = search->GetVersionReport();
    if (!versions) std::abort();
    for (int round = 0; round < (choices.secondSearch ? 2 : 1); ++round) {
      // Kept in the first search, and in the second as the input chooses.
      versions->SetKeepVersions(round == 0 || choices.assembleTwice ? 1 : 0);
      search->Start();
      const auto sectors = static_cast<std::uint64_t>(device.GetSectorCount());
      for (std::uint64_t first = 0; first < sectors; first += choices.sectorsPerFeed)
        search->Feed(first, choices.sectorsPerFeed);
      std::vector<CSearchedPartitionInfo*> found;
      search->GetFoundPartitions(found);
      fuzz::UseRecords(found);
      search->AssembleTrees(found);
      if (choices.assembleTwice) search->AssembleTrees(found);
      if (choices.resetBetweenSearches) search->Reset();
      for (CSearchedPartitionInfo* record : found) {
        CheckingVersions all, one;
        versions->ListVersions(record, &all);
        versions->ListItemVersions(record, 1, &one);
      }
      // The records are the host's: it may destroy them before the next
      // search, or keep them to the end.
      for (CSearchedPartitionInfo* record : found) kept.emplace_back(record);
      if (choices.destroyRecordsAtOnce) kept.clear();
    }
  }
  receiver.UseTrees();
  return 0;
}
