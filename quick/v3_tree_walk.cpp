// The live tree of a ReFS 3.x volume: from the root directory, every
// directory's table (branch and leaf pages, each placed through the
// container map) is walked for its file rows and its links to the
// directories below it, which the object table places. Every loop is
// bounded: pages by a budget the volume's size sets and each page once,
// branches by a depth, directories by the object table's rows and each
// once.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "format/block_buffer.h"
#include "format/utf16_name.h"
#include "format/v3_object_row.h"
#include "format/v3_page_checksum.h"
#include "format/v3_page_header.h"
#include "model/node_makers.h"
#include "model/refs_file_properties.h"
#include "quick/hand_over.h"
#include "quick/v3_opened_volume.h"
#include "refsdig/file_node.h"
#include "refsdig/refs_v3_volume.h"
#include "table/v3_rows.h"

namespace refsdig {
namespace {

constexpr char kWalk[] = "3.x directory walk";
constexpr std::uint64_t kRootDirectoryObject = 0x600;
// A table of two levels holds millions of rows; a deeper one is damage.
constexpr std::uint32_t kMaxBranchDepth = 8;
// Pages read per listing at most, besides the volume's own bound.
constexpr std::uint64_t kMaxPages = std::uint64_t{1} << 24;
// Files are numbered above every directory's object id.
constexpr std::int64_t kFirstFileId = std::int64_t{1} << 48;

// Rows of a directory's table (refsprogs, librefs; the 3.14 pages agree
// on the key): a u16 0x30, a u16 kind (1 a file, 2 a directory), then the
// name in UTF-16.
constexpr std::uint16_t kNameKey = 0x30;
constexpr std::uint16_t kFileRow = 1;
constexpr std::uint16_t kDirectoryRow = 2;
constexpr std::size_t kNameAt = 4;
// A file row's value is its record (refsprogs): four FILETIMEs at 40
// (created, modified, changed, accessed), attributes (u32) at 72, the
// size (u64) at 88.
constexpr std::size_t kRecordTimesAt = 40;
constexpr std::size_t kRecordAttributesAt = 72;
constexpr std::size_t kRecordSizeAt = 88;
// A directory's link (refsprogs): its object id (u64) at 8, the four times
// at 16, attributes (u32) at 64.
constexpr std::size_t kLinkObjectAt = 8;
constexpr std::size_t kLinkTimesAt = 16;
constexpr std::size_t kLinkAttributesAt = 64;

using Bytes = std::vector<std::uint8_t>;

class TreeWalk {
 public:
  TreeWalk(V3OpenedVolume& volume, INodeReceiver& receiver, ReFSV3Listing& listing)
      : volume_(volume), listing_(listing) {
    handOver_.SetReceiver(&receiver);
    const std::uint64_t pages = volume.geometry.volumeClusters / volume.geometry.clustersPerPage;
    pageBudget_ = std::min(kMaxPages, pages);
  }

  void Run();

 private:
  void Refused(const FieldRefusal& why) {
    if (listing_.refused++ == 0) {
      listing_.refusedStructure = why.structure;
      listing_.refusedField = why.field;
      listing_.refusedExpected = why.expected;
      listing_.refusedFound = why.found;
    }
  }
  // Every leaf row of the table whose root `root` names, to `onRow`.
  template <class OnRow>
  void WalkTable(const CReFSV3PageReference& root, OnRow onRow);
  void LoadObjects();
  void WalkDirectory(std::uint64_t object, std::vector<std::uint64_t>& below);
  void FileRow(const V3Row& row, std::uint64_t parentObject);
  void DirectoryRow(const V3Row& row, std::uint64_t parentObject,
                    std::vector<std::uint64_t>& below);
  void Hand(std::int64_t id, std::uint64_t parentObject, ReFSFileInfo info,
            const std::string& name);

  V3OpenedVolume& volume_;
  ReFSV3Listing& listing_;
  HandOverState handOver_;
  std::uint64_t pageBudget_ = 0;
  std::set<std::uint64_t> pagesSeen_;
  std::map<std::uint64_t, CReFSV3PageReference> objects_;
  std::set<std::uint64_t> directoriesSeen_;
  std::int64_t nextFileId_ = kFirstFileId;
  Bytes page_;
};

template <class OnRow>
void TreeWalk::WalkTable(const CReFSV3PageReference& root, OnRow onRow) {
  struct Pending {
    CReFSV3PageReference reference;
    std::uint32_t depth;
  };
  std::vector<Pending> stack{{root, 0}};
  const auto translate = [this](std::uint64_t v) { return volume_.map.Translate(v); };
  while (!stack.empty()) {
    const Pending next = stack.back();
    stack.pop_back();
    // Each page once: a branch that names a page again, or its own, is a
    // loop.
    if (!pagesSeen_.insert(next.reference.Cluster(0)).second) {
      Refused({kWalk, "page", "a page no other row names", next.reference.Cluster(0), 0});
      continue;
    }
    if (listing_.pagesRead >= pageBudget_) {
      listing_.budgetSpent = true;
      return;
    }
    ++listing_.pagesRead;
    if (const auto why =
            ReadV3Page(*volume_.reader, volume_.geometry, next.reference, translate, page_)) {
      Refused(*why);
      continue;
    }
    const ByteView page(page_.data(), page_.size());
    const V3ChecksumCheck check = CheckPageChecksum(page, next.reference);
    if (check.outcome == V3ChecksumOutcome::Differs) ++listing_.damaged;
    CReFSV3PageHeader header;
    header.Expect(V3PageKind::TableNode, volume_.geometry.clustersPerPage,
                  next.reference.Cluster(0), 0);
    if (!DecodeAt(page, header, 0)) {
      Refused(header.Why());
      continue;
    }
    V3RowsEnd end = V3RowsEnd::Decoded;
    FieldRefusal why;
    const auto node = DecodeV3NodeHeaders(page, end, why);
    if (!node) {
      Refused(why);
      continue;
    }
    if (node->header.Level() == 0) {
      struct Leaf {
        OnRow& onRow;
        TreeWalk& walk;
        bool Row(const V3Row& row) {
          onRow(row);
          return true;
        }
        void OtherElement(std::uint64_t, const FieldRefusal& refused) { walk.Refused(refused); }
      } leaf{onRow, *this};
      (void)WalkV3Rows(page, leaf, why);
      continue;
    }
    // A branch row's value is a reference to the page below (refsprogs);
    // the children are taken in key order.
    std::vector<CReFSV3PageReference> children;
    struct Branch {
      const V3Layout& layout;
      std::vector<CReFSV3PageReference>& children;
      TreeWalk& walk;
      bool Row(const V3Row& row) {
        CReFSV3PageReference child;
        if (DecodeV3Reference(row.value, 0, layout, child) != 0)
          children.push_back(child);
        else
          walk.Refused(child.Why());
        return true;
      }
      void OtherElement(std::uint64_t, const FieldRefusal& refused) { walk.Refused(refused); }
    } branch{*volume_.layout, children, *this};
    (void)WalkV3Rows(page, branch, why);
    if (next.depth + 1 > kMaxBranchDepth) {
      Refused({kWalk, "branch depth", "at most 8 levels", next.depth + 1u, 0});
      continue;
    }
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      stack.push_back({*child, next.depth + 1});
  }
}

void TreeWalk::LoadObjects() {
  WalkTable(volume_.objectTable, [this](const V3Row& row) {
    const std::optional<std::uint64_t> id = V3ObjectKeyId(row.key);
    if (!id) return;
    CReFSV3ObjectRow decoded;
    decoded.SetLayout(*volume_.layout);
    if (!decoded.Parse(row.value)) {
      Refused(decoded.Why());
      return;
    }
    objects_.emplace(*id, decoded.Reference());
  });
}

void TreeWalk::Hand(std::int64_t id, std::uint64_t parentObject, ReFSFileInfo info,
                    const std::string& name) {
  const std::int64_t parent = parentObject == kRootDirectoryObject
                                  ? CFileNode::kRootId
                                  : static_cast<std::int64_t>(parentObject);
  ReFSPropertiesRef properties = CreateReFSFileProperties(std::move(info), name);
  if (!properties) return;
  if (auto node = MakeFileNode(id, parent, PropertiesRef(properties.release())))
    handOver_.AddResultNode(std::move(node));
}

// The name after the key's kind, whole UTF-16 code units; none when it
// does not convert or is empty.
std::optional<std::string> NameOf(ByteView key) {
  if (key.size() <= kNameAt) return std::nullopt;
  const ByteView units(key.data() + kNameAt, (key.size() - kNameAt) & ~std::size_t{1});
  std::optional<std::string> name = ConvertNameToUtf8(units);
  if (name && name->empty()) return std::nullopt;
  return name;
}

void TimesAt(ByteView value, std::size_t at, ReFSFileInfo& info) {
  info.CreationTime = value.Read<std::uint64_t>(at).value_or(0);
  info.ModificationTime = value.Read<std::uint64_t>(at + 8).value_or(0);
  info.ChangeTime = value.Read<std::uint64_t>(at + 16).value_or(0);
  info.AccessTime = value.Read<std::uint64_t>(at + 24).value_or(0);
}

void TreeWalk::FileRow(const V3Row& row, std::uint64_t parentObject) {
  const auto size = row.value.Read<std::uint64_t>(kRecordSizeAt);
  const auto attributes = row.value.Read<std::uint32_t>(kRecordAttributesAt);
  const std::optional<std::string> name = NameOf(row.key);
  if (!size || !attributes || !name) {
    Refused(
        {kWalk, "file row", "a name and a record of 96 bytes or more", row.value.size(), row.at});
    return;
  }
  ReFSFileInfo info;
  info.Size = *size;
  info.Attributes = static_cast<std::uint16_t>(*attributes & ~std::uint32_t{kAttributeDirectory});
  TimesAt(row.value, kRecordTimesAt, info);
  ++listing_.files;
  Hand(nextFileId_++, parentObject, std::move(info), *name);
}

void TreeWalk::DirectoryRow(const V3Row& row, std::uint64_t parentObject,
                            std::vector<std::uint64_t>& below) {
  const auto object = row.value.Read<std::uint64_t>(kLinkObjectAt);
  const auto attributes = row.value.Read<std::uint32_t>(kLinkAttributesAt);
  const std::optional<std::string> name = NameOf(row.key);
  if (!object || !attributes || !name) {
    Refused({kWalk, "directory link", "a name and a link of 68 bytes or more", row.value.size(),
             row.at});
    return;
  }
  // Each directory once, by an id no file number takes and that is not
  // the root's: a second link to one, or a loop, is refused.
  if (*object == kRootDirectoryObject || *object >= static_cast<std::uint64_t>(kFirstFileId) ||
      !directoriesSeen_.insert(*object).second) {
    Refused({kWalk, "directory object id", "a directory not linked before", *object, row.at});
    return;
  }
  ReFSFileInfo info;
  info.Attributes = static_cast<std::uint16_t>(*attributes | kAttributeDirectory);
  TimesAt(row.value, kLinkTimesAt, info);
  ++listing_.directories;
  Hand(static_cast<std::int64_t>(*object), parentObject, std::move(info), *name);
  below.push_back(*object);
}

void TreeWalk::WalkDirectory(std::uint64_t object, std::vector<std::uint64_t>& below) {
  const auto found = objects_.find(object);
  if (found == objects_.end()) {
    Refused({kWalk, "directory object id", "a row in the object table", object, 0});
    return;
  }
  WalkTable(found->second, [&](const V3Row& row) {
    const auto kind = row.key.Read<std::uint16_t>(0);
    const auto rowKind = row.key.Read<std::uint16_t>(2);
    if (!kind || *kind != kNameKey || !rowKind) return;  // the directory's own rows
    if (*rowKind == kFileRow) FileRow(row, object);
    if (*rowKind == kDirectoryRow) DirectoryRow(row, object, below);
  });
}

void TreeWalk::Run() {
  LoadObjects();
  // Breadth first, with a queue the object table bounds: a directory
  // is handed over before anything in it.
  std::vector<std::uint64_t> level{kRootDirectoryObject};
  directoriesSeen_.insert(kRootDirectoryObject);
  while (!level.empty() && !listing_.budgetSpent) {
    std::vector<std::uint64_t> below;
    for (const std::uint64_t object : level) {
      WalkDirectory(object, below);
      if (listing_.budgetSpent) break;
    }
    level = std::move(below);
  }
  handOver_.FlushParked();
  handOver_.FlushPending();
}

}  // namespace

ReFSV3Listing ListReFSV3Volume(ISectorDevice* device, INodeReceiver* receiver) noexcept {
  ReFSV3Listing listing;
  if (!device || !receiver) {
    listing.inspection.structure = kV3Reader;
    listing.inspection.field = !device ? "device" : "receiver";
    listing.inspection.expected = !device ? "a device" : "a receiver";
    return listing;
  }
  try {
    std::unique_ptr<V3OpenedVolume> opened;
    listing.inspection = OpenReFSV3Volume(*device, opened);
    if (!opened) return listing;
    TreeWalk walk(*opened, *receiver, listing);
    walk.Run();
  } catch (const std::bad_alloc&) {
    listing.outOfMemory = true;
  }
  return listing;
}

}  // namespace refsdig
