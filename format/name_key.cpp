/*
 * Decodes the key of a directory entry, whose length SetLength must supply first, into its type,
 * its kind and a UTF-8 name.
 */
#include "format/name_key.h"

#include "format/utf16_name.h"

namespace refsdig {

FieldRefusal CSubEntryIdentifier::BrokenRule() const {
  if (length_ < kNameAt)
    return Refusal(kStructure, "length", 0, length_, "at least 4, its type and kind");
  if (typeRead_ != kNameKeyType)
    return Refusal(kStructure, "key type", kKeyTypeAt, typeRead_, "0x30");
  if (kindRead_ != kEntryFile && kindRead_ != kEntrySubDirectory)
    return Refusal(kStructure, "entry kind", kEntryKindAt, kindRead_,
                   "1 (a file) or 2 (a sub-directory)");
  return {};
}

std::int32_t CSubEntryIdentifier::Parse(ByteView bytes) {
  valid_ = 0;
  name_.clear();
  HoldBytes(bytes, GetSize());
  const auto key = bytes.Sub(0, length_);
  if (!key) return 0;
  // A missing word reads as 0, but BrokenRule then refuses the length before it looks at the word.
  typeRead_ = key->Read<std::uint16_t>(kKeyTypeAt).value_or(0);
  kindRead_ = key->Read<std::uint16_t>(kEntryKindAt).value_or(0);
  if (BrokenRule().IsRefusal()) return 0;
  // Set only once the rule has passed: after a refusal KeyType() and EntryKind() keep their
  // earlier values.
  keyType_ = typeRead_;
  entryKind_ = kindRead_;
  if (std::optional<std::string> name = ConvertNameToUtf8(key->From(kNameAt)))
    name_ = std::move(*name);
  valid_ = 1;
  return 1;
}

}  // namespace refsdig
