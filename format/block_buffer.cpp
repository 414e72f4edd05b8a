/*
 * Reads sectors into one allocation at a fixed start offset and exposes them, joined to any tail
 * lying just below that offset, as one contiguous view. For a sliding window, the caller writes
 * the tail through Headroom, declares it with SetCarriedBytes and then reads. DecodeAt parses
 * structures out of the resulting view.
 */
#include "format/block_buffer.h"

#include <new>

namespace refsdig {

BlockBuffer::BlockBuffer(std::uint64_t capacity, std::uint64_t startOffset)
    : capacity_(capacity), startOffset_(startOffset) {
  // The first test keeps the room computed in ReadFromDevice from wrapping below zero.
  if (startOffset <= capacity && capacity <= SIZE_MAX)
    allocation_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(capacity)]);
}

Status BlockBuffer::ReadFromDevice(ISectorDevice& device, std::uint64_t first,
                                   std::uint64_t count) {
  if (!allocation_) return kBufferNotMade;
  // The sector size is asked once, so the device cannot grow the read
  // after the fit was checked.
  const std::uint64_t sectorSize = device.GetSectorSize();
  const std::uint64_t room = capacity_ - startOffset_;
  // Dividing avoids a product that could wrap: with 65536 bytes of room and 4096-byte sectors, 17
  // exceeds 16 and is refused.
  if (count != 0 && (sectorSize == 0 || count > room / sectorSize)) return kDeviceReadFailed;
  if (device.ReadSectors(allocation_.get() + startOffset_, first, count) == 0)
    return kDeviceReadFailed;
  data_ = allocation_.get() + startOffset_ - carried_;
  validLength_ = sectorSize * count + carried_;
  // A tail counts for one successful read; failures return earlier and leave it declared.
  carried_ = 0;
  return kOk;
}

bool BlockBuffer::SetCarriedBytes(std::uint64_t bytes) {
  if (bytes > startOffset_) return false;
  carried_ = bytes;
  return true;
}

std::uint8_t* BlockBuffer::Headroom(std::uint64_t bytes) {
  if (!allocation_ || bytes > startOffset_) return nullptr;
  return allocation_.get() + (startOffset_ - bytes);
}

std::int32_t DecodeAt(ByteView bytes, IReFSStructBase& parser, std::uint64_t offset) {
  return DecodeStructureAt(bytes, parser, offset);
}

std::int32_t DecodeAt(const BlockBuffer& buffer, IReFSStructBase& parser, std::uint64_t offset) {
  return DecodeAt(buffer.Data(), parser, offset);
}

}  // namespace refsdig
