/*
 * Decodes a table node's header, accepting it only when its stored length is 32 and its kind is a
 * listed one.
 */
#include "format/node_header.h"

#include <algorithm>
#include <iterator>

namespace refsdig {

FieldRefusal CMTAEntry::BrokenRule() const {
  if (Length() != kSize) return Refusal(kStructure, "length", kLengthAt, Length(), "32");
  const std::uint32_t kind = NodeKind();
  if (std::find(std::begin(kNodeKinds), std::end(kNodeKinds), kind) == std::end(kNodeKinds))
    return Refusal(kStructure, "node kind", kNodeKindAt, kind, "0, 0x101, 0x200, 0x301 or 0x302");
  // The positions of the entry area and key index are returned as read, not judged here.
  return {};
}

std::int32_t CMTAEntry::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  valid_ = BrokenRule().IsRefusal() ? 0 : 1;
  return valid_;
}

}  // namespace refsdig
