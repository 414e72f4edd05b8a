/*
 * Decodes the two parts of a directory's name entry: a header accepted only in one fixed layout,
 * and a value whose length must be set before Parse runs.
 */
#include "format/name_info.h"

#include "format/utf16_name.h"

namespace refsdig {

std::int32_t CReFSDirNameInfoHeader::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  const bool fixedLayout = FieldAt<std::uint16_t, kKeyOffsetAt>(bytes_) == kKeyOffset &&
                           FieldAt<std::uint16_t, kKeyLengthAt>(bytes_) == kKeyLength &&
                           FieldAt<std::uint16_t, kFlagsAt>(bytes_) == kFlags &&
                           ValueOffset() == kValueOffset;
  valid_ = fixedLayout ? 1 : 0;
  return valid_;
}

std::int32_t CReFSDirNameInfoValue::Parse(ByteView bytes) {
  valid_ = 0;
  name_.clear();
  const auto value = bytes.Sub(0, length_);
  // Past this check the 96-byte copy below cannot fail, and the name, starting at 94, has at least
  // one unit.
  if (!value || length_ < kFixedSize) return 0;
  CopyStructure(*value, fixed_);
  std::optional<std::string> name = ConvertNameToUtf8(value->From(kNameAt));
  if (!name) return 0;
  while (!name->empty() && name->back() == '\0') name->pop_back();
  name_ = std::move(*name);
  valid_ = 1;
  return 1;
}

}  // namespace refsdig
