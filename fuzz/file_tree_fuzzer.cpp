// What the tool does with the items a search hands it: tells the complete
// search's items live or deleted by a walk of the live metadata, links them
// into a tree by the parent identifiers read from disk, lists the tree in
// every format and recovers it into a folder. The identifiers may name
// missing items, files or loops, and the names may hold anything.
//
// Input: one byte of options, then items of seven bytes each and a name:
//   flags (bit 0 directory, bits 1-2 state, bit 3 an older version too,
//   bit 4 a sparse run, bit 5 listed by the walk instead), identifier,
//   parent (each the byte less 2, so the root, 0 and -1 are among them),
//   size in units of 97 bytes, first cluster, cluster count, name length;
//   then the name's bytes. The times follow the first cluster, so that
//   an item and a walk's item numbered apart can be one file.
// Options: bits 0-2 the text listing's recursive, full-path and long forms,
// bits 3-4 which items (all, deleted, live), bit 5 recover (when the tree
// is small), bit 6 with every version, bit 7 the walk read to its end.
//
// The reconciliation must settle every item once, live only as a live item
// of the walk that is the same file; the tree must hold every item but
// those it says it left out, each once, no deeper than its bound; each
// format must come out escaped; recovery must write only plain files and
// folders with names of their own, inside its output folder.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/name_checks.h"
#include "host/base/text_escape.h"
#include "host/items/file_tree.h"
#include "host/items/found_versions.h"
#include "host/items/partition_listing.h"
#include "host/items/reallocated_runs.h"
#include "host/output/listing_formats.h"
#include "host/recovery/recovery.h"
#include "host/recovery/safe_name.h"
#include "host/session/live_reconciliation.h"

namespace {

namespace fs = std::filesystem;
using refsdig::fuzz::CheckComponent;
using refsdig::fuzz::Fail;
using refsdig::host::FileTree;
using refsdig::host::Item;
using refsdig::host::ItemList;

constexpr std::size_t kItemHeader = 7;
constexpr std::uint64_t kSizeUnit = 97;
constexpr std::uint64_t kClusterBytes = 4096;
constexpr std::size_t kImageBytes = 64 * 1024;
// Recovery makes a file per item: beyond this the input is only listed.
constexpr std::size_t kMaxRecovered = 64;
// FindId is a scan and FindPath follows every match: only so many lookups.
constexpr std::size_t kMaxLookups = 32;
// Each live item's match in the walk is looked for by a scan of it.
constexpr std::size_t kMaxMatchesChecked = 64;

struct Input {
  std::uint8_t options = 0;
  ItemList items;
  std::vector<bool> withVersion;
  ItemList walk;
};

Input Decode(std::span<const std::uint8_t> data) {
  Input input;
  if (data.empty()) return input;
  input.options = data[0];
  std::size_t at = 1;
  while (data.size() - at >= kItemHeader) {
    const std::uint8_t* header = data.data() + at;
    const std::size_t length = std::min<std::size_t>(header[6], data.size() - at - kItemHeader);
    Item item;
    item.attributes = (header[0] & 1) ? refsdig::host::kDirectoryAttribute : 0;
    item.state = static_cast<refsdig::host::ItemState>(std::min<int>((header[0] >> 1) & 3, 2));
    item.id = std::int64_t{header[1]} - 2;
    item.parentId = std::int64_t{header[2]} - 2;
    item.size = header[3] * kSizeUnit;
    item.runs.push_back(
        {(header[0] & 0x10) ? refsdig::host::kSparseRun : std::int64_t{header[4]}, header[5]});
    item.name.assign(reinterpret_cast<const char*>(header + kItemHeader), length);
    item.created = item.modified = item.changed = item.accessed =
        0x01D0'0000'0000'0000ULL + std::uint64_t{header[4]} * 10'000'000ULL;
    if (header[0] & 0x20) {
      input.walk.push_back(std::move(item));
    } else {
      input.withVersion.push_back((header[0] & 0x08) != 0);
      input.items.push_back(std::move(item));
    }
    at += kItemHeader + length;
  }
  return input;
}

// Every item but the root settled once; with the walk read to its end none
// unknown; a live one has taken the current values of a live walk item of
// its kind, name and creation time.
void CheckReconciled(const ItemList& items, const ItemList& walk, bool whole,
                     const refsdig::host::ReconcileCounts& counts) {
  using refsdig::host::ItemState;
  const auto settled =
      static_cast<std::uint64_t>(std::count_if(items.begin(), items.end(), [](const Item& item) {
        return item.id != refsdig::host::kRootId;
      }));
  if (counts.live + counts.deleted + counts.unknown != settled) Fail("items left unsettled");
  if (whole && counts.unknown != 0) Fail("unknown states after a whole walk");
  std::size_t checked = 0;
  for (const Item& item : items) {
    if (item.id == refsdig::host::kRootId || item.state != ItemState::kLive) continue;
    if (checked++ == kMaxMatchesChecked) break;
    const bool matched = std::any_of(walk.begin(), walk.end(), [&](const Item& live) {
      return live.state == ItemState::kLive && live.IsDirectory() == item.IsDirectory() &&
             live.name == item.name && live.created == item.created && live.size == item.size &&
             live.runs == item.runs;
    });
    if (!matched) Fail("an item made live by no live item of the walk", item.name);
  }
}

void CheckTree(const FileTree& tree, std::size_t given) {
  if (tree.Items().size() + tree.LeftOut() != given) Fail("items lost from the tree");
  std::vector<bool> seen(tree.Items().size(), false);
  bool orphansSeen = false;
  std::size_t visited = 0;
  tree.Walk([&](std::size_t index) {
    if (index == FileTree::kOrphans) {
      if (orphansSeen || !tree.HasOrphans()) Fail("the orphan folder visited wrongly");
      orphansSeen = true;
      return;
    }
    if (index >= seen.size() || seen[index]) Fail("an item visited twice or unknown");
    seen[index] = true;
    ++visited;
    const FileTree::Entry& entry = tree.EntryAt(index);
    if (entry.depth == 0 || entry.depth > FileTree::kMaxDepth) Fail("an item too deep");
    if (tree.ComponentsOf(index).size() != entry.depth) Fail("a path of the wrong depth");
    if (tree.UnderOrphans(index) != orphansSeen) Fail("an item walked in the wrong part");
  });
  if (visited != seen.size()) Fail("an item the walk does not reach");
  if (orphansSeen != tree.HasOrphans()) Fail("the orphan folder not walked");
}

// Paths whose names hold no separator and are not the orphan folder's name
// at the top must be found again, as the same entry or one of that path.
void CheckLookups(const FileTree& tree) {
  const bool topNamedLikeOrphans = std::any_of(
      tree.RootChildren().begin(), tree.RootChildren().end(),
      [&](std::size_t i) { return tree.ItemAt(i).name == refsdig::host::kOrphanDirectoryName; });
  for (std::size_t index = 0; index < std::min(tree.Items().size(), kMaxLookups); ++index) {
    const auto byId = tree.FindId(tree.ItemAt(index).id);
    if (!byId || tree.ItemAt(*byId).id != tree.ItemAt(index).id) Fail("an identifier not found");
    const std::vector<std::string> components = tree.ComponentsOf(index);
    const bool plain = std::all_of(components.begin(), components.end(), [](const auto& name) {
      return !name.empty() && name.find('/') == std::string::npos;
    });
    if (!plain || topNamedLikeOrphans) continue;
    const std::string path = tree.PathOf(index);
    const auto byPath = tree.FindPath(path);
    if (!byPath || tree.PathOf(*byPath) != path) Fail("a path not found again", path);
  }
}

// Escaped output: valid UTF-8, and no control byte but line ends and tabs.
// JSON and XML may carry DEL and the C1 controls as they stand; what people
// read may not.
enum class Del { kEscaped, kAllowed };
void CheckEscaped(std::string_view text, Del del = Del::kEscaped) {
  for (std::string_view rest = text; !rest.empty();) {
    const auto c = static_cast<unsigned char>(rest[0]);
    if ((c < 0x20 && c != '\n' && c != '\t') || (c == 0x7F && del == Del::kEscaped))
      Fail("a raw control byte", rest.substr(0, 16));
    const std::size_t length = refsdig::host::Utf8SequenceLength(rest);
    if (length == 0) Fail("invalid UTF-8 in a listing", rest.substr(0, 16));
    if (del == Del::kEscaped && length == 2 && c == 0xC2 &&
        static_cast<unsigned char>(rest[1]) < 0xA0)
      Fail("a raw C1 control", rest.substr(0, 16));
    rest.remove_prefix(length);
  }
}

// What people read shows no character that reorders or hides the text
// around it: the direction overrides and isolates, and the zero-width ones.
// Listed here on their own, not taken from the escaping they check.
void CheckNothingHidden(std::string_view text) {
  for (std::size_t at = 0; at + 2 < text.size(); ++at) {
    const auto b0 = static_cast<unsigned char>(text[at]);
    const auto b1 = static_cast<unsigned char>(text[at + 1]);
    const auto b2 = static_cast<unsigned char>(text[at + 2]);
    if (b0 != 0xE2 || (b1 != 0x80 && b1 != 0x81)) continue;
    // U+200B-U+200F, U+2028-U+202E, U+2066-U+2069 as UTF-8.
    const std::uint32_t code = 0x2000u | ((b1 & 0x0Fu) << 6) | (b2 & 0x3Fu);
    if ((code >= 0x200B && code <= 0x200F) || (code >= 0x2028 && code <= 0x202E) ||
        (code >= 0x2066 && code <= 0x2069))
      Fail("a raw character that hides or reorders text", text.substr(at, 16));
  }
}

template <typename Writer>
std::string Capture(Writer write) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = ::open_memstream(&buffer, &size);
  if (!out) Fail("open_memstream");
  write(out);
  std::fclose(out);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

void ForEachLine(std::string_view text, const auto& check) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) Fail("a listing's last line not ended");
    check(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
}

// Parsing is the slow part of a run: the first lines and the summary show
// a fault of the format, as every line is made the same way.
constexpr std::size_t kJsonLinesParsed = 64;

void CheckJsonLines(std::string_view text) {
  std::size_t line = 0;
  std::string_view last;
  ForEachLine(text, [&](std::string_view at) {
    if (line++ < kJsonLinesParsed && nlohmann::json::parse(at, nullptr, false).is_discarded())
      Fail("not JSON", at);
    last = at;
  });
  if (!last.empty() && nlohmann::json::parse(last, nullptr, false).is_discarded())
    Fail("not JSON", last);
}

void CheckListings(const std::vector<refsdig::host::PartitionListing>& partitions,
                   const refsdig::host::ListOptions& options) {
  using namespace refsdig::host;
  const std::string text = Capture([&](std::FILE* out) { WriteText(out, partitions, options); });
  CheckEscaped(text);
  CheckNothingHidden(text);
  const std::string json =
      Capture([&](std::FILE* out) { WriteJsonLines(out, partitions, options); });
  CheckEscaped(json, Del::kAllowed);
  CheckJsonLines(json);
  const std::string body =
      Capture([&](std::FILE* out) { WriteBodyfile(out, partitions, options); });
  CheckEscaped(body);
  CheckNothingHidden(body);
  ForEachLine(body, [](std::string_view line) {
    if (std::count(line.begin(), line.end(), '|') != 10)
      Fail("a bodyfile line of other fields", line);
  });
  CheckEscaped(Capture([&](std::FILE* out) { WriteDfxml(out, partitions, options); }),
               Del::kAllowed);
}

// The recovery goes three folders down a folder of the fuzzer's own, so a
// name that climbed out would show in one of the folders above it.
class RecoveryFolder {
 public:
  RecoveryFolder() {
    char pattern[] = "/tmp/refsdig-fuzz-tree-XXXXXX";
    if (!::mkdtemp(pattern)) Fail("mkdtemp");
    top_ = pattern;
    out_ = top_ / "a" / "b" / "out";
    fs::create_directories(out_.parent_path());
  }
  ~RecoveryFolder() {
    std::error_code ignored;
    fs::remove_all(top_, ignored);
  }
  [[nodiscard]] const fs::path& Out() const { return out_; }

  void Check() const {
    for (fs::path at = out_; at != top_;) {
      const fs::path parent = at.parent_path();
      for (const auto& entry : fs::directory_iterator(parent))
        if (entry.path().filename() != at.filename())
          Fail("recovery wrote outside its folder", entry.path().string());
      at = parent;
    }
    if (!fs::exists(out_)) return;
    for (const auto& entry : fs::recursive_directory_iterator(out_)) {
      const fs::file_status status = entry.symlink_status();
      if (!fs::is_regular_file(status) && !fs::is_directory(status))
        Fail("recovery made something other than a file or folder", entry.path().string());
      const std::string name = entry.path().filename().string();
      CheckComponent(name);
    }
    const fs::path list = out_ / refsdig::host::kRecoveredListName;
    if (fs::exists(list)) {
      std::string bytes(fs::file_size(list), '\0');
      std::FILE* file = std::fopen(list.c_str(), "rb");
      if (!file || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size())
        Fail("the recovered list unreadable");
      std::fclose(file);
      CheckJsonLines(bytes);
    }
  }
  void Empty() const {
    std::error_code ignored;
    fs::remove_all(out_, ignored);
  }

 private:
  fs::path top_;
  fs::path out_;
};

class PatternImage final : public refsdig::host::ImageSource {
 public:
  std::optional<std::size_t> ReadAt(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset >= kImageBytes) return std::size_t{0};
    const std::size_t n = std::min<std::uint64_t>(out.size(), kImageBytes - offset);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((offset + i) * 7);
    return n;
  }
  [[nodiscard]] std::uint64_t Size() const override { return kImageBytes; }
  [[nodiscard]] std::string Kind() const override { return "memory"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace refsdig::host;
  Input input = Decode({data, size});
  const std::size_t given = input.items.size();
  if (!input.walk.empty()) {
    const bool whole = (input.options & 0x80) != 0;
    const ReconcileCounts counts = ReconcileWithLiveWalk(input.items, input.walk, whole);
    CheckReconciled(input.items, input.walk, whole, counts);
  }

  // Older versions, as the complete search hands them over: the chosen copy
  // and one before it with another name and size.
  VersionMap versions;
  for (std::size_t i = 0; i < given; ++i) {
    if (!input.withVersion[i]) continue;
    FoundVersions& found = versions[input.items[i].id];
    if (!found.versions.empty()) continue;
    FoundVersion older;
    older.number = 1;
    older.item = input.items[i];
    older.item.name += ".old";
    older.item.size /= 2;
    FoundVersion current;
    current.number = 2;
    current.item = input.items[i];
    current.chosen = true;
    found.versions = {std::move(older), std::move(current)};
  }
  MarkReallocated(input.items, kClusterBytes);
  MarkIntactVersions(versions, input.items, kClusterBytes);

  std::vector<PartitionListing> partitions(1);
  PartitionListing& partition = partitions[0];
  partition.geometry = {.imageOffset = 0, .clusterBytes = kClusterBytes};
  partition.versionsKept = !versions.empty();
  partition.versions = std::move(versions);
  partition.tree = FileTree(std::move(input.items));
  CheckTree(partition.tree, given);
  CheckLookups(partition.tree);

  ListOptions options;
  options.recursive = (input.options & 0x01) != 0;
  options.fullPath = (input.options & 0x02) != 0;
  options.longForm = (input.options & 0x04) != 0;
  constexpr Only kOnly[] = {Only::kAll, Only::kDeleted, Only::kLive, Only::kAll};
  options.only = kOnly[(input.options >> 3) & 3];
  options.versions = partition.versionsKept;
  CheckListings(partitions, options);

  if ((input.options & 0x20) && given <= kMaxRecovered) {
    static RecoveryFolder folder;
    PatternImage image;
    VersionsToRecover which;
    which.all = (input.options & 0x40) != 0;
    Recover(image, partitions, folder.Out().string(), options.only, std::nullopt, false, which);
    folder.Check();
    folder.Empty();
  }
  return 0;
}
