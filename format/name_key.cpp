/*
 * Decodes a name key of preset length, accepting only the file and sub-directory kinds.
 */
#include "format/name_key.h"

#include "format/utf16_name.h"

namespace refsdig {

std::int32_t CSubEntryIdentifier::Parse(ByteView bytes) {
  valid_ = 0;
  name_.clear();
  const auto key = bytes.Sub(0, length_);
  if (!key || length_ < kNameAt) return 0;
  // The length check above guarantees four bytes, so both two-byte reads succeed and can be
  // dereferenced.
  const std::uint16_t type = *key->Read<std::uint16_t>(kKeyTypeAt);
  const std::uint16_t kind = *key->Read<std::uint16_t>(kEntryKindAt);
  if (type != kNameKeyType || (kind != kEntryFile && kind != kEntrySubDirectory)) return 0;
  keyType_ = type;
  entryKind_ = kind;
  if (std::optional<std::string> name = ConvertNameToUtf8(key->From(kNameAt)))
    name_ = std::move(*name);
  valid_ = 1;
  return 1;
}

}  // namespace refsdig
