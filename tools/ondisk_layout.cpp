/*
 * Encodes the fixed-size on-disk structures field by field into buffers the caller owns. No state
 * is kept between calls, and nearly all stores go through the bounds-checked Put and PutBytes, so
 * one that would leave its span throws. Bytes that no encoder names, such as padding and spare
 * fields, keep what the buffer held. A block's content must be final before BlockChecksum runs
 * over it, since the result is what PutReference stores beside the block's number.
 */
#include "tools/ondisk_layout.h"

#include <algorithm>

namespace refsdig::mkimage::layout {

namespace {

void PutText(std::span<std::uint8_t> out, std::size_t at, std::string_view text,
             std::size_t width) {
  // Text shorter than the field leaves the rest as it was: "ReFS" fills four of eight bytes, and
  // the NUL padding comes from the zeroed sector.
  if (text.size() > width)
    throw std::invalid_argument("text longer than its field: " + std::string(text));
  PutBytes(out, at, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

std::uint16_t BootSectorChecksum(std::span<const std::uint8_t> sector) {
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < kBootSectorSize && i < sector.size(); ++i) {
    // Skipping the field's two bytes gives the same sum whether the checksum is already stored or
    // not.
    if (i == kBootChecksumAt || i == kBootChecksumAt + 1) continue;
    // The low bit wraps to bit 15 and the cast drops any carry: sum 1 followed by byte 5 gives
    // 0x8000 + 5 = 0x8005.
    sum = static_cast<std::uint16_t>(((sum & 1) << 15 | sum >> 1) + sector[i]);
  }
  return sum;
}

std::array<std::uint8_t, kBootSectorSize> EncodeBootSector(const BootSectorFields& f) {
  std::array<std::uint8_t, kBootSectorSize> s{};
  PutText(s, kBootNameAt, f.name, kBootNameWidth);
  PutText(s, kBootSignatureAt, f.signature, 4);
  Put<std::uint16_t>(s, kBootLengthAt, kBootSectorSize);
  Put<std::uint64_t>(s, kBootSectorsAt, f.sectors);
  Put<std::uint32_t>(s, kBootBytesPerSectorAt, f.bytes_per_sector);
  Put<std::uint32_t>(s, kBootSectorsPerClusterAt, f.sectors_per_cluster);
  Put<std::uint8_t>(s, kBootMajorAt, f.major);
  Put<std::uint8_t>(s, kBootMinorAt, f.minor);
  Put<std::uint64_t>(s, kBootSerialAt, f.serial);
  // Has to stay last, because the sum covers all the fields stored above.
  Put<std::uint16_t>(s, kBootChecksumAt, BootSectorChecksum(s));
  return s;
}

void PutBlockHeader(std::span<std::uint8_t> block, std::uint64_t number, std::uint64_t sequence,
                    std::uint64_t object_id) {
  Put<std::uint64_t>(block, kBlockNumberAt, number);
  Put<std::uint64_t>(block, kBlockSequenceAt, sequence);
  Put<std::uint64_t>(block, kBlockObjectIdAt, object_id);
  Put<std::uint64_t>(block, kBlockCopiesAt, kBlockCopies);
}

void PutReference(std::span<std::uint8_t> out, std::size_t at, std::uint64_t block,
                  std::uint64_t checksum) {
  Put<std::uint64_t>(out, at + kReferenceBlockAt, block);
  // One store fills four small fields: the bytes 00 00 02 08 08 00 00 00 read as flags 0, type 2,
  // offset 8, length 8.
  Put<std::uint64_t>(out, at + kReferenceInfoAt, kReferenceChecksumInfo);
  Put<std::uint64_t>(out, at + kReferenceChecksumAt, checksum);
}

std::uint64_t BlockChecksum(std::span<const std::uint8_t> block) {
  // Word-wise multiply-xor mixing: a few GB/s, enough to tell blocks apart.
  constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  std::uint64_t h = 0x6A09E667F3BCC908ull ^ block.size();
  std::size_t i = 0;
  for (; i + 8 <= block.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, block.data() + i, 8);
    h = (h ^ w) * kMultiplier;
    // A multiplication carries changes only towards higher bits; this shift brings them back down.
    h ^= h >> 29;
  }
  // Takes the bytes left over after the last full word; a 16 KiB block is exactly 2048 words and
  // has none.
  for (; i < block.size(); ++i) h = (h ^ block[i]) * kMultiplier;
  h ^= h >> 32;
  return h == 0 ? 1 : h;
}

void PutTableHeader(std::span<std::uint8_t> out, std::size_t at, std::uint32_t length) {
  Put<std::uint32_t>(out, at + kTableHeaderLengthAt, length);
  // A root header of length 56 gets the mark 40, a short one of length 8 gets 0.
  Put<std::uint16_t>(out, at + kTableHeaderMarkAt,
                     length > kTableHeaderSize ? kTableHeaderMark : 0);
}

void PutNodeHeader(std::span<std::uint8_t> out, std::size_t at, const NodeHeaderFields& f) {
  // Without this check the unsigned free-byte count below would wrap to a huge number.
  if (f.used_end > f.index_start) throw std::logic_error("node entries run into the key index");
  Put<std::uint32_t>(out, at + kNodeLengthAt, kNodeHeaderSize);
  Put<std::uint32_t>(out, at + kNodeUsedEndAt, f.used_end);
  Put<std::uint32_t>(out, at + kNodeFreeBytesAt, f.index_start - f.used_end);
  Put<std::uint32_t>(out, at + kNodeKindAt, f.kind);
  Put<std::uint32_t>(out, at + kNodeIndexStartAt, f.index_start);
  Put<std::uint32_t>(out, at + kNodeIndexCountAt, f.index_count);
  // With index_start 100 and three elements, end is 112: the exclusive form stores 112 at +24, the
  // other form 108 there and 112 at +28.
  const std::uint32_t end = f.index_start + kIndexElementSize * f.index_count;
  if (f.index_end == IndexEndForm::kExclusive) {
    Put<std::uint32_t>(out, at + kNodeIndexEndAt, end);
  } else {
    // The position of the last element itself; with no elements, the one
    // before the first, so that a walk by positions visits nothing.
    Put<std::uint32_t>(out, at + kNodeIndexEndAt, end - kIndexElementSize);
    Put<std::uint32_t>(out, at + kNodeIndexSpareAt, end);
  }
}

std::uint32_t PutEntry(std::span<std::uint8_t> out, std::size_t at,
                       std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                       std::uint16_t flags) {
  // A 14-byte key pads to 16, so its value starts at 32; with a 20-byte value, padded to 24, the
  // entry takes 56 bytes.
  const std::uint64_t value_offset = kEntryHeaderSize + AlignUp8(key.size());
  const std::uint64_t length = EntrySize(key.size(), value.size());
  // Offsets and key lengths are 16-bit fields, so the longest key that passes has 65512 bytes.
  // Checking before the first store leaves the buffer untouched on failure.
  if (value_offset > 0xFFFF || key.size() > 0xFFFF) throw std::logic_error("entry key too long");
  Put<std::uint32_t>(out, at + kEntryLengthAt, static_cast<std::uint32_t>(length));
  Put<std::uint16_t>(out, at + kEntryKeyOffsetAt, kEntryHeaderSize);
  Put<std::uint16_t>(out, at + kEntryKeyLengthAt, static_cast<std::uint16_t>(key.size()));
  Put<std::uint16_t>(out, at + kEntryFlagsAt, flags);
  Put<std::uint16_t>(out, at + kEntryValueOffsetAt, static_cast<std::uint16_t>(value_offset));
  Put<std::uint32_t>(out, at + kEntryValueLengthAt, static_cast<std::uint32_t>(value.size()));
  PutBytes(out, at + kEntryHeaderSize, key);
  PutBytes(out, at + value_offset, value);
  return static_cast<std::uint32_t>(length);
}

// The argument order differs from the order on disk: five blocks from block 200, holding the file
// from its block 10 on, store 10 at +16, 5 at +24 and 200 at +32.
void PutExtentRecord(std::span<std::uint8_t> out, std::size_t at, std::uint64_t first_block,
                     std::uint64_t block_count, std::uint64_t file_block) {
  Put<std::uint32_t>(out, at + kExtentLengthAt, kExtentRecordSize);
  Put<std::uint16_t>(out, at + kExtentMarkAAt, kExtentMark);
  Put<std::uint16_t>(out, at + kExtentMarkBAt, kExtentMark);
  Put<std::uint16_t>(out, at + kExtentValueOffsetAt, kExtentValueOffset);
  Put<std::uint32_t>(out, at + kExtentValueLengthAt, kExtentValueLength);
  Put<std::uint64_t>(out, at + kExtentBlockCountAt, block_count);
  Put<std::uint64_t>(out, at + kExtentFirstBlockAt, first_block);
  Put<std::uint64_t>(out, at + kExtentFileBlockAt, file_block);
}

}  // namespace refsdig::mkimage::layout
