// The quick search over the seed volume with the input's patches, driven as
// a host drives it: search, collect the record (the search's own, valid
// while it lives), use what it got. Then the point lookup on the same
// volume of a path the input chooses: one the seed volume holds, or names
// cut from the input's last bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/patched_volume.h"
#include "refsdig/point_lookup.h"
#include "refsdig/refsdig.h"

using namespace refsdig;

namespace {

// The seed volume's paths, and a file taken for a directory.
const std::vector<std::vector<std::string>> kSeedPaths = {
    {"readme.txt"}, {"Photos", "a.jpg"}, {"Photos"}, {"gone.txt"}, {"readme.txt", "x"}};
constexpr std::size_t kTailBytes = 48;

void LookUpPath(std::span<const std::uint8_t> input, const fuzz::HostChoices& choices,
                ISectorDevice& device) {
  std::vector<std::string> names;
  const std::size_t pick = input.empty() ? 0 : input.back() % (kSeedPaths.size() + 1);
  if (pick < kSeedPaths.size()) {
    names = kSeedPaths[pick];
  } else {
    // '/' parts the input's last bytes into names, empty ones included.
    const std::span<const std::uint8_t> tail =
        input.subspan(input.size() - std::min(input.size(), kTailBytes));
    names.emplace_back();
    for (const std::uint8_t byte : tail) {
      if (byte == '/')
        names.emplace_back();
      else
        names.back().push_back(static_cast<char>(byte));
    }
  }
  std::vector<const char*> pointers;
  for (const std::string& name : names) pointers.push_back(name.c_str());
  fuzz::FuzzReceiver receiver(choices.refusals, choices.refuseRoots);
  ReFSLookupQuestion question;
  question.components = pointers.data();
  question.componentCount = pointers.size();
  question.listEntries = choices.secondSearch;
  const ReFSLookupAnswer answer = LookUpReFSItem(&device, question, &receiver);
  // The walk stays inside the volume and keeps what it says it kept.
  const bool bounded = answer.refusalsKept <= kLookupRefusalsKept &&
                       answer.refusalsKept <= answer.refusalCount &&
                       answer.componentsResolved <= names.size() &&
                       (!answer.record || answer.blocksRead <= answer.record->BlockCount);
  if (!bounded) std::abort();
  receiver.UseTrees();
}

}  // namespace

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
  search.reset();
  LookUpPath(input, choices, device);
  return 0;
}
