/*
 * Accepts a table node's header only when its length is exactly 32 and its kind is listed;
 * positions and counts are handed out as read.
 */
#include "format/node_header.h"

#include <algorithm>
#include <iterator>

namespace refsdig {

std::int32_t CMTAEntry::Parse(ByteView bytes) {
  valid_ = 0;
  if (!CopyStructure(bytes, bytes_)) return 0;
  const std::uint32_t kind = NodeKind();
  const bool knownKind =
      std::find(std::begin(kNodeKinds), std::end(kNodeKinds), kind) != std::end(kNodeKinds);
  valid_ = Length() == kSize && knownKind ? 1 : 0;
  return valid_;
}

}  // namespace refsdig
