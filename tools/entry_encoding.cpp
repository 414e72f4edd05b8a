/*
 * Turns planned directories, files, objects and volume facts into the key and value bytes that
 * table nodes store. EntryBytes gives an entry's size from the plan alone, so tables can be packed
 * first; EncodeEntry later builds the bytes and throws if the two sizes differ. Directory and file
 * values are themselves small tables: a header followed by a node, which EncodeNode or
 * EncodeExtentLeaf fills. Buffers start zeroed, so whatever is not explicitly put stays zero.
 * Block numbers and checksums are copied from the plan, so whatever an entry refers to must be
 * placed and checksummed before it is encoded.
 */
#include "tools/entry_encoding.h"

#include <algorithm>
#include <stdexcept>

#include "tools/utf16.h"

namespace refsdig::mkimage {

using namespace layout;

namespace {

// (u64 tag, u32 attribute type, empty UTF-16 name): the keys of attribute entries.
std::vector<std::uint8_t> AttributeKey(std::uint64_t tag, std::uint32_t type, std::size_t length) {
  // The empty name needs no write: the bytes after the tag and type stay zero. The length must be
  // at least 12 to hold those two.
  std::vector<std::uint8_t> key(length);
  Put<std::uint64_t>(key, 0, tag);
  Put<std::uint32_t>(key, 8, type);
  return key;
}

// Takes 32 bytes from `at`, in the order creation, modification, change, access.
void PutTimes(std::span<std::uint8_t> out, std::size_t at, const FileTimes& t) {
  Put<std::uint64_t>(out, at, t.creation);
  Put<std::uint64_t>(out, at + 8, t.modification);
  Put<std::uint64_t>(out, at + 16, t.change);
  Put<std::uint64_t>(out, at + 24, t.access);
}

// Counts UTF-16 units at two bytes each. Short names are padded up to the minimum size, and longer
// ones extend the value.
constexpr std::uint32_t NameInfoSize(std::size_t units) {
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(kNameInfoMinSize, kNameInfoNameAt + 2 * units));
}
// Must mirror the two entries DirMetadataValue puts in its node, name information and directory
// information. Adding an entry there means changing both the sum and the count of 2 here.
constexpr std::uint32_t DirMetadataValueSize(std::size_t units) {
  return static_cast<std::uint32_t>(
      kDirectoryHeaderLength + NodeBytes(EntrySize(kNameInfoKeyLength, NameInfoSize(units)) +
                                             EntrySize(kNameInfoKeyLength, kDirectoryInfoValueSize),
                                         2));
}

std::vector<std::uint8_t> DirMetadataValue(const VolumePlan& plan, const DirItem& dir) {
  std::vector<std::uint8_t> v(DirMetadataValueSize(dir.name16.size()));
  PutTableHeader(v, 0, kDirectoryHeaderLength);
  // The directory offsets count from the end of the table header, whereas those in FileRecord
  // count from the start of the value.
  PutTimes(v, kTableHeaderSize + kDirTimesAt, dir.times);
  Put<std::uint32_t>(v, kTableHeaderSize + kDirAttributesAt, dir.attributes);
  Put<std::uint64_t>(v, kTableHeaderSize + kDirObjectIdAt, dir.object_id);

  std::vector<std::uint8_t> info(NameInfoSize(dir.name16.size()));
  // A negative parent marks a directory without one, which names itself as its parent.
  const std::uint64_t parent = dir.parent < 0 ? dir.object_id : plan.dirs[dir.parent].object_id;
  Put<std::uint64_t>(info, kNameInfoParentAt, parent);
  PutTimes(info, kNameInfoTimesAt, dir.times);
  Put<std::uint32_t>(info, kNameInfoAttributesAt, dir.attributes);
  // The length is in UTF-16 units, not bytes: a name of 3 units stores 3 here and takes 6 bytes.
  Put<std::uint16_t>(info, kNameInfoNameLengthAt, static_cast<std::uint16_t>(dir.name16.size()));
  PutBytes(info, kNameInfoNameAt, Utf16Bytes(dir.name16));

  std::vector<NodeEntry> entries;
  entries.push_back({AttributeKey(0, kNameInfoAttributeType, kNameInfoKeyLength), std::move(info)});
  entries.push_back({AttributeKey(0, kDirectoryInfoAttributeType, kNameInfoKeyLength),
                     std::vector<std::uint8_t>(kDirectoryInfoValueSize)});
  // The node takes all the space behind the header, which DirMetadataValueSize reserved for
  // exactly these entries.
  EncodeNode(std::span(v).subspan(kDirectoryHeaderLength), NodeKind(0, true), entries,
             IndexPlace::kAfterEntries, plan.description.index_end);
  return v;
}

std::vector<std::uint8_t> LinkValue(const DirItem& dir) {
  std::vector<std::uint8_t> v(kLinkValueSize);
  Put<std::uint64_t>(v, kLinkObjectIdAt, dir.object_id);
  PutTimes(v, kLinkTimesAt, dir.times);
  // Only the link carries the directory flag; the directory's own metadata stores the attributes
  // without it.
  Put<std::uint32_t>(v, kLinkAttributesAt, dir.attributes | kLinkDirectoryFlag);
  return v;
}

// Nests two tables: the record's node has a single entry, the data attribute, whose value is again
// a header and a node, this one describing the extents. The record has a fixed size whatever the
// runs are, so EntryBytes need not look at them.
std::vector<std::uint8_t> FileRecord(const VolumePlan& plan, const FileItem& file) {
  const std::uint32_t record_header = plan.geometry.record_header;
  std::vector<std::uint8_t> v(kFileRecordSize);
  PutTableHeader(v, 0, record_header);
  PutTimes(v, kFileTimesAt, file.times);
  Put<std::uint32_t>(v, kFileAttributesAt, file.attributes);
  Put<std::uint64_t>(v, kFileDirectoryAt, plan.dirs[file.dir].object_id);
  Put<std::uint64_t>(v, kFileRecordValueAt, file.record_value);
  std::uint64_t allocated = 0;
  // Counts whole blocks, so this can exceed the file's size: one byte in a one-block run allocates
  // kBlockSize.
  for (const Run& r : file.runs) allocated += r.block_count * kBlockSize;
  Put<std::uint64_t>(v, kFileAllocatedAt, allocated);
  Put<std::uint64_t>(v, kFileSizeAt, file.size);

  std::vector<std::uint8_t> data(kDataAttributeHeaderLength + ExtentNodeBytes(file));
  PutTableHeader(data, 0, kDataAttributeHeaderLength);
  Put<std::uint64_t>(data, kDataAllocatedAt, allocated);
  Put<std::uint64_t>(data, kDataSizeAt, file.size);
  Put<std::uint64_t>(data, kDataValidAt, file.size);
  const auto node = std::span(data).subspan(kDataAttributeHeaderLength);
  switch (file.extent_form) {
    // The runs themselves sit in the record. Only the back-to-back form passes false for the
    // index; kAuto is encoded like kIndexedLeaf.
    case ExtentForm::kBackToBackLeaf:
    case ExtentForm::kIndexedLeaf:
    case ExtentForm::kAuto:
      EncodeExtentLeaf(node, NodeKind(0, true), file.runs, 0,
                       file.extent_form != ExtentForm::kBackToBackLeaf, IndexPlace::kAfterEntries,
                       plan.description.index_end);
      break;
    // The runs sit in separate leaf blocks, and the record holds one reference per leaf, keyed by
    // the first file block it covers. With runs of 4, 3 and 5 blocks and leaves starting at runs 0
    // and 2, the keys are 0 and 7.
    case ExtentForm::kChildBlocks: {
      const ExtentPlan& tree = *file.tree;
      std::vector<NodeEntry> refs;
      for (std::size_t i = 0; i < tree.leaves.size(); ++i)
        refs.push_back({ExtentIndexKey(FileBlockAt(file, tree.leaves[i].first)),
                        Reference(tree.leaf_blocks[i], tree.leaf_checksums[i])});
      EncodeNode(node, NodeKind(1, true), refs, IndexPlace::kAfterEntries,
                 plan.description.index_end);
      break;
    }
    case ExtentForm::kTwoLevelChildBlocks: {
      const ExtentPlan& tree = *file.tree;
      std::vector<NodeEntry> refs;
      // The key takes two lookups: an index block's `first` is a leaf number, and that leaf's
      // `first` is a run number, which FileBlockAt turns into a file block.
      for (std::size_t i = 0; i < tree.indexes.size(); ++i)
        refs.push_back({ExtentIndexKey(FileBlockAt(file, tree.leaves[tree.indexes[i].first].first)),
                        Reference(tree.index_blocks[i], tree.index_checksums[i])});
      EncodeNode(node, NodeKind(2, true), refs, IndexPlace::kAfterEntries,
                 plan.description.index_end);
      break;
    }
  }
  std::vector<NodeEntry> table;
  table.push_back({AttributeKey(kDataAttributeKeyTag, kDataAttributeType, kDataAttributeKeyLength),
                   std::move(data), kDataAttributeEntryFlags});
  EncodeNode(std::span(v).subspan(record_header), NodeKind(0, true), table,
             IndexPlace::kAfterEntries, plan.description.index_end);
  return v;
}

}  // namespace

std::vector<std::uint8_t> U64Key(std::uint64_t value, std::size_t length) {
  std::vector<std::uint8_t> key(length);
  Put<std::uint64_t>(key, 0, value);
  return key;
}

// The name follows the prefix without a terminator, so the key is kNameKeyPrefix plus two bytes
// per unit, as EntryBytes assumes.
std::vector<std::uint8_t> NameKey(std::uint16_t kind, const std::u16string& name) {
  std::vector<std::uint8_t> key(kNameKeyPrefix);
  Put<std::uint16_t>(key, 0, kNameKeyType);
  Put<std::uint16_t>(key, 2, kind);
  const auto bytes = Utf16Bytes(name);
  key.insert(key.end(), bytes.begin(), bytes.end());
  return key;
}

// The form decides only where the id goes; the rest of the key stays zero.
std::vector<std::uint8_t> ObjectKey(ObjectKeyForm form, std::uint64_t object_id) {
  std::vector<std::uint8_t> key(kObjectKeyLength);
  Put<std::uint64_t>(key, form == ObjectKeyForm::kIdInLowHalf ? kObjectKeyLowIdAt : kObjectKeyIdAt,
                     object_id);
  return key;
}

std::vector<std::uint8_t> Reference(std::uint64_t block, std::uint64_t checksum) {
  std::vector<std::uint8_t> value(kReferenceSize);
  PutReference(value, 0, block, checksum);
  return value;
}

std::vector<std::uint8_t> ExtentIndexKey(std::uint64_t file_block) {
  return U64Key(file_block, kExtentIndexKeyLength);
}

std::vector<std::uint8_t> LabelBytes(const VolumeDescription& volume) {
  auto units = Utf8ToUtf16(volume.label);
  if (!units) throw DescriptionError("volume label is not UTF-8");
  // Added after conversion, so it takes two bytes, and an empty label with it is two bytes long
  // rather than none.
  if (volume.label_nul) *units += u'\0';
  return Utf16Bytes(*units);
}

// Sums the block counts of the earlier runs: for runs of 4, 3 and 5 blocks, run 0 gives 0 and run
// 2 gives 7. `run` must not exceed the number of runs.
std::uint64_t FileBlockAt(const FileItem& file, std::uint32_t run) {
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < run; ++i) at += file.runs[i].block_count;
  return at;
}

// What `index` selects depends on the kind: a directory for metadata and links, a file for file
// entries. The other kinds ignore it. Each case must match the key and value lengths EncodeEntry
// produces.
std::uint32_t EntryBytes(const VolumePlan& plan, EntryKind kind, std::uint32_t index) {
  switch (kind) {
    case EntryKind::kDirMetadata:
      return static_cast<std::uint32_t>(
          EntrySize(kSmallKeyLength, DirMetadataValueSize(plan.dirs[index].name16.size())));
    case EntryKind::kFile:
      return static_cast<std::uint32_t>(
          EntrySize(kNameKeyPrefix + 2 * plan.files[index].name16.size(), kFileRecordSize));
    case EntryKind::kLink:
      return static_cast<std::uint32_t>(
          EntrySize(kNameKeyPrefix + 2 * plan.dirs[index].name16.size(), kLinkValueSize));
    case EntryKind::kObject:
      return static_cast<std::uint32_t>(EntrySize(kObjectKeyLength, kReferenceSize));
    // Converts the label just as encoding does, so a label that is not UTF-8 already throws here.
    case EntryKind::kLabel:
      return static_cast<std::uint32_t>(
          EntrySize(kSmallKeyLength, LabelBytes(plan.description).size()));
    case EntryKind::kVolumeInfo: return static_cast<std::uint32_t>(EntrySize(kSmallKeyLength, 16));
    case EntryKind::kVolumeState: return static_cast<std::uint32_t>(EntrySize(kSmallKeyLength, 8));
  }
  return 0;
}

NodeEntry EncodeEntry(const VolumePlan& plan, const EntryRef& e, std::uint64_t serial) {
  NodeEntry out;
  // An entry that is not live is still encoded in full, but marked as not indexed.
  out.indexed = e.live;
  switch (e.kind) {
    case EntryKind::kDirMetadata:
      out.key = U64Key(kKeyDirectoryMetadata, kSmallKeyLength);
      out.value = DirMetadataValue(plan, plan.dirs[e.index]);
      break;
    case EntryKind::kFile:
      out.key = NameKey(kNameKindFile, plan.files[e.index].name16);
      out.value = FileRecord(plan, plan.files[e.index]);
      break;
    case EntryKind::kLink:
      out.key = NameKey(kNameKindDirectory, plan.dirs[e.index].name16);
      out.value = LinkValue(plan.dirs[e.index]);
      break;
    // The object's table is referenced by its root block and checksum, so that root must be final
    // before this entry is encoded.
    case EntryKind::kObject: {
      const TablePlan& t = plan.tables[plan.objects[e.index].table];
      out.key = ObjectKey(plan.description.object_key_form, plan.objects[e.index].object_id);
      out.value = Reference(t.Root().block, t.Root().checksum);
      break;
    }
    case EntryKind::kLabel:
      out.key = U64Key(kKeyVolumeLabel, kSmallKeyLength);
      out.value = LabelBytes(plan.description);
      break;
    case EntryKind::kVolumeInfo:
      out.key = U64Key(kKeyVolumeInfo, kSmallKeyLength);
      out.value = {
          plan.description.major_version, plan.description.minor_version, 0, 0, 0, 0, 0, 0};
      // The first eight bytes hold the two version numbers and zeros; growing to 16 makes room for
      // the serial at offset 8.
      out.value.resize(16);
      Put<std::uint64_t>(out.value, 8, serial);
      break;
    case EntryKind::kVolumeState:
      out.key = U64Key(kKeyVolumeState, kSmallKeyLength);
      out.value.resize(8);
      break;
  }
  // Tables were packed by the planned size, so a different length here would no longer match the
  // space set aside. Only the size is compared, not the content.
  if (out.Size() != e.size)
    throw std::logic_error("an entry's planned size differs from its encoding");
  return out;
}

}  // namespace refsdig::mkimage
