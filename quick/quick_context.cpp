#include "quick/quick_context.h"

#include <new>

namespace refsdig {

BlockRead ReadMetadataBlock(const QuickContext& context, std::uint64_t block) {
  BlockRead read;
  const std::uint64_t sectorsPerBlock = context.sectorsPerBlock;
  // Block numbers come from disk; one whose sector would not fit 64 bits
  // names nothing on the device.
  if (sectorsPerBlock == 0 || block > UINT64_MAX / sectorsPerBlock) {
    read.status = kDeviceReadFailed;
    return read;
  }
  // 64-bit: a device reporting an absurd sector size must not wrap the size.
  const std::uint64_t capacity = std::uint64_t{context.device.GetSectorSize()} * sectorsPerBlock;
  auto buffer = std::unique_ptr<BlockBuffer>(new (std::nothrow) BlockBuffer(capacity, 0));
  if (!buffer || !buffer->HasAllocation()) {
    read.status = kBufferNotMade;
    return read;
  }
  read.status = buffer->ReadFromDevice(context.device, block * sectorsPerBlock, sectorsPerBlock);
  if (read.status == kOk) read.buffer = std::move(buffer);
  return read;
}

}  // namespace refsdig
