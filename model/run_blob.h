// A file's runs in the compact mapping-pair encoding that properties keep
// and save: per run a header byte (offset width << 4 | length width), the
// length, then the start as a signed delta from the previous start; a zero
// header closes the list.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "refsdig/byte_stream.h"
#include "refsdig/data_run_list.h"

namespace refsdig {

// The blob and its pairs are one allocation, the pairs right after the
// blob: every file a search hands over has runs, so a second block of the
// heap per file would cost a search of a million files a million
// allocations and their headers.
struct RunBlob;
struct RunBlobDelete {
  void operator()(RunBlob* blob) const noexcept;
};
using RunBlobPtr = std::unique_ptr<RunBlob, RunBlobDelete>;

struct RunBlob {
  std::uint16_t ResidentValue = 0;  // 0: not resident
  // Bytes of pairs after the blob. A blob loaded from a host's file need
  // not end in a zero header, so every walk over them stops here.
  const std::uint32_t PairsSize;

  // A blob of `pairsSize` bytes of pairs, not yet written; none when memory
  // runs out.
  static RunBlobPtr Make(std::uint32_t pairsSize, std::uint16_t residentValue = 0) noexcept;

  // None when the blob holds no pairs.
  [[nodiscard]] std::uint8_t* Pairs() noexcept {
    return PairsSize != 0 ? reinterpret_cast<std::uint8_t*>(this + 1) : nullptr;
  }
  [[nodiscard]] const std::uint8_t* Pairs() const noexcept {
    return PairsSize != 0 ? reinterpret_cast<const std::uint8_t*>(this + 1) : nullptr;
  }

 private:
  RunBlob(std::uint32_t pairsSize, std::uint16_t residentValue)
      : ResidentValue(residentValue), PairsSize(pairsSize) {}
};

// None when the list is none or empty, when memory runs out, or when the
// encoding would not fit the saved form's 32-bit byte count.
RunBlobPtr EncodeRunBlob(IDataRunList* list) noexcept;
// The same for runs held in an array, as a list that holds them unmerged
// and not resident would give them. None when there are none or as above.
RunBlobPtr EncodeRuns(std::span<const DataRun> runs) noexcept;
// The runs as a CReFSDataRunList that appended them one by one would give
// them, merged where one continues the other, without making the list.
RunBlobPtr EncodeMergedRuns(std::span<const DataRun> runs) noexcept;

// A resident blob gives a CResidentNTFSDataRunList of its first run (none
// when no pair decodes), any other a CNoneResidentNTFSDataRunList of the
// runs before the first malformed pair. None without Pairs or memory.
std::unique_ptr<IDataRunList> DecodeRunBlob(const RunBlob* blob) noexcept;

// Bytes of Pairs up to and including the closing zero header, or PairsSize
// when no zero header lies within it; 0 without Pairs.
std::uint32_t RunBlobLength(const RunBlob* blob) noexcept;

// The saved blob: 32-bit N = RunBlobLength, N bytes of Pairs, 16-bit
// ResidentValue. Without a blob, the form of an empty one.
void SaveRunBlob(const RunBlob* blob, IByteStream* stream) noexcept;
// None without a stream, after a short read or when memory runs out.
RunBlobPtr LoadRunBlob(IByteStream* stream) noexcept;

// Property saved forms put a 32-bit presence value before an optional
// blob: kRunBlobPresent and the saved blob, or kRunBlobAbsent alone.
constexpr std::uint32_t kRunBlobAbsent = 0;
constexpr std::uint32_t kRunBlobPresent = 1;
void SavePresentRunBlob(const RunBlob* blob, IByteStream& stream) noexcept;
// Any non-zero presence value announces a blob. Replaces `blob`; false
// after a short read or when memory ran out (`blob` is then none).
[[nodiscard]] bool LoadPresentRunBlob(IByteStream& stream, RunBlobPtr& blob) noexcept;

}  // namespace refsdig
