// Bytes read from the device, and the one place structures are decoded from
// them: nothing is ever read past the bytes the device delivered.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "format/byte_view.h"
#include "format/struct_base.h"
#include "interface/internal_status.h"
#include "refsdig/sector_device.h"

namespace refsdig {

class BlockBuffer {
 public:
  // `startOffset` is where reads place their data: 0 for one block at a
  // time, the headroom of a sliding window otherwise. Sizes are 64-bit so
  // that absurd device geometries cannot wrap them. When the memory cannot
  // be had the buffer exists without an allocation and every read fails.
  BlockBuffer(std::uint64_t capacity, std::uint64_t startOffset);

  [[nodiscard]] bool HasAllocation() const { return allocation_ != nullptr; }
  [[nodiscard]] std::uint64_t Capacity() const { return capacity_; }
  [[nodiscard]] std::uint64_t StartOffset() const { return startOffset_; }
  [[nodiscard]] std::uint64_t CarriedBytes() const { return carried_; }
  [[nodiscard]] std::uint64_t ValidLength() const { return validLength_; }
  [[nodiscard]] bool HasData() const { return data_ != nullptr; }

  // The valid bytes of the last successful read; empty before one.
  [[nodiscard]] ByteView Data() const { return ByteView(data_, validLength_); }

  // Reads `count` sectors from `first` to the start offset and makes them,
  // preceded by the carried bytes, the valid data. A count of 0 still asks
  // the device, and on success leaves the carried bytes alone as the data.
  // kBufferNotMade without an allocation; kDeviceReadFailed when the device
  // fails or the sectors would not fit behind the start offset.
  [[nodiscard]] Status ReadFromDevice(ISectorDevice& device, std::uint64_t first,
                                      std::uint64_t count);

  // The sliding window keeps the tail of one range for the next: the caller
  // has put `bytes` bytes just below the start offset (through Headroom()).
  // Refused (false) when they would not fit there.
  bool SetCarriedBytes(std::uint64_t bytes);
  // The `bytes` bytes just below the start offset, where a carried tail goes.
  [[nodiscard]] std::uint8_t* Headroom(std::uint64_t bytes);

 private:
  std::uint64_t capacity_ = 0;
  std::uint64_t validLength_ = 0;
  std::uint64_t startOffset_ = 0;
  std::uint64_t carried_ = 0;
  const std::uint8_t* data_ = nullptr;
  std::unique_ptr<std::uint8_t[]> allocation_;
};

// 1 when `parser` accepted the bytes at `offset` of the valid data. The
// structure must lie wholly inside them; otherwise Parse is not called and
// the parser is refused (invalid), its fields as they were.
std::int32_t DecodeAt(ByteView bytes, IReFSStructBase& parser, std::uint64_t offset);
std::int32_t DecodeAt(const BlockBuffer& buffer, IReFSStructBase& parser, std::uint64_t offset);

// The same for a parser whose class is final: its size and its Parse are
// called directly instead of through the table of virtual operations. The
// walks probe every free position of a block for a deleted entry, a dozen
// decodes for every file found.
template <class Structure>
concept FinalStructure =
    std::is_base_of_v<IReFSStructBase, Structure> && std::is_final_v<Structure>;

template <FinalStructure Structure>
std::int32_t DecodeAt(ByteView bytes, Structure& parser, std::uint64_t offset) {
  return DecodeStructureAt(bytes, parser, offset);
}

}  // namespace refsdig
