// Every saved form a host keeps in its files, loaded from the input and saved
// again: found-partition records, the properties of every file system (made
// as a host gets them, from the clone of a file-system node), their run
// lists, file nodes and file-system nodes. The first byte picks the form,
// the rest is the host's file. What a load accepted must save, load and
// save again to the same bytes. Where the tool is built too, the tool's own
// reading of a ReFS form (its change time and runs, which it takes from the
// form rather than from a run list) must agree with the library's, and must
// stay inside any bytes it is given, and the walks a child process hands
// the tool back must load only from whole forms, which save to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "refsdig/refsdig.h"
#if REFSDIG_FUZZ_WITH_HOST
#include "host/session/live_walk.h"
#include "host/session/saved_properties.h"
#endif

using namespace refsdig;

namespace {

struct ReleaseProperties {
  void operator()(IFileProperties* p) const { p->Release(); }
};

// The file-system types that have a properties class.
constexpr std::uint32_t kTypesWithProperties[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};
constexpr std::size_t kTypeCount = std::size(kTypesWithProperties);

void ExpectSame(const fuzz::MemoryStream& first, const fuzz::MemoryStream& second,
                const char* form) {
  if (first.Bytes() == second.Bytes()) return;
  std::fprintf(stderr, "%s: a loaded form saved, loaded and saved again differs\n", form);
  std::abort();
}

// Loads `input` into a new object, saves it, and checks that the saved form
// survives a load into another new object.
template <class Make, class Load, class Save>
void RoundTrip(const fuzz::MemoryStream& input, const char* form, Make make, Load load, Save save) {
  fuzz::MemoryStream in = input;
  auto first = make();
  if (!first) return;
  load(*first, in);
  fuzz::MemoryStream saved;
  save(*first, saved);
  auto second = make();
  if (!second) return;
  fuzz::MemoryStream again(saved.Bytes().data(), saved.Bytes().size());
  load(*second, again);
  fuzz::MemoryStream savedAgain;
  save(*second, savedAgain);
  ExpectSame(saved, savedAgain, form);
}

// Properties of `type` the way a host gets them.
std::unique_ptr<IFileProperties, ReleaseProperties> PropertiesOf(std::uint32_t type) {
  CFileSystemNode node;
  node.SetFileSystemType(type);
  std::unique_ptr<CFileNode> clone(node.Clone());
  if (!clone || !clone->GetProperties()) return nullptr;
  IFileProperties* properties = clone->GetProperties();
  properties->AddRef();  // outlives the clone
  return std::unique_ptr<IFileProperties, ReleaseProperties>(properties);
}

#if REFSDIG_FUZZ_WITH_HOST
// What the tool reads from the saved form of `properties` is what their
// operations return: the fields, and the runs their run list holds.
void CheckToolReading(IFileProperties& properties) {
  if (properties.GetFileSystemKind() != kPropertiesKindReFS) return;
  fuzz::MemoryStream saved;
  properties.Save(&saved);
  host::SavedReFSFacts facts;
  if (!host::ReadSavedReFSFacts(saved.Bytes(), facts)) return;
  const char* name = properties.GetName();
  const std::string_view named = name ? std::string_view(name, properties.GetNameLength()) : "";
  std::uint64_t created = 0, modified = 0, accessed = 0;
  properties.GetCreationTime(&created);
  properties.GetModificationTime(&modified);
  properties.GetAccessTime(&accessed);
  if (facts.name != named || facts.size != properties.GetSize() ||
      facts.attributes != properties.GetAttributes() || facts.deleted != properties.IsDeleted() ||
      facts.created != created || facts.modified != modified || facts.accessed != accessed) {
    std::fprintf(stderr, "the tool reads other fields from a saved form than its getters return\n");
    std::abort();
  }
  std::vector<host::ClusterRun> listed;
  if (std::unique_ptr<IDataRunList> runs{properties.CreateDataRunList()})
    for (const DataRun* run = runs->FirstRun(); run && !runs->AtEnd(); run = runs->NextRun())
      listed.push_back({run->Start, run->Length});
  if (facts.runs != listed) {
    std::fprintf(stderr, "the tool reads %zu runs from a saved form whose run list holds %zu\n",
                 facts.runs.size(), listed.size());
    std::abort();
  }
}

// The walks in `bytes`, when they load, are the forms that saved them.
void CheckLiveWalks(std::span<const std::uint8_t> bytes) {
  const std::optional<std::vector<host::LiveWalk>> walks = host::LoadLiveWalks(bytes);
  if (!walks) return;
  std::string saved;
  for (const host::LiveWalk& walk : *walks) saved += host::SaveLiveWalk(walk, walk.items);
  if (saved.size() != bytes.size() || std::memcmp(saved.data(), bytes.data(), bytes.size()) != 0) {
    std::fprintf(stderr, "%zu walks loaded from forms that they do not save back to\n",
                 walks->size());
    std::abort();
  }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const fuzz::MemoryStream input(data + 1, size - 1);
#if REFSDIG_FUZZ_WITH_HOST
  CheckLiveWalks(std::span(data + 1, size - 1));
#endif
  const unsigned form = data[0] % (4 + kTypeCount);
  switch (form) {
    case 0:
      RoundTrip(
          input, "partition record", [] { return std::make_unique<CSearchedPartitionInfo>(); },
          [](auto& r, auto& s) { r.Load(&s); }, [](auto& r, auto& s) { r.Save(&s); });
      break;
    case 1:
      RoundTrip(
          input, "ReFS partition record",
          [] { return std::make_unique<CReFSSearchedPartitionInfo>(); },
          [](auto& r, auto& s) { r.Load(&s); }, [](auto& r, auto& s) { r.Save(&s); });
      break;
    case 2:
      RoundTrip(
          input, "file node", [] { return std::make_unique<CFileNode>(); },
          [](auto& n, auto& s) { n.Load(&s); }, [](auto& n, auto& s) { n.Save(&s); });
      break;
    case 3:
      RoundTrip(
          input, "file-system node", [] { return std::make_unique<CFileSystemNode>(); },
          [](auto& n, auto& s) { n.Load(&s); }, [](auto& n, auto& s) { n.Save(&s); });
      break;
    default: {
      const std::uint32_t type = kTypesWithProperties[form - 4];
      RoundTrip(
          input, "properties", [type] { return PropertiesOf(type); },
          [](auto& p, auto& s) { p.Load(&s); }, [](auto& p, auto& s) { p.Save(&s); });
      // The run list the loaded properties make, and a list loaded from
      // what follows their form in the file.
      auto properties = PropertiesOf(type);
      if (!properties) break;
      fuzz::MemoryStream in = input;
      properties->Load(&in);
      fuzz::UseProperties(*properties);
#if REFSDIG_FUZZ_WITH_HOST
      CheckToolReading(*properties);
      host::SavedReFSFacts facts;
      (void)host::ReadSavedReFSFacts(std::span(data + 1, size - 1), facts);
#endif
      if (std::unique_ptr<IDataRunList> runs{properties->CreateDataRunList()}) {
        runs->Load(&in);
        fuzz::MemoryStream saved;
        runs->Save(&saved);
      }
      break;
    }
  }
  return 0;
}
