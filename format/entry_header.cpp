#include "format/entry_header.h"

namespace refsdig {

std::int32_t CMTVEntryAdapter::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  const std::uint32_t entry = EntryLength();
  const std::uint32_t valueLength = ValueLength();
  // Subtraction form: a value length near 4 GiB must not wrap the sum with
  // the offset back under the entry length.
  const bool valueInside = valueLength <= entry && ValueOffset() <= entry - valueLength;
  // Both are 16-bit, so their sum cannot wrap.
  const bool keyBeforeValue = std::uint32_t{KeyOffset()} + KeyLength() <= ValueOffset();
  valid_ = valueInside && keyBeforeValue ? 1 : 0;
  return valid_;
}

}  // namespace refsdig
