/*
 * Turns a finished search into one byte string and back, and moves that string to and from a host
 * file. Saving goes from StampImage through SaveScan, whose Put helpers append to one FormWriter,
 * to WriteScanFile. Loading goes from ReadScanFile to LoadScan, which checks magic, version and
 * digest before the Get helpers read the body through one FormReader. Each Put helper has a reader
 * that must take the same fields in the same order and widths, so a change to one side needs the
 * other and a new kSavedScanVersion. Failures come back as false or an empty optional, and the
 * public functions put the reason in `problem`.
 */
#include "host/session/saved_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "host/base/terminal_progress.h"
#include "host/image/raw_file.h"
#include "host/session/item_form.h"
#include "host/session/saved_form.h"
#include "tools/sha256.h"

namespace refsdig::host {
namespace {

// "rdSS": a file of anything else is no saved scan.
constexpr std::uint32_t kMagic = 0x53536472;
// LoadScan reads these 8 bytes itself, starts its FormReader after them, and adds them back when
// it reports a position in the file.
constexpr std::size_t kMagicAndVersionBytes = 4 + 4;

// The least each element takes, so that a count is bounded by the bytes
// that follow it.
constexpr std::size_t kLeastTextBytes = 4;
constexpr std::size_t kBlockBytes = 8;
// Structure, field and expected (texts), found, block and byte.
constexpr std::size_t kLeastRefusalBytes = 3 * kLeastTextBytes + 3 * 8;
// Image byte, block, sequence and the free-space flag.
constexpr std::size_t kSightingBytes = 8 + 8 + 8 + 1;
// Number, the item, chosen, the sightings' count, those not kept, intact.
constexpr std::size_t kLeastVersionBytes = 4 + LeastItemBytes(ItemForm::kListed) + 1 + 8 + 4 + 1;
// Identifier, sightings not kept and the versions' count.
constexpr std::size_t kLeastVersionsBytes = 8 + 8 + 8;
// Number, first sector, sectors, blocks, sector and block sizes, the label
// flag, score, source flags, adopted, files, directories, reallocated
// files, the geometry, the items' count, versions kept and their count.
constexpr std::size_t kLeastPartitionBytes =
    4 + 8 + 8 + 8 + 4 + 4 + 1 + 8 + 4 + 1 + 8 + 8 + 8 + 16 + 8 + 1 + 8;

void PutTexts(FormWriter& writer, const std::vector<std::string>& texts) {
  writer.Put(static_cast<std::uint64_t>(texts.size()));
  for (const std::string& text : texts) writer.PutText(text);
}

// Appends to `texts` and may leave it partly filled on false; LoadScan then drops the whole scan.
// An empty text still takes its 4-byte length, so a count of 10 needs at least 40 bytes left.
bool GetTexts(FormReader& reader, std::vector<std::string>& texts) {
  const std::optional<std::size_t> count = reader.GetCount(kLeastTextBytes);
  if (!count) return false;
  for (std::size_t i = 0; i < *count; ++i) {
    std::optional<std::string> text = reader.GetText();
    if (!text) return false;
    texts.push_back(std::move(*text));
  }
  return true;
}

// An unreadable range: its first byte and its length.
constexpr std::size_t kRangeBytes = 16;

// The kinds are written by position, with no name or number of their own, so reordering them
// changes what a saved file means without changing its length.
void PutDamage(FormWriter& writer, const DamageTally& damage) {
  writer.Put(static_cast<std::uint32_t>(damage.kinds.size()));
  for (const DamageTally::Kind& kind : damage.kinds) {
    writer.Put(kind.count);
    writer.Put(static_cast<std::uint64_t>(kind.blocks.size()));
    for (const std::uint64_t block : kind.blocks) writer.Put(block);
    writer.Put(static_cast<std::uint64_t>(kind.refusals.size()));
    for (const DamageTally::Refusal& refusal : kind.refusals) {
      writer.PutText(refusal.structure);
      writer.PutText(refusal.field);
      writer.PutText(refusal.expected);
      writer.Put(refusal.found);
      writer.Put(refusal.block);
      writer.Put(refusal.byte);
    }
  }
  writer.Put(static_cast<std::uint64_t>(damage.unreadable.size()));
  for (const ImageRange& range : damage.unreadable) {
    writer.Put(range.offset);
    writer.Put(range.length);
  }
  writer.Put(damage.unreadableLeftOut);
}

// Fills the tally that the caller constructed, whose kinds already exist and are only overwritten
// in place. On false the tally is half filled and must be dropped.
bool GetDamage(FormReader& reader, DamageTally& damage) {
  // The kinds are this build's: a file of another count is another form.
  const auto kinds = reader.Get<std::uint32_t>();
  if (!kinds || *kinds != damage.kinds.size()) return false;
  for (DamageTally::Kind& kind : damage.kinds) {
    const auto count = reader.Get<std::uint64_t>();
    const std::optional<std::size_t> blocks = reader.GetCount(kBlockBytes);
    // The tally's own count and the number of listed blocks are separate values, and neither is
    // checked against the other here.
    if (!count || !blocks) return false;
    kind.count = *count;
    // The reservation cannot be driven far by a forged count: GetCount has already held it to the
    // bytes left, at 8 bytes a block.
    kind.blocks.reserve(*blocks);
    // The count is bounded by the bytes left: every load succeeds.
    for (std::size_t i = 0; i < *blocks; ++i)
      kind.blocks.push_back(reader.Get<std::uint64_t>().value_or(0));
    const std::optional<std::size_t> refusals = reader.GetCount(kLeastRefusalBytes);
    if (!refusals) return false;
    for (std::size_t i = 0; i < *refusals; ++i) {
      DamageTally::Refusal& refusal = kind.refusals.emplace_back();
      std::optional<std::string> structure = reader.GetText();
      std::optional<std::string> field = reader.GetText();
      std::optional<std::string> expected = reader.GetText();
      const auto found = reader.Get<std::uint64_t>();
      const auto block = reader.Get<std::uint64_t>();
      const auto byte = reader.Get<std::uint64_t>();
      // Only the last of six reads is tested, before all six are dereferenced. This rests on a
      // reader that keeps failing after its first failure, so a missing `structure` also leaves
      // `byte` empty. The later functions here use the same pattern; a read added after the tested
      // one needs a test of its own.
      if (!byte) return false;
      refusal = {
          std::move(*structure), std::move(*field), std::move(*expected), *found, *block, *byte};
    }
  }
  // The ranges are kept as the device merged them: in order, apart, none
  // empty, at most as many as a tally keeps.
  const std::optional<std::size_t> ranges = reader.GetCount(kRangeBytes);
  // The count has two bounds: the bytes left, at 16 a range, and the most a tally keeps.
  if (!ranges || *ranges > DamageTally::kMaxUnreadableKept) return false;
  damage.unreadable.reserve(*ranges);
  for (std::size_t i = 0; i < *ranges; ++i) {
    const auto offset = reader.Get<std::uint64_t>();
    const auto length = reader.Get<std::uint64_t>();
    // The last test keeps offset plus length within 64 bits. With an offset 9 below the largest
    // value, a length of 9 passes and 10 is refused. The comparison with the range before relies
    // on this when it adds the two.
    if (!offset || !length || *length == 0 ||
        *length > std::numeric_limits<std::uint64_t>::max() - *offset)
      return false;
    if (!damage.unreadable.empty()) {
      const ImageRange& last = damage.unreadable.back();
      // Ranges that overlap or touch are refused, since merging would have made them one. After
      // offset 100 and length 50, an offset of 150 is refused and 151 is taken.
      if (*offset <= last.offset + last.length) return false;
    }
    damage.unreadable.push_back({*offset, *length});
  }
  const auto leftOut = reader.Get<std::uint64_t>();
  if (!leftOut) return false;
  damage.unreadableLeftOut = *leftOut;
  return true;
}

// Walks the map in key order, which GetVersions demands on the way back. Flags are cast to one
// byte to match GetFlag.
void PutVersions(FormWriter& writer, const VersionMap& versions) {
  writer.Put(static_cast<std::uint64_t>(versions.size()));
  for (const auto& [id, found] : versions) {
    writer.Put(id);
    writer.Put(found.sightingsNotKept);
    writer.Put(static_cast<std::uint64_t>(found.versions.size()));
    for (const FoundVersion& version : found.versions) {
      writer.Put(version.number);
      PutItem(writer, version.item, ItemForm::kListed);
      writer.Put(static_cast<std::uint8_t>(version.chosen));
      writer.Put(static_cast<std::uint64_t>(version.places.size()));
      for (const VersionSighting& place : version.places) {
        writer.Put(place.imageByte);
        writer.Put(place.blockNumber);
        writer.Put(place.sequence);
        writer.Put(static_cast<std::uint8_t>(place.inFreeSpace));
      }
      writer.Put(version.placesNotKept);
      writer.Put(static_cast<std::uint8_t>(version.intact));
    }
  }
}

// Fills an element that GetVersions has already appended, so on false a partly read version stays
// in the list until the scan is dropped.
bool GetVersion(FormReader& reader, FoundVersion& version) {
  const auto number = reader.Get<std::uint32_t>();
  if (!number || !GetItem(reader, version.item, ItemForm::kListed)) return false;
  const std::optional<bool> chosen = reader.GetFlag();
  const std::optional<std::size_t> places = reader.GetCount(kSightingBytes);
  // A count that was read also proves `chosen` was read, as it comes after it; both are
  // dereferenced from here on.
  if (!places) return false;
  version.number = *number;
  version.chosen = *chosen;
  version.places.reserve(*places);
  for (std::size_t i = 0; i < *places; ++i) {
    const auto imageByte = reader.Get<std::uint64_t>();
    const auto block = reader.Get<std::uint64_t>();
    const auto sequence = reader.Get<std::uint64_t>();
    const std::optional<bool> inFreeSpace = reader.GetFlag();
    if (!inFreeSpace) return false;
    version.places.push_back({*imageByte, *block, *sequence, *inFreeSpace});
  }
  const auto notKept = reader.Get<std::uint32_t>();
  const std::optional<bool> intact = reader.GetFlag();
  if (!intact) return false;
  version.placesNotKept = *notKept;
  version.intact = *intact;
  return true;
}

// Expects an empty map, because the order check compares each identifier with the largest one
// already there.
bool GetVersions(FormReader& reader, VersionMap& versions) {
  const std::optional<std::size_t> count = reader.GetCount(kLeastVersionsBytes);
  if (!count) return false;
  for (std::size_t i = 0; i < *count; ++i) {
    const auto id = reader.Get<std::int64_t>();
    const auto notKept = reader.Get<std::uint64_t>();
    const std::optional<std::size_t> kept = reader.GetCount(kLeastVersionBytes);
    // Tested before the identifier is used: `kept` is the last of the three reads, so `id` and
    // `notKept` hold values once it does.
    if (!kept) return false;
    // In the map's order, each once: the form is the map's own.
    if (!versions.empty() && versions.rbegin()->first >= *id) return false;
    // The check above lets through only an identifier larger than those before it, so this creates
    // a new entry and cannot overwrite one. After 5, both 5 and 3 are refused.
    FoundVersions& found = versions[*id];
    found.sightingsNotKept = *notKept;
    found.versions.reserve(*kept);
    for (std::size_t v = 0; v < *kept; ++v)
      if (!GetVersion(reader, found.versions.emplace_back())) return false;
  }
  return true;
}

// Most fields go out in the width of their own type, while GetPartition names each width outright.
// Changing a field's type in PartitionListing therefore changes the form.
void PutPartition(FormWriter& writer, const PartitionListing& partition) {
  writer.Put(static_cast<std::int32_t>(partition.number));
  writer.Put(partition.firstSector);
  writer.Put(partition.sizeSectors);
  writer.Put(partition.blockCount);
  writer.Put(partition.bytesPerSector);
  writer.Put(partition.sectorsPerBlock);
  // The flag keeps a partition without a label apart from one whose label is empty: the first
  // writes no text, the second a text of length 0.
  writer.Put(static_cast<std::uint8_t>(partition.label.has_value()));
  if (partition.label) writer.PutText(*partition.label);
  writer.Put(partition.score);
  writer.Put(partition.sourceFlags);
  writer.Put(static_cast<std::uint8_t>(partition.adopted));
  writer.Put(partition.files);
  writer.Put(partition.directories);
  writer.Put(partition.reallocatedFiles);
  writer.Put(partition.geometry.imageOffset);
  writer.Put(partition.geometry.clusterBytes);
  const ItemList& items = partition.tree.Items();
  writer.Put(static_cast<std::uint64_t>(items.size()));
  for (const Item& item : items) PutItem(writer, item, ItemForm::kListed);
  writer.Put(static_cast<std::uint8_t>(partition.versionsKept));
  PutVersions(writer, partition.versions);
}

// Reads the fixed fields into locals and copies them over only once the items' count has been
// read, which stands for all of them. The label is the exception, as its text is there only when
// its flag is set.
bool GetPartition(FormReader& reader, PartitionListing& partition) {
  const auto number = reader.Get<std::int32_t>();
  const auto firstSector = reader.Get<std::uint64_t>();
  const auto sizeSectors = reader.Get<std::uint64_t>();
  const auto blockCount = reader.Get<std::uint64_t>();
  const auto bytesPerSector = reader.Get<std::uint32_t>();
  const auto sectorsPerBlock = reader.Get<std::uint32_t>();
  const std::optional<bool> labelled = reader.GetFlag();
  // Tested at once rather than with the later fields, because its value decides whether a text
  // comes next.
  if (!labelled) return false;
  if (*labelled) {
    partition.label = reader.GetText();
    if (!partition.label) return false;
  }
  const auto score = reader.Get<std::uint64_t>();
  const auto sourceFlags = reader.Get<std::uint32_t>();
  const std::optional<bool> adopted = reader.GetFlag();
  const auto files = reader.Get<std::int64_t>();
  const auto directories = reader.Get<std::int64_t>();
  const auto reallocatedFiles = reader.Get<std::uint64_t>();
  const auto imageOffset = reader.Get<std::uint64_t>();
  const auto clusterBytes = reader.Get<std::uint64_t>();
  const std::optional<std::size_t> count = reader.GetCount(LeastItemBytes(ItemForm::kListed));
  if (!count) return false;
  partition.number = *number;
  partition.firstSector = *firstSector;
  partition.sizeSectors = *sizeSectors;
  partition.blockCount = *blockCount;
  partition.bytesPerSector = *bytesPerSector;
  partition.sectorsPerBlock = *sectorsPerBlock;
  partition.score = *score;
  partition.sourceFlags = *sourceFlags;
  partition.adopted = *adopted;
  partition.files = *files;
  partition.directories = *directories;
  partition.reallocatedFiles = *reallocatedFiles;
  partition.geometry = {*imageOffset, *clusterBytes};
  // Items are gathered in a plain list first, since the tree is built from the complete list in
  // one step and then tells whether it left any out.
  ItemList items;
  for (std::size_t i = 0; i < *count; ++i)
    if (!GetItem(reader, items.emplace_back(), ItemForm::kListed)) return false;
  // The saved items are a tree's: one each identifier, none the root's. A
  // tree that leaves any out was not saved from one.
  partition.tree = FileTree(std::move(items));
  if (partition.tree.LeftOut() != 0) return false;
  const std::optional<bool> versionsKept = reader.GetFlag();
  if (!versionsKept) return false;
  partition.versionsKept = *versionsKept;
  return GetVersions(reader, partition.versions);
}

std::array<std::uint8_t, kSavedScanDigestBytes> Digest(std::span<const std::uint8_t> bytes) {
  mkimage::Sha256 sha;
  sha.Update(bytes);
  return sha.Finish();
}

std::string SizeText(std::uint64_t bytes) {
  return fmt::format("{} bytes ({})", bytes, FormatBytes(bytes));
}

}  // namespace

std::optional<ImageStamp> StampImage(ImageSource& image, std::string& problem) {
  ImageStamp stamp;
  stamp.size = image.Size();
  // For an image of 3 MiB this is 1 MiB, and the second read starts at byte 2 MiB. For one of
  // 300,000 bytes it is 300,000, both reads start at 0 and the two digests are equal. It never
  // exceeds the size, so the subtraction below cannot wrap.
  const std::size_t length =
      static_cast<std::size_t>(std::min<std::uint64_t>(stamp.size, kStampedBytes));
  std::vector<std::uint8_t> bytes(length);
  if (!ReadExactly(image, 0, bytes)) {
    problem = "its first MiB could not be read";
    return std::nullopt;
  }
  stamp.first = Digest(bytes);
  if (!ReadExactly(image, stamp.size - length, bytes)) {
    problem = "its last MiB could not be read";
    return std::nullopt;
  }
  stamp.last = Digest(bytes);
  return stamp;
}

// Reports only the first difference, with the size ahead of the digests. An image changed between
// its first and last MiB, at the same size, is not told apart.
std::string StampDifference(const ImageStamp& saved, const ImageStamp& actual) {
  if (saved.size != actual.size)
    return fmt::format("has {}, and the scan was saved from an image of {}", SizeText(actual.size),
                       SizeText(saved.size));
  if (saved.first != actual.first)
    return "differs in its first MiB from the image the scan was saved from";
  if (saved.last != actual.last)
    return "differs in its last MiB from the image the scan was saved from";
  return {};
}

// The order of the calls here is the file's layout, and LoadScan repeats it step by step.
std::string SaveScan(const ImageStamp& stamp, const std::string& imagePath,
                     const SearchOutcome& outcome) {
  FormWriter writer;
  writer.Put(kMagic);
  writer.Put(kSavedScanVersion);
  writer.Put(stamp.size);
  writer.PutBytes(stamp.first);
  writer.PutBytes(stamp.last);
  writer.PutText(imagePath);
  writer.PutText(outcome.sectorSizeNote);
  writer.Put(static_cast<std::uint8_t>(outcome.incomplete));
  writer.Put(outcome.failedReads);
  PutTexts(writer, outcome.notes);
  PutTexts(writer, outcome.warnings);
  PutDamage(writer, outcome.damage);
  writer.Put(static_cast<std::uint64_t>(outcome.partitions.size()));
  for (const PartitionListing& partition : outcome.partitions) PutPartition(writer, partition);
  const std::string& body = writer.Written();
  // The digest is computed in full before PutBytes appends it, so it covers everything from the
  // magic to the last partition but not itself.
  writer.PutBytes(Digest({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}));
  return writer.Take();
}

// The checks run from the most general to the most particular, so that the message fits: a file of
// another form is named as such rather than called damaged.
std::optional<SavedScan> LoadScan(std::span<const std::uint8_t> saved, std::string& problem) {
  const std::optional<std::uint32_t> magic = LoadLE<std::uint32_t>(saved, 0);
  const std::optional<std::uint32_t> version = LoadLE<std::uint32_t>(saved, 4);
  // The version lies behind the magic, so if it could be loaded the magic could too. A file
  // shorter than 8 bytes ends here as no saved scan.
  if (!version || *magic != kMagic) {
    problem = "is not a saved scan";
    return std::nullopt;
  }
  if (*version != kSavedScanVersion) {
    problem = fmt::format("is a saved scan of form {}, and this refsdig reads form {} only",
                          *version, kSavedScanVersion);
    return std::nullopt;
  }
  // At least 8 + 32 = 40 bytes are needed. Without this, taking the digest's length from a smaller
  // size could wrap, and the body could be shorter than the 8 bytes skipped below.
  if (saved.size() < kMagicAndVersionBytes + kSavedScanDigestBytes) {
    problem = "is cut short: it ends inside its header";
    return std::nullopt;
  }
  const std::span<const std::uint8_t> body = saved.first(saved.size() - kSavedScanDigestBytes);
  const std::array<std::uint8_t, kSavedScanDigestBytes> digest = Digest(body);
  if (!std::equal(digest.begin(), digest.end(), saved.last(kSavedScanDigestBytes).begin())) {
    problem = "is damaged or cut short: its checksum does not match its contents";
    return std::nullopt;
  }
  FormReader reader(body.subspan(kMagicAndVersionBytes));
  SavedScan scan;
  const auto size = reader.Get<std::uint64_t>();
  reader.GetBytes(scan.stamp.first);
  reader.GetBytes(scan.stamp.last);
  std::optional<std::string> imagePath = reader.GetText();
  std::optional<std::string> note = reader.GetText();
  const std::optional<bool> incomplete = reader.GetFlag();
  const auto failedReads = reader.Get<std::uint64_t>();
  SearchOutcome& outcome = scan.outcome;
  // `failedReads` is the last of the fixed fields, so its presence vouches for those above,
  // including the two digests whose results are not looked at.
  bool whole = failedReads && GetTexts(reader, outcome.notes) &&
               GetTexts(reader, outcome.warnings) && GetDamage(reader, outcome.damage);
  const std::optional<std::size_t> count =
      whole ? reader.GetCount(kLeastPartitionBytes) : std::nullopt;
  // An empty count covers both cases, an earlier failure and a refused count, so the loop does not
  // run after either.
  whole = count.has_value();
  for (std::size_t i = 0; whole && i < *count; ++i)
    whole = GetPartition(reader, outcome.partitions.emplace_back());
  // Bytes left over are refused as well: a matching digest shows the bytes are unchanged, not that
  // they follow this form.
  if (!whole || reader.Left() != 0) {
    problem = fmt::format("holds what no saved scan holds, near byte {}",
                          kMagicAndVersionBytes + reader.At());
    return std::nullopt;
  }
  // Reached only when the whole body was read, so the optionals dereferenced from here on hold
  // values.
  scan.stamp.size = *size;
  scan.imagePath = std::move(*imagePath);
  outcome.sectorSizeNote = std::move(*note);
  outcome.incomplete = *incomplete;
  outcome.failedReads = *failedReads;
  return scan;
}

std::optional<SavedScan> ReadScanFile(const std::string& path, std::string& problem) {
  // Read as an image's file is: a FIFO is refused at once, and a file is
  // read to the size it had when opened, no more.
  std::string error;
  std::optional<RawFile> file = RawFile::Open(path, error);
  if (!file) {
    // The reason without the path the message names already.
    const std::string prefix = path + ": ";
    problem =
        "cannot be read: " + (error.starts_with(prefix) ? error.substr(prefix.size()) : error);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(file->Size()));
  } catch (const std::bad_alloc&) {
    problem = "is larger than the memory there is to read it";
    return std::nullopt;
  }
  // The size was taken when the file was opened, so a file that has shrunk since gives fewer bytes
  // and is refused here.
  if (file->ReadAt(0, bytes) != bytes.size()) {
    problem = "could not be read to its end";
    return std::nullopt;
  }
  return LoadScan(bytes, problem);
}

// An existing file at `path` stays as it was unless the rename succeeds, and a failure after the
// partial file was opened removes that file.
bool WriteScanFile(const std::string& path, const std::string& saved, std::string& problem) {
  const std::string partial = path + ".partial";
  std::FILE* out = std::fopen(partial.c_str(), "wb");
  if (!out) {
    problem = fmt::format("{} cannot be written: {}", partial, std::strerror(errno));
    return false;
  }
  const bool written = std::fwrite(saved.data(), 1, saved.size(), out) == saved.size();
  // Closing can fail even when fwrite did not, since buffered bytes may be written out only now.
  // It has its own statement so that the stream is closed after a failed write too.
  const bool closed = std::fclose(out) == 0;
  // The tests run in order, so the rename is tried only once the bytes were written and the stream
  // closed without error.
  if (!written || !closed || std::rename(partial.c_str(), path.c_str()) != 0) {
    problem = fmt::format("{} could not be written: {}", path, std::strerror(errno));
    std::remove(partial.c_str());
    return false;
  }
  return true;
}

}  // namespace refsdig::host
