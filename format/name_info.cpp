/*
 * Decodes a directory's name entry in two parts: a header that must have one exact layout, and a
 * value whose length SetLength must supply first, which holds the parent and the name.
 */
#include "format/name_info.h"

#include "format/utf16_name.h"

namespace refsdig {

FieldRefusal CReFSDirNameInfoHeader::BrokenRule() const {
  const auto keyOffset = FieldAt<std::uint16_t, kKeyOffsetAt>(bytes_);
  if (keyOffset != kKeyOffset)
    return Refusal(kStructure, "key offset", kKeyOffsetAt, keyOffset, "16");
  const auto keyLength = FieldAt<std::uint16_t, kKeyLengthAt>(bytes_);
  if (keyLength != kKeyLength)
    return Refusal(kStructure, "key length", kKeyLengthAt, keyLength, "14");
  const auto flags = FieldAt<std::uint16_t, kFlagsAt>(bytes_);
  if (flags != kFlags) return Refusal(kStructure, "flags", kFlagsAt, flags, "0");
  if (ValueOffset() != kValueOffset)
    return Refusal(kStructure, "value offset", kValueOffsetAt, ValueOffset(), "32");
  return {};
}

std::int32_t CReFSDirNameInfoHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

FieldRefusal CReFSDirNameInfoValue::BrokenRule() const {
  if (length_ < kFixedSize)
    return Refusal(kStructure, "length", 0, length_, "at least 96, its fixed part");
  // Only memory for the name can fail beyond that.
  return Refusal(kStructure, "name", kNameAt, length_ - kNameAt, "a name memory can be had for");
}

std::int32_t CReFSDirNameInfoValue::Parse(ByteView bytes) {
  valid_ = 0;
  name_.clear();
  // Noted before the early return, so that Why() can tell a value cut short by its block from one
  // whose own length is too small.
  HoldBytes(bytes, GetSize());
  const auto value = bytes.Sub(0, length_);
  if (!value || length_ < kFixedSize) return 0;
  CopyStructure(*value, fixed_);
  // The name starts at 94, inside the 96 copied bytes, so it is converted from the whole value and
  // not from fixed_. A value of 100 bytes gives 6 bytes, three UTF-16 units.
  std::optional<std::string> name = ConvertNameToUtf8(value->From(kNameAt));
  if (!name) return 0;
  while (!name->empty() && name->back() == '\0') name->pop_back();
  name_ = std::move(*name);
  valid_ = 1;
  return 1;
}

}  // namespace refsdig
