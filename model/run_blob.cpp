#include "model/run_blob.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "format/byte_view.h"
#include "model/data_run_lists.h"
#include "model/saved_form.h"

namespace refsdig {
namespace {

constexpr unsigned kMaxFieldWidth = 8;
constexpr std::size_t kMaxPairBytes = 1 + 2 * kMaxFieldWidth;  // header, length, start
constexpr std::size_t kStackEncodingBytes = 256;               // 15 runs at the widest
constexpr std::uint8_t kClosingHeader = 0;
constexpr unsigned kOffsetWidthShift = 4;
constexpr std::uint8_t kLengthWidthMask = 0x0F;
constexpr unsigned kBitsPerByte = 8;
constexpr std::uint32_t kPairsReadPiece = 64 * 1024;  // thousands of runs

// The fewest bytes (1 to 8) that hold `value` as a signed two's-complement
// number.
unsigned SignedWidth(std::int64_t value) {
  for (unsigned n = 1; n < kMaxFieldWidth; ++n) {
    const std::int64_t limit = std::int64_t{1} << (kBitsPerByte * n - 1);
    if (value >= -limit && value < limit) return n;
  }
  return kMaxFieldWidth;
}

// The same rule for a length, which is never negative: a length at or
// above 2^63 takes all eight bytes and so decodes back unchanged.
unsigned LengthWidth(std::uint64_t length) {
  for (unsigned n = 1; n < kMaxFieldWidth; ++n)
    if (length < (std::uint64_t{1} << (kBitsPerByte * n - 1))) return n;
  return kMaxFieldWidth;
}

// `width` bytes at `offset`, least significant first; the caller has
// checked that they lie inside `bytes`.
std::uint64_t GetLowBytes(ByteView bytes, std::size_t offset, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= std::uint64_t{bytes.Read<std::uint8_t>(offset + i).value_or(0)} << (kBitsPerByte * i);
  return value;
}

std::uint64_t SignExtend(std::uint64_t value, unsigned width) {
  if (width == 0 || width >= kMaxFieldWidth) return value;
  const std::uint64_t sign = std::uint64_t{1} << (kBitsPerByte * width - 1);
  return (value ^ sign) - sign;
}

// Appends the runs decoded from `pairs` to `list`, at most `maxRuns` of
// them, stopping at the closing header or the first malformed pair. False
// only when memory ran out.
bool DecodePairs(ByteView pairs, IDataRunList& list, std::size_t maxRuns) {
  std::size_t position = 0;
  std::uint64_t previousStart = 0;  // unsigned: hostile deltas wrap, never overflow
  for (std::size_t decoded = 0; decoded < maxRuns; ++decoded) {
    const std::optional<std::uint8_t> header = pairs.Read<std::uint8_t>(position);
    if (!header || *header == kClosingHeader) break;
    const unsigned lengthWidth = *header & kLengthWidthMask;
    const unsigned offsetWidth = *header >> kOffsetWidthShift;
    if (lengthWidth > kMaxFieldWidth || offsetWidth > kMaxFieldWidth) break;
    if (!pairs.Holds(position + 1, lengthWidth + offsetWidth)) break;

    DataRun run;
    run.Length = GetLowBytes(pairs, position + 1, lengthWidth);
    const std::uint64_t delta =
        SignExtend(GetLowBytes(pairs, position + 1 + lengthWidth, offsetWidth), offsetWidth);
    previousStart += delta;
    run.Start = offsetWidth == 0 ? kSparseStart : std::bit_cast<std::int64_t>(previousStart);
    if (!list.AppendRunUnmerged(run)) return false;
    position += 1 + lengthWidth + offsetWidth;
  }
  return true;
}

ByteView PairsOf(const RunBlob& blob) { return ByteView(blob.Pairs(), blob.PairsSize); }

// The count comes from the host's file: five bytes may announce 4 GiB. A
// blob that fits one piece (every real one) is one read, as it was saved;
// a longer one grows piece by piece, so memory follows what the stream
// delivers, never what the count claims. None after a short read or when
// memory ran out.
RunBlobPtr ReadPairs(IByteStream& stream, std::uint32_t length) noexcept {
  if (length <= kPairsReadPiece) {
    RunBlobPtr blob = RunBlob::Make(length);
    if (!blob || (length != 0 && !saved_form::ReadBytes(stream, blob->Pairs(), length)))
      return nullptr;
    return blob;
  }
  try {
    std::vector<std::uint8_t> read;
    while (read.size() < length) {
      const auto piece =
          static_cast<std::uint32_t>(std::min<std::size_t>(kPairsReadPiece, length - read.size()));
      const std::size_t at = read.size();
      read.resize(at + piece);
      if (!saved_form::ReadBytes(stream, read.data() + at, piece)) return nullptr;
    }
    RunBlobPtr blob = RunBlob::Make(length);
    if (blob) std::memcpy(blob->Pairs(), read.data(), length);
    return blob;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Writes `value`'s low `width` bytes at `out`; the next free byte.
std::uint8_t* PutLowBytes(std::uint8_t* out, std::uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i)
    *out++ = static_cast<std::uint8_t>(value >> (kBitsPerByte * i));
  return out;
}

// Writes runs as pairs, each start as the delta from the one before.
class PairWriter {
 public:
  explicit PairWriter(std::uint8_t* out) : out_(out) {}
  void Put(const DataRun& run) {
    const auto start = std::bit_cast<std::uint64_t>(run.Start);
    const std::uint64_t delta = start - previousStart_;
    const bool sparse = run.Start == kSparseStart;
    const unsigned offsetWidth = sparse ? 0 : SignedWidth(std::bit_cast<std::int64_t>(delta));
    const unsigned lengthWidth = LengthWidth(run.Length);
    if (!sparse) previousStart_ = start;
    *out_++ = static_cast<std::uint8_t>((offsetWidth << kOffsetWidthShift) | lengthWidth);
    out_ = PutLowBytes(out_, run.Length, lengthWidth);
    out_ = PutLowBytes(out_, delta, offsetWidth);
  }
  [[nodiscard]] std::uint8_t* End() const { return out_; }

 private:
  std::uint8_t* out_;
  std::uint64_t previousStart_ = 0;
};

// The blob of at most `count` runs, which `put(writer)` hands to the
// writer in order. The pairs are written once into a buffer of their
// largest possible size (on the stack for the few runs nearly every file
// has) and copied into the blob's own bytes.
template <class Put>
RunBlobPtr EncodePairs(std::size_t count, Put put, std::uint16_t residentValue) noexcept {
  if (count > (std::numeric_limits<std::size_t>::max() - 1) / kMaxPairBytes) return nullptr;
  const std::size_t most = count * kMaxPairBytes + 1;
  try {
    std::uint8_t onStack[kStackEncodingBytes];
    std::vector<std::uint8_t> onHeap;
    std::uint8_t* begin = onStack;
    if (most > sizeof onStack) {
      onHeap.resize(most);
      begin = onHeap.data();
    }
    PairWriter writer(begin);
    put(writer);
    std::uint8_t* out = writer.End();
    *out++ = kClosingHeader;
    const auto size = static_cast<std::size_t>(out - begin);
    if (size > std::numeric_limits<std::uint32_t>::max()) return nullptr;

    RunBlobPtr blob = RunBlob::Make(static_cast<std::uint32_t>(size), residentValue);
    if (blob) std::memcpy(blob->Pairs(), begin, size);
    return blob;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// The rule of IDataRunList::AppendRun: `run` lengthens `last` when it
// continues it on disk, neither is sparse, and the length does not wrap.
bool Continues(const DataRun& last, const DataRun& run) {
  const auto lastStart = static_cast<std::uint64_t>(last.Start);
  const auto start = static_cast<std::uint64_t>(run.Start);
  return last.Start >= 0 && run.Start >= 0 && start >= lastStart &&
         start - lastStart == last.Length &&
         run.Length <= std::numeric_limits<std::uint64_t>::max() - last.Length;
}

}  // namespace

void RunBlobDelete::operator()(RunBlob* blob) const noexcept {
  blob->~RunBlob();
  ::operator delete(blob);
}

RunBlobPtr RunBlob::Make(std::uint32_t pairsSize, std::uint16_t residentValue) noexcept {
  void* memory = ::operator new(sizeof(RunBlob) + pairsSize, std::nothrow);
  if (!memory) return nullptr;
  return RunBlobPtr(new (memory) RunBlob(pairsSize, residentValue));
}

RunBlobPtr EncodeRunBlob(IDataRunList* list) noexcept {
  if (!list || list->GetRunCount() == 0) return nullptr;
  const std::uint16_t residentValue = list->GetKind() == kRunListKindResidentNTFS
                                          ? static_cast<std::uint16_t>(list->GetResidentValue())
                                          : std::uint16_t{0};
  const std::size_t count = list->GetRunCount();
  return EncodePairs(
      count,
      [&](PairWriter& writer) {
        for (std::size_t i = 0; i < count; ++i) writer.Put(*list->RunAt(i));
      },
      residentValue);
}

RunBlobPtr EncodeRuns(std::span<const DataRun> runs) noexcept {
  if (runs.empty()) return nullptr;
  return EncodePairs(
      runs.size(),
      [&](PairWriter& writer) {
        for (const DataRun& run : runs) writer.Put(run);
      },
      0);
}

RunBlobPtr EncodeMergedRuns(std::span<const DataRun> runs) noexcept {
  if (runs.empty()) return nullptr;
  // Merging only ever joins runs, so the bound on the pairs of the runs as
  // given holds for the merged ones.
  return EncodePairs(
      runs.size(),
      [&](PairWriter& writer) {
        DataRun pending = runs.front();
        for (const DataRun& run : runs.subspan(1)) {
          if (Continues(pending, run)) {
            pending.Length += run.Length;
          } else {
            writer.Put(pending);
            pending = run;
          }
        }
        writer.Put(pending);
      },
      0);
}

std::uint32_t RunBlobLength(const RunBlob* blob) noexcept {
  if (!blob || !blob->Pairs()) return 0;
  const ByteView pairs = PairsOf(*blob);
  std::size_t position = 0;
  while (const std::optional<std::uint8_t> header = pairs.Read<std::uint8_t>(position)) {
    if (*header == kClosingHeader) return static_cast<std::uint32_t>(position + 1);
    // Both widths are nibbles: the sum is small and never negative.
    position +=
        static_cast<std::size_t>((*header & kLengthWidthMask) + (*header >> kOffsetWidthShift) + 1);
  }
  return blob->PairsSize;
}

std::unique_ptr<IDataRunList> DecodeRunBlob(const RunBlob* blob) noexcept {
  if (!blob || !blob->Pairs()) return nullptr;
  const std::optional<ByteView> pairs = PairsOf(*blob).Sub(0, RunBlobLength(blob));
  if (!pairs) return nullptr;
  if (blob->ResidentValue == 0) {
    auto list = std::unique_ptr<CNoneResidentNTFSDataRunList>(new (std::nothrow)
                                                                  CNoneResidentNTFSDataRunList);
    if (!list || !DecodePairs(*pairs, *list, std::numeric_limits<std::size_t>::max()))
      return nullptr;
    return list;
  }
  auto list =
      std::unique_ptr<CResidentNTFSDataRunList>(new (std::nothrow) CResidentNTFSDataRunList);
  if (!list || !DecodePairs(*pairs, *list, 1) || list->GetRunCount() == 0) return nullptr;
  list->SetResidentValue(blob->ResidentValue);
  return list;
}

void SaveRunBlob(const RunBlob* blob, IByteStream* stream) noexcept {
  if (!stream) return;
  const std::uint32_t length = RunBlobLength(blob);
  saved_form::Write(*stream, length);
  if (length != 0) saved_form::WriteBytes(*stream, blob->Pairs(), length);
  const std::uint16_t residentValue = blob ? blob->ResidentValue : 0;
  saved_form::Write(*stream, residentValue);
}

RunBlobPtr LoadRunBlob(IByteStream* stream) noexcept {
  if (!stream) return nullptr;
  std::uint32_t length = 0;
  if (!saved_form::Read(*stream, length)) return nullptr;
  RunBlobPtr blob = ReadPairs(*stream, length);
  if (!blob) return nullptr;
  if (!saved_form::Read(*stream, blob->ResidentValue)) return nullptr;
  return blob;
}

void SavePresentRunBlob(const RunBlob* blob, IByteStream& stream) noexcept {
  saved_form::Write(stream, blob ? kRunBlobPresent : kRunBlobAbsent);
  if (blob) SaveRunBlob(blob, &stream);
}

bool LoadPresentRunBlob(IByteStream& stream, RunBlobPtr& blob) noexcept {
  std::uint32_t present = kRunBlobAbsent;
  if (!saved_form::Read(stream, present)) return false;
  if (present == kRunBlobAbsent) {
    blob.reset();
    return true;
  }
  blob = LoadRunBlob(&stream);
  return blob != nullptr;
}

}  // namespace refsdig
