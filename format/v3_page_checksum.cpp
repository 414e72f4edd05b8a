/*
 * Recomputes a page's checksum with the algorithm its reference names and compares the two. Both
 * public functions share one path: the page is fed in three pieces, the middle one replaced by
 * zeros, and a table page passes an empty middle. The result starts as Unchecked and stays so
 * unless the middle lies inside the page.
 */
#include "format/v3_page_checksum.h"

#include <cstring>

#include "format/crc32c.h"
#include "format/crc64_nvme.h"
#include "format/sha256_digest.h"

namespace refsdig {
namespace {

constexpr char kStructure[] = "3.x page checksum";

// Feeds `page` to `sum` with [skipAt, skipAt + skipSize) taken as zeros.
template <class Sum>
void FeedSkipping(Sum& sum, ByteView page, std::uint64_t skipAt, std::uint64_t skipSize) {
  // The zeros keep later bytes at their positions: for a 4096-byte cluster with 104 bytes skipped
  // at 208, the pieces are 208, 104 and 3784 bytes.
  sum.Update(page.Sub(0, skipAt).value_or(ByteView()));
  sum.UpdateZeros(skipSize);
  sum.Update(page.From(skipAt + skipSize));
}

V3ChecksumCheck Check(ByteView page, std::uint64_t skipAt, std::uint64_t skipSize,
                      const CReFSV3PageReference& reference) {
  V3ChecksumCheck check;
  // Must come before any feeding: FeedSkipping turns a failed Sub into an empty view, so a range
  // outside the page would give a checksum of the wrong bytes.
  if (!page.Holds(skipAt, skipSize)) {
    check.why = {kStructure, "self-reference", "inside the page", skipAt, skipAt};
    return check;
  }
  const ByteView stored = reference.StoredChecksum();
  std::uint64_t storedFirst = 0;
  switch (reference.ChecksumType()) {
    // Returns at once, since computed and storedFirst are both still 0 and the comparison below
    // would call that a match.
    case V3ChecksumType::None: check.outcome = V3ChecksumOutcome::NotStored; return check;
    case V3ChecksumType::Crc32c: {
      Crc32c crc;
      FeedSkipping(crc, page, skipAt, skipSize);
      check.computed = crc.Value();
      storedFirst = reference.StoredCrc();
      break;
    }
    case V3ChecksumType::Crc64: {
      Crc64Nvme crc;
      FeedSkipping(crc, page, skipAt, skipSize);
      check.computed = crc.Value();
      storedFirst = reference.StoredCrc();
      break;
    }
    case V3ChecksumType::Sha256: {
      Sha256Digest sha;
      FeedSkipping(sha, page, skipAt, skipSize);
      const Sha256Digest::Digest digest = sha.Finish();
      std::memcpy(&check.computed, digest.data(), sizeof check.computed);
      storedFirst = stored.Read<std::uint64_t>(0).value_or(0);
      check.outcome = stored.size() == digest.size() &&
                              std::memcmp(stored.data(), digest.data(), digest.size()) == 0
                          ? V3ChecksumOutcome::Matches
                          : V3ChecksumOutcome::Differs;
      break;
    }
  }
  // SHA-256 was decided above on all 32 bytes; this comparison sees only 64 bits and would
  // overwrite that outcome.
  if (reference.ChecksumType() != V3ChecksumType::Sha256)
    check.outcome =
        check.computed == storedFirst ? V3ChecksumOutcome::Matches : V3ChecksumOutcome::Differs;
  if (check.outcome == V3ChecksumOutcome::Differs)
    check.why = {kStructure, "checksum", "the checksum its reference stores", check.computed,
                 CReFSV3PageReference::kChecksumAt};
  return check;
}

}  // namespace

V3ChecksumCheck CheckPageChecksum(ByteView page, const CReFSV3PageReference& reference) {
  return Check(page, 0, 0, reference);
}

V3ChecksumCheck CheckSelfChecksum(ByteView cluster, std::uint64_t selfAt, std::uint64_t selfSize,
                                  const CReFSV3PageReference& self) {
  return Check(cluster, selfAt, selfSize, self);
}

}  // namespace refsdig
