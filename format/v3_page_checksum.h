// Whether a 3.x page holds the checksum a reference stores for it. Two
// scopes, both reproduced on the real structures in the shared fixtures:
// - a table page, checked against the reference that names it (an object
//   table row, a checkpoint's root): the checksum of the whole page;
// - a superblock or checkpoint, checked against its own self-reference: the
//   checksum of one cluster with the self-reference's bytes (all of them,
//   at the offset and size the page gives, not only its checksum) taken as
//   zeros. The fixtures' README says "the stored checksum zeroed"; zeroing
//   only the checksum reproduces none of the three stored values, zeroing
//   the whole self-reference reproduces all three.
#pragma once

#include <cstdint>

#include "format/v3_page_reference.h"
#include "interface/field_refusal.h"

namespace refsdig {

enum class V3ChecksumOutcome : std::uint8_t {
  Matches,
  Differs,    // damage: count it, and still read the page if it is the only copy
  NotStored,  // the reference names no checksum
  Unchecked,  // the range to leave out does not lie inside the page
};

struct V3ChecksumCheck {
  V3ChecksumOutcome outcome = V3ChecksumOutcome::Unchecked;
  // The first 8 bytes of what was computed, as the CRC gives them or as
  // a SHA-256 digest begins, little-endian.
  std::uint64_t computed = 0;
  // When it differs or is unchecked: the reference's checksum and why.
  FieldRefusal why;
};

[[nodiscard]] V3ChecksumCheck CheckPageChecksum(ByteView page,
                                                const CReFSV3PageReference& reference);
[[nodiscard]] V3ChecksumCheck CheckSelfChecksum(ByteView cluster, std::uint64_t selfAt,
                                                std::uint64_t selfSize,
                                                const CReFSV3PageReference& self);

}  // namespace refsdig
