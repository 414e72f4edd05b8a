#include "format/extent_record.h"

namespace refsdig {

std::int32_t CFileDataRunRaw::Parse(ByteView bytes) {
  valid_ = 0;
  pastBound_ = false;
  if (!CopyStructure(bytes, bytes_)) return 0;
  const bool layout = Length() == kSize &&
                      FieldAt<std::uint16_t, kFixedFirstAt>(bytes_) == kFixedValue &&
                      FieldAt<std::uint16_t, kFixedSecondAt>(bytes_) == kFixedValue;
  const std::uint64_t first = FirstBlock();
  const std::uint64_t count = BlockCount();
  // Every test in subtraction form: the end of the extent is never computed
  // where it could wrap.
  const bool position = first <= kLargestFirstBlock && count <= UINT64_MAX - first;
  const bool inside = bound_ == 0 || (first <= bound_ && count <= bound_ - first);
  valid_ = layout && position && inside ? 1 : 0;
  pastBound_ = layout && position && !inside;
  return valid_;
}

}  // namespace refsdig
