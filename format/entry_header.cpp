#include "format/entry_header.h"

namespace refsdig {

FieldRefusal CMTVEntryAdapter::BrokenRule() const {
  const std::uint32_t entry = EntryLength();
  const std::uint32_t valueLength = ValueLength();
  // Subtraction form: a value length near 4 GiB must not wrap the sum with
  // the offset back under the entry length.
  if (valueLength > entry)
    return Refusal(kStructure, "value length", kValueLengthAt, valueLength,
                   "at most the entry length");
  if (ValueOffset() > entry - valueLength)
    return Refusal(kStructure, "value offset", kValueOffsetAt, ValueOffset(),
                   "a value that ends inside the entry");
  // Both are 16-bit, so their sum cannot wrap.
  if (std::uint32_t{KeyOffset()} + KeyLength() > ValueOffset())
    return Refusal(kStructure, "key length", kKeyLengthAt, KeyLength(),
                   "a key that ends at or before the value offset");
  return {};
}

std::int32_t CMTVEntryAdapter::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
