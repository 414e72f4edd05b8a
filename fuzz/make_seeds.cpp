// Writes the fuzz targets' seed inputs from images of the image writer:
//   refsdig_fuzz_seeds OUTDIR SEED-VOLUME VARIANT...
// OUTDIR/volume: each variant (a volume of the seed's size) as patches over
// the seed volume, under a few host choices; OUTDIR/saved_forms: the saved
// forms of what the quick search finds in each, and of every property
// class; OUTDIR/safe_names: the names it finds, as a tree; OUTDIR/file_tree:
// its items, as the tool's tree takes them; OUTDIR/mapfile: empty, the
// mapfiles are in the committed corpus.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_host.h"
#include "fuzz/patched_volume.h"
#include "fuzz/v3_seeds.h"
#include "refsdig/refsdig.h"

using namespace refsdig;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Differences closer than this go into one patch.
constexpr std::size_t kJoinGap = 16;
constexpr std::uint8_t kFirstPropertiesForm = 4;
constexpr std::uint32_t kTypesWithProperties[] = {0, 1, 2, 3, 4, 5, 6, 7, 9, 10};

// Host choices: sectors per feed (low, high), flags, refusals.
constexpr std::uint8_t kChoiceSets[][fuzz::kChoiceBytes] = {
    {31, 0, 0x00, 0x00},      // 32 sectors, a ReFS block per range; take everything
    {99, 0, 0x0F, 0x00},      // 100: ReFS device, assemble twice, reset, second search
    {6, 0x10, 0x08, 0x55},    // 7: refuse every other node, destroy records at once
    {255, 0x0F, 0x3B, 0x00},  // 4096: one range; stop after 4 reports
};

Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& path, const Bytes& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void PutLe16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The patches that turn `base` into `variant`, neither crossing a block.
Bytes PatchesBetween(const Bytes& base, const Bytes& variant) {
  Bytes patches;
  for (std::size_t block = 0; block * fuzz::kBlockBytes < base.size(); ++block) {
    const std::size_t start = block * fuzz::kBlockBytes;
    std::size_t at = 0;
    while (at < fuzz::kBlockBytes) {
      if (base[start + at] == variant[start + at]) {
        ++at;
        continue;
      }
      std::size_t end = at + 1, same = 0;
      for (std::size_t i = end; i < fuzz::kBlockBytes && same < kJoinGap; ++i) {
        if (base[start + i] == variant[start + i]) {
          ++same;
        } else {
          same = 0;
          end = i + 1;
        }
      }
      PutLe16(patches, block);
      PutLe16(patches, at);
      PutLe16(patches, end - at);
      patches.insert(patches.end(), variant.begin() + static_cast<std::ptrdiff_t>(start + at),
                     variant.begin() + static_cast<std::ptrdiff_t>(start + end));
      at = end;
    }
  }
  return patches;
}

class CollectingReceiver final : public INodeReceiver {
 public:
  ~CollectingReceiver() {
    for (CFileNode* node : nodes) delete node;
  }
  std::int32_t AddRootNode(CFileSystemNode* root, std::int64_t, std::int64_t) override {
    nodes.push_back(root);
    return 1;
  }
  std::int64_t CommitNode(CFileNode*, CSearchedPartitionInfo*) override { return 1; }
  std::int32_t AddNode(CFileNode* node, std::int32_t, std::uint64_t*) override {
    nodes.push_back(node);
    return 1;
  }
  std::vector<CFileNode*> nodes;
};

template <class Saveable>
Bytes SavedForm(std::uint8_t form, Saveable& saveable) {
  fuzz::MemoryStream stream;
  saveable.Save(&stream);
  Bytes bytes{form};
  bytes.insert(bytes.end(), stream.Bytes().begin(), stream.Bytes().end());
  return bytes;
}

// The quick search over the seed volume with `input`'s patches, its finds
// saved.
void WriteFinds(const fs::path& out, const std::string& stem, const Bytes& input) {
  fuzz::PatchedVolume device(input, 1, kFileSystemTypeReFS);
  fuzz::FuzzProgress progress(0);
  CollectingReceiver receiver;
  std::unique_ptr<IQuickFileSystemSearchController> search(KyCreateReFSQuickSearcher(nullptr));
  search->SetNodeReceiver(&receiver);
  search->Search(&device, &progress);
  std::vector<CSearchedPartitionInfo*> records;
  search->GetFoundPartitions(records);
  for (CSearchedPartitionInfo* record : records)
    if (record) WriteFile(out / "saved_forms" / (stem + "-record"), SavedForm(1, *record));
  Bytes names;
  Bytes tree{0x27};  // recursive, full paths, long form; recovered
  std::map<std::int64_t, std::uint8_t> treeIds{{CFileNode::kRootId, 3}};
  for (std::size_t i = 0; i < receiver.nodes.size(); ++i) {
    CFileNode* node = receiver.nodes[i];
    const std::string at = stem + "-" + std::to_string(i);
    WriteFile(out / "saved_forms" / (at + "-node"),
              SavedForm(node->IsFileSystemNode() ? 3 : 2, *node));
    IFileProperties* properties = node->GetProperties();
    if (!properties || node->IsFileSystemNode()) continue;
    WriteFile(out / "saved_forms" / (at + "-properties"),
              SavedForm(kFirstPropertiesForm + 9, *properties));  // the ReFS class
    const std::string name = properties->GetName() ? properties->GetName() : "";
    const bool directory = properties->GetAttributes() & kAttributeDirectory;
    names.push_back(static_cast<std::uint8_t>((directory ? 0x80 : 0) | (i % 3)));
    PutLe16(names, name.size());
    names.insert(names.end(), name.begin(), name.end());
    // Identifiers are one byte there: the first 250 items keep theirs apart.
    const auto treeId = [&treeIds](std::int64_t id) {
      return treeIds.emplace(id, static_cast<std::uint8_t>(4 + treeIds.size() % 250)).first->second;
    };
    const std::uint8_t id = treeId(node->GetId());
    const std::uint8_t parent = treeId(node->GetParentId());
    const std::size_t nameBytes = std::min<std::size_t>(name.size(), 255);
    tree.insert(tree.end(),
                {static_cast<std::uint8_t>((directory ? 1 : 0) | (properties->IsDeleted() ? 2 : 0)),
                 id, parent, static_cast<std::uint8_t>(properties->GetSize() / 97),
                 static_cast<std::uint8_t>(i), 1, static_cast<std::uint8_t>(nameBytes)});
    tree.insert(tree.end(), name.begin(), name.begin() + static_cast<std::ptrdiff_t>(nameBytes));
  }
  WriteFile(out / "safe_names" / stem, names);
  WriteFile(out / "file_tree" / stem, tree);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s OUTDIR SEED-VOLUME [VARIANT...]\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  for (const char* folder :
       {"volume", "saved_forms", "safe_names", "disk_start", "file_tree", "mapfile"})
    fs::create_directories(out / folder);
  fuzz::WriteV3Seeds(out / "v3_format");
  fuzz::WriteV3VolumeSeeds(out / "v3_volume");
  setenv("REFSDIG_FUZZ_SEED_VOLUME", argv[2], 1);
  const Bytes base = fuzz::SeedVolume();
  WriteFinds(out, "seed", Bytes(fuzz::kChoiceBytes, 0));
  // The seed volume itself under each set of choices.
  for (std::size_t k = 0; k < std::size(kChoiceSets); ++k)
    WriteFile(out / "volume" / ("seed-" + std::to_string(k)),
              Bytes(std::begin(kChoiceSets[k]), std::end(kChoiceSets[k])));
  for (int i = 3; i < argc; ++i) {
    const Bytes variant = ReadFile(argv[i]);
    const std::string stem = fs::path(argv[i]).stem().string();
    if (variant.size() != base.size()) {
      std::fprintf(stderr, "%s is not the seed volume's size\n", argv[i]);
      return 1;
    }
    const Bytes patches = PatchesBetween(base, variant);
    for (std::size_t k = 0; k < std::size(kChoiceSets); ++k) {
      Bytes seed(std::begin(kChoiceSets[k]), std::end(kChoiceSets[k]));
      seed.insert(seed.end(), patches.begin(), patches.end());
      WriteFile(out / "volume" / (stem + "-" + std::to_string(k)), seed);
      if (k == 0) WriteFinds(out, stem, seed);
    }
  }
  // Every other property class, as a host gets it from a clone.
  for (std::size_t t = 0; t < std::size(kTypesWithProperties); ++t) {
    CFileSystemNode node;
    node.SetFileSystemType(kTypesWithProperties[t]);
    std::unique_ptr<CFileNode> clone(node.Clone());
    if (clone && clone->GetProperties())
      WriteFile(
          out / "saved_forms" / ("class-" + std::to_string(kTypesWithProperties[t])),
          SavedForm(static_cast<std::uint8_t>(kFirstPropertiesForm + t), *clone->GetProperties()));
  }
  return 0;
}
