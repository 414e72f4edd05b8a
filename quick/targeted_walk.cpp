// The point lookup's targeted walk: from the object table's root to the
// row of each directory on a path, and through that directory's table to
// the entry that names the next component. The blocks are decoded by the
// quick search's own table walk and record decoders, so the nodes handed
// over are those the whole walk makes of the same entries.
#include "refsdig/point_lookup.h"

#include <deque>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "format/block_header.h"
#include "format/block_reference.h"
#include "format/boot_sector.h"
#include "format/directory_metadata.h"
#include "format/file_record.h"
#include "format/name_key.h"
#include "interface/damage_counts.h"
#include "quick/boot_sector_read.h"
#include "quick/metadata_walk.h"
#include "quick/quick_record_decoder.h"
#include "registry/node_ids.h"
#include "registry/partition_record.h"
#include "table/table_keys.h"
#include "table/table_node.h"

namespace refsdig {
namespace {

// An object table row's key: 16 bytes holding the object identifier in its
// high half, or, as some writers put it, in its low half with the high
// half zero.
constexpr std::uint16_t kObjectKeyLength = 16;
constexpr std::size_t kObjectKeyHighIdAt = 8;
constexpr std::size_t kObjectKeyLowIdAt = 0;
// A sub-directory link's value begins with the directory's object identifier.
constexpr std::size_t kLinkObjectIdAt = 0;
// The low byte of a node's kind is its level: 0 for a leaf, whose entries
// are rows; above it every entry refers to a child node.
constexpr std::uint32_t kNodeLevelMask = 0xFF;

constexpr char kLookup[] = "point lookup";

using Outcome = ReFSLookupOutcome;

// A bound met deep in a walk ends the whole lookup with this outcome.
struct Stop {
  Outcome outcome;
};

// How a table walk chooses the children of an index node.
enum class Descent {
  EveryChild,
  // The object table's index of row keys: the child whose largest key is
  // the first at least the one wanted holds it. Reference keys say nothing
  // of the rows below them, so those children are all followed.
  ObjectKey,
};

std::optional<std::uint64_t> ObjectIdOfKey(ByteView block, const TableEntry& entry) {
  if (entry.header.KeyLength() != kObjectKeyLength) return std::nullopt;
  const auto high = block.Read<std::uint64_t>(entry.KeyAt() + kObjectKeyHighIdAt);
  const auto low = block.Read<std::uint64_t>(entry.KeyAt() + kObjectKeyLowIdAt);
  if (!high || !low) return std::nullopt;
  return *high != 0 ? *high : *low;
}

// What a table walk does with each live entry of a leaf: true ends the walk.
class LeafVisitor {
 public:
  virtual bool Row(ByteView block, std::uint64_t number, const TableEntry& entry) = 0;

 protected:
  ~LeafVisitor() = default;
};

class PointLookup {
 public:
  PointLookup(const QuickContext& context, DamageCounts& damage, ReFSLookupAnswer& answer)
      : context_(context), damage_(damage), answer_(answer) {}

  // Throws Stop or std::bad_alloc.
  Outcome Resolve(std::uint64_t objectTable, const ReFSLookupQuestion& question);

 private:
  class IndexVisitor;

  // The root block of the table of `object`, from its row in the object
  // table; none when no row names it.
  std::optional<std::uint64_t> TableRoot(std::uint64_t object);
  // Walks the table of `object` from `root`, breadth first, each block
  // once: every block must carry the table's header. False when a block
  // of it was refused or could not be read.
  bool WalkTable(std::uint64_t root, std::uint64_t object, LeafVisitor& leaves, Descent descent,
                 std::uint64_t wanted);
  // The root node, with the label the volume table holds.
  void ReadLabel();
  // The node of the directory `object` from the metadata in its own table.
  void HandOverDirectory(std::uint64_t object);
  void Refused(DamageKind kind, std::uint64_t block, const FieldRefusal& why) const {
    damage_.Refused(kind, block, why);
  }
  // An entry on the way that leaves the item's place open, which the
  // decoders did not refuse themselves; told with the directory it lies in.
  Outcome Unsettled(std::uint64_t directory, const char* field, const char* expected) const {
    Refused(DamageKind::DirectoryMetadata, 0, {kLookup, field, expected, directory, 0});
    return Outcome::Damaged;
  }
  void NoRow(std::uint64_t object) const {
    Refused(DamageKind::EntryHeader, objectTable_,
            {kLookup, "object id", "a row of the object table", object, 0});
  }

  const QuickContext& context_;
  DamageCounts& damage_;
  ReFSLookupAnswer& answer_;
  std::uint64_t objectTable_ = 0;
  BlockRuns runs_;
};

// The entries of one block: rows to the leaf visitor, children of index
// nodes to the walk's queue.
class PointLookup::IndexVisitor {
 public:
  IndexVisitor(PointLookup& lookup, LeafVisitor& leaves, ByteView block, std::uint64_t number,
               bool leaf, Descent descent, std::uint64_t wanted)
      : lookup_(lookup),
        leaves_(leaves),
        block_(block),
        number_(number),
        leaf_(leaf),
        descent_(descent),
        wanted_(wanted) {}

  EntryVerdict Entry(const TableEntry& entry) {
    ++lookup_.answer_.entriesVisited;
    if (leaf_) {
      done_ = leaves_.Row(block_, number_, entry);
      return done_ ? EntryVerdict::StopBlock : EntryVerdict::Recognised;
    }
    if (!Follows(entry)) return EntryVerdict::Recognised;
    CReFSBlockNumber reference;
    reference.SetBound(lookup_.context_.BlockCount());
    if (!DecodeAt(block_, reference, entry.ValueAt())) {
      lookup_.Refused(DamageKind::EntryHeader, number_, reference.Why());
      refused_ = true;
      return EntryVerdict::Recognised;
    }
    children_.push_back(reference.Block());
    return EntryVerdict::Recognised;
  }
  void OtherElement(std::uint64_t, const FieldRefusal& why) {
    lookup_.Refused(DamageKind::EntryHeader, number_, why);
    refused_ = true;
  }
  // Only live entries: the remnants of deleted ones answer no path.
  bool SearchSlack(std::uint64_t) { return false; }

  [[nodiscard]] bool IsDone() const { return done_; }
  [[nodiscard]] bool HasRefused() const { return refused_; }
  [[nodiscard]] const std::vector<std::uint64_t>& Children() const { return children_; }

 private:
  bool Follows(const TableEntry& entry) {
    if (descent_ == Descent::EveryChild) return true;
    const std::optional<std::uint64_t> largest = ObjectIdOfKey(block_, entry);
    if (!largest) return true;
    if (chosen_ || *largest < wanted_) return false;
    chosen_ = true;
    return true;
  }

  PointLookup& lookup_;
  LeafVisitor& leaves_;
  ByteView block_;
  std::uint64_t number_;
  bool leaf_;
  Descent descent_;
  std::uint64_t wanted_;
  bool chosen_ = false;
  bool done_ = false;
  bool refused_ = false;
  std::vector<std::uint64_t> children_;
};

bool PointLookup::WalkTable(std::uint64_t root, std::uint64_t object, LeafVisitor& leaves,
                            Descent descent, std::uint64_t wanted) {
  std::deque<std::uint64_t> queue{root};
  std::set<std::uint64_t> seen{root};
  bool intact = true;
  while (!queue.empty()) {
    const std::uint64_t number = queue.front();
    queue.pop_front();
    // No walk on the way can need more blocks than the volume has.
    if (answer_.blocksRead >= context_.BlockCount()) throw Stop{Outcome::OverBudget};
    ++answer_.blocksRead;
    const BlockRead read = ReadMetadataBlock(context_, number);
    if (!read.buffer) {
      if (read.status == kBufferNotMade) throw std::bad_alloc();
      NoteUnreadBlock(context_, read.status, number);
      intact = false;
      continue;
    }
    const ByteView block = read.buffer->Data();
    CReFSBlockHeader header;
    header.SetBound(context_.BlockCount());
    if (DecodeAt(block, header, 0) == 0) {
      Refused(DamageKind::BlockHeader, number, header.Why());
      intact = false;
      continue;
    }
    if (header.ObjectId() != object) {
      Refused(DamageKind::BlockHeader, number,
              {CReFSBlockHeader::kStructure, "object id", "the object of the table referred to",
               header.ObjectId(), CReFSBlockHeader::kObjectIdAt});
      intact = false;
      continue;
    }
    TableNodeEnd end = TableNodeEnd::Decoded;
    FieldRefusal why;
    const std::optional<TableNodeHeaders> headers = DecodeTableNodeHeaders(block, end, why);
    if (!headers) {
      Refused(end == TableNodeEnd::TableHeaderRefused ? DamageKind::TableHeader
                                                      : DamageKind::NodeHeader,
              number, why);
      intact = false;
      continue;
    }
    const bool leaf = (headers->header.NodeKind() & kNodeLevelMask) == 0;
    IndexVisitor visitor(*this, leaves, block, number, leaf, descent, wanted);
    (void)WalkTableNode(block, visitor);
    if (visitor.HasRefused()) intact = false;
    if (visitor.IsDone()) return intact;
    for (const std::uint64_t child : visitor.Children())
      if (seen.insert(child).second) queue.push_back(child);
  }
  return intact;
}

std::optional<std::uint64_t> PointLookup::TableRoot(std::uint64_t object) {
  class RowFinder final : public LeafVisitor {
   public:
    RowFinder(const PointLookup& lookup, std::uint64_t object) : lookup_(lookup), object_(object) {}
    bool Row(ByteView block, std::uint64_t number, const TableEntry& entry) override {
      if (ObjectIdOfKey(block, entry) != object_) return false;
      CReFSBlockNumber reference;
      reference.SetBound(lookup_.context_.BlockCount());
      if (!DecodeAt(block, reference, entry.ValueAt())) {
        lookup_.Refused(DamageKind::EntryHeader, number, reference.Why());
        return false;
      }
      root = reference.Block();
      return true;
    }
    std::optional<std::uint64_t> root;

   private:
    const PointLookup& lookup_;
    std::uint64_t object_;
  } finder(*this, object);
  if (objectTable_ == 0) return std::nullopt;
  (void)WalkTable(objectTable_, kObjectTableId, finder, Descent::ObjectKey, object);
  return finder.root;
}

void PointLookup::ReadLabel() {
  class LabelFinder final : public LeafVisitor {
   public:
    explicit LabelFinder(PointLookup& lookup) : lookup_(lookup) {}
    bool Row(ByteView block, std::uint64_t number, const TableEntry& entry) override {
      if (ClassifyKey(entry) != EntryKey::VolumeLabel) return false;
      VisitBudget budget;
      QuickRecordDecoder(lookup_.context_, block, 0, budget, lookup_.runs_,
                         {&lookup_.damage_, number})
          .DecodeVolumeLabel(entry);
      return true;
    }

   private:
    PointLookup& lookup_;
  } finder(*this);
  if (const std::optional<std::uint64_t> root = TableRoot(kVolumeTableId))
    (void)WalkTable(*root, kVolumeTableId, finder, Descent::EveryChild, 0);
}

// The metadata entry of a directory's own table: its node, which the
// decoder hands over, and its name and parent, which the path must match.
class MetadataFinder final : public LeafVisitor {
 public:
  MetadataFinder(const QuickContext& context, BlockRuns& runs, DamageSink& damage,
                 std::uint64_t object)
      : context_(context), runs_(runs), damage_(damage), object_(object) {}

  bool Row(ByteView block, std::uint64_t number, const TableEntry& entry) override {
    if (ClassifyKey(entry) != EntryKey::DirectoryMetadata) return false;
    const RefusalPlace refusals{&damage_, number};
    metadata = DecodeDirectoryMetadataOf(block, entry.ValueAt(), object_, refusals);
    if (!metadata) return true;
    VisitBudget budget;
    (void)QuickRecordDecoder(context_, block, 0, budget, runs_, refusals)
        .DecodeDirectoryRecord(entry.ValueAt(), object_);
    // Whether the decoder made the node: the registry gives the same
    // identifier again, and the cache marks what it saw live.
    const std::optional<std::uint64_t> id = GetNodeId(metadata->directory, context_.ids);
    handedOver = id && context_.cache.IsLiveId(*id);
    return true;
  }

  std::optional<DirectoryMetadata> metadata;
  bool handedOver = false;

 private:
  const QuickContext& context_;
  BlockRuns& runs_;
  DamageSink& damage_;
  std::uint64_t object_;
};

void PointLookup::HandOverDirectory(std::uint64_t object) {
  const std::optional<std::uint64_t> root = TableRoot(object);
  if (!root) return NoRow(object);
  MetadataFinder finder(context_, runs_, damage_, object);
  (void)WalkTable(*root, object, finder, Descent::EveryChild, 0);
}

// The entries of one directory's table: the one named `wanted` (a file's
// record is decoded only when it ends the path), or with a listing every
// one of them.
class ComponentFinder final : public LeafVisitor {
 public:
  ComponentFinder(const QuickContext& context, BlockRuns& runs, DamageSink& damage,
                  std::uint64_t object, std::string_view wanted, bool last, bool listing)
      : context_(context),
        runs_(runs),
        damage_(damage),
        object_(object),
        wanted_(wanted),
        last_(last),
        listing_(listing) {}

  bool Row(ByteView block, std::uint64_t number, const TableEntry& entry) override {
    const RefusalPlace refusals{&damage_, number};
    if (ClassifyKey(entry) == EntryKey::DirectoryMetadata) {
      if (object_ == kRootDirectoryId) return false;
      metadata = DecodeDirectoryMetadataOf(block, entry.ValueAt(), object_, refusals);
      if (!metadata) return false;
      VisitBudget budget;
      (void)QuickRecordDecoder(context_, block, 0, budget, runs_, refusals)
          .DecodeDirectoryRecord(entry.ValueAt(), object_);
      const std::optional<std::uint64_t> id = GetNodeId(metadata->directory, context_.ids);
      directoryHandedOver = id && context_.cache.IsLiveId(*id);
      return false;
    }
    if (ClassifyKey(entry) != EntryKey::Other) return false;
    CSubEntryIdentifier identifier;
    identifier.SetLength(entry.header.KeyLength());
    if (!DecodeAt(block, identifier, entry.KeyAt())) return false;
    if (listing_) {
      if (identifier.EntryKind() == CSubEntryIdentifier::kEntrySubDirectory) {
        if (const auto child = block.Read<std::uint64_t>(entry.ValueAt() + kLinkObjectIdAt))
          subDirectories.push_back(*child);
        return false;
      }
      VisitBudget budget;
      (void)QuickRecordDecoder(context_, block, 0, budget, runs_, refusals)
          .DecodeNameEntry(entry, object_);
      return false;
    }
    if (identifier.GetName() != wanted_) return false;
    if (identifier.EntryKind() == CSubEntryIdentifier::kEntrySubDirectory) {
      if (const auto child = block.Read<std::uint64_t>(entry.ValueAt() + kLinkObjectIdAt))
        subDirectory = *child;
      return MetadataSeen();
    }
    if (identifier.EntryKind() != CSubEntryIdentifier::kEntryFile) return false;
    isFile = true;
    if (!last_) return MetadataSeen();
    VisitBudget budget;
    (void)QuickRecordDecoder(context_, block, 0, budget, runs_, refusals)
        .DecodeNameEntry(entry, object_);
    const std::optional<CFileEntryHeaderData> record =
        DecodeFileRecordOf(block, entry.ValueAt(), object_, {});
    if (record) {
      const std::optional<std::uint64_t> id =
          GetNodeId(*record, identifier.GetName(), context_.ids);
      fileHandedOver = id && context_.cache.IsLiveId(*id);
    }
    return MetadataSeen();
  }

  std::optional<DirectoryMetadata> metadata;
  bool directoryHandedOver = false;
  std::optional<std::uint64_t> subDirectory;
  bool isFile = false;
  bool fileHandedOver = false;
  std::vector<std::uint64_t> subDirectories;  // of a listing

 private:
  // The metadata entry comes first in the table; the walk ends once the
  // component is found behind it.
  [[nodiscard]] bool MetadataSeen() const {
    return metadata.has_value() || object_ == kRootDirectoryId;
  }

  const QuickContext& context_;
  BlockRuns& runs_;
  DamageSink& damage_;
  std::uint64_t object_;
  std::string_view wanted_;
  bool last_;
  bool listing_;
};

Outcome PointLookup::Resolve(std::uint64_t objectTable, const ReFSLookupQuestion& question) {
  objectTable_ = objectTable;
  const std::size_t count = question.components ? question.componentCount : 0;
  // A path deeper than the volume has blocks cannot lead anywhere.
  if (count > context_.BlockCount()) return Outcome::OverBudget;
  ReadLabel();
  std::uint64_t directory = question.startObject != 0 ? question.startObject : kRootDirectoryId;
  std::uint64_t parent = 0;
  std::set<std::uint64_t> onPath;
  for (std::size_t depth = 0;; ++depth) {
    // A link back to a directory on the path is a loop no volume holds.
    if (!onPath.insert(directory).second) {
      Refused(DamageKind::DirectoryMetadata, 0,
              {kLookup, "sub-directory object id", "a directory not yet on the path", directory,
               kLinkObjectIdAt});
      return Outcome::Damaged;
    }
    const std::optional<std::uint64_t> root = TableRoot(directory);
    if (!root) {
      NoRow(directory);
      return Outcome::Damaged;
    }
    const bool listing = depth == count && question.listEntries;
    const bool last = depth + 1 == count;
    const std::string_view wanted = depth < count ? question.components[depth] : "";
    ComponentFinder finder(context_, runs_, damage_, directory, wanted, last, listing);
    const bool intact = WalkTable(*root, directory, finder, Descent::EveryChild, 0);
    // Each directory on the way must be the one the path names: its own
    // metadata gives its node, its name and its place under the directory
    // before it, as the walk places it.
    if (directory != kRootDirectoryId &&
        (!finder.metadata || !finder.directoryHandedOver ||
         (parent != 0 && (finder.metadata->nameInfo.ParentObjectId() != parent ||
                          finder.metadata->nameInfo.GetName() != question.components[depth - 1]))))
      return Unsettled(directory, "directory metadata",
                       "the directory's own, naming the one before it");
    if (depth == count) {
      answer_.directoryObject = directory;
      for (const std::uint64_t child : finder.subDirectories) HandOverDirectory(child);
      return intact ? Outcome::Found : Outcome::Damaged;
    }
    ++answer_.componentsResolved;
    if (finder.isFile && last) {
      --answer_.componentsResolved;
      if (!finder.fileHandedOver)
        return Unsettled(directory, "file record", "a live file the walk would list");
      ++answer_.componentsResolved;
      return Outcome::Found;
    }
    if (finder.isFile) return Outcome::NotADirectory;
    if (!finder.subDirectory) {
      --answer_.componentsResolved;
      return intact ? Outcome::NotFound : Outcome::Damaged;
    }
    parent = directory;
    directory = *finder.subDirectory;
  }
}

// Copies the first refusals of every kind into the answer.
void KeepRefusals(DamageCounts& damage, ReFSLookupAnswer& answer) {
  answer.refusalCount = damage.Total();
  for (std::uint32_t kind = 0; kind < kDamageKindCount; ++kind) {
    if (answer.refusalsKept == kLookupRefusalsKept) break;
    answer.refusalsKept += damage.GetRefusalDetails(static_cast<DamageKind>(kind),
                                                    answer.refusals + answer.refusalsKept,
                                                    kLookupRefusalsKept - answer.refusalsKept);
  }
}

Outcome LookUp(ISectorDevice& device, const ReFSLookupQuestion& question, INodeReceiver* receiver,
               DamageCounts& damage, ReFSLookupAnswer& answer) {
  CReFSDBR bootSector;
  if (!ReadVolumeBootSector(device, damage, bootSector) || bootSector.SectorsPerBlock() == 0)
    return Outcome::NoVolume;
  answer.record = MakeRecordFromBootSector(device.GetSectorSize(), 0, bootSector,
                                           CReFSSearchedPartitionInfo::kOriginHostQuickSearch);
  if (!answer.record) return Outcome::NoMemory;
  // The lookup's own registries: nothing of a quick search's is touched.
  QuickResultCache cache;
  IdRegistry ids;
  BlockQueue queue(cache);
  HandOverState handOver;
  handOver.SetReceiver(receiver);
  const QuickContext context{
      device, bootSector.SectorsPerBlock(), *answer.record, queue, handOver, damage, cache, ids};
  std::uint64_t objectTable = 0;
  if (FindObjectTableRoot(context, objectTable) != kOk || objectTable == 0)
    return Outcome::NoVolume;
  Outcome outcome = Outcome::NoVolume;
  try {
    outcome = PointLookup(context, damage, answer).Resolve(objectTable, question);
  } catch (const Stop& stop) {
    outcome = stop.outcome;
  } catch (const std::bad_alloc&) {
    outcome = Outcome::NoMemory;
  }
  // What waits for a parent goes over now, parent or not, as at the end of
  // a walk.
  handOver.FlushParked();
  handOver.FlushPending();
  handOver.ClearHandOver();
  return outcome;
}

}  // namespace

ReFSLookupAnswer LookUpReFSItem(ISectorDevice* device, const ReFSLookupQuestion& question,
                                INodeReceiver* receiver) noexcept {
  ReFSLookupAnswer answer;
  if (!device) return answer;
  DamageCounts damage;
  try {
    answer.outcome = LookUp(*device, question, receiver, damage, answer);
  } catch (const std::bad_alloc&) {
    answer.outcome = Outcome::NoMemory;
  }
  KeepRefusals(damage, answer);
  return answer;
}

}  // namespace refsdig
