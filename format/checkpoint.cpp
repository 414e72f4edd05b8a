#include "format/checkpoint.h"

namespace refsdig {

std::int32_t CL1MDBlock::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  const bool sized = FieldAt<std::uint32_t, kReferenceSizeAt>(bytes_) == kReferenceSize;
  const bool counted = FieldAt<std::uint32_t, kReferenceCountAt>(bytes_) == kReferenceCount;
  // The repeat ties the body to its header: a torn checkpoint fails here.
  const bool current = FieldAt<std::uint64_t, kSequenceAt>(bytes_) == expected_;
  valid_ = sized && counted && current ? 1 : 0;
  return valid_;
}

}  // namespace refsdig
